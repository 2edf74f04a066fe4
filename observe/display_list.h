// The "list" command: every display the private display list reports, one line each
// (or one JSON array), so that a user can find the ID that "enable" and "disable" take.
#pragma once

#include "platform/skylight.h"

// Prints the displays in the list's order, each ID once, and returns 0; ends the run
// when the list cannot be read. Changes nothing and never waits.
int list_displays(const SkyLightCalls &calls, bool json);
