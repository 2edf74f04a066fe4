/*
 * Turns a monitor's vendor, model and serial numbers into text and reads such text back. Reading
 * fills a MonitorPattern part by part, taking the maker either as letters or as a hexadecimal
 * number. Writing goes through display_maker, which picks the letters when the number packs three
 * of them and the hexadecimal form otherwise. Results are returned by value in fixed buffers, so
 * nothing here allocates or keeps state.
 */
#include "observe/display_maker.h"

#include "base/decimal.h"

#include <cstdio>

namespace {

constexpr uint32_t kLetterBits = 5;
constexpr uint32_t kLetterMask = 0x1F;
constexpr uint32_t kLetterCount = 26;
// Three letters take 15 bits; the identification data keeps the 16th clear.
constexpr uint32_t kHighestPackedVendor = 0x7FFF;
// "0x" and eight hexadecimal digits: the form of a number that packs no letters.
constexpr size_t kVendorNumberTextSize = 10;
constexpr uint32_t kHighestPatternPart = 3;

bool parse_maker_letters(std::string_view text, uint32_t *vendor) {
    if (text.size() != 3) return false;
    uint32_t packed = 0;
    for (const char letter : text) {
        if (letter < 'A' || letter > 'Z') return false;
        // A counts as 1, so no letter packs to 0. "GSM" gives 7, then 7 * 32 + 19 = 243, then 243
        // * 32 + 13 = 7789, which is 0x1E6D.
        packed = (packed << kLetterBits) | static_cast<uint32_t>(letter - 'A' + 1);
    }
    *vendor = packed;
    return true;
}

bool parse_maker_number(std::string_view text, uint32_t *vendor) {
    if (text.size() != kVendorNumberTextSize || text[0] != '0' || text[1] != 'x') return false;
    uint32_t number = 0;
    // No substr here or below: it may throw, and the Mac binary links no C++ library.
    for (const char digit : std::string_view(text.data() + 2, text.size() - 2)) {
        uint32_t value = 0;
        if (digit >= '0' && digit <= '9') {
            value = static_cast<uint32_t>(digit - '0');
        } else if (digit >= 'A' && digit <= 'F') {
            value = static_cast<uint32_t>(digit - 'A' + 10);
        } else if (digit >= 'a' && digit <= 'f') {
            value = static_cast<uint32_t>(digit - 'a' + 10);
        } else {
            return false;
        }
        // Exactly eight digits of four bits fill the 32 bits, so no digit is shifted out.
        // "0x00001E6D" reads as the same vendor as "GSM" and is shown as "GSM" again.
        number = (number << 4) | value;
    }
    *vendor = number;
    return true;
}

}  // namespace

DisplayMaker display_maker(uint32_t vendor) {
    DisplayMaker maker{};
    bool letters = vendor <= kHighestPackedVendor;
    for (uint32_t place = 0; place < 3 && letters; ++place) {
        // The shifts are 10, 5 and 0, so the highest letter comes first. For 0x1E6D they give 7,
        // 19 and 13: "GSM".
        const uint32_t letter = (vendor >> (kLetterBits * (2 - place))) & kLetterMask;
        letters = letter >= 1 && letter <= kLetterCount;
        maker.text[place] = static_cast<char>('A' + letter - 1);
    }
    // A refused letter has already left a stray character in the buffer; this overwrites it from
    // the start. With three good letters, the zeroed buffer supplies the terminating null.
    if (!letters) std::snprintf(maker.text, sizeof maker.text, "0x%08X", vendor);
    return maker;
}

// `parts` both counts what has been read and selects how the next part is parsed. The caller's
// pattern is written only on success, so a refused text leaves it as it was.
bool parse_monitor_pattern(std::string_view text, MonitorPattern *pattern) {
    MonitorPattern read{};
    std::string_view rest = text;
    while (read.parts < kHighestPatternPart) {
        const size_t colon = rest.find(':');
        const std::string_view part(rest.data(), colon == std::string_view::npos ? rest.size() : colon);
        bool parsed = false;
        switch (read.parts) {
            case 0: parsed = parse_maker_letters(part, &read.vendor) || parse_maker_number(part, &read.vendor); break;
            case 1: parsed = parse_decimal_digits(part, &read.model); break;
            default: parsed = parse_decimal_digits(part, &read.serial); break;
        }
        if (!parsed) return false;
        ++read.parts;
        // No further colon means this part was the last. A colon after the third part ends the
        // loop instead, and the text is refused.
        if (colon == std::string_view::npos) {
            *pattern = read;
            return true;
        }
        rest.remove_prefix(colon + 1);
    }
    return false;  // a fourth part
}

MonitorPatternText monitor_pattern_text(const MonitorPattern &pattern) {
    MonitorPatternText shown{};
    const DisplayMaker maker = display_maker(pattern.vendor);
    if (pattern.parts >= 3) {
        std::snprintf(shown.text, sizeof shown.text, "%s:%u:%u", maker.text, pattern.model, pattern.serial);
    } else if (pattern.parts == 2) {
        std::snprintf(shown.text, sizeof shown.text, "%s:%u", maker.text, pattern.model);
    } else {
        std::snprintf(shown.text, sizeof shown.text, "%s", maker.text);
    }
    return shown;
}

MonitorName monitor_name(uint32_t vendor, uint32_t model, uint32_t serial) {
    MonitorName name{};
    if (serial != 0) {
        // The temporary that display_maker returns lives until the whole call ends, so its text
        // may be passed straight on.
        std::snprintf(name.text, sizeof name.text, "%s %u #%u", display_maker(vendor).text, model, serial);
    } else {
        std::snprintf(name.text, sizeof name.text, "%s %u", display_maker(vendor).text, model);
    }
    return name;
}
