/*
 * Fills a caller's fixed array with display IDs and spots repeats by rescanning it, without
 * allocating.
 */
#include "observe/listing.h"

CGError read_display_listing(const SkyLightCalls &calls, DisplayListing *listing) {
    uint32_t count = 0;
    listing->count = 0;
    listing->cut_short = false;
    const CGError error = calls.get_display_list(kDisplayListCapacity, listing->entries, &count);
    if (error != kCGErrorSuccess) return error;
    if (count >= kDisplayListCapacity) {
        listing->cut_short = true;
        // Clamped so that loops up to `count` stay inside `entries`.
        count = kDisplayListCapacity;
    }
    listing->count = count;
    return kCGErrorSuccess;
}

bool repeats_earlier_entry(const DisplayListing &listing, uint32_t index) {
    // With IDs 5, 7, 5, index 2 matches index 0; index 0 never repeats.
    for (uint32_t earlier = 0; earlier < index; ++earlier) {
        if (listing.entries[earlier] == listing.entries[index]) return true;
    }
    return false;
}
