#pragma once

#include "platform/skylight.h"

#include <CoreGraphics/CoreGraphics.h>

// Turns one display on or off in a transaction completed for the login session.
// Returns the first error met, exactly as the platform returned it; reports nothing
// and does not wait for the change to show: confirming it is the caller's work.
CGError set_display_enabled(SLSConfigureDisplayEnabledFunction configure_display_enabled,
                            CGDirectDisplayID display, bool enabled);
