// The window server's display list, read here for every reader of it: the survey
// behind every command and the watch, "list", and "enable" and "disable" of another
// display. Its two rules are kept here: an ID the list names twice counts once, where
// it first appears, and a list that fills every slot may have been cut short.
#pragma once

#include "platform/skylight.h"

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>

// The private display list is read into a fixed array of this many IDs.
inline constexpr uint32_t kDisplayListCapacity = 64;

struct DisplayListing {
    CGDirectDisplayID entries[kDisplayListCapacity];  // as the window server listed them
    uint32_t count;
    // The window server filled every slot: the list may go on beyond them, and the
    // panel could be an entry that was left out. Whoever must find the panel refuses
    // such a list; whoever only shows the displays, or looks for one by its ID, takes
    // it as far as it goes.
    bool cut_short;
};

// Reads the list into `listing`; returns the window server's error, with `listing`
// empty when it is not kCGErrorSuccess.
CGError read_display_listing(const SkyLightCalls &calls, DisplayListing *listing);

// Whether the entry at `index` names an ID listed before it: a reader that counts or
// shows displays passes over such an entry, so that each display counts once.
bool repeats_earlier_entry(const DisplayListing &listing, uint32_t index);
