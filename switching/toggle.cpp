#include "switching/toggle.h"

#include "base/request.h"
#include "observe/assessment.h"
#include "switching/off.h"
#include "switching/on.h"

#include <CoreGraphics/CoreGraphics.h>

namespace {

// What "off" and "on" are when typed alone.
constexpr CommandRequest kPlainOff{.command = "off",
                                   .recover_id = 0,
                                   .dim = false,
                                   .restore_brightness = -1.0f,
                                   .is_off_family = true,
                                   .is_hold = false,
                                   .is_on = false,
                                   .json = false,
                                   .service = false,
                                   .watch = {},
                                   .force = false};
constexpr CommandRequest kPlainOn{.command = "on",
                                  .recover_id = 0,
                                  .dim = false,
                                  .restore_brightness = -1.0f,
                                  .is_off_family = false,
                                  .is_hold = false,
                                  .is_on = true,
                                  .json = false,
                                  .service = false,
                                  .watch = {},
                                  .force = false};

// A panel that mirrors another display (a parent's hold, the user's own mirroring)
// or shows nothing is one the user wants back, not out: only a lit panel with a
// desktop of its own goes out.
bool shows_its_own_desktop(CGDirectDisplayID builtin) {
    return assess_builtin_display(builtin, false) && CGDisplayIsInMirrorSet(builtin) == 0;
}

}  // namespace

int toggle_builtin(const SkyLightCalls &calls, const DisplaySnapshot &snapshot) {
    if (shows_its_own_desktop(snapshot.builtin)) return turn_builtin_off(calls, kPlainOff, snapshot);
    turn_builtin_on(calls, kPlainOn, snapshot);
}
