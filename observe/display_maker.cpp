#include "observe/display_maker.h"

#include <cstdio>

namespace {

constexpr uint32_t kLetterBits = 5;
constexpr uint32_t kLetterMask = 0x1F;
constexpr uint32_t kLetterCount = 26;
// Three letters take 15 bits; the identification data keeps the 16th clear.
constexpr uint32_t kHighestPackedVendor = 0x7FFF;

}  // namespace

DisplayMaker display_maker(uint32_t vendor) {
    DisplayMaker maker{};
    bool letters = vendor <= kHighestPackedVendor;
    for (uint32_t place = 0; place < 3 && letters; ++place) {
        const uint32_t letter = (vendor >> (kLetterBits * (2 - place))) & kLetterMask;
        letters = letter >= 1 && letter <= kLetterCount;
        maker.text[place] = static_cast<char>('A' + letter - 1);
    }
    if (!letters) std::snprintf(maker.text, sizeof maker.text, "0x%08X", vendor);
    return maker;
}
