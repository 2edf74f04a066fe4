// Who made a monitor, as the monitor names itself: the three capital letters that its
// identification data packs into the vendor number the window server reports.
#pragma once

#include <cstdint>

struct DisplayMaker {
    char text[11];  // "GSM", or "0x%08X" for a number that packs no three letters
};

// Five bits a letter, 1 = A, the first letter highest, the top bit of the 16 clear.
// A number with any other bit set, or a letter outside A to Z (0 among them), is
// shown as the number it is.
DisplayMaker display_maker(uint32_t vendor);
