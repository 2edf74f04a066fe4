#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>

// Makes the built-in display a mirror of `external` for as long as this process
// lives, waits until the built-in display's own desktop window has left the screen,
// and confirms that the external display is still there to take over. Returns only
// when all of this holds; every failure ends the process.
void mirror_builtin_for_disconnect(CGDirectDisplayID builtin, CGDirectDisplayID external);

// True only when the window server lists the window and marks it on screen.
bool window_is_onscreen(int32_t window);
