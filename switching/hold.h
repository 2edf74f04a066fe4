#pragma once

#include "base/request.h"
#include "observe/snapshot.h"
#include "platform/skylight.h"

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
