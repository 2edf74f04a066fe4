#pragma once

#include "base/request.h"
#include "observe/snapshot.h"
#include "platform/skylight.h"

// The offline shortcut and the preconditions that the off family shares. False when
// the panel is already offline (said on standard output: the run is complete); ends
// the run when no awake external display can take over.
bool builtin_can_go_off(const DisplaySnapshot &snapshot);

// Writes the "D" line for a parent process, then turns the backlight to zero; ends
// the run when the level cannot be written.
void dim_builtin(CGDirectDisplayID builtin);

// "dim" and "off". Returns exit status 0; every failure ends the process.
int turn_builtin_off(const SkyLightCalls &calls, const CommandRequest &request,
                     const DisplaySnapshot &snapshot);
