// The built-in panel's backlight level, through the private DisplayServices library.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

// True only when a level from 0 to 1 was read from an online built-in display.
bool read_builtin_brightness(CGDirectDisplayID display, float *value);

// True when the library accepted the level for a built-in display, online or not.
bool set_builtin_brightness(CGDirectDisplayID display, float level);

// The "brightness" command: prints the level and returns 0, or ends the run.
int print_builtin_brightness(CGDirectDisplayID display);
