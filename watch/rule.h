// The watch's one rule, kept look after look: the panel out while an awake external
// display has settled, back in the desktop and lit as soon as no external display is
// online at all, and left in where a person brought it back by hand until a monitor
// next arrives. Plain decisions over what a look found and the time it was made, so
// that the rule is tested without a window server.
#pragma once

#include "watch/look.h"

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>

// A monitor that is still waking up must not be handed the desktop: it must have
// been awake this long first, unless "--settle" says otherwise (WatchState::settle_us).
inline constexpr int64_t kSettleMicroseconds = 2'000'000;
// A failed action is tried again after 2 s, then 4, 8, ... and at most every minute.
inline constexpr int64_t kFirstRetryMicroseconds = 2'000'000;
inline constexpr int64_t kLongestRetryMicroseconds = 60'000'000;
// A monitor that wakes is not promised a reconfiguration callback: while one is online
// but asleep and the panel is in, the watch looks this often.
inline constexpr int64_t kAsleepLookMicroseconds = 1'000'000;
// "Nothing in the rule needs a look": the watch sleeps until it is told something.
inline constexpr int64_t kNoLookNeeded = INT64_MAX;

enum class WatchAction {
    none,
    take_out,    // lidgate off
    bring_back,  // lidgate --recover <the panel's ID>
};

// What an assessment of the panel (as "verify" makes it) found, at the looks that make
// one: right after each of the watch's own commands, and at the look that finds no
// external display online where the look before found one. Other looks stay lean.
enum class PanelLight {
    not_assessed,
    lit,
    dark,
};

// What the watch knows between looks.
struct WatchState {
    CGDirectDisplayID builtin;         // the panel's ID as the latest look found it, else as recorded
    int64_t awake_since_us;            // when the awake external display was first seen; -1: none now
    PanelPlace last_place;
    uint32_t last_online_externals;
    uint32_t last_online_chosen;       // of those, the ones that would take the panel out
    bool seen_before;                  // a look has been made (the two above mean something)
    bool woke;                         // the Mac woke since the last look
    bool took_out;                     // the panel is out because the watch took it out
    bool dark;                         // the last assessment found the panel in the desktop but dark
    bool left_in_by_hand;              // brought back by hand: it stays in until a monitor next arrives
    WatchAction failed;                // the action waiting to be tried again; none: nothing failed
    int64_t retry_at_us;
    int64_t retry_delay_us;
    int64_t settle_us;                 // how long a monitor must be awake first: the one place to read it
};

// What changed at this look that the log should mention.
enum class WatchNote {
    none,
    found_builtin,  // the look found the panel under an ID the watch did not know it by
    came_back,      // the panel came back into the desktop while a monitor is here
    mirrored,       // the panel started mirroring: someone else manages it
    dark,           // an assessment found the panel in the desktop but dark, with no monitor online
};

struct WatchDecision {
    WatchAction action;
    WatchNote note;
};

// `recorded` is the panel's ID as the record of what lidgate changed keeps it (0: none):
// it names the panel until a look finds it.
WatchState initial_watch_state(CGDirectDisplayID recorded, int64_t settle_us = kSettleMicroseconds);

// An external display that would take the panel out has come online where the look
// before found none: a monitor plugged in (or switched on), as against one that slept
// and woke, which stays online, or one that "--only" or "--ignore" leaves out.
bool is_arrival(const WatchState &state, const DisplayLook &look);

// Whether this look must assess the panel: the one that finds no external display
// online where the look before found one, or the first after a wake, with the panel
// in the desktop.
bool must_assess(const WatchState &state, const DisplayLook &look);

// Takes one look, and what an assessment found if one was made, into the state and
// says what to do now.
WatchDecision decide(WatchState &state, const DisplayLook &look, PanelLight light, int64_t now_us);

// When the rule next needs a look of its own after `look`, made at `now_us`: the end
// of the settle time, a back-off's retry, or a second later while an external display
// is online but asleep with the panel in; always after `now_us`, or kNoLookNeeded.
// Whatever else may change is announced.
int64_t next_look_us(const WatchState &state, const DisplayLook &look, int64_t now_us);

// Takes the outcome of an action into the state; `now_us` is when it ended.
void record_action(WatchState &state, WatchAction action, bool succeeded, int64_t now_us);

// The panel in the desktop was brought back by a person's own lidgate command: no
// take-out until a monitor next arrives (or it goes out by other means).
void leave_in_by_hand(WatchState &state);

// After the Mac wakes from sleep everything is looked at afresh: the monitor settles
// again and nothing waits for a retry.
void start_afresh(WatchState &state);
