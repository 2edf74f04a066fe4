// The watch's one rule, kept look after look: the panel out while an awake external
// display has settled, back as soon as no external display is online at all. Plain
// decisions over what a look found and the time it was made, so that the rule is
// tested without a window server.
#pragma once

#include "watch/look.h"

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>

// A monitor that is still waking up must not be handed the desktop: it must have
// been awake this long first.
inline constexpr int64_t kSettleMicroseconds = 2'000'000;
// A failed action is tried again after 2 s, then 4, 8, ... and at most every minute.
inline constexpr int64_t kFirstRetryMicroseconds = 2'000'000;
inline constexpr int64_t kLongestRetryMicroseconds = 60'000'000;

enum class WatchAction {
    none,
    take_out,    // lidgate off
    bring_back,  // lidgate on --recover <the remembered ID>
};

// What the watch knows between looks.
struct WatchState {
    CGDirectDisplayID builtin;  // remembered from the first look that found one, or noted
    bool builtin_noted;         // `builtin` is what a watch before this one kept
    int64_t awake_since_us;     // when the awake external display was first seen; -1: none now
    PanelPlace last_place;
    bool seen_before;           // a look has been made (last_place means something)
    bool took_out;              // the panel is out because the watch took it out
    WatchAction failed;         // the action waiting to be tried again; none: nothing failed
    int64_t retry_at_us;
    int64_t retry_delay_us;
};

// What changed at this look that the log should mention.
enum class WatchNote {
    none,
    remembered_builtin,    // the built-in display's ID is known from now on
    came_back,             // the panel came back into the desktop while a monitor is here
    mirrored,              // the panel started mirroring: someone else manages it
};

struct WatchDecision {
    WatchAction action;
    WatchNote note;
};

WatchState initial_watch_state();

// A watch that starts while the panel is out may not see it: a panel that left the
// display list is named by no look. The ID that the watch before it kept serves until
// a look finds the panel, whose ID then counts.
void take_noted_builtin(WatchState &state, CGDirectDisplayID noted);

// Takes one look into the state and says what to do now.
WatchDecision decide(WatchState &state, const DisplayLook &look, int64_t now_us);

// Takes the outcome of an action into the state; `now_us` is when it ended.
void record_action(WatchState &state, WatchAction action, bool succeeded, int64_t now_us);

// After the Mac wakes from sleep everything is looked at afresh: the monitor settles
// again and nothing waits for a retry.
void start_afresh(WatchState &state);
