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

// When an awake external display that is here now has settled; the settle time is
// read here and nowhere else.
int64_t settled_at(const WatchState &state) { return state.awake_since_us + state.settle_us; }

// The panel is out of a person's reach exactly when nothing else shows a desktop: no
// external display online, asleep or awake (those asleep are the session sleeping).
bool alone(const DisplayLook &look) { return look.online_externals == 0; }

WatchAction wanted_action(const WatchState &state, const DisplayLook &look, int64_t now_us) {
    switch (look.panel) {
        case PanelPlace::mirrored: return WatchAction::none;
        case PanelPlace::in_desktop:
            // In the desktop but dark is no better than out when it is the only screen.
            if (state.dark && alone(look)) return WatchAction::bring_back;
            if (!state.left_in_by_hand && state.awake_since_us >= 0 && now_us >= settled_at(state)) {
                return WatchAction::take_out;
            }
            return WatchAction::none;
        case PanelPlace::out:
            if (alone(look) && state.builtin != 0) return WatchAction::bring_back;
            return WatchAction::none;
    }
    return WatchAction::none;
}

}  // namespace

WatchState initial_watch_state(CGDirectDisplayID recorded, int64_t settle_us) {
    WatchState state{};
    state.builtin = recorded;
    state.awake_since_us = -1;
    state.last_place = PanelPlace::out;
    state.failed = WatchAction::none;
    state.retry_delay_us = kFirstRetryMicroseconds;
    state.settle_us = settle_us;
    return state;
}

bool is_arrival(const WatchState &state, const DisplayLook &look) {
    return state.seen_before && state.last_online_chosen == 0 && online_chosen(look) > 0;
}

bool must_assess(const WatchState &state, const DisplayLook &look) {
    // At a wake the system may have put the panel back as it pleased, dark included.
    const bool compared = state.seen_before ? state.last_online_externals > 0 : state.woke;
    return compared && alone(look) &&
           look.panel == PanelPlace::in_desktop;
}

WatchDecision decide(WatchState &state, const DisplayLook &look, PanelLight light, int64_t now_us) {
    WatchNote note = WatchNote::none;
    // The latest look names the panel: its ID may change when it is enabled again.
    if (look.builtin != 0 && look.builtin != state.builtin) {
        state.builtin = look.builtin;
        note = WatchNote::found_builtin;
    }
    if (is_arrival(state, look)) state.left_in_by_hand = false;
    follow_awake_externals(state, look, now_us);

    const bool changed_place = state.seen_before && state.last_place != look.panel;
    if (changed_place && look.panel == PanelPlace::in_desktop) {
        // Back in the desktop, by the system at wake, by the user or by anyone else:
        // not the watch's doing any more, and with a monitor here it goes out again
        // once the settle time has passed from now.
        state.took_out = false;
        if (look.awake_externals > 0) {
            state.awake_since_us = now_us;
            if (!state.left_in_by_hand) note = WatchNote::came_back;
        }
    }
    if (changed_place && look.panel == PanelPlace::mirrored) note = WatchNote::mirrored;
    // Out or mirrored, by "lidgate off", a hold or anyone else: what a hand's "on" asked
    // for is over.
    if (look.panel != PanelPlace::in_desktop) state.left_in_by_hand = false;
    if (look.panel != PanelPlace::in_desktop) {
        state.dark = false;
    } else if (light != PanelLight::not_assessed) {
        state.dark = light == PanelLight::dark;
        if (state.dark && alone(look)) note = WatchNote::dark;
    }
    state.last_place = look.panel;
    state.last_online_externals = look.online_externals;
    state.last_online_chosen = online_chosen(look);
    state.seen_before = true;
    state.woke = false;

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

int64_t next_look_us(const WatchState &state, const DisplayLook &look, int64_t now_us) {
    int64_t next = kNoLookNeeded;
    const auto look_at = [&](int64_t at_us) {
        if (at_us > now_us && at_us < next) next = at_us;
    };
    if (state.failed != WatchAction::none) look_at(state.retry_at_us);
    const bool may_go_out = look.panel == PanelPlace::in_desktop && !state.left_in_by_hand;
    if (may_go_out && state.awake_since_us >= 0) look_at(settled_at(state));
    // Only a monitor that would take the panel out is worth a look when it wakes.
    if (may_go_out && online_chosen(look) > look.awake_externals) look_at(now_us + kAsleepLookMicroseconds);
    return next;
}

void record_action(WatchState &state, WatchAction action, bool succeeded, int64_t now_us) {
    if (succeeded) {
        state.failed = WatchAction::none;
        state.retry_delay_us = kFirstRetryMicroseconds;
        state.took_out = action == WatchAction::take_out;
        if (action == WatchAction::bring_back) state.dark = false;
        return;
    }
    if (state.failed != action) state.retry_delay_us = kFirstRetryMicroseconds;
    state.failed = action;
    state.retry_at_us = now_us + state.retry_delay_us;
    state.retry_delay_us =
        state.retry_delay_us * 2 > kLongestRetryMicroseconds ? kLongestRetryMicroseconds : state.retry_delay_us * 2;
}

void leave_in_by_hand(WatchState &state) {
    state.left_in_by_hand = true;
    state.took_out = false;
}

void start_afresh(WatchState &state) {
    state.awake_since_us = -1;
    state.failed = WatchAction::none;
    state.retry_delay_us = kFirstRetryMicroseconds;
    state.seen_before = false;
    state.woke = true;
}
