/*
 * Writes JSON values with stdio, piece by piece, so that a caller can put a larger object together
 * around them. Numbers and strings are adjusted where JSON has no form for them: a number that is
 * not finite becomes null, and bytes that are not valid UTF-8 become replacement characters. The
 * bounds and string printers are built on the number and character writers and go to standard
 * output; only the character writer takes a stream.
 */
#include "observe/json_output.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The length of the UTF-8 sequence `text` starts with, when it is a whole and valid one
// within `left` bytes; 0 when it is not.
size_t utf8_sequence(const unsigned char *text, size_t left) {
    const unsigned char lead = text[0];
    size_t length = 0;
    uint32_t lowest = 0;
    // Leads 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 only codes beyond
    // Unicode. A continuation byte is no lead either.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        lowest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        lowest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    // This must come before the loop, which would otherwise read past the end of a sequence that
    // is cut short.
    if (length > left) return 0;
    // The mask keeps the lead's own bits: 0x1f, 0x0f or 0x07 for two, three or four bytes. E2 82
    // AC gives 0x2, then 0x82, then 0x20AC.
    uint32_t code = lead & (0x3f >> (length - 1));
    for (size_t index = 1; index < length; ++index) {
        if ((text[index] & 0xc0) != 0x80) return 0;
        code = (code << 6) | (text[index] & 0x3f);
    }
    // Overlong forms, surrogates and what lies beyond Unicode are no characters.
    if (code < lowest || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
    return length;
}

}  // namespace

const char *json_bool(bool value) { return value ? "true" : "false"; }

void print_json_number(double value) {
    if (std::isfinite(value)) {
        std::printf("%.15g", value);
    } else {
        std::printf("null");
    }
}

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

void write_json_characters(FILE *stream, const char *text, size_t length) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t index = 0; index < length;) {
        const unsigned char byte = bytes[index];
        if (byte == '"' || byte == '\\') {
            std::fputc('\\', stream);
            std::fputc(byte, stream);
        } else if (byte == '\n') {
            std::fputs("\\n", stream);
        } else if (byte == '\t') {
            std::fputs("\\t", stream);
        } else if (byte == '\r') {
            std::fputs("\\r", stream);
        } else if (byte < 0x20 || byte == 0x7f) {
            std::fprintf(stream, "\\u%04x", byte);
        } else if (byte >= 0x80) {
            const size_t sequence = utf8_sequence(bytes + index, length - index);
            // Only one byte is skipped for each replacement, so valid text after a broken sequence
            // survives: E2 82 41 gives two replacements and then "A".
            if (sequence == 0) {
                std::fputs("\\ufffd", stream);
            } else {
                std::fwrite(bytes + index, 1, sequence, stream);
                index += sequence;
                continue;
            }
        } else {
            std::fputc(byte, stream);
        }
        ++index;
    }
}

void print_json_string(const char *text) {
    // A null pointer becomes a bare null, which a reader can tell from the quoted empty string.
    if (text == nullptr) {
        std::fputs("null", stdout);
        return;
    }
    std::fputc('"', stdout);
    write_json_characters(stdout, text, std::strlen(text));
    std::fputc('"', stdout);
}
