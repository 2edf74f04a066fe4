// What the watch tells other programs: each outcome of its rule, once it is confirmed,
// by the word a hook reads in LIDGATE_EVENT and a JSON line carries in "event".
#pragma once

#include "observe/display_maker.h"
#include "platform/system.h"
#include "watch/rule.h"

#include <CoreGraphics/CoreGraphics.h>

enum class OutcomeKind {
    out,         // the panel went out
    back,        // the panel is back in the desktop and lit
    kept,        // a person's bring-back is respected: the panel stays in
    failed,      // a take-out or a bring-back failed (its action says which)
    dark,        // no screen has been lit since the last external display left, 30 s ago
    lid_closed,
    lid_opened,
    wake,        // the Mac woke from sleep
    stopping,
};

// The word for the kind, as LIDGATE_EVENT and the JSON log's "event" give it.
inline const char *outcome_word(OutcomeKind kind) {
    switch (kind) {
        case OutcomeKind::out: return "out";
        case OutcomeKind::back: return "back";
        case OutcomeKind::kept: return "kept";
        case OutcomeKind::failed: return "failed";
        case OutcomeKind::dark: return "dark";
        case OutcomeKind::lid_closed: return "lid-closed";
        case OutcomeKind::lid_opened: return "lid-opened";
        case OutcomeKind::wake: return "wake";
        case OutcomeKind::stopping: return "stopping";
    }
    return "";
}

// What a failed outcome failed at, as LIDGATE_ACTION gives it; null for none.
inline const char *action_word(WatchAction action) {
    switch (action) {
        case WatchAction::none: return nullptr;
        case WatchAction::take_out: return "out";
        case WatchAction::bring_back: return "back";
    }
    return nullptr;
}

struct Outcome {
    OutcomeKind kind;
    WatchAction action;         // for `failed`: the action that failed; else none
    CGDirectDisplayID panel;    // the panel's ID; 0: not known
    MonitorName monitor;        // the monitor that led to it, as "list" names it; empty: none
    char time[kLocalTimeTextSize];  // the local time of its line in the log
};
