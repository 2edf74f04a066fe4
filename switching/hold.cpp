#include "switching/hold.h"

#include "base/failure.h"
#include "observe/brightness.h"
#include "platform/system.h"
#include "switching/change_lock.h"
#include "switching/mirror.h"
#include "switching/off.h"
#include "observe/remembered.h"

#include <csignal>
#include <cstdio>

namespace {

// What is written back when the hold ends, by the exit handler or on a termination
// signal. The level is set at the start of the hold and the built-in display once it
// is known; nothing changes them afterwards.
struct HoldRecord {
    CGDirectDisplayID builtin;
    float restore_brightness;
};

HoldRecord hold_record{};

constexpr int kHoldPollMilliseconds = 500;

// Held by a hold that stands, until its process ends (its exit handler included), so
// that a command that would bring the panel back finds it taken, also after a kill.
constexpr const char *kHoldingLock = "hold";

// Runs on every exit after its registration, failures included, since those leave
// through exit() from deep inside other operations; and on a termination signal.
// Nothing is left to report to. The level given back is the one the parent chose, so
// the level kept from before the hold has done its work. (The session lock was let go
// once the hold stood: this one change of the record is made without it.)
void restore_brightness_at_exit() {
    if (set_builtin_brightness(hold_record.builtin, hold_record.restore_brightness)) forget_replaced_level();
}

// Whether the backlight was last set to zero by the hold, or given back to the user.
enum class Backlight { held_dark, given_back };

// Something else (the keyboard's brightness keys, another program) may light the
// backlight again; while the mirroring stands, it goes back to zero. Once the
// mirroring is gone (the monitor was unplugged or slept), the panel may be the only
// screen: it gets its level back, once, and is then left alone until the mirroring
// returns.
Backlight keep_backlight_off(CGDirectDisplayID builtin, CGDirectDisplayID external, Backlight backlight) {
    if (CGDisplayMirrorsDisplay(builtin) != external) {
        if (backlight == Backlight::held_dark && set_builtin_brightness(builtin, hold_record.restore_brightness)) {
            return Backlight::given_back;
        }
        return backlight;
    }
    float level = 0.0f;
    if (!read_builtin_brightness(builtin, &level)) return backlight;
    if (level > 0.0f && !set_builtin_brightness(builtin, 0.0f)) return backlight;
    return Backlight::held_dark;
}

void hold_backlight_off(CGDirectDisplayID builtin, CGDirectDisplayID external) {
    // A parent that stops reading must not end the hold: its writes fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    if (register_exit_handler(restore_brightness_at_exit) != 0) {
        fail_with("Could not register built-in backlight recovery.");
    }
    end_hold_if_signalled();
    if (!set_builtin_brightness(builtin, 0.0f)) fail_with("Could not turn off the built-in backlight.");
    end_hold_if_signalled();
    mirror_builtin_for_disconnect(builtin, external);
    end_hold_if_signalled();

    // Written again and read back: only a level of exactly 0 lets the parent go on.
    float level = 1.0f;
    if (!set_builtin_brightness(builtin, 0.0f) || !read_builtin_brightness(builtin, &level) || level > 0.0f) {
        fail_with("Could not verify that the built-in backlight turned off.");
    }
    std::putchar('M');
    std::fflush(stdout);
    // The hold stands: "on" and its kin refuse while this process lives; and the next
    // command may change the displays. (The lock goes with the process.)
    int holding = -1;
    take_session_lock(kHoldingLock, 0, &holding);
    release_display_change_lock();
    end_hold_if_signalled();

    // Anything but a quiet timeout (data, end of file, a hang-up, a descriptor that
    // is not open, an error) is the parent letting go, unless a signal cut it short.
    Backlight backlight = Backlight::held_dark;
    for (;;) {
        const int polled = poll_standard_input(kHoldPollMilliseconds);
        end_hold_if_signalled();
        if (polled != 0) break;
        backlight = keep_backlight_off(builtin, external, backlight);
        end_hold_if_signalled();
    }
}

}  // namespace

bool hold_lets_panel_be() {
    int holding = -1;
    if (!take_session_lock(kHoldingLock, 0, &holding)) return false;
    release_session_lock(holding);
    return true;
}

void begin_hold(const CommandRequest &request) {
    hold_record.restore_brightness = request.restore_brightness;
    catch_termination_signals();
}

void end_hold_if_signalled() {
    const int caught = caught_termination_signal();
    if (caught == 0) return;
    // Before the built-in display is known, nothing has been changed to give back.
    if (hold_record.builtin != 0) restore_brightness_at_exit();
    end_by_signal(caught);
}

int run_hold_off(const SkyLightCalls & /*calls: the operations below bind their own*/, const CommandRequest &request,
                 const DisplaySnapshot &snapshot) {
    const CGDirectDisplayID builtin = snapshot.builtin;
    hold_record.builtin = builtin;
    end_hold_if_signalled();
    const bool goes_on = builtin_can_go_off(snapshot);
    end_hold_if_signalled();
    if (!goes_on) return 0;
    // Checked before the "D" line: a panel that cannot be held is never darkened.
    if (CGDisplayIsActive(builtin) != 1) fail_with(kHoldNeedsActivePanelAndLevel);
    // Kept before the first zero, so that a hold that is killed outright leaves the
    // level for the next "on".
    remember_panel_before_change(builtin, true);
    end_hold_if_signalled();
    if (request.dim) {
        dim_builtin(builtin);
        end_hold_if_signalled();
    }
    hold_backlight_off(builtin, snapshot.external);
    return 0;
}
