// One look at the displays for the watch: what its rule needs and no more, since it
// asks the window server every second for as long as the user is logged in.
#pragma once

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
    CGDirectDisplayID builtin;  // the built-in display found in the list; 0: none listed
    PanelPlace panel;
    uint32_t awake_externals;   // online, active, not asleep, not virtual: as the survey counts them
    uint32_t online_externals;  // online and not virtual, awake or not
};

// Lists the displays and looks at each once. `remembered` is the built-in display the
// watch already knows (0: none yet): it is the one looked at when the list names
// more than one. Returns the listing's error, and never ends the process: the watch
// looks again a second later.
CGError look_at_displays(const SkyLightCalls &calls, CGDirectDisplayID remembered, DisplayLook *look);
