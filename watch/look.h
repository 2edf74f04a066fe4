// One look at the displays for the watch: the commands' own survey of the display
// list, to the depth of the configuration, which the watch compares look after look.
// It asks the window server at every change and at least once a minute for as long as
// the user is logged in, so an idle look walks no registry: a panel listed alone is
// the commands' choice whatever it scores.
#pragma once

#include "base/watch_options.h"
#include "observe/snapshot.h"
#include "platform/lid.h"
#include "platform/skylight.h"

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>

struct DisplayLook {
    CGDirectDisplayID builtin;  // the built-in display as the commands would choose it; 0: none
    PanelPlace panel;
    uint32_t awake_externals;   // online, active, not asleep, not virtual, as the survey counts them,
                                // and chosen: a reason to take the panel out
    uint32_t online_externals;  // online and not virtual, awake or not, chosen or not
    bool cut_short;             // the list filled every slot: nothing in it can be trusted
    // What a reconfiguration callback announces a change of, folded into one number
    // (DisplaySurvey::shape). Two looks with the same number saw the same
    // configuration, as far as a look can tell.
    uint64_t shape;
    uint32_t online_passed_over = 0;  // of those online, the ones "--only" or "--ignore" leave out
    CGDirectDisplayID first_chosen = 0;       // the first online external display the options choose
    CGDirectDisplayID first_passed_over = 0;  // the first online one they leave out
    // The monitor the panel's desktop goes to when the panel is taken out, among those
    // the options choose: the main display when it is one of them, else the first
    // awake one; 0 when none is awake.
    CGDirectDisplayID external = 0;
    // Every online external display, chosen or not, in list order, and whether it
    // sleeps: what "lidgate events" follows.
    CGDirectDisplayID online_ids[kDisplayListCapacity] = {};
    bool online_asleep[kDisplayListCapacity] = {};
    // The lid as the root domain told it at this look (the watch reads it beside the
    // list); one that cannot be read, or a Mac without one, counts as open.
    LidPosition lid = LidPosition::open;
};

// The online external displays that would take the panel out once awake: only their
// coming counts as a monitor's arrival.
inline uint32_t online_chosen(const DisplayLook &look) { return look.online_externals - look.online_passed_over; }

// The monitor the panel's desktop goes to when the panel is taken out (DisplayLook::external).
inline CGDirectDisplayID mirror_target(const DisplayLook &look) { return look.external; }

// Surveys the displays. `preferred` is the panel's ID as the watch knows it (0: not
// known): it wins ties between candidates and names the panel when it has left the
// list, by the commands' rule. `choice` says which external displays count; matching
// one asks at most its model and serial besides. `lid` is the lid as read just before;
// behind a closed one the panel is never counted as an external display. Returns the
// listing's error, and never ends the process: the watch looks again later.
CGError look_at_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred, DisplayLook *look,
                         const MonitorChoice &choice = kEveryMonitor, LidPosition lid = LidPosition::open);
