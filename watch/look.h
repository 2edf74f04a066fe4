// One look at the displays for the watch: what its rule needs and no more, since it
// asks the window server at every change and at least once a minute for as long as
// the user is logged in. It names
// the panel by the commands' own rule, and asks only what that rule needs: a list
// with one built-in candidate takes it unscored, without a walk of the registry.
#pragma once

#include "base/watch_options.h"
#include "observe/listing.h"
#include "platform/skylight.h"

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>

// Where the built-in panel stands.
enum class PanelPlace {
    in_desktop,  // online and active, in no mirror set
    mirrored,    // in a mirror set: a parent's hold, or the user's own mirroring
    out,         // offline, inactive or no longer listed
};

struct DisplayLook {
    CGDirectDisplayID builtin;  // the built-in display as the commands would choose it; 0: none
    PanelPlace panel;
    uint32_t awake_externals;   // online, active, not asleep, not virtual, as the survey counts them,
                                // and chosen: a reason to take the panel out
    uint32_t online_externals;  // online and not virtual, awake or not, chosen or not
    bool cut_short;             // the list filled every slot: nothing in it can be trusted
    // What a reconfiguration callback announces a change of, folded into one number:
    // the listed IDs, and of the displays the look asks about anyway, online, active and
    // mirroring, with each online external display's bounds. Asleep and brightness are
    // never announced and are left out. Two looks with the same number saw the same
    // configuration, as far as a look can tell.
    uint64_t shape;
    uint32_t online_passed_over = 0;  // of those online, the ones "--only" or "--ignore" leave out
    CGDirectDisplayID first_chosen = 0;       // the first online external display the options choose
    CGDirectDisplayID first_passed_over = 0;  // the first online one they leave out
    // The awake external displays the options choose, in list order: the ones the
    // panel's desktop may be handed to.
    CGDirectDisplayID chosen_awake[kDisplayListCapacity] = {};
    // Every online external display, chosen or not, in list order, and whether it
    // sleeps: what "lidgate events" follows.
    CGDirectDisplayID online_ids[kDisplayListCapacity] = {};
    bool online_asleep[kDisplayListCapacity] = {};
};

// The online external displays that would take the panel out once awake: only their
// coming counts as a monitor's arrival.
inline uint32_t online_chosen(const DisplayLook &look) { return look.online_externals - look.online_passed_over; }

// The monitor the panel's desktop goes to when the panel is taken out, among those the
// options choose: the main display when it is one of them, else the first awake one;
// 0 when none is awake. Asks each whether it is the main display.
CGDirectDisplayID mirror_target(const DisplayLook &look);

// Lists the displays and looks at each once. `preferred` is the panel's ID as the
// watch knows it (0: not known): it wins ties between candidates and names the panel
// when it has left the list. `choice` says which external displays count; matching
// one asks at most its model and serial besides. Returns the listing's error, and
// never ends the process: the watch looks again later.
CGError look_at_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred, DisplayLook *look,
                         const MonitorChoice &choice = kEveryMonitor);
