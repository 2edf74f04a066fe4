// The pieces of the one-line JSON reports that programs read. Written straight to
// standard output, like every other report of the tool, so nothing is allocated.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstddef>
#include <cstdio>

// "true" or "false".
const char *json_bool(bool value);

// A coordinate or size as a JSON number, with up to 15 significant digits. A value
// JSON cannot hold (infinite or NaN) is written as null rather than as a broken line.
void print_json_number(double value);

// {"x":..,"y":..,"width":..,"height":..}
void print_json_bounds(const CGRect &bounds);

// Writes `text` (`length` bytes) as the characters of a JSON string, without its
// quotes: quotes, backslashes and control characters escaped, and bytes that are no
// UTF-8 written as U+FFFD, so that whatever a hook prints reads back as a string.
void write_json_characters(FILE *stream, const char *text, size_t length);

// `text` as a JSON string on standard output, its quotes included; null for none.
void print_json_string(const char *text);
