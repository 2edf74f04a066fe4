#include "observe/brightness.h"

#include "base/failure.h"
#include "platform/display_services.h"
#include "platform/system.h"

#include <cstdio>

namespace {

// Loaded on first use and never closed. A failed load leaves it empty, so the next
// call tries again; the functions are looked up on every call.
void *display_services_handle = nullptr;

void *load_display_services() {
    if (display_services_handle == nullptr) display_services_handle = open_library(kDisplayServicesPath);
    return display_services_handle;
}

}  // namespace

bool read_builtin_brightness(CGDirectDisplayID display, float *value) {
    void *library = load_display_services();
    if (library == nullptr) return false;
    const auto get_brightness = reinterpret_cast<DisplayServicesGetBrightnessFunction>(
        find_function(library, "DisplayServicesGetBrightness"));
    // A library without the setter is refused for reading too: it is not one this
    // tool knows how to drive.
    const auto set_brightness = reinterpret_cast<DisplayServicesSetBrightnessFunction>(
        find_function(library, "DisplayServicesSetBrightness"));
    if (get_brightness == nullptr || set_brightness == nullptr) return false;
    if (CGDisplayIsBuiltin(display) != 1) return false;
    if (CGDisplayIsOnline(display) != 1) return false;
    if (get_brightness(display, value) != 0) return false;
    return *value >= 0.0f && *value <= 1.0f;  // NaN fails both
}

bool set_builtin_brightness(CGDirectDisplayID display, float level) {
    void *library = load_display_services();
    if (library == nullptr) return false;
    const auto set_brightness = reinterpret_cast<DisplayServicesSetBrightnessFunction>(
        find_function(library, "DisplayServicesSetBrightness"));
    if (set_brightness == nullptr) return false;
    // An offline panel still takes a level, which it shows once it is back.
    if (CGDisplayIsBuiltin(display) != 1) return false;
    return set_brightness(display, level) == 0;
}

int print_builtin_brightness(CGDirectDisplayID display) {
    // A library that reports success but writes nothing leaves -1, which the range
    // test refuses.
    float level = -1.0f;
    if (!read_builtin_brightness(display, &level)) fail_with("Could not read the built-in display brightness.");
    std::printf("%.9g\n", static_cast<double>(level));
    return 0;
}
