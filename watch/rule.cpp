#include "watch/rule.h"

namespace {

// The settle time counts from the look that first saw an awake external display;
// any look without one starts it again.
void follow_awake_externals(RuleState &state, const DisplayLook &look, int64_t now_us) {
    if (look.awake_externals == 0) {
        state.awake_since_us = -1;
    } else if (state.awake_since_us < 0) {
        state.awake_since_us = now_us;
    }
}

// When an awake external display that is here now has settled; the settle time is
// read here and nowhere else.
int64_t settled_at(const RuleState &state) { return state.awake_since_us + state.settle_us; }

// The panel is out of a person's reach exactly when nothing else shows a desktop: no
// external display online, asleep or awake (those asleep are the session sleeping).
bool alone(const DisplayLook &look) { return look.online_externals == 0; }

bool is_dark(PanelLight light) { return light == PanelLight::dark || light == PanelLight::dark_at_level_zero; }

// Behind a closed lid the system owns the panel: it is out while a monitor keeps the
// Mac awake (clamshell mode), and a panel enabled there would hold a desktop nobody
// can see. A lid that could not be read at this look stands as it was last read: a
// failed read is no opening.
bool lid_closed(const RuleState &state, const DisplayLook &look) {
    return look.lid == LidPosition::closed || (look.lid == LidPosition::unknown && state.lid_closed);
}

// This look finds the lid open that the look before found closed: the system brings
// the panel back, and reconnects one a tool took out.
bool lid_opens(const RuleState &state, const DisplayLook &look) { return state.lid_closed && !lid_closed(state, look); }

// Whether the watch may take the panel out at all: not while another watch may act
// too, and not where this Mac would not give the panel back, unless told to.
bool can_take_out(const RuleState &state) { return state.may_take_out && !state.keeps_panel_in; }

// A count that went up since it was last seen, counted on from 4294967295 to 1: a
// record that vanished, shrank or could not be read says nothing of a person.
bool counted_up(uint32_t seen, uint32_t now) {
    if (now == 0 || now == seen) return false;
    return static_cast<uint32_t>(now - seen) < 0x80000000u || seen == 0;
}

WatchAction wanted_action(const RuleState &state, const DisplayLook &look, int64_t now_us) {
    if (lid_closed(state, look)) return WatchAction::none;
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

void fail_action(RuleState &state, WatchAction action, int64_t now_us) {
    if (state.failed != action) state.retry_delay_us = kFirstRetryMicroseconds;
    state.failed = action;
    state.retry_at_us = now_us + state.retry_delay_us;
    state.retry_delay_us =
        state.retry_delay_us * 2 > kLongestRetryMicroseconds ? kLongestRetryMicroseconds : state.retry_delay_us * 2;
}

void succeed_action(RuleState &state, WatchAction action) {
    state.failed = WatchAction::none;
    state.retry_delay_us = kFirstRetryMicroseconds;
    state.took_out = action == WatchAction::take_out;
    if (action == WatchAction::bring_back) state.dark = false;
}

// The look after the watch's own bring-back: done only when the panel is in the
// desktop and lit. One that leaves the only screen dark at level 0, with no level that
// lidgate kept, makes the next try give it a level of its own, at once: another
// remedy, not the same one again.
void confirm_bring_back(RuleState &state, const DisplayLook &look, PanelLight light, const RecordSeen &record,
                        int64_t now_us, WatchPlan &plan) {
    const bool back = look.panel == PanelPlace::in_desktop && light == PanelLight::lit;
    if (state.exited_zero && !back) {
        plan.note = look.panel == PanelPlace::in_desktop ? PlaceNote::came_back_dark : PlaceNote::did_not_stay;
    }
    const bool had_a_level = state.light_up;
    const bool kept_level = record.read && record.level > 0.0f;
    state.light_up = !back && light == PanelLight::dark_at_level_zero && alone(look) && !kept_level;
    if (state.exited_zero && back) {
        succeed_action(state, WatchAction::bring_back);
        plan.bring_back = BringBackVerdict::back;
        return;
    }
    plan.bring_back = BringBackVerdict::failed;
    fail_action(state, WatchAction::bring_back, now_us);
    if (state.light_up && !had_a_level) {
        state.retry_at_us = now_us;
    } else {
        plan.retry_told = true;
    }
}

// What the look tells of the panel's place, into the state; the line it is worth, if any.
PlaceNote follow_place(RuleState &state, const DisplayLook &look, PanelLight light, const RecordSeen &record,
                       int64_t now_us, bool arrival) {
    PlaceNote note = PlaceNote::none;
    const bool changed_place = state.seen_before && state.last_place != look.panel;
    // What a person's "on" asked for lasts until a monitor arrives, and only a count
    // that went up since the watch last saw it tells of a person.
    const bool counted = record.read && state.bring_backs_known;
    const bool person = !arrival && counted && counted_up(state.bring_backs_seen, record.bring_backs);
    const bool shrank = counted && record.bring_backs < state.bring_backs_seen;
    if (record.read && (arrival || person || shrank || !state.bring_backs_known)) {
        state.bring_backs_seen = record.bring_backs;
        state.bring_backs_known = true;
    }
    if (arrival) state.left_in_by_hand = false;
    if (look.panel == PanelPlace::in_desktop && person && online_chosen(look) > 0) {
        state.left_in_by_hand = true;
        state.took_out = false;
        note = PlaceNote::by_hand;
    } else if (changed_place && look.panel == PanelPlace::in_desktop) {
        // Back in the desktop, by the system at wake, by the user or by anyone else:
        // not the watch's doing any more, and with a monitor here it goes out again
        // once the settle time has passed from now.
        state.took_out = false;
        if (look.awake_externals > 0) {
            state.awake_since_us = now_us;
            if (!state.left_in_by_hand) note = PlaceNote::came_back;
        }
    }
    // A mirror is someone else's (a parent's hold, the user's own) once it has stood a
    // moment; a command's own mirroring on its way out is gone by then.
    if (look.panel == PanelPlace::mirrored) {
        if (state.mirrored_since_us < 0) state.mirrored_since_us = now_us;
        if (!state.mirror_told && now_us >= state.mirrored_since_us + kSameActionHoldMicroseconds) {
            state.mirror_told = true;
            note = PlaceNote::mirrored;
        }
    } else {
        state.mirrored_since_us = -1;
        state.mirror_told = false;
    }
    // Found in the desktop, after a wake or a lid cycle too, it is out by nobody's doing.
    if (look.panel == PanelPlace::in_desktop) state.took_out = false;
    // Out or mirrored, by "lidgate off", a hold or anyone else: what a hand's "on" asked
    // for is over.
    if (look.panel != PanelPlace::in_desktop) {
        state.left_in_by_hand = false;
        state.dark = false;
    } else if (light != PanelLight::not_assessed) {
        const bool was_dark = state.dark;
        state.dark = is_dark(light);
        // Told once, when it is news: a failed bring-back says so itself.
        const bool confirming_bring_back = state.confirming && state.last_action == WatchAction::bring_back;
        if (state.dark && !was_dark && alone(look) && !confirming_bring_back && note == PlaceNote::none) {
            note = PlaceNote::dark;
        }
    }
    return note;
}

// No screen is lit while no external display is online and the panel is out or dark:
// from the look that first finds it so (a panel known, the lid open) until one finds a
// screen again, a monitor online or the panel lit. Looks in between that do not assess
// the panel tell nothing of its light.
void follow_screens(RuleState &state, const DisplayLook &look, PanelLight light, int64_t now_us) {
    if (!alone(look) || light == PanelLight::lit) {
        state.unlit_since_us = -1;
        state.hinted = false;
        return;
    }
    if (lid_closed(state, look) || state.builtin == 0) return;
    const bool unlit = look.panel != PanelPlace::in_desktop || is_dark(light);
    if (unlit && state.unlit_since_us < 0) state.unlit_since_us = now_us;
}

// When the rule next needs a look of its own: the end of the settle time, a back-off's
// retry, the end of the hold of one action a second, a mirror to be judged, the
// moment the spoken hint is due, or a second later while an external display is
// online but asleep with the panel in (and the watch may take it out);
// always after `now_us`, or kNoLookNeeded. Whatever else may change is announced.
int64_t next_look(const RuleState &state, const DisplayLook &look, int64_t now_us, int64_t held_until_us) {
    int64_t next = kNoLookNeeded;
    const auto look_at = [&](int64_t at_us) {
        if (at_us > now_us && at_us < next) next = at_us;
    };
    if (state.failed != WatchAction::none) look_at(state.retry_at_us);
    look_at(held_until_us);
    // Where this Mac keeps the panel in, the moment it would have gone out is worth its
    // one line.
    const bool worth_a_look = can_take_out(state) || (state.may_take_out && !state.told_kept_in);
    const bool may_go_out =
        look.panel == PanelPlace::in_desktop && !state.left_in_by_hand && worth_a_look && !lid_closed(state, look);
    if (may_go_out && state.awake_since_us >= 0) look_at(settled_at(state));
    // Only a monitor that would take the panel out is worth a look when it wakes.
    if (may_go_out && online_chosen(look) > look.awake_externals) look_at(now_us + kAsleepLookMicroseconds);
    if (look.panel == PanelPlace::mirrored && !state.mirror_told) {
        look_at(state.mirrored_since_us + kSameActionHoldMicroseconds);
    }
    if (!lid_closed(state, look) && state.unlit_since_us >= 0 && !state.hinted) {
        look_at(state.unlit_since_us + kDarkHintMicroseconds);
    }
    return next;
}

}  // namespace

RuleState initial_rule_state(const RuleStart &start) {
    RuleState state{};
    state.builtin = start.recorded;
    state.recorded = start.recorded;
    state.settle_us = start.settle_us;
    state.may_take_out = start.may_take_out;
    state.bring_backs_seen = start.bring_backs;
    state.bring_backs_known = start.bring_backs_known;
    state.last_place = PanelPlace::out;
    state.awake_since_us = -1;
    state.mirrored_since_us = -1;
    state.last_action = WatchAction::none;
    state.command_ended_us = -1;
    state.failed = WatchAction::none;
    state.retry_delay_us = kFirstRetryMicroseconds;
    state.keeps_panel_in = start.lid_cycle_only && !start.forced;
    state.unlit_since_us = -1;
    return state;
}

bool is_arrival(const RuleState &state, const DisplayLook &look) {
    if (online_chosen(look) == 0) return false;
    // A monitor plugged in while the Mac slept (the lid closed without one, and opened
    // with it) arrived too: the look before the sleep found none.
    return lid_opens(state, look) || (state.looked_once && state.last_online_chosen == 0);
}

bool must_assess(const RuleState &state, const DisplayLook &look) {
    if (look.builtin == 0 || look.panel != PanelPlace::in_desktop || lid_closed(state, look)) return false;
    // A bring-back still owed is done only once the panel is found lit, whatever put it
    // in the desktop meanwhile; and the watch's own commands are judged by what they left.
    if (state.confirming || state.failed == WatchAction::bring_back) return true;
    // At the start, and at a wake, the panel may have been left dark, by the system as
    // it pleased or by whatever ran before the watch; later only the loss of the last
    // monitor can leave it the only screen.
    // While no screen is lit, the panel found in the desktop may be what lights one.
    if (state.unlit_since_us >= 0 && !state.hinted && alone(look)) return true;
    // The lid opening may bring it back dark.
    const bool compared = state.seen_before ? state.last_online_externals > 0 || lid_opens(state, look) : true;
    return compared && alone(look);
}

bool must_read_record(const RuleState &state, const DisplayLook &look) {
    if (is_arrival(state, look)) return true;
    return look.panel == PanelPlace::in_desktop && online_chosen(look) > 0 && !state.left_in_by_hand;
}

WatchPlan decide(RuleState &state, const DisplayLook &look, PanelLight light, const RecordSeen &record,
                 int64_t now_us) {
    WatchPlan plan{};
    plan.next_look_us = kNoLookNeeded;
    plan.knew_builtin = !state.looked_once && look.panel == PanelPlace::out ? state.builtin : 0;
    // The latest look names the panel: its ID may change when it is enabled again.
    if (look.builtin != 0 && look.builtin != state.builtin) {
        state.builtin = look.builtin;
        plan.found_builtin = true;
    }
    if (state.confirming && state.last_action == WatchAction::bring_back) {
        confirm_bring_back(state, look, light, record, now_us, plan);
        // Behind a closed lid nothing is tried again.
        if (lid_closed(state, look)) plan.retry_told = false;
    }
    const bool opened = lid_opens(state, look);
    plan.lid_opened = opened;
    plan.lid_closed = lid_closed(state, look) && !state.lid_closed;
    plan.closed_with_panel_out = plan.lid_closed && state.seen_before && state.last_place == PanelPlace::out;
    const bool arrival = is_arrival(state, look);
    if (arrival) plan.arrived = look.first_chosen;
    if (state.seen_before && look.online_passed_over > state.last_passed_over) plan.passed_over = look.first_passed_over;
    follow_awake_externals(state, look, now_us);
    PlaceNote place = follow_place(state, look, light, record, now_us, arrival);
    // The lid's own line says that the panel came back with it.
    if (opened && place == PlaceNote::came_back) place = PlaceNote::none;
    if (plan.note == PlaceNote::none) plan.note = place;
    // Opening the lid is a new chance for the panel: the hint waits its time again.
    if (opened && state.unlit_since_us >= 0) state.unlit_since_us = now_us;
    follow_screens(state, look, light, now_us);
    state.lid_closed = lid_closed(state, look);
    if (!state.lid_closed && state.unlit_since_us >= 0 && !state.hinted &&
        now_us >= state.unlit_since_us + kDarkHintMicroseconds) {
        state.hinted = true;
        plan.dark = true;
    }

    state.last_place = look.panel;
    state.last_online_externals = look.online_externals;
    state.last_online_chosen = online_chosen(look);
    state.last_passed_over = look.online_passed_over;
    state.seen_before = true;
    state.looked_once = true;
    state.confirming = false;

    WatchAction wanted = wanted_action(state, look, now_us);
    // Without its lock another watch may be running: two must never both take the panel
    // out, while bringing it back is never wrong.
    if (wanted == WatchAction::take_out && !state.may_take_out) wanted = WatchAction::none;
    // Where a panel taken out comes back only through a lid cycle, an unplugged
    // monitor would leave no screen lit: said once, and the panel stays in.
    if (wanted == WatchAction::take_out && state.keeps_panel_in) {
        plan.kept_in = !state.told_kept_in;
        state.told_kept_in = true;
        wanted = WatchAction::none;
    }
    // A back-off belongs to the action that failed: when the other one is wanted (the
    // monitor was unplugged while "off" kept failing), it runs at once.
    if (wanted != state.failed) {
        state.failed = WatchAction::none;
        state.retry_delay_us = kFirstRetryMicroseconds;
    }
    if (wanted != WatchAction::none && wanted == state.failed && now_us < state.retry_at_us) {
        wanted = WatchAction::none;
    }
    // Within a second of a command, only the other action runs (the monitor went while
    // "off" ran): the same one again waits. A try with a level after one without is
    // another remedy, and the try it replaces was not run.
    int64_t held_until_us = kNoLookNeeded;
    const bool lighting_up_now = state.light_up && state.failed == WatchAction::bring_back &&
                                 state.retry_at_us == now_us;
    if (wanted != WatchAction::none && wanted == state.last_action && state.command_ended_us >= 0 &&
        now_us < state.command_ended_us + kSameActionHoldMicroseconds && !lighting_up_now) {
        wanted = WatchAction::none;
        held_until_us = state.command_ended_us + kSameActionHoldMicroseconds;
    }
    // The level is for the only screen, dark in the desktop after the watch's own try.
    if (!alone(look) || look.panel != PanelPlace::in_desktop) state.light_up = false;

    plan.action = wanted;
    plan.light_up = wanted == WatchAction::bring_back && state.light_up;
    // The record names only a panel that was proven: one this look found lit.
    if (light == PanelLight::lit && look.builtin != 0 && look.builtin != state.recorded) {
        state.recorded = look.builtin;
        plan.remember = state.recorded;
    }
    if (wanted == WatchAction::none) plan.next_look_us = next_look(state, look, now_us, held_until_us);
    return plan;
}

bool record_command(RuleState &state, WatchAction action, bool exited_zero, const RecordSeen &record,
                    int64_t ended_us) {
    state.last_action = action;
    state.command_ended_us = ended_us;
    state.exited_zero = exited_zero;
    // The panel is assessed at the look right after.
    state.confirming = true;
    // A bring-back of the watch's own is never a person's.
    if (record.read) {
        state.bring_backs_seen = record.bring_backs;
        state.bring_backs_known = true;
    }
    if (action == WatchAction::bring_back) return false;
    if (exited_zero) {
        succeed_action(state, action);
        return false;
    }
    fail_action(state, action, ended_us);
    return true;
}

void start_afresh(RuleState &state) {
    // The panel may come back with the wake, and a bring-back gets its half minute
    // again before anything is said aloud (nobody was there to hear it meanwhile).
    state.unlit_since_us = -1;
    state.awake_since_us = -1;
    state.failed = WatchAction::none;
    state.retry_delay_us = kFirstRetryMicroseconds;
    state.seen_before = false;
}

AtStop at_stop(const RuleState &state, LidPosition lid) {
    if (!owes_bring_back(state)) return AtStop::nothing_owed;
    const bool closed = lid == LidPosition::closed || (lid == LidPosition::unknown && state.lid_closed);
    return closed ? AtStop::lid_closed : AtStop::bring_back;
}

bool owes_bring_back(const RuleState &state) {
    const bool unconfirmed = state.confirming && state.last_action == WatchAction::bring_back;
    return state.builtin != 0 && (state.took_out || state.failed == WatchAction::bring_back || unconfirmed);
}
