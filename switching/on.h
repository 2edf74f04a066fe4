#pragma once

#include "cli/command_line.h"
#include "inspect/snapshot.h"
#include "platform/skylight.h"

// "on" and "--recover": enables the built-in display when needed and confirms that
// it is lit. Ends the process.
[[noreturn]] void turn_builtin_on(const SkyLightCalls &calls, const CommandRequest &request,
                                  const DisplaySnapshot &snapshot);
