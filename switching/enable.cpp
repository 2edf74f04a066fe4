/*
 * Begins, fills and completes one display configuration, leaving at the first step that fails.
 */
#include "switching/enable.h"

CGError set_display_enabled(SLSConfigureDisplayEnabledFunction configure_display_enabled,
                            CGDirectDisplayID display, bool enabled) {
    CGDisplayConfigRef config = nullptr;
    const CGError begun = CGBeginDisplayConfiguration(&config);
    if (begun != kCGErrorSuccess) return begun;
    const CGError configured = configure_display_enabled(config, display, enabled);
    // Once begun, a configuration must be either completed or cancelled, so this path cannot just
    // return.
    if (configured != kCGErrorSuccess) {
        CGCancelDisplayConfiguration(config);  // its own failure changes nothing here
        return configured;
    }
    return CGCompleteDisplayConfiguration(config, kCGConfigureForSession);
}
