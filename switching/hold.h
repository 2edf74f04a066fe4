#pragma once

#include "base/request.h"
#include "observe/snapshot.h"
#include "platform/skylight.h"

// The line "on", "--recover" and "toggle" end with while a hold holds the panel dark.
inline constexpr const char *kHeldDark = "A lidgate --hold-off is holding the built-in display dark.";

// False while a "--hold-off" of this login session holds the panel dark: from the
// moment it stands until its process has ended. Called with the display-change lock
// held, under which a hold comes to stand.
bool hold_lets_panel_be();

// The start of "--hold-off", before anything is changed: from here on SIGINT, SIGTERM
// and SIGHUP write the request's level back (once the built-in display is known) and
// end the process by that signal.
void begin_hold(const CommandRequest &request);

// Between the steps of the hold: acts on a termination signal recorded meanwhile, if
// any, and returns otherwise.
void end_hold_if_signalled();

// "--hold-off": holds the built-in backlight at zero while the panel mirrors the
// external display, until the parent writes to or closes standard input; the
// restore brightness is written back when the process exits, on every way out.
int run_hold_off(const SkyLightCalls &calls, const CommandRequest &request, const DisplaySnapshot &snapshot);
