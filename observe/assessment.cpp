#include "observe/assessment.h"

#include "observe/brightness.h"
#include "observe/json_output.h"

#include <cstdint>
#include <cstdio>

namespace {

// What one assessment saw, and its verdict: the report, in either form, shows this.
struct Assessment {
    boolean_t online;
    boolean_t active;
    boolean_t asleep;
    CGRect bounds;
    bool mode_present;
    bool backlight;    // a matching backlight service was found
    int32_t current;   // its power states; -1 when none matched
    int32_t maximum;
    bool lit;
};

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

Assessment observe_builtin_display(CGDirectDisplayID display) {
    Assessment seen{};
    seen.online = CGDisplayIsOnline(display);
    seen.active = CGDisplayIsActive(display);
    seen.asleep = CGDisplayIsAsleep(display);
    seen.bounds = CGDisplayBounds(display);
    seen.mode_present = has_display_mode(display);
    seen.current = -1;
    seen.maximum = -1;
    seen.backlight = find_backlight_power(display, &seen.current, &seen.maximum);

    const bool awake = is_awake(seen.online, seen.active, seen.asleep);
    // Without a service, a panel that is not awake is dark before anything is read.
    const bool powered = seen.backlight ? backlight_powered(seen.current, seen.maximum)
                                        : awake && brightness_above_zero(display);
    seen.lit = awake && seen.mode_present && !CGRectIsEmpty(seen.bounds) && !is_virtual_display(display) &&
               powered;
    return seen;
}

void print_assessment(CGDirectDisplayID display, const Assessment &seen) {
    std::printf("Built-in display %u: %s, %s, %s, mode %s, bounds %.0fx%.0f, backlight power %d/%d.\n", display,
                seen.online == 1 ? "online" : "offline", seen.active == 1 ? "active" : "inactive",
                seen.asleep != 0 ? "asleep" : "awake", seen.mode_present ? "set" : "missing",
                seen.bounds.size.width, seen.bounds.size.height, seen.current, seen.maximum);
    std::printf("Built-in display appears %s.\n", seen.lit ? "lit" : "dark");
}

// The same facts as the three report lines, as one JSON object.
void print_status_json(CGDirectDisplayID display, const Assessment &seen, uint32_t awake_externals) {
    std::printf("{\"builtin\":{\"id\":%u,\"online\":%s,\"active\":%s,\"asleep\":%s,\"mode\":%s,\"bounds\":", display,
                json_bool(seen.online == 1), json_bool(seen.active == 1), json_bool(seen.asleep != 0),
                json_bool(seen.mode_present));
    print_json_bounds(seen.bounds);
    if (seen.backlight) {
        std::printf(",\"backlight_power\":{\"current\":%d,\"maximum\":%d}", seen.current, seen.maximum);
    } else {
        std::printf(",\"backlight_power\":null");
    }
    std::printf(",\"lit\":%s},\"awake_externals\":%u}\n", json_bool(seen.lit), awake_externals);
}

}  // namespace

bool assess_builtin_display(CGDirectDisplayID display, bool report) {
    const Assessment seen = observe_builtin_display(display);
    if (report) print_assessment(display, seen);
    return seen.lit;
}

int report_builtin_status(CGDirectDisplayID display, const DisplaySnapshot &snapshot, bool verify, bool json) {
    bool lit = false;
    if (json) {
        const Assessment seen = observe_builtin_display(display);
        print_status_json(display, seen, snapshot.awake_externals);
        lit = seen.lit;
    } else {
        lit = assess_builtin_display(display, true);
        std::printf("Awake external displays: %u.\n", snapshot.awake_externals);
    }
    return verify && !lit ? 1 : 0;
}
