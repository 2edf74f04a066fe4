// Plain decimals, read by hand: strtoul and strtod each take more than these words say
// (a sign, leading blanks, hexadecimal, exponents).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// An unsigned decimal as "%u" writes it: digits only, no sign, no blank, nothing
// after, and no more than 32 bits hold. What the record and the monitor patterns read.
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

// Digits, optionally followed by a dot and more digits ("2", "0.5", "12.25"; not ".5",
// "5.", "+2", " 5", "0x5" or "1e0"): a plain decimal number of the C locale.
inline bool is_plain_decimal(std::string_view text) {
    bool dot_seen = false;
    std::size_t digits_in_part = 0;
    for (const char character : text) {
        if (character >= '0' && character <= '9') {
            ++digits_in_part;
        } else if (character == '.' && !dot_seen && digits_in_part > 0) {
            dot_seen = true;
            digits_in_part = 0;
        } else {
            return false;
        }
    }
    return digits_in_part > 0;
}
