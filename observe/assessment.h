// Whether the built-in panel shows the desktop: awake, with a mode, non-empty bounds,
// not virtual and with its backlight powered.
#pragma once

#include "observe/snapshot.h"

#include <CoreGraphics/CoreGraphics.h>

// True for lit. With `report`, prints what was seen and the verdict.
bool assess_builtin_display(CGDirectDisplayID display, bool report);

// The "status" and "verify" commands, as three lines or (`json`) one JSON line;
// "verify" returns 1 for a dark panel.
int report_builtin_status(CGDirectDisplayID display, const DisplaySnapshot &snapshot, bool verify, bool json);
