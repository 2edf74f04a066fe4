/*
 * Loads SkyLight and turns two symbols looked up by name into typed function pointers, with
 * bind_skylight joining the steps and reporting failure as text.
 */
#include "platform/skylight.h"

#include "base/failure.h"
#include "platform/system.h"

SkyLightCalls find_skylight_calls(void *skylight) {
    void *get_display_list = find_function(skylight, "SLSGetDisplayList");
    void *configure_display_enabled = find_function(skylight, "SLSConfigureDisplayEnabled");
    return {reinterpret_cast<SLSGetDisplayListFunction>(get_display_list),
            reinterpret_cast<SLSConfigureDisplayEnabledFunction>(configure_display_enabled)};
}

bool has_both_calls(const SkyLightCalls &calls) {
    return calls.get_display_list != nullptr && calls.configure_display_enabled != nullptr;
}

// After a failure *calls may still hold one bound function, so callers must go by the returned
// text, not by a single pointer.
const char *bind_skylight(SkyLightCalls *calls) {
    *calls = {nullptr, nullptr};
    void *skylight = open_library(kSkyLightPath);
    if (skylight == nullptr) return "Could not load the macOS SkyLight framework.";
    *calls = find_skylight_calls(skylight);
    if (!has_both_calls(*calls)) return kMissingDisplayControls;
    return nullptr;
}
