// One survey of the window server's display list, for every command and the watch
// alike: which display is the laptop's built-in panel, which awake external display
// can take over from it, and how many awake external displays there are.
#pragma once

#include "base/watch_options.h"
#include "observe/listing.h"
#include "platform/skylight.h"

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>

struct DisplaySnapshot {
    CGDirectDisplayID builtin;   // 0: none, or two equally good candidates
    CGDirectDisplayID external;  // the awake external display to mirror; 0: none
    bool ambiguous;              // two different candidates shared the top score
    uint32_t awake_externals;
};

// Lists the displays and picks the built-in one; `preferred` (0 for none) wins ties
// and stands in when the list yields no candidate. Ends the process when the list
// cannot be read or is too long to be sure of the choice.
DisplaySnapshot snapshot_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred);

// Where the built-in panel stands.
enum class PanelPlace {
    in_desktop,  // online and active, in no mirror set
    mirrored,    // in a mirror set: a parent's hold, or the user's own mirroring
    out,         // offline, inactive or no longer listed
};

// How much a survey asks.
enum class SurveyDepth {
    // What a command needs to choose: every candidate scored, each with its walk of
    // the IOKit registry, every external display as far as its awake test goes.
    choice,
    // For a caller that surveys again and again and compares (the watch): also the
    // panel's place and what a reconfiguration would change (the configuration's
    // shape). A candidate listed alone, with no unlisted preferred display to compete,
    // is taken unscored, since it is the choice whatever it scores: an idle survey
    // walks no registry. Wherever the choice could differ, every candidate is scored
    // as the commands score it.
    configuration,
};

// One pass over the display list: the snapshot, and what a report of the choice or
// a caller that compares surveys needs besides.
struct DisplaySurvey {
    // The snapshot; its external displays are the awake ones the choice takes, and
    // `external` is the one the panel's desktop goes to when the panel is taken out.
    DisplaySnapshot snapshot;
    bool cut_short;               // the list filled every slot: nothing was surveyed
    uint32_t listed;              // IDs in the list, each once
    uint32_t virtual_displays;    // left out of every choice and count
    uint32_t candidates;          // listed displays that call themselves built-in
    int chosen_score;             // the chosen candidate's score, -1 when none was scored
    CGDirectDisplayID tied[2];    // when ambiguous: the best candidate and one that tied it
    bool preferred_listed;        // `preferred` was in the list
    uint32_t online_externals;    // online and not virtual, awake or not, chosen or not
    uint32_t online_passed_over;  // of those, the ones the choice leaves out
    CGDirectDisplayID first_chosen;       // the first online external display the choice takes
    CGDirectDisplayID first_passed_over;  // the first online one it leaves out
    // Surveyed to the depth of the configuration only (else `panel` is out and `shape`
    // its starting value):
    PanelPlace panel;             // where the chosen panel stands; out when none was chosen
    // Every online external display, chosen or not, in list order, and whether it
    // sleeps (`online_externals` of each).
    CGDirectDisplayID online[kDisplayListCapacity];
    bool online_asleep[kDisplayListCapacity];
    // The listed IDs, and of the displays the survey asks about anyway, online, active
    // and mirroring, with each online external display's bounds, folded into one
    // number. Asleep and brightness are left out: no reconfiguration announces them.
    uint64_t shape;
};

// The survey behind snapshot_displays, to the depth asked. `preferred` is the panel's
// ID as the caller knows it (0: not known); `choice` says which external displays
// count ("--only" and "--ignore"; every one for the commands). `behind_closed_lid`:
// the caller read the lid closed, behind which `preferred` may answer as no built-in
// display; it is then no external display either. It never ends the process: it
// returns the window server's error (with nothing surveyed) or kCGErrorSuccess.
CGError survey_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred, const MonitorChoice &choice,
                        SurveyDepth depth, DisplaySurvey *survey, bool behind_closed_lid = false);

// The commands' survey, every monitor counted, to the depth of the choice.
CGError survey_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred, DisplaySurvey *survey);

// What a candidate score is made of, so that a report can say why a panel was chosen.
bool score_has_backlight(int score);
bool score_is_online(int score);
bool score_is_active(int score);
bool score_is_preferred(int score);

// AirPlay, Sidecar and screen-sharing displays call themselves vendor "unkn", model
// "virt"; they never show the panel's desktop, so no selection or count takes them.
bool is_virtual_display(CGDirectDisplayID display);

// The same test, keeping the vendor number it asked for: a caller that names the
// monitor by its maker next need not ask again.
bool is_virtual_display(CGDirectDisplayID display, uint32_t *vendor);

// The same test on vendor and model numbers already read.
bool has_virtual_numbers(uint32_t vendor, uint32_t model);

// Awake: online and active, each answered exactly 1, and not asleep, answered exactly
// 0. Only an awake display shows a desktop.
bool is_awake(boolean_t online, boolean_t active, boolean_t asleep);

// The same rule asked of the window server, in that order and no further than the
// first answer that fails it.
bool is_awake(CGDirectDisplayID display);

// Finds the backlight service of `display` in the IOKit registry and reads its
// current and maximum power states. The outputs are written only for a service whose
// vendor and product IDs match the display.
bool find_backlight_power(CGDirectDisplayID display, int32_t *current, int32_t *maximum);
