#pragma once

#include "base/request.h"
#include "observe/snapshot.h"
#include "platform/skylight.h"

// "on" and "--recover": enables the built-in display when needed and confirms that
// it is lit. Ends the process.
[[noreturn]] void turn_builtin_on(const SkyLightCalls &calls, const CommandRequest &request,
                                  const DisplaySnapshot &snapshot);

// True once the built-in display was lit in three consecutive polls under one ID,
// counting only polls after the restore brightness (when one is given, 0 or more)
// was written for that ID; false after 30 polls.
bool wait_for_lit_builtin(const SkyLightCalls &calls, CGDirectDisplayID preferred, float restore_brightness);
