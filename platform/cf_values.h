// Reading CoreFoundation values whose type the platform does not promise. The
// converters are undefined for objects of another type, so the type comes first.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>

// True when `value` is present and of the given type.
bool has_type(CFTypeRef value, CFTypeID type);

// True when `value` is a number that converts to a 32-bit integer without loss.
// A number that converts with loss still writes its approximation to `out`.
bool read_int32(CFTypeRef value, CFNumberType type, int32_t *out);
