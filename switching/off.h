#pragma once

#include "cli/command_line.h"
#include "observe/snapshot.h"
#include "platform/skylight.h"

// The first phase of the off family. False when the run is complete (the panel was
// already offline, or "dim" has done its work); true when the command goes on.
bool prepare_builtin_off(const CommandRequest &request, const DisplaySnapshot &snapshot);

// "dim" and "off". Returns exit status 0; every failure ends the process.
int turn_builtin_off(const SkyLightCalls &calls, const CommandRequest &request,
                     const DisplaySnapshot &snapshot);
