#include "watch/look.h"

#include "observe/snapshot.h"

namespace {

// The list may name an ID more than once; it counts once.
bool listed_before(const CGDirectDisplayID list[], uint32_t index) {
    for (uint32_t earlier = 0; earlier < index; ++earlier) {
        if (list[earlier] == list[index]) return true;
    }
    return false;
}

PanelPlace place_of_panel(CGDirectDisplayID panel) {
    if (CGDisplayIsOnline(panel) != 1 || CGDisplayIsActive(panel) != 1) return PanelPlace::out;
    return CGDisplayIsInMirrorSet(panel) != 0 ? PanelPlace::mirrored : PanelPlace::in_desktop;
}

// An online external display is asked whether it is virtual only then, and whether it
// is awake only when it is not: the questions stop as soon as the answer is known.
void count_external(CGDirectDisplayID display, DisplayLook *look) {
    if (CGDisplayIsOnline(display) != 1 || is_virtual_display(display)) return;
    ++look->online_externals;
    if (CGDisplayIsActive(display) == 1 && CGDisplayIsAsleep(display) == 0) ++look->awake_externals;
}

}  // namespace

CGError look_at_displays(const SkyLightCalls &calls, CGDirectDisplayID remembered, DisplayLook *look) {
    *look = {0, PanelPlace::out, 0, 0};
    CGDirectDisplayID list[kDisplayListCapacity];
    uint32_t count = 0;
    const CGError error = calls.get_display_list(kDisplayListCapacity, list, &count);
    if (error != kCGErrorSuccess) return error;
    if (count > kDisplayListCapacity) count = kDisplayListCapacity;

    for (uint32_t index = 0; index < count; ++index) {
        const CGDirectDisplayID display = list[index];
        if (listed_before(list, index)) continue;
        if (CGDisplayIsBuiltin(display) != 1) {
            count_external(display, look);
        } else if (look->builtin == 0 || display == remembered) {
            look->builtin = display;
        }
    }
    // Only the panel the watch acts on is looked at closely.
    if (look->builtin != 0) look->panel = place_of_panel(look->builtin);
    return kCGErrorSuccess;
}
