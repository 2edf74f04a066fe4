#include "switching/mirror.h"

#include "base/failure.h"
#include "platform/cf_values.h"
#include "platform/system.h"

namespace {

constexpr int kDesktopClearPolls = 15;
// Without a desktop window to watch, this is how long the Dock takes to move it.
constexpr useconds_t kUnwatchedDesktopWait = 500000;

constexpr const char *kMirroringAction = "Temporarily mirroring the built-in display";

// The Dock draws each display's desktop picture in a window one level below the
// desktop window level, covering the display exactly.
bool is_builtin_desktop_window(const void *entry, const CGRect &builtin_bounds, int64_t desktop_layer) {
    if (!has_type(entry, CFDictionaryGetTypeID())) return false;
    const auto window = static_cast<CFDictionaryRef>(entry);
    int32_t layer = 0;
    if (!read_int32(CFDictionaryGetValue(window, kCGWindowLayer), kCFNumberSInt32Type, &layer)) return false;
    if (layer != desktop_layer) return false;
    CFTypeRef owner = CFDictionaryGetValue(window, kCGWindowOwnerName);
    if (owner == nullptr || !CFEqual(owner, CFSTR("Dock"))) return false;
    CFTypeRef bounds = CFDictionaryGetValue(window, kCGWindowBounds);
    CFTypeRef number = CFDictionaryGetValue(window, kCGWindowNumber);
    if (!has_type(bounds, CFDictionaryGetTypeID()) || !has_type(number, CFNumberGetTypeID())) return false;
    CGRect window_bounds{};
    if (!CGRectMakeWithDictionaryRepresentation(static_cast<CFDictionaryRef>(bounds), &window_bounds)) return false;
    return CGRectEqualToRect(window_bounds, builtin_bounds);
}

// The number of the built-in display's desktop window; 0 when none was found.
int32_t find_builtin_desktop_window(const CGRect &builtin_bounds) {
    // Widened before the subtraction: a desktop level at the very bottom leaves no
    // layer below it, and then no window matches.
    const int64_t desktop_layer = int64_t{CGWindowLevelForKey(kCGDesktopWindowLevelKey)} - 1;
    CFArrayRef windows = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID);
    if (windows == nullptr) return 0;
    int32_t number = 0;
    for (CFIndex index = 0; index < CFArrayGetCount(windows); ++index) {
        const void *entry = CFArrayGetValueAtIndex(windows, index);
        if (is_builtin_desktop_window(entry, builtin_bounds, desktop_layer)) {
            const auto window = static_cast<CFDictionaryRef>(entry);
            read_int32(CFDictionaryGetValue(window, kCGWindowNumber), kCFNumberSInt32Type, &number);
            break;
        }
    }
    CFRelease(windows);
    return number;
}

// Completed for the application only: the window server undoes the mirroring when
// this process ends, on success and failure alike, so nothing here restores it.
void mirror_for_this_process(CGDirectDisplayID builtin, CGDirectDisplayID external) {
    CGDisplayConfigRef config = nullptr;
    exit_on_graphics_error(CGBeginDisplayConfiguration(&config), "Preparing the built-in display for disconnect");
    const CGError mirrored = CGConfigureDisplayMirrorOfDisplay(config, builtin, external);
    if (mirrored != kCGErrorSuccess) {
        CGCancelDisplayConfiguration(config);
        exit_on_graphics_error(mirrored, kMirroringAction);
    }
    exit_on_graphics_error(CGCompleteDisplayConfiguration(config, kCGConfigureForAppOnly), kMirroringAction);
}

void wait_for_desktop_to_clear(int32_t window) {
    if (window == 0) {
        pause_microseconds(kUnwatchedDesktopWait);
        return;
    }
    for (int poll = 0; poll < kDesktopClearPolls; ++poll) {
        if (!window_is_onscreen(window)) break;
        pause_microseconds(kPollIntervalMicroseconds);
    }
    // Tested once more, so that a window that came back is not missed.
    if (window_is_onscreen(window)) fail_with("The built-in desktop did not clear before disconnecting.");
}

void confirm_external_display(CGDirectDisplayID builtin, CGDirectDisplayID external) {
    if (CGDisplayMirrorsDisplay(builtin) != external || CGDisplayIsActive(external) == 0 ||
        CGDisplayIsAsleep(external) == 1) {
        fail_with("The external monitor did not stay available during the disconnect.");
    }
}

}  // namespace

bool window_is_onscreen(int32_t window) {
    CFArrayRef windows = CGWindowListCopyWindowInfo(kCGWindowListOptionIncludingWindow, static_cast<CGWindowID>(window));
    if (windows == nullptr) return false;
    bool onscreen = false;
    // A window that no longer exists comes back as an empty list.
    if (CFArrayGetCount(windows) > 0) {
        const void *entry = CFArrayGetValueAtIndex(windows, 0);
        onscreen = has_type(entry, CFDictionaryGetTypeID()) &&
                   CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), kCGWindowIsOnscreen) == kCFBooleanTrue;
    }
    CFRelease(windows);
    return onscreen;
}

void mirror_builtin_for_disconnect(CGDirectDisplayID builtin, CGDirectDisplayID external) {
    const CGRect builtin_bounds = CGDisplayBounds(builtin);
    const int32_t desktop_window = find_builtin_desktop_window(builtin_bounds);
    mirror_for_this_process(builtin, external);
    wait_for_desktop_to_clear(desktop_window);
    confirm_external_display(builtin, external);
}
