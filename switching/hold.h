#pragma once

#include "cli/command_line.h"
#include "observe/snapshot.h"
#include "platform/skylight.h"

// "--hold-off": holds the built-in backlight at zero while the panel mirrors the
// external display, until the parent writes to or closes standard input; the
// restore brightness is written back when the process exits, on every way out.
int run_hold_off(const SkyLightCalls &calls, const CommandRequest &request, const DisplaySnapshot &snapshot);
