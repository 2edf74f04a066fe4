// The watch's one rule, kept look after look: the panel out while an awake external
// display has settled, back in the desktop and lit as soon as no external display is
// online at all, and left in where a person brought it back by hand until a monitor
// next arrives. Every decision of the watch is made here, over what a look found, what
// an assessment of the panel said, what the record of what lidgate changed says and
// the time: what to run, with which level, what to log, which ID to keep, and when the
// next look is due. The loop only waits and carries the plan out, so the rule is tested
// without a window server.
#pragma once

#include "watch/look.h"

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>

// A monitor that is still waking up must not be handed the desktop: it must have
// been awake this long first, unless "--settle" says otherwise (RuleState::settle_us).
inline constexpr int64_t kSettleMicroseconds = 2'000'000;
// A failed action is tried again after 2 s, then 4, 8, ... and at most every minute.
inline constexpr int64_t kFirstRetryMicroseconds = 2'000'000;
inline constexpr int64_t kLongestRetryMicroseconds = 60'000'000;
// A monitor that wakes is not promised a reconfiguration callback: while one is online
// but asleep and the panel is in, the watch looks this often.
inline constexpr int64_t kAsleepLookMicroseconds = 1'000'000;
// When no screen has been lit for this long since the last external display left,
// the watch says aloud how to get one back.
inline constexpr int64_t kDarkHintMicroseconds = 30'000'000;
// Within this long after one of the watch's commands, the same action waits: a command
// that reports success without effect, and whose changes are announced only after it
// ended, runs once a second, never in a loop. A mirror is not worth a line until it has
// stood this long: a command's own mirroring lasts less.
inline constexpr int64_t kSameActionHoldMicroseconds = 1'000'000;
// "Nothing in the rule needs a look": the watch sleeps until it is told something.
inline constexpr int64_t kNoLookNeeded = INT64_MAX;

enum class WatchAction {
    none,
    take_out,    // lidgate off
    bring_back,  // lidgate --recover <the panel's ID>
};

// What an assessment of the panel (as "verify" makes it) found, at the looks where
// must_assess says so; other looks stay lean.
enum class PanelLight {
    not_assessed,
    lit,
    dark,
    dark_at_level_zero,  // dark, and its backlight reads exactly 0
};

// What the record of what lidgate changed said at a look that read it.
struct RecordSeen {
    bool read;      // false: not read at this look, or it could not be read
    uint32_t bring_backs;  // how often "on" or "--recover" brought the panel back
    float level;    // the level lidgate keeps for the panel; 0: none
};
inline constexpr RecordSeen kRecordNotRead = {false, 0, 0.0f};

// What the watch knows between looks.
struct RuleState {
    CGDirectDisplayID builtin;         // the panel's ID as the latest look found it, else as recorded
    CGDirectDisplayID recorded;        // the ID the record holds for the next run and the next watch
    int64_t settle_us;                 // how long a monitor must be awake first: the one place to read it
    bool may_take_out;                 // false without the watch's lock: another watch may act too
    // What the looks saw.
    bool seen_before;                  // a look has been made since the start or the last wake
    bool looked_once;                  // a look has been made since the start
    PanelPlace last_place;
    uint32_t last_online_externals;
    uint32_t last_online_chosen;       // of those, the ones that would take the panel out
    uint32_t last_passed_over;         // of those, the ones the options leave out
    int64_t awake_since_us;            // when the awake external display was first seen; -1: none now
    int64_t mirrored_since_us;         // when the panel was first seen mirrored; -1: not mirrored
    bool mirror_told;                  // the mirror has been logged
    // Who put the panel where it is.
    bool took_out;                     // the panel is out because the watch took it out
    bool dark;                         // the last assessment found the panel in the desktop but dark
    bool left_in_by_hand;              // brought back by hand: it stays in until a monitor next arrives
    uint32_t bring_backs_seen;         // the record's count of bring-backs by "on" and "--recover", as last seen
    bool bring_backs_known;            // the record has been read since the start
    // The watch's own commands.
    WatchAction last_action;           // the latest command's action
    int64_t command_ended_us;          // when it ended; -1: none ran
    bool confirming;                   // the next look confirms it (assessing the panel)
    bool exited_zero;                  // it exited 0
    bool light_up;                     // the next bring-back gives the panel a level of its own
    WatchAction failed;                // the action waiting to be tried again; none: nothing failed
    int64_t retry_at_us;
    int64_t retry_delay_us;
    // The lid and the Mac. While the lid is closed the system owns the panel (clamshell
    // mode): the watch neither takes it out nor brings it back.
    bool lid_closed;                   // the latest look found the lid closed
    bool keeps_panel_in;               // a panel taken out would come back only through a lid cycle, and no --force
    bool told_kept_in;                 // that has been logged
    // No screen lit: when the last one was lost with the panel not lit since, and
    // whether the hint was given since a screen was last lit.
    int64_t unlit_since_us;            // -1: a screen is lit, or was at the latest look that could tell
    bool hinted;
};

// How the watch starts: the record's panel and count, the settle time, and whether it
// holds the watch's lock.
struct RuleStart {
    CGDirectDisplayID recorded;
    uint32_t bring_backs;    // the record's count of bring-backs
    bool bring_backs_known;  // false: the record could not be read, and its first reading counts nothing
    int64_t settle_us;
    bool may_take_out;
    bool lid_cycle_only = false;  // this Mac's panel, taken out, comes back only through a lid cycle
    bool forced = false;          // "--force": take it out there all the same
};

RuleState initial_rule_state(const RuleStart &start);

// The lines a look logs, each once, in this order; at most one of the notes about the
// panel's place, so that no two lines contradict each other.
enum class PlaceNote {
    none,
    came_back,     // the panel came back into the desktop while a monitor is here
    by_hand,       // a person's "on" brought it back: it stays in until a monitor next arrives
    mirrored,      // the panel has mirrored another display for a while: someone else manages it
    dark,          // an assessment found the panel in the desktop but dark, with no monitor online
    came_back_dark,       // the watch's bring-back exited 0, but the panel is dark
    did_not_stay,         // the watch's bring-back exited 0, but the panel is not in the desktop
};

// What a look made of the watch's latest bring-back, which only a look confirms.
enum class BringBackVerdict {
    none,    // this look judged no bring-back
    back,    // the panel is in the desktop and lit
    failed,  // it is not: the bring-back failed
};

struct WatchPlan {
    WatchAction action;
    bool light_up;                   // the bring-back gives the panel a level of its own
    bool found_builtin;              // the look found the panel under an ID the watch did not know
    CGDirectDisplayID knew_builtin;  // the first look, the panel out: the ID the last watch knew; 0: none
    CGDirectDisplayID arrived;       // a monitor that would take the panel out came: it, by ID; 0: none
    CGDirectDisplayID passed_over;   // a monitor the options leave out came: it, by ID; 0: none
    PlaceNote note;
    bool retry_told;                 // a failure: when the action is tried again (RuleState::retry_at_us)
    CGDirectDisplayID remember;      // keep this ID in the record, proven lit at this look; 0: nothing to keep
    int64_t next_look_us;            // when the rule needs a look of its own; kNoLookNeeded: never
    // The lid, at this look: found closed where it was open (or at the first look), or
    // found open where it was closed. `arrived` names a chosen monitor that the opening
    // counts as arriving.
    bool lid_closed;
    bool lid_opened;
    bool closed_with_panel_out;      // the lid closed while the panel was out
    bool kept_in;                    // a take-out is due but this Mac could not take the panel back: told once
    // No screen has been lit for kDarkHintMicroseconds since the last external display
    // left, and the lid is open: the moment to say aloud how to get one back.
    bool dark;
    BringBackVerdict bring_back = BringBackVerdict::none;  // the watch's latest bring-back, judged here
};

// Whether this look must assess the panel before the rule decides: the first look, the
// first after a wake, the one that finds no external display online where the look
// before found one, each with the panel in the desktop and no monitor online; the
// look after each of the watch's own commands; and every look while a bring-back is
// owed.
bool must_assess(const RuleState &state, const DisplayLook &look);

// Whether the decision at this look may depend on the record: a panel in the desktop
// with a chosen monitor online, which a person may have brought back by hand, and an
// arrival, from which on only a bring-back counted later is a person's. Other looks
// leave the record unread.
bool must_read_record(const RuleState &state, const DisplayLook &look);

// Takes one look, what an assessment found (when one was made) and what the record
// said (when it was read) into the state, and says what to do now.
WatchPlan decide(RuleState &state, const DisplayLook &look, PanelLight light, const RecordSeen &record,
                 int64_t now_us);

// Takes the outcome of the plan's action into the state: whether its command exited 0,
// when it ended, and the record as it stands after it (the watch's own bring-back is
// counted there, and is never a person's). A bring-back is confirmed only at the next
// look, which assesses the panel. Returns whether a failure is to be told with its retry.
bool record_command(RuleState &state, WatchAction action, bool exited_zero, const RecordSeen &record,
                    int64_t ended_us);

// An external display that would take the panel out has come online where the look
// before found none: a monitor plugged in (or switched on), as against one that slept
// and woke, which stays online, or one that "--only" or "--ignore" leaves out. One
// that is online as the lid opens counts as arriving then, and so does one found at a
// wake where the look before the sleep found none.
bool is_arrival(const RuleState &state, const DisplayLook &look);

// After the Mac wakes from sleep everything is looked at afresh: the monitor settles
// again, nothing waits for a retry, and the half minute before the spoken hint starts
// again.
void start_afresh(RuleState &state);

// What a stop does, with the lid as it stands at the signal (one that cannot be read
// as the latest look found it).
enum class AtStop {
    nothing_owed,  // the watch did not take the panel out, and no bring-back is owed
    lid_closed,    // one is owed, but the lid is closed: opening it reconnects the panel
    bring_back,
};
AtStop at_stop(const RuleState &state, LidPosition lid);

// Whether a bring-back is still owed at a stop: the panel is out by the watch's doing,
// a bring-back failed, or the latest one is not yet confirmed.
bool owes_bring_back(const RuleState &state);
