#include "watch/rule.h"

namespace {

// The settle time counts from the look that first saw an awake external display;
// any look without one starts it again.
void follow_awake_externals(WatchState &state, const DisplayLook &look, int64_t now_us) {
    if (look.awake_externals == 0) {
        state.awake_since_us = -1;
    } else if (state.awake_since_us < 0) {
        state.awake_since_us = now_us;
    }
}

WatchAction wanted_action(const WatchState &state, const DisplayLook &look, int64_t now_us) {
    switch (look.panel) {
        case PanelPlace::mirrored: return WatchAction::none;
        case PanelPlace::in_desktop:
            if (state.awake_since_us >= 0 && now_us - state.awake_since_us >= kSettleMicroseconds) {
                return WatchAction::take_out;
            }
            return WatchAction::none;
        case PanelPlace::out:
            // Monitors that are online but asleep are the session sleeping, not gone.
            if (look.online_externals == 0 && state.builtin != 0) return WatchAction::bring_back;
            return WatchAction::none;
    }
    return WatchAction::none;
}

}  // namespace

WatchState initial_watch_state() {
    return {0, false, -1, PanelPlace::out, false, false, WatchAction::none, 0, kFirstRetryMicroseconds};
}

void take_noted_builtin(WatchState &state, CGDirectDisplayID noted) {
    if (state.builtin != 0 || noted == 0) return;
    state.builtin = noted;
    state.builtin_noted = true;
}

WatchDecision decide(WatchState &state, const DisplayLook &look, int64_t now_us) {
    WatchNote note = WatchNote::none;
    if ((state.builtin == 0 || state.builtin_noted) && look.builtin != 0) {
        state.builtin = look.builtin;
        state.builtin_noted = false;
        note = WatchNote::remembered_builtin;
    }
    follow_awake_externals(state, look, now_us);

    const bool changed_place = state.seen_before && state.last_place != look.panel;
    if (changed_place && look.panel == PanelPlace::in_desktop) {
        // Back in the desktop, by the system at wake, by the user or by anyone else:
        // not the watch's doing any more, and with a monitor here it goes out again
        // once the settle time has passed from now.
        state.took_out = false;
        if (look.awake_externals > 0) {
            state.awake_since_us = now_us;
            note = WatchNote::came_back;
        }
    }
    if (changed_place && look.panel == PanelPlace::mirrored) note = WatchNote::mirrored;
    state.last_place = look.panel;
    state.seen_before = true;

    const WatchAction wanted = wanted_action(state, look, now_us);
    // A back-off belongs to the action that failed: when the other one is wanted (the
    // monitor was unplugged while "off" kept failing), it runs at once.
    if (wanted != state.failed) {
        state.failed = WatchAction::none;
        state.retry_delay_us = kFirstRetryMicroseconds;
    }
    if (wanted != WatchAction::none && wanted == state.failed && now_us < state.retry_at_us) {
        return {WatchAction::none, note};
    }
    return {wanted, note};
}

void record_action(WatchState &state, WatchAction action, bool succeeded, int64_t now_us) {
    if (succeeded) {
        state.failed = WatchAction::none;
        state.retry_delay_us = kFirstRetryMicroseconds;
        state.took_out = action == WatchAction::take_out;
        return;
    }
    if (state.failed != action) state.retry_delay_us = kFirstRetryMicroseconds;
    state.failed = action;
    state.retry_at_us = now_us + state.retry_delay_us;
    state.retry_delay_us =
        state.retry_delay_us * 2 > kLongestRetryMicroseconds ? kLongestRetryMicroseconds : state.retry_delay_us * 2;
}

void start_afresh(WatchState &state) {
    state.awake_since_us = -1;
    state.failed = WatchAction::none;
    state.retry_delay_us = kFirstRetryMicroseconds;
    state.seen_before = false;
}
