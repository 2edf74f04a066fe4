/*
 * Copies the window server's list into the caller's listing, dropping repeated IDs and noting a
 * full list.
 */
#include "observe/listing.h"

namespace {

bool listed_before(const CGDirectDisplayID ids[], uint32_t count, CGDirectDisplayID display) {
    for (uint32_t index = 0; index < count; ++index) {
        if (ids[index] == display) return true;
    }
    return false;
}

}  // namespace

CGError read_display_listing(const SkyLightCalls &calls, DisplayListing *listing) {
    CGDirectDisplayID read[kDisplayListCapacity];
    uint32_t count = 0;
    // Cleared before the call, so an error leaves an empty listing.
    listing->count = 0;
    listing->cut_short = false;
    const CGError error = calls.get_display_list(kDisplayListCapacity, read, &count);
    if (error != kCGErrorSuccess) return error;
    // A count of 63 is complete, 64 may not be. The clamp also keeps the loop inside the array.
    if (count >= kDisplayListCapacity) {
        listing->cut_short = true;
        count = kDisplayListCapacity;
    }
    for (uint32_t index = 0; index < count; ++index) {
        // Only IDs already kept are searched: 5, 7, 5 becomes 5, 7.
        if (listed_before(listing->ids, listing->count, read[index])) continue;
        listing->ids[listing->count++] = read[index];
    }
    return kCGErrorSuccess;
}
