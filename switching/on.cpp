#include "switching/on.h"

#include "base/failure.h"
#include "observe/assessment.h"
#include "observe/brightness.h"
#include "observe/mac_model.h"
#include "platform/lid.h"
#include "platform/system.h"
#include "switching/enable.h"
#include "observe/remembered.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kLitPollLimit = 30;
// One lit poll can be a moment between a panel's wake-up and its next blanking;
// three in a row under one ID are taken as lit.
constexpr int kLitStreak = 3;

// The level a panel at 0 gets when nothing kept the one it had and no other screen is
// awake: the lowest that "--brightness" accepts.
constexpr float kLightUpLevel = 0.5f;

// What the wait writes to the backlight once the panel is awake: nothing (a level
// below 0), the level "--brightness" asked for, or the level a dim replaced, which
// goes back only to a panel that reads exactly 0: any light at all is the user's own.
// With nothing kept, a panel at 0 that is the only screen gets a level all the same:
// no other screen is there to read a hint on.
struct BacklightRestore {
    float level;
    bool only_if_dark;
    bool only_if_alone;  // and only while no external display is awake
};

// `builtin` was lit in three polls: only now is it kept as the panel.
[[noreturn]] void report_reconnected(CGDirectDisplayID builtin) {
    remember_bring_back(builtin);
    std::printf("Built-in display reconnected.\n");
    std::exit(status_after_output(0));
}

// A panel that came back dark often lights up when its current mode is applied
// again. Nothing of this is looked at: the next wait tells whether it helped.
void reapply_display_mode(CGDirectDisplayID display) {
    CGDisplayModeRef mode = CGDisplayCopyDisplayMode(display);
    if (mode == nullptr) return;
    CGDisplayConfigRef config = nullptr;
    if (CGBeginDisplayConfiguration(&config) == kCGErrorSuccess) {
        if (CGConfigureDisplayWithDisplayMode(config, display, mode, nullptr) == kCGErrorSuccess) {
            CGCompleteDisplayConfiguration(config, kCGConfigureForSession);
        } else {
            CGCancelDisplayConfiguration(config);
        }
    }
    CGDisplayModeRelease(mode);
}

// Gives `builtin`, awake, the level it should have: true once it has it, or when there
// was nothing to give (a level that cannot be read is left as it is). A level written
// back for good makes the kept one needless.
bool restore_backlight(CGDirectDisplayID builtin, const BacklightRestore &restore, uint32_t awake_externals) {
    if (restore.only_if_alone && awake_externals > 0) return true;
    if (restore.only_if_dark) {
        float level = -1.0f;
        if (!read_builtin_brightness(builtin, &level) || level != 0.0f) return true;
    }
    if (!set_builtin_brightness(builtin, restore.level)) return false;
    if (!restore.only_if_alone) forget_replaced_level();
    return true;
}

// The panel seen lit in three consecutive polls under one ID; 0 after 30 polls without.
CGDirectDisplayID wait_for_lit_panel(const SkyLightCalls &calls, CGDirectDisplayID preferred,
                                     const BacklightRestore &restore) {
    const bool nothing_to_restore = restore.level < 0;
    bool applied = nothing_to_restore;
    CGDirectDisplayID previous = 0;
    int streak = 0;
    for (int poll = 0; poll < kLitPollLimit; ++poll) {
        const DisplaySnapshot snapshot = snapshot_displays(calls, preferred);
        const CGDirectDisplayID builtin = snapshot.builtin;
        // A new ID is a new panel as far as its level goes.
        if (builtin != previous) applied = nothing_to_restore;
        if (builtin != 0 && !applied && is_awake(builtin)) {
            applied = restore_backlight(builtin, restore, snapshot.awake_externals);
        }
        if (builtin != 0 && applied && assess_builtin_display(builtin, false)) {
            streak = builtin == previous ? streak + 1 : 1;
            if (streak == kLitStreak) return builtin;
        } else {
            streak = 0;
        }
        pause_microseconds(kPollIntervalMicroseconds);
        previous = builtin;
    }
    return 0;
}

}  // namespace

bool wait_for_lit_builtin(const SkyLightCalls &calls, CGDirectDisplayID preferred, float restore_brightness) {
    return wait_for_lit_panel(calls, preferred, {restore_brightness, false, false}) != 0;
}

namespace {

// "--brightness" always wins; without it, a level a dim replaced comes back as the user
// had it, below the 0.5 that "--brightness" asks for or not.
BacklightRestore backlight_restore(const CommandRequest &request) {
    if (request.restore_brightness >= 0) return {request.restore_brightness, false, false};
    const float kept = replaced_level();
    if (kept > 0.0f) return {kept, true, false};
    return {kLightUpLevel, true, true};
}

// On a Mac whose panel comes back only through a lid cycle, a panel that stayed dark
// is brought back that way: the failure says so in place of its own line.
void fail_if_only_lid_cycle_brings_it_back() {
    if (panel_returns_only_through_lid_cycle()) {
        fail_with("On this Mac, close the lid and open it again to bring the built-in display back.");
    }
}

// Waits for a lit panel, re-applies its mode once if it stays dark, and waits again.
// Ends the process, or returns when the panel is missing or not online.
void confirm_builtin_on(const SkyLightCalls &calls, CGDirectDisplayID display, const BacklightRestore &restore) {
    if (const CGDirectDisplayID lit = wait_for_lit_panel(calls, display, restore); lit != 0) report_reconnected(lit);

    const CGDirectDisplayID builtin = snapshot_displays(calls, display).builtin;
    if (builtin == 0 || CGDisplayIsOnline(builtin) != 1) return;
    reapply_display_mode(builtin);
    if (const CGDirectDisplayID lit = wait_for_lit_panel(calls, display, restore); lit != 0) report_reconnected(lit);

    if (!restore.only_if_dark && restore.level >= 0 && assess_builtin_display(builtin, false)) {
        fail_with("The built-in display is online, but its brightness could not be restored.");
    }
    fail_if_only_lid_cycle_brings_it_back();
    fail_with("The built-in display is online but appears to be dark.");
}

}  // namespace

void turn_builtin_on(const SkyLightCalls &calls, const CommandRequest &request, const DisplaySnapshot &snapshot) {
    const CGDirectDisplayID builtin = snapshot.builtin;
    const BacklightRestore level = backlight_restore(request);

    // Already in the desktop: confirm it without a transaction.
    if (CGDisplayIsOnline(builtin) == 1 && CGDisplayIsActive(builtin) == 1) {
        confirm_builtin_on(calls, builtin, level);
    }

    // The lid may have closed since the first look: never enable the panel behind it.
    if (lid_is_closed(read_lid())) fail_with(kLidClosed);
    // The enable's error counts only if the panel never shows: a change that shows
    // is a success whatever the transaction said.
    const CGError enable_error = set_display_enabled(calls.configure_display_enabled, builtin, true);
    confirm_builtin_on(calls, builtin, level);
    fail_if_only_lid_cycle_brings_it_back();
    exit_on_graphics_error(enable_error, "Reconnecting the built-in display");
    fail_with("Could not verify that the built-in display turned on.");
}
