#include "observe/assessment.h"

#include "observe/brightness.h"

#include <cstdint>
#include <cstdio>

namespace {

bool has_display_mode(CGDirectDisplayID display) {
    CGDisplayModeRef mode = CGDisplayCopyDisplayMode(display);
    const bool present = mode != nullptr;
    CGDisplayModeRelease(mode);
    return present;
}

// The backlight is powered when its state is at most one below its maximum, or
// above it, and not 0. Summed in 64 bits: a state of INT32_MAX must not wrap.
bool backlight_powered(int32_t current, int32_t maximum) {
    return current > 0 && int64_t{current} + 1 >= int64_t{maximum};
}

// Without a backlight service, a readable level above 0 stands for a powered panel.
bool brightness_above_zero(CGDirectDisplayID display) {
    float level = 0.0f;
    return read_builtin_brightness(display, &level) && level > 0.0f;
}

}  // namespace

bool assess_builtin_display(CGDirectDisplayID display, bool report) {
    const boolean_t online = CGDisplayIsOnline(display);
    const boolean_t active = CGDisplayIsActive(display);
    const boolean_t asleep = CGDisplayIsAsleep(display);
    const CGRect bounds = CGDisplayBounds(display);
    const bool mode_present = has_display_mode(display);
    int32_t current = -1;
    int32_t maximum = -1;
    const bool backlight = find_backlight_power(display, &current, &maximum);

    const bool awake = is_awake(online, active, asleep);
    // Without a service, a panel that is not awake is dark before anything is read.
    const bool powered =
        backlight ? backlight_powered(current, maximum) : awake && brightness_above_zero(display);
    const bool lit = awake && mode_present && !CGRectIsEmpty(bounds) && !is_virtual_display(display) && powered;

    if (report) {
        std::printf("Built-in display %u: %s, %s, %s, mode %s, bounds %.0fx%.0f, backlight power %d/%d.\n",
                    display, online == 1 ? "online" : "offline", active == 1 ? "active" : "inactive",
                    asleep != 0 ? "asleep" : "awake", mode_present ? "set" : "missing", bounds.size.width,
                    bounds.size.height, current, maximum);
        std::printf("Built-in display appears %s.\n", lit ? "lit" : "dark");
    }
    return lit;
}

int report_builtin_status(CGDirectDisplayID display, const DisplaySnapshot &snapshot, bool verify) {
    const bool lit = assess_builtin_display(display, true);
    std::printf("Awake external displays: %u.\n", snapshot.awake_externals);
    return verify && !lit ? 1 : 0;
}
