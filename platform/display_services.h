// The private DisplayServices framework, which reads and writes the built-in
// panel's backlight level. Looked up at run time, as no public header declares it.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

extern "C" {
typedef int (*DisplayServicesGetBrightnessFunction)(CGDirectDisplayID display, float *level);
typedef int (*DisplayServicesSetBrightnessFunction)(CGDirectDisplayID display, float level);
}

inline constexpr const char *kDisplayServicesPath =
    "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices";
