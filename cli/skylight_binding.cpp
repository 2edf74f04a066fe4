#include "cli/skylight_binding.h"

#include "base/failure.h"
#include "platform/system.h"

SkyLightCalls bind_skylight_calls() {
    void *skylight = open_library(kSkyLightPath);
    if (skylight == nullptr) fail_with("Could not load the macOS SkyLight framework.");
    const SkyLightCalls calls = find_skylight_calls(skylight);
    if (!has_both_calls(calls)) fail_with(kMissingDisplayControls);
    return calls;
}
