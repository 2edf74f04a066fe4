/*
 * Writes JSON fragments for the report printers, which supply the surrounding object and
 * separators.
 */
#include "observe/json_output.h"

#include <cmath>
#include <cstdio>

const char *json_bool(bool value) { return value ? "true" : "false"; }

void print_json_number(double value) {
    if (std::isfinite(value)) {
        // Whole values print without a fraction: 1440.0 becomes 1440.
        std::printf("%.15g", value);
    } else {
        std::printf("null");
    }
}

// Every member passes the finite test separately, so one bad coordinate leaves the others
// readable.
void print_json_bounds(const CGRect &bounds) {
    std::printf("{\"x\":");
    print_json_number(bounds.origin.x);
    std::printf(",\"y\":");
    print_json_number(bounds.origin.y);
    std::printf(",\"width\":");
    print_json_number(bounds.size.width);
    std::printf(",\"height\":");
    print_json_number(bounds.size.height);
    std::printf("}");
}
