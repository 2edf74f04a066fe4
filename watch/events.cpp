#include "watch/events.h"

#include "observe/assessment.h"
#include "observe/json_output.h"
#include "platform/change_record.h"
#include "platform/notifications.h"
#include "platform/system.h"
#include "watch/look.h"

#include <csignal>
#include <cstdio>

namespace {

// Told of every change that is announced, the follower looks once a minute whatever
// happens, in case something went untold: a panel's light and a monitor's sleep never
// are, and they show then, or at the next change that is.
constexpr int64_t kSafetyLookMicroseconds = 60000000;
// Where it cannot trust being told (a registration failed, a wait had nothing left to
// wait on, a change came untold) or the window server refused a look, it looks once a
// second.
constexpr int64_t kLookASecondMicroseconds = 1000000;
// A wait that took this much longer than asked, on the clock that counts through
// sleep, spanned a sleep of the Mac, whether or not the power message came.
constexpr int64_t kSleepJumpMicroseconds = 3000000;

// ---- Comparing two states ----

// The room is counted for the most one comparison can yield, so the check never drops
// a line; it only keeps a miscount from writing past the end.
void add_line(EventLine (&lines)[kMostEventLines], uint32_t &count, FollowedEvent event, const char *monitor) {
    if (count < kMostEventLines) lines[count++] = {event, monitor};
}

// The monitor of `state` with this ID, or null.
const FollowedMonitor *find_monitor(const FollowedState &state, CGDirectDisplayID display) {
    for (uint32_t index = 0; index < state.monitor_count; ++index) {
        if (state.monitors[index].display == display) return &state.monitors[index];
    }
    return nullptr;
}

void compare_lid(LidPosition before, LidPosition after, EventLine (&lines)[kMostEventLines], uint32_t &count) {
    if (before == after) return;
    // A lid that could not be read, or a Mac without one, is no news of the lid.
    if (after == LidPosition::closed) add_line(lines, count, FollowedEvent::lid_closed, nullptr);
    if (after == LidPosition::open && before == LidPosition::closed) {
        add_line(lines, count, FollowedEvent::lid_opened, nullptr);
    }
}

void compare_monitors(const FollowedState &before, const FollowedState &after, EventLine (&lines)[kMostEventLines],
                      uint32_t &count) {
    for (uint32_t index = 0; index < before.monitor_count; ++index) {
        const FollowedMonitor &monitor = before.monitors[index];
        if (find_monitor(after, monitor.display) == nullptr) add_line(lines, count, FollowedEvent::left, monitor.name.text);
    }
    for (uint32_t index = 0; index < after.monitor_count; ++index) {
        const FollowedMonitor &monitor = after.monitors[index];
        if (find_monitor(before, monitor.display) != nullptr) continue;
        add_line(lines, count, FollowedEvent::arrived, monitor.name.text);
        if (monitor.asleep) add_line(lines, count, FollowedEvent::asleep, monitor.name.text);
    }
    for (uint32_t index = 0; index < after.monitor_count; ++index) {
        const FollowedMonitor &monitor = after.monitors[index];
        const FollowedMonitor *was = find_monitor(before, monitor.display);
        if (was == nullptr || was->asleep == monitor.asleep) continue;
        add_line(lines, count, monitor.asleep ? FollowedEvent::asleep : FollowedEvent::awake, monitor.name.text);
    }
}

// ---- Looking ----

// Everything the follower needs from the window server and the lid, and how it goes.
struct Follower {
    SkyLightCalls calls;
    bool json;
    FollowedState state;
    bool stated;        // the "state" line is written
    bool polling;       // told too little: a look a second for the rest of the run
    bool signals_wake;  // a signal ends a wait
    bool unusable;      // the latest look could not be used: looked at again a second later
    int64_t looked_us;  // when the latest look was made
    // Trust, but check: the configuration the latest look saw, and whether a look that
    // nothing prompted found it changed, to be judged after the next wait.
    uint64_t shape;
    bool shape_known;
    bool untold;
};

MonitorName named_monitor(CGDirectDisplayID display) {
    return monitor_name(CGDisplayVendorNumber(display), CGDisplayModelNumber(display),
                        CGDisplaySerialNumber(display));
}

// The lid as it stands; one that cannot be read now is taken to stand as it did.
LidPosition lid_now(LidPosition before) {
    const LidPosition position = read_lid().position;
    return position == LidPosition::unknown ? before : position;
}

// One look, into `after` (the Mac's sleep left as `before` has it). A monitor already
// known keeps its name; only a new one is asked for it. False when the window server
// refused the list or the list was too long to trust: `after` is then `before`.
bool take_look(Follower &follower, const FollowedState &before, FollowedState *after, bool prompted) {
    DisplayLook look{};
    const CGError error = look_at_displays(follower.calls, before.panel, &look);
    follower.unusable = error != kCGErrorSuccess || look.cut_short;
    *after = before;
    if (follower.unusable) {
        follower.shape_known = false;
        return false;
    }
    if (!prompted && follower.shape_known && look.shape != follower.shape) follower.untold = true;
    follower.shape = look.shape;
    follower.shape_known = true;

    if (look.builtin != 0) after->panel = look.builtin;
    after->panel_in = look.builtin != 0 && look.panel != PanelPlace::out;
    after->panel_lit = after->panel_in && assess_builtin_display(look.builtin, false);
    after->lid = lid_now(before.lid);
    after->monitor_count = 0;
    for (uint32_t index = 0; index < look.online_externals; ++index) {
        const CGDirectDisplayID display = look.online_ids[index];
        // Behind a closed lid the panel no longer answers as built-in; it is never a monitor.
        if (display == after->panel) continue;
        const FollowedMonitor *known = find_monitor(before, display);
        after->monitors[after->monitor_count++] = {display, look.online_asleep[index],
                                                   known != nullptr ? known->name : named_monitor(display)};
    }
    return true;
}

// ---- Writing ----

void print_json_start(const char *now, FollowedEvent event, CGDirectDisplayID panel, const char *monitor) {
    std::printf("{\"time\":\"%s\",\"event\":\"%s\",\"panel\":", now, event_word(event));
    if (panel != 0) {
        std::printf("%u", panel);
    } else {
        std::printf("null");
    }
    std::printf(",\"monitor\":");
    print_json_string(monitor);
}

const char *lid_word(LidPosition lid) {
    switch (lid) {
        case LidPosition::open: return "lid-open";
        case LidPosition::closed: return "lid-closed";
        case LidPosition::none: return nullptr;
        case LidPosition::unknown: return nullptr;
    }
    return nullptr;
}

const char *lid_json(LidPosition lid) {
    switch (lid) {
        case LidPosition::open: return "open";
        case LidPosition::closed: return "closed";
        case LidPosition::none: return nullptr;
        case LidPosition::unknown: return nullptr;
    }
    return nullptr;
}

// The first line: the panel's ID, and how everything stands, in the words of the
// lines that would announce it ("state 1: panel-in, panel-lit, lid-open, awake DEL
// 16620 #7"), or as JSON with the same facts beside the usual keys.
void print_state(const Follower &follower, const char *now) {
    const FollowedState &state = follower.state;
    const char *lid = follower.json ? lid_json(state.lid) : lid_word(state.lid);
    if (follower.json) {
        print_json_start(now, FollowedEvent::state, state.panel, nullptr);
        std::printf(",\"panel_in\":%s,\"panel_lit\":%s,\"lid\":", json_bool(state.panel_in), json_bool(state.panel_lit));
        print_json_string(lid);
        std::printf(",\"monitors\":[");
        for (uint32_t index = 0; index < state.monitor_count; ++index) {
            std::printf("%s{\"monitor\":\"%s\",\"asleep\":%s}", index == 0 ? "" : ",", state.monitors[index].name.text,
                        json_bool(state.monitors[index].asleep));
        }
        std::printf("]}\n");
        return;
    }
    if (state.panel != 0) {
        std::printf("%s state %u: ", now, state.panel);
    } else {
        std::printf("%s state none: ", now);
    }
    std::printf("%s, %s", event_word(state.panel_in ? FollowedEvent::panel_in : FollowedEvent::panel_out),
                event_word(state.panel_lit ? FollowedEvent::panel_lit : FollowedEvent::panel_dark));
    if (lid != nullptr) std::printf(", %s", lid);
    for (uint32_t index = 0; index < state.monitor_count; ++index) {
        const FollowedMonitor &monitor = state.monitors[index];
        std::printf(", %s %s", event_word(monitor.asleep ? FollowedEvent::asleep : FollowedEvent::awake),
                    monitor.name.text);
    }
    std::printf("\n");
}

void print_line(const Follower &follower, const char *now, const EventLine &line, CGDirectDisplayID panel) {
    if (follower.json) {
        print_json_start(now, line.event, panel, line.monitor);
        std::printf("}\n");
    } else if (line.monitor != nullptr) {
        std::printf("%s %s %s\n", now, event_word(line.event), line.monitor);
    } else {
        std::printf("%s %s\n", now, event_word(line.event));
    }
}

// Writes what changed from the follower's state to `after` (or the state line, the
// first time), flushed at once. False when the output can no longer be written.
bool tell(Follower &follower, const FollowedState &after) {
    char now[kLocalTimeTextSize];
    if (!format_local_time(now)) now[0] = '\0';
    if (!follower.stated) {
        follower.state = after;
        follower.stated = true;
        print_state(follower, now);
    } else {
        EventLine lines[kMostEventLines];
        const uint32_t count = compare_followed(follower.state, after, lines);
        for (uint32_t index = 0; index < count; ++index) print_line(follower, now, lines[index], after.panel);
        follower.state = after;
    }
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

// ---- Waiting ----

void start_listening(Follower &follower) {
    const NotificationsStarted started = start_notifications();
    const bool lid = start_lid_notifications();
    follower.signals_wake = started.signals;
    follower.polling = !started.displays || !started.power || !lid;
}

// When the follower looks next: a minute after its latest look, a second while it
// cannot trust being told or its latest look was refused; a change a look found that
// nothing announced gets a second's grace to be announced.
int64_t next_look(const Follower &follower, int64_t now_us) {
    const int64_t interval_us = follower.polling || follower.unusable ? kLookASecondMicroseconds : kSafetyLookMicroseconds;
    int64_t look_us = follower.looked_us + interval_us;
    if (follower.untold && now_us + kLookASecondMicroseconds < look_us) look_us = now_us + kLookASecondMicroseconds;
    return look_us;
}

int stop() {
    stop_notifications();
    return 0;
}

}  // namespace

const char *event_word(FollowedEvent event) {
    switch (event) {
        case FollowedEvent::state: return "state";
        case FollowedEvent::panel_in: return "panel-in";
        case FollowedEvent::panel_out: return "panel-out";
        case FollowedEvent::panel_lit: return "panel-lit";
        case FollowedEvent::panel_dark: return "panel-dark";
        case FollowedEvent::arrived: return "arrived";
        case FollowedEvent::left: return "left";
        case FollowedEvent::asleep: return "asleep";
        case FollowedEvent::awake: return "awake";
        case FollowedEvent::sleep: return "sleep";
        case FollowedEvent::wake: return "wake";
        case FollowedEvent::lid_closed: return "lid-closed";
        case FollowedEvent::lid_opened: return "lid-opened";
    }
    return "";
}

uint32_t compare_followed(const FollowedState &before, const FollowedState &after, EventLine (&lines)[kMostEventLines]) {
    uint32_t count = 0;
    compare_lid(before.lid, after.lid, lines, count);
    if (before.mac_asleep != after.mac_asleep) {
        add_line(lines, count, after.mac_asleep ? FollowedEvent::sleep : FollowedEvent::wake, nullptr);
    }
    compare_monitors(before, after, lines, count);
    if (before.panel_in != after.panel_in) {
        add_line(lines, count, after.panel_in ? FollowedEvent::panel_in : FollowedEvent::panel_out, nullptr);
    }
    if (before.panel_lit != after.panel_lit) {
        add_line(lines, count, after.panel_lit ? FollowedEvent::panel_lit : FollowedEvent::panel_dark, nullptr);
    }
    return count;
}

int follow_events(const SkyLightCalls &calls, bool json) {
    // A signal ends a wait at once; a reader that goes away ends the run at the next
    // line, which cannot be written, rather than by SIGPIPE.
    catch_termination_signals();
    std::signal(SIGPIPE, SIG_IGN);
    Follower follower{};
    follower.calls = calls;
    follower.json = json;
    // The panel as an earlier run proved it, so that one that left the list is still known.
    follower.state.panel = read_change_record().builtin;
    follower.state.lid = LidPosition::unknown;
    start_listening(follower);

    int64_t now_us = monotonic_microseconds();
    Notices notices{};
    bool woke = false;
    bool look_now = true;
    bool prompted = true;  // the first look has nothing before it to have gone untold
    for (;;) {
        FollowedState after = follower.state;
        if (look_now) {
            follower.looked_us = now_us;
            take_look(follower, follower.state, &after, prompted);
        }
        if (follower.stated) {
            // Told of the sleep only as the wait that ends at the wake returns, as can
            // happen, it is said first, at the wake.
            if (notices.sleep && !follower.state.mac_asleep) {
                FollowedState asleep = follower.state;
                asleep.mac_asleep = true;
                if (!tell(follower, asleep)) return stop();
            }
            // A wake found only by the clock says "wake" all the same.
            if (woke) follower.state.mac_asleep = true;
            after.mac_asleep = follower.state.mac_asleep && !woke;
        }
        // Nothing is told before the state line, which waits for a look that can be used.
        if ((follower.stated || (look_now && !follower.unusable)) && !tell(follower, after)) return stop();

        // A signal that came before the wait could be woken by it ends the run here.
        if (caught_termination_signal() != 0) return stop();
        const int64_t look_us = next_look(follower, now_us);
        int64_t timeout_us = look_us > now_us ? look_us - now_us : 0;
        // Without a signal to wake it, no wait may hide a stop for long.
        if (!follower.signals_wake && timeout_us > kLookASecondMicroseconds) timeout_us = kLookASecondMicroseconds;
        notices = timeout_us > 0 ? wait_for_notices(timeout_us) : Notices{};
        const int64_t after_us = monotonic_microseconds();
        if (caught_termination_signal() != 0) return stop();
        const bool slept = after_us - now_us > timeout_us + kSleepJumpMicroseconds;
        woke = notices.wake || slept;
        now_us = after_us;
        // A change a look found untold, and still not announced, means the follower
        // cannot trust being told.
        if (follower.untold && !notices.displays) follower.polling = true;
        follower.untold = false;
        if (notices.deaf) follower.polling = true;
        // The displays are reconfigured as the Mac wakes, and told of in their own time.
        if (woke) follower.shape_known = false;
        prompted = notices.displays || notices.lid || woke;
        look_now = prompted || notices.deaf || now_us >= look_us;
    }
}
