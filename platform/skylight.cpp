#include "platform/skylight.h"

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
