// "lidgate watch": keeps the built-in panel out of the desktop while an awake external
// display is there and brings it back the moment none is, until it is stopped.
#pragma once

#include "platform/skylight.h"

// Runs until a termination signal; returns 0 then. Ends the run at once, with status
// 1, when another watch is already running in the login session.
int run_watch(const SkyLightCalls &calls);
