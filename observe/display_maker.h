// Who made a monitor, as the monitor names itself: the three capital letters that its
// identification data packs into the vendor number the window server reports.
#pragma once

#include "base/watch_options.h"

#include <cstdint>
#include <string_view>

struct DisplayMaker {
    char text[11];  // "GSM", or "0x%08X" for a number that packs no three letters
};

// Five bits a letter, 1 = A, the first letter highest, the top bit of the 16 clear.
// A number with any other bit set, or a letter outside A to Z (0 among them), is
// shown as the number it is.
DisplayMaker display_maker(uint32_t vendor);

// Reads a monitor as "list" shows it: "MAKER", "MAKER:MODEL" or "MAKER:MODEL:SERIAL",
// the maker as three capital letters or 0x and eight hexadecimal digits, the model
// and serial as unsigned decimals. A display ID alone is no such name.
bool parse_monitor_pattern(std::string_view text, MonitorPattern *pattern);

// "list"'s name for the monitor a pattern matches, as far as the pattern goes, with
// its null: "0x12345678:4294967295:4294967295" at the longest.
struct MonitorPatternText {
    char text[40];
};
MonitorPatternText monitor_pattern_text(const MonitorPattern &pattern);

// A monitor as "list" names it in its line: "DEL 16620", with " #7" when it reports a
// serial number; with its null, "0x12345678 4294967295 #4294967295" at the longest.
struct MonitorName {
    char text[36];
};
MonitorName monitor_name(uint32_t vendor, uint32_t model, uint32_t serial);
