#include "switching/off.h"

#include "base/failure.h"
#include "observe/brightness.h"
#include "observe/mac_model.h"
#include "platform/lid.h"
#include "platform/system.h"
#include "switching/enable.h"
#include "switching/mirror.h"
#include "observe/remembered.h"

#include <cstdio>

namespace {

constexpr int kDisconnectPolls = 10;

constexpr const char *kNeedsAwakeMonitor =
    "Connect an awake external monitor and set it to an extended desktop before running off.";

// Gone from the desktop: offline, or switched off without being asleep or a
// mirror; and some external display still awake to carry on.
bool shows_disconnected(const DisplaySnapshot &snapshot) {
    const CGDirectDisplayID builtin = snapshot.builtin;
    if (builtin == 0 || snapshot.awake_externals < 1) return false;
    return CGDisplayIsOnline(builtin) == 0 || (CGDisplayIsActive(builtin) == 0 && CGDisplayIsAsleep(builtin) == 0 &&
                                               CGDisplayIsInMirrorSet(builtin) == 0);
}

bool confirm_disconnected(const SkyLightCalls &calls, CGDirectDisplayID builtin) {
    for (int poll = 0; poll < kDisconnectPolls; ++poll) {
        if (shows_disconnected(snapshot_displays(calls, builtin))) return true;
        pause_microseconds(kPollIntervalMicroseconds);
    }
    return false;
}

// A disconnect that did not show may still leave the panel switched off with no
// external display awake: enable it again rather than leave the user in the dark.
void restore_unconfirmed_builtin(const SkyLightCalls &calls, CGDirectDisplayID builtin) {
    const CGDirectDisplayID found = snapshot_displays(calls, builtin).builtin;
    if (found == 0 || CGDisplayIsActive(found) != 0 || CGDisplayIsInMirrorSet(found) != 0) return;
    // Behind a closed lid the system owns the panel; opening the lid brings it back.
    if (lid_is_closed(read_lid())) return;
    exit_on_graphics_error(set_display_enabled(calls.configure_display_enabled, found, true),
                           "Restoring the built-in display");
}

}  // namespace

bool builtin_can_go_off(const DisplaySnapshot &snapshot) {
    const CGDirectDisplayID builtin = snapshot.builtin;
    if (CGDisplayIsOnline(builtin) != 1) {
        std::printf("Built-in display is already offline.\n");
        return false;
    }
    if (snapshot.awake_externals == 0 || CGDisplayIsInMirrorSet(builtin) != 0) {
        fail_with(kNeedsAwakeMonitor);
    }
    return true;
}

void dim_builtin(CGDirectDisplayID builtin) {
    // A parent process learns that the panel goes dark before it does.
    std::printf("D\n");
    std::fflush(stdout);
    if (!set_builtin_brightness(builtin, 0.0f)) fail_with("Could not dim the built-in display.");
}

namespace {

// On a Mac whose panel comes back only through a lid cycle, a panel taken out stays
// dark when the monitor leaves: "off" takes it out there only when forced to.
void refuse_where_panel_stays_out(const CommandRequest &request) {
    if (request.command != "off" || request.force || !panel_returns_only_through_lid_cycle()) return;
    fail_with(
        "On this Mac a built-in display taken out comes back only when the lid is closed and opened; run lidgate "
        "off --force to take it out anyway.");
}

// The first phase of "dim" and "off". False when the run is complete (the panel was
// already offline, or "dim" has done its work); true when the command goes on.
bool prepare_builtin_off(const CommandRequest &request, const DisplaySnapshot &snapshot) {
    if (!builtin_can_go_off(snapshot)) return false;
    refuse_where_panel_stays_out(request);
    // Kept before the first change: a failed "off" may already have taken it out.
    remember_panel_before_change(snapshot.builtin, request.dim);
    if (request.dim) {
        dim_builtin(snapshot.builtin);
        if (request.command == "dim") return false;
    }
    return true;
}

// The display the panel's desktop goes to: the survey's choice, or the one the caller
// named, which must be an awake external display as the survey's is.
CGDirectDisplayID display_taking_over(const CommandRequest &request, const DisplaySnapshot &snapshot) {
    const CGDirectDisplayID named = request.mirror_onto;
    if (named == 0) return snapshot.external;
    if (CGDisplayIsBuiltin(named) == 1 || is_virtual_display(named) || !is_awake(named)) {
        fail_with(kNeedsAwakeMonitor);
    }
    return named;
}

}  // namespace

int turn_builtin_off(const SkyLightCalls &calls, const CommandRequest &request, const DisplaySnapshot &snapshot) {
    if (!prepare_builtin_off(request, snapshot)) return 0;
    const CGDirectDisplayID builtin = snapshot.builtin;

    // An active panel hands its desktop to the external display first, so that no
    // window is stranded on a display that is about to vanish.
    if (CGDisplayIsActive(builtin) == 1) mirror_builtin_for_disconnect(builtin, display_taking_over(request, snapshot));

    const CGError disable_error = set_display_enabled(calls.configure_display_enabled, builtin, false);
    if (confirm_disconnected(calls, builtin)) {
        std::printf("Built-in display disconnected.\n");
        return 0;
    }
    restore_unconfirmed_builtin(calls, builtin);
    exit_on_graphics_error(disable_error, "Disconnecting the built-in display");
    fail_with("Could not verify the new display state. Try lidgate on with the lid open.");
}
