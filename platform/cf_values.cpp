/*
 * Tests for null, then the type ID, so the conversion is reached with a number only.
 */
#include "platform/cf_values.h"

bool has_type(CFTypeRef value, CFTypeID type) { return value != nullptr && CFGetTypeID(value) == type; }

bool read_int32(CFTypeRef value, CFNumberType type, int32_t *out) {
    return has_type(value, CFNumberGetTypeID()) && CFNumberGetValue(static_cast<CFNumberRef>(value), type, out);
}
