// The two private window-server functions of the SkyLight framework that list the
// displays and switch one on or off. They are looked up at run time, since the
// framework is private and exports them to no public header.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>

extern "C" {
typedef CGError (*SLSGetDisplayListFunction)(uint32_t capacity, CGDirectDisplayID *list,
                                             uint32_t *count);
typedef CGError (*SLSConfigureDisplayEnabledFunction)(CGDisplayConfigRef config,
                                                      CGDirectDisplayID display, bool enabled);
}

struct SkyLightCalls {
    SLSGetDisplayListFunction get_display_list;
    SLSConfigureDisplayEnabledFunction configure_display_enabled;
};

inline constexpr const char *kSkyLightPath =
    "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";

// Looks up both functions in a loaded SkyLight, each before either is tested, so the
// look-ups happen alike whichever is missing. A missing function stays null.
SkyLightCalls find_skylight_calls(void *skylight);

bool has_both_calls(const SkyLightCalls &calls);

// Loads SkyLight and binds both functions into *calls: null when both are bound,
// otherwise the line that says why they are not.
const char *bind_skylight(SkyLightCalls *calls);
