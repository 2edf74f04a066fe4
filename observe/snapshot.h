// One survey of the window server's display list: which display is the laptop's
// built-in panel, which awake external display can take over from it, and how many
// awake external displays there are.
#pragma once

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

// One pass over the display list, with what a report of the choice needs besides the
// snapshot: what was listed, what was left out and why the panel was chosen.
struct DisplaySurvey {
    DisplaySnapshot snapshot;
    bool cut_short;               // the list filled every slot: nothing was surveyed
    uint32_t listed;              // IDs in the list, each once
    uint32_t virtual_displays;    // left out of every choice and count
    uint32_t candidates;          // listed displays that call themselves built-in
    int chosen_score;             // the chosen candidate's score, -1 when none was scored
    CGDirectDisplayID tied[2];    // when ambiguous: the best candidate and one that tied it
    bool preferred_listed;        // `preferred` was in the list
};

// The survey behind snapshot_displays, which never ends the process: returns the
// window server's error (with nothing surveyed) or kCGErrorSuccess.
CGError survey_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred, DisplaySurvey *survey);

// What a candidate score is made of, so that a report can say why a panel was chosen.
bool score_has_backlight(int score);
bool score_is_online(int score);
bool score_is_active(int score);
bool score_is_preferred(int score);

// The choice among the built-in candidates (listed, not virtual, CGDisplayIsBuiltin
// exactly 1), made as each is scored: its backlight service first, then its state,
// then whether it is the preferred display. The snapshot scores every candidate; a
// caller that lists one candidate alone may take it unscored, since the choice
// cannot differ.
struct CandidateRanking {
    int best_score;
    CGDirectDisplayID best;
    bool ambiguous;  // two different candidates share the best score so far
    bool any_online; // a candidate ranked so far was online
};
inline constexpr CandidateRanking kNoCandidateYet = {-1, 0, false, false};

// Scores one candidate and ranks it against those before it. Walks the IOKit registry.
void rank_builtin_candidate(CandidateRanking &ranking, CGDirectDisplayID display, CGDirectDisplayID preferred);

// A preferred display that was not listed (a panel that left the list when it was
// switched off) takes the place of the built-in candidates that were, scored without
// the point for being named: when every listed candidate is offline, as soon as it is
// as good as the best of them (tied among themselves or not), since a stale built-in
// entry left in the list, offline, must never take the place of the panel a run
// proved; when one is online, only when it scores strictly higher, since an online
// candidate as good as it may well be the panel. Call it once the list is done, only
// when `preferred` was not in it; with no candidate listed it does nothing, and
// chosen_builtin lets `preferred` stand in unscored.
void rank_unlisted_preferred(CandidateRanking &ranking, CGDirectDisplayID preferred);

// The built-in display the ranking chose once the list is done: 0 when ambiguous; when
// no candidate was listed, `preferred` stands in if it is built-in and not virtual.
CGDirectDisplayID chosen_builtin(const CandidateRanking &ranking, CGDirectDisplayID preferred);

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
