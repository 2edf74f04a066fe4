// The pieces of the one-line JSON reports that programs read. Written straight to
// standard output, like every other report of the tool, so nothing is allocated.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

// "true" or "false".
const char *json_bool(bool value);

// A coordinate or size as a JSON number, with up to 15 significant digits. A value
// JSON cannot hold (infinite or NaN) is written as null rather than as a broken line.
void print_json_number(double value);

// {"x":..,"y":..,"width":..,"height":..}
void print_json_bounds(const CGRect &bounds);
