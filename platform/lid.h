// The laptop's lid, as the root power domain tells it: read at once, and (through
// start_lid_notifications in notifications.h) told of when it changes. The same
// source on a Mac and in the simulated platform, which answers IOKit's own names.
#pragma once

enum class LidPosition {
    open,
    closed,
    none,     // a Mac without a lid: the root domain has no such property
    unknown,  // the root domain could not be asked
};

struct LidState {
    LidPosition position;
    bool closing_sleeps;  // closing the lid now would sleep the Mac: no external display keeps it awake
};

// Asks the root power domain for its two properties of the lid.
LidState read_lid();

// Whether the lid is known to be closed. A lid that cannot be read counts as open:
// the commands then act as they did before they knew of the lid.
inline bool lid_is_closed(const LidState &lid) { return lid.position == LidPosition::closed; }
