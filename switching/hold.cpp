#include "switching/hold.h"

#include "cli/failure.h"
#include "observe/brightness.h"
#include "platform/system.h"
#include "switching/mirror.h"
#include "switching/off.h"

#include <csignal>
#include <cstdio>

namespace {

// What the exit handler writes back. Set once, before the handler is registered;
// the handler is its only reader.
struct HoldRecord {
    CGDirectDisplayID builtin;
    float restore_brightness;
};

HoldRecord hold_record{};

constexpr int kHoldPollMilliseconds = 500;

// Runs on every exit after its registration, failures included, since those leave
// through exit() from deep inside other operations. Nothing is left to report to.
void restore_brightness_at_exit() { set_builtin_brightness(hold_record.builtin, hold_record.restore_brightness); }

// Something else (the keyboard's brightness keys, another program) may light the
// backlight again; while the mirroring stands, it goes back to zero. Once the
// mirroring is gone, the panel is the user's again and is left alone.
void keep_backlight_off(CGDirectDisplayID builtin, CGDirectDisplayID external) {
    float level = 0.0f;
    if (CGDisplayMirrorsDisplay(builtin) == external && read_builtin_brightness(builtin, &level) && level > 0.0f) {
        set_builtin_brightness(builtin, 0.0f);
    }
}

void hold_backlight_off(CGDirectDisplayID builtin, CGDirectDisplayID external, float restore_brightness) {
    // A parent that stops reading must not end the hold: its writes fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    hold_record = {builtin, restore_brightness};
    if (register_exit_handler(restore_brightness_at_exit) != 0) {
        fail_with("Could not register built-in backlight recovery.");
    }
    if (!set_builtin_brightness(builtin, 0.0f)) fail_with("Could not turn off the built-in backlight.");
    mirror_builtin_for_disconnect(builtin, external);

    // Written again and read back: only a level of exactly 0 lets the parent go on.
    float level = 1.0f;
    if (!set_builtin_brightness(builtin, 0.0f) || !read_builtin_brightness(builtin, &level) || level > 0.0f) {
        fail_with("Could not verify that the built-in backlight turned off.");
    }
    std::putchar('M');
    std::fflush(stdout);

    // Anything but a quiet timeout (data, end of file, a hang-up, a descriptor that
    // is not open, an error) is the parent letting go.
    while (poll_standard_input(kHoldPollMilliseconds) == 0) keep_backlight_off(builtin, external);
}

}  // namespace

int run_hold_off(const SkyLightCalls & /*calls: the operations below bind their own*/, const CommandRequest &request,
                 const DisplaySnapshot &snapshot) {
    if (!prepare_builtin_off(request, snapshot)) return 0;
    if (request.restore_brightness < 0 || CGDisplayIsActive(snapshot.builtin) != 1) {
        fail_with("The built-in display must be on and have a known brightness before turning it off.");
    }
    hold_backlight_off(snapshot.builtin, snapshot.external, request.restore_brightness);
    return 0;
}
