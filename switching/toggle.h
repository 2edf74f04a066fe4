// "toggle": one command for a key that takes the panel out and brings it back.
#pragma once

#include "observe/snapshot.h"
#include "platform/skylight.h"

// Runs "off" when the panel shows the desktop, lit as "verify" judges it and in no
// mirror set; otherwise "on". The output and the exit status are that command's.
int toggle_builtin(const SkyLightCalls &calls, const DisplaySnapshot &snapshot);
