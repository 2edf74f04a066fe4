// Binding the private window-server functions for a run of the tool: where either is
// missing, the run cannot go on, and it ends here with the line that says why.
#pragma once

#include "platform/skylight.h"

// Loads SkyLight and binds both functions; ends the process when either is missing.
SkyLightCalls bind_skylight_calls();
