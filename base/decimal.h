// An unsigned decimal as "%u" writes it: digits only, no sign, no blank, nothing
// after, and no more than 32 bits hold. What the record and the monitor patterns read.
#pragma once

#include <cstdint>
#include <string_view>

inline bool parse_decimal_digits(std::string_view text, uint32_t *number) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return false;
        value = value * 10 + static_cast<uint64_t>(digit - '0');
        if (value > UINT32_MAX) return false;
    }
    *number = static_cast<uint32_t>(value);
    return true;
}
