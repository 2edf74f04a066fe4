/*
 * Reads a display ID and stores it only once every check has passed.
 */
#include "base/request.h"

#include <cerrno>
#include <cstdlib>

namespace {

static_assert(sizeof(unsigned long) == 8, "display IDs are read as 64-bit numbers");

constexpr unsigned long kMaxDisplayID = 4294967295UL;

}  // namespace

bool parse_display_id(const char *text, CGDirectDisplayID *id) {
    char *end = nullptr;
    // Cleared first, since strtoul leaves errno untouched on success.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    // "-1" wraps to 18446744073709551615 and is refused here.
    if (value < 1 || value > kMaxDisplayID) return false;
    *id = static_cast<CGDirectDisplayID>(value);
    return true;
}
