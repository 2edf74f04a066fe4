#include "watch/watch.h"

#include "observe/assessment.h"
#include "observe/brightness.h"
#include "observe/display_maker.h"
#include "platform/change_record.h"
#include "platform/notifications.h"
#include "platform/skylight.h"
#include "platform/system.h"
#include "switching/remembered.h"
#include "watch/condition.h"
#include "watch/look.h"
#include "watch/rule.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The watch sleeps until the window server, the system or a signal tells it something,
// or until its rule needs a look; and looks once a minute whatever happens, in case
// something went untold.
constexpr int64_t kSafetyLookMicroseconds = 60000000;
// Where it cannot trust being told (a registration failed, or a change came untold),
// it looks once a second, soon enough that an unplugged monitor leaves the user in
// the dark for at most a moment. A list the window server refuses is looked at again
// this soon by hand, and by the login agent as every condition that keeps it from
// working (kConditionCheckMicroseconds), so that its log does not fill.
constexpr int64_t kPollMicroseconds = 1000000;
// A wait that took this much longer than asked on the clock that counts through sleep
// means the Mac slept meanwhile, whether or not the power message came.
constexpr int64_t kSleepJumpMicroseconds = 3000000;
// The longest one of the watch's commands can take awake: the wait for the
// display-change lock (10 s) and its own polling. A command that took this much and
// a sleep jump longer had the Mac sleep inside it.
constexpr int64_t kLongestCommandMicroseconds = 20000000;
// The login session's lock that one watch at a time holds for as long as it runs.
constexpr const char *kWatchLock = "watch";
// A condition that keeps the login agent from working is checked again this often.
constexpr int64_t kConditionCheckMicroseconds = 60000000;
// At a stop, the bring-back is tried this many times, a try starting only this soon
// after the signal: launchd sends SIGKILL 20 s after SIGTERM.
constexpr int kStopTries = 3;
constexpr int64_t kLastStopTryMicroseconds = 15000000;
constexpr useconds_t kStopRetryPauseMicroseconds = 1000000;
// The level a dark panel that is the only screen gets when nothing recorded the one
// it had: the lowest that "--brightness" accepts.
constexpr const char *kLightUpLevel = "0.5";
// Room for a command's line of output or failure in the log.
constexpr size_t kCommandOutputSize = 512;
// Room for a display ID in decimal, with its null, and for a command as the log shows it.
constexpr size_t kDisplayIDTextSize = 11;
constexpr size_t kCommandTextSize = 64;
// Room for the patterns of "--only" and "--ignore" as the first line shows them.
constexpr size_t kRuleTextSize = 2 * kMonitorPatternCapacity * (sizeof(MonitorPatternText::text) + 2) + 16;

// One line of the log: the local time, then the message, flushed at once so that a
// log file shows what happened as it happens.
__attribute__((format(printf, 2, 0))) void write_line(FILE *stream, const char *format, va_list arguments) {
    char now[kLocalTimeTextSize];
    if (!format_local_time(now)) now[0] = '\0';
    std::fprintf(stream, "%s ", now);
    std::vfprintf(stream, format, arguments);
    std::fprintf(stream, "\n");
    std::fflush(stream);
}

__attribute__((format(printf, 1, 2))) void log_line(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line(stdout, format, arguments);
    va_end(arguments);
}

// A failure that ends a watch started by hand: its one line on standard error, timed
// like the rest.
__attribute__((format(printf, 1, 2))) void log_failure(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line(stderr, format, arguments);
    va_end(arguments);
}

const char *signal_name(int signal) {
    switch (signal) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGKILL: return "SIGKILL";
        case SIGABRT: return "SIGABRT";
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGPIPE: return "SIGPIPE";
        default: return nullptr;
    }
}

// The first line a command wrote, without its newline.
const char *first_line(char *output) {
    char *end = std::strchr(output, '\n');
    if (end != nullptr) *end = '\0';
    return output;
}

// Runs "off" or "--recover <id>" (with "--brightness 0.5" when `light_up`) as a
// command of its own: "off" mirrors the panel for as long as its process lives, which
// a watch that runs for days must not do, and each command keeps its own
// confirmations. True when it exited 0.
bool run_action(WatchAction action, CGDirectDisplayID builtin, bool light_up) {
    char id[kDisplayIDTextSize];
    std::snprintf(id, sizeof id, "%u", builtin);
    const char *const take_out[] = {"off", nullptr};
    const char *const bring_back[] = {"--recover", id, light_up ? "--brightness" : nullptr, kLightUpLevel, nullptr};
    const bool out = action == WatchAction::take_out;
    char shown[kCommandTextSize];
    if (out) {
        std::snprintf(shown, sizeof shown, "lidgate off");
    } else if (light_up) {
        std::snprintf(shown, sizeof shown, "lidgate --recover %s --brightness %s", id, kLightUpLevel);
    } else {
        std::snprintf(shown, sizeof shown, "lidgate --recover %s", id);
    }

    char output[kCommandOutputSize];
    const OwnCommandExit ended = run_own_command(out ? take_out : bring_back, output, sizeof output);
    if (ended.error != 0) {
        log_line("%s could not be run: %s.", shown, std::strerror(ended.error));
    } else if (ended.exit_status == 0) {
        log_line("%s: %s", shown, first_line(output));
        return true;
    } else if (ended.signal != 0 && signal_name(ended.signal) != nullptr) {
        log_line("%s was ended by %s.", shown, signal_name(ended.signal));
    } else if (ended.signal != 0) {
        log_line("%s was ended by signal %d.", shown, ended.signal);
    } else {
        log_line("%s failed (status %d): %s", shown, ended.exit_status, first_line(output));
    }
    return false;
}

// ---- The watch ----

struct Watch {
    SkyLightCalls calls;
    MonitorChoice choice;    // which external displays take the panel out
    int lock;                // -1: no lock could be made
    uint32_t ons;            // the record's count of bring-backs by "on" and "--recover", as last seen
    WatchState state;
    bool may_take_out;       // false without a lock: another watch may be acting too
    CGDirectDisplayID kept;  // the panel's ID as kept for the next watch
    bool first_look;         // no look has succeeded yet
    bool assess_next;        // one of the watch's commands just ran: the next look assesses the panel
    bool exited_zero;        // its command exited 0
    bool light_up;           // the next bring-back gives the panel a level of its own
    WatchAction last_action; // the action of the latest command
    ConditionLog refused;
    ConditionLog too_many;
    bool as_service;          // the login agent: a refused list is looked at again a minute later
    bool unusable;            // the latest look could not be used
    int64_t next_us;          // when the rule needs the next look (kNoLookNeeded: never)
    int64_t command_ended_us; // when the latest command ended
    // Trust, but check: the configuration as the latest look saw it, and whether a look
    // found it changed with nothing announced, to be judged after a moment's grace.
    uint64_t shape;
    bool shape_known;
    bool check_shape;         // no reconfiguration was announced since the latest look
    bool untold;              // a look found a change that nothing announced (yet)
    bool polling;             // told too little: a look a second for the rest of the run
    bool signals_wake;        // a signal ends a wait
    bool woke_by_clock;       // a wake was found by the clock after a command
};

void log_decision(const Watch &watch, const WatchDecision &decision) {
    switch (decision.note) {
        case WatchNote::none: break;
        case WatchNote::found_builtin: log_line("The built-in display is display %u.", watch.state.builtin); break;
        case WatchNote::came_back:
            log_line("The built-in display came back while an external display is here; it goes out again "
                     "once the display has settled.");
            break;
        case WatchNote::mirrored: log_line("The built-in display mirrors another display; leaving it alone."); break;
        case WatchNote::dark: log_line("The built-in display is in the desktop but dark."); break;
    }
    switch (decision.action) {
        case WatchAction::none: break;
        case WatchAction::take_out:
            log_line("An awake external display is here: taking the built-in display out.");
            break;
        case WatchAction::bring_back:
            log_line("No external display is online: bringing the built-in display back.");
            break;
    }
}

void log_retry(const WatchState &state, int64_t now_us) {
    if (state.failed == WatchAction::none) return;
    log_line("Trying again in %lld s.", static_cast<long long>((state.retry_at_us - now_us) / 1000000));
}

// A look the window server refused, or a list too long to trust: logged by the
// condition's discipline, and looked at again a second later.
void note_unusable_look(Watch &watch, CGError error, int64_t now_us) {
    uint32_t times = 0;
    ConditionLog &log = error != kCGErrorSuccess ? watch.refused : watch.too_many;
    const ConditionLine line = condition_happened(log, now_us, &times);
    if (error != kCGErrorSuccess) {
        if (line == ConditionLine::began) log_line("Listing displays failed (Core Graphics error %d); looking again.", error);
        if (line == ConditionLine::still) {
            log_line("Listing displays failed %u more times in the last hour (Core Graphics error %d); looking again.",
                     times, error);
        }
    } else {
        if (line == ConditionLine::began) log_line("Too many displays to identify the built-in display safely.");
        if (line == ConditionLine::still) {
            log_line("Still too many displays to identify the built-in display safely (%u more looks).", times);
        }
    }
}

void note_usable_look(Watch &watch) {
    if (condition_cleared(watch.refused) == ConditionLine::ended) log_line("Listing displays works again.");
    if (condition_cleared(watch.too_many) == ConditionLine::ended) {
        log_line("The displays can be told apart again.");
    }
}

// The watch's own bring-back just ran, and the next look has yet to confirm it.
bool bring_back_unconfirmed(const Watch &watch) {
    return watch.assess_next && watch.last_action == WatchAction::bring_back;
}

// "verify"'s verdict on the panel, made at the looks that assess it.
PanelLight assessed_light(const Watch &watch, const DisplayLook &look) {
    // A bring-back still owed is done only once the panel is found lit, whatever put
    // it in the desktop meanwhile.
    const bool due = watch.assess_next || must_assess(watch.state, look) ||
                     watch.state.failed == WatchAction::bring_back;
    if (!due || look.builtin == 0 || look.panel != PanelPlace::in_desktop) return PanelLight::not_assessed;
    return assess_builtin_display(look.builtin, false) ? PanelLight::lit : PanelLight::dark;
}

// A bring-back is done only when the panel is in the desktop and lit. One that leaves
// the only screen dark at level 0, with no level that lidgate kept, makes the next try
// give it a level of its own.
void confirm_bring_back(Watch &watch, const DisplayLook &look, PanelLight light, int64_t now_us) {
    const bool back = look.panel == PanelPlace::in_desktop && light == PanelLight::lit;
    if (watch.exited_zero && !back) {
        log_line(look.panel == PanelPlace::in_desktop ? "The built-in display came back dark."
                                                      : "The built-in display did not stay in the desktop.");
    }
    float level = -1.0f;
    const bool had_a_level = watch.light_up;
    watch.light_up = !back && light == PanelLight::dark && look.online_externals == 0 &&
                     read_builtin_brightness(look.builtin, &level) && level == 0.0f &&
                     !(read_change_record().level > 0.0f);
    record_action(watch.state, WatchAction::bring_back, watch.exited_zero && back, now_us);
    // The try with a level is another remedy, not the same one again: it goes at once,
    // and the back-off counts on from it if it fails too.
    if (watch.light_up && !had_a_level) {
        watch.state.retry_at_us = now_us;
    } else if (!(watch.exited_zero && back)) {
        log_retry(watch.state, now_us);
    }
}

// Right after a bring-back that left the only screen dark at level 0, the try with a
// level of its own is due at this very look.
bool lighting_up_now(const Watch &watch, bool had_a_level) { return watch.light_up && !had_a_level; }

// The panel in the desktop was brought back by "on" or "--recover" that the watch did
// not run: the record counted a bring-back since the watch last looked.
bool brought_back_by_hand(Watch &watch) {
    const uint32_t ons = read_change_record().ons;
    if (ons == watch.ons) return false;
    watch.ons = ons;
    return true;
}

// One look and what the rule makes of it, at `now_us`. Returns the time after
// whatever it ran, and whether a command ran.
int64_t look_and_act(Watch &watch, int64_t now_us, bool *ran) {
    *ran = false;
    DisplayLook look{};
    const CGError error = look_at_displays(watch.calls, watch.state.builtin, &look, watch.choice);
    watch.next_us = kNoLookNeeded;
    watch.unusable = error != kCGErrorSuccess || look.cut_short;
    if (watch.unusable) {
        note_unusable_look(watch, error, now_us);
        watch.shape_known = false;
        return now_us;
    }
    note_usable_look(watch);
    if (watch.check_shape && watch.shape_known && look.shape != watch.shape) watch.untold = true;
    watch.shape = look.shape;
    watch.shape_known = true;

    const PanelLight light = assessed_light(watch, look);
    const bool had_a_level = watch.light_up;
    if (bring_back_unconfirmed(watch)) confirm_bring_back(watch, look, light, now_us);
    watch.assess_next = false;
    if (watch.first_look && look.panel == PanelPlace::out && watch.state.builtin != 0) {
        log_line("The last watch knew the built-in display as display %u.", watch.state.builtin);
    }
    watch.first_look = false;

    // What a person's "on" asked for lasts until a monitor arrives: bring-backs before
    // it no longer count.
    if (is_arrival(watch.state, look)) watch.ons = read_change_record().ons;
    WatchDecision decision = decide(watch.state, look, light, now_us);
    // Without its lock another watch may be running: two must never both take the
    // panel out, while bringing it back is never wrong.
    if (decision.action == WatchAction::take_out && !watch.may_take_out) decision.action = WatchAction::none;
    // Found back while a monitor is here, or about to be taken out: a person's "on"
    // is said so at once, never announced as going out again.
    const bool may_be_by_hand = decision.note == WatchNote::came_back || decision.action == WatchAction::take_out;
    if (may_be_by_hand && brought_back_by_hand(watch)) {
        leave_in_by_hand(watch.state);
        log_line("The built-in display was brought back by hand: leaving it in until a monitor next arrives.");
        if (decision.note == WatchNote::came_back) decision.note = WatchNote::none;
        decision.action = WatchAction::none;
    }
    // Within a second of a command, only the other action runs (the monitor went while
    // "off" ran): the same one again waits, so that a command that reports success
    // without effect, and whose changes are announced afterwards, runs once a second,
    // not in a loop. A try with a level after one without is another remedy.
    int64_t held_until_us = kNoLookNeeded;
    if (decision.action != WatchAction::none && decision.action == watch.last_action &&
        now_us < watch.command_ended_us + kPollMicroseconds && !lighting_up_now(watch, had_a_level)) {
        decision.action = WatchAction::none;
        held_until_us = watch.command_ended_us + kPollMicroseconds;
    }
    // The level is for the only screen, dark in the desktop after the watch's own try.
    if (look.online_externals > 0 || look.panel != PanelPlace::in_desktop) watch.light_up = false;
    log_decision(watch, decision);
    if (watch.state.builtin != watch.kept) {
        watch.kept = watch.state.builtin;
        // Kept for the commands and for a watch that starts after this one.
        remember_builtin(read_change_record(), watch.kept);
    }
    if (decision.action == WatchAction::none) {
        const int64_t rule_us = next_look_us(watch.state, look, now_us);
        watch.next_us = rule_us < held_until_us ? rule_us : held_until_us;
        return now_us;
    }

    const bool exited_zero = run_action(decision.action, watch.state.builtin, watch.light_up);
    const int64_t after_us = monotonic_microseconds();
    watch.command_ended_us = after_us;
    // The panel is assessed at once.
    watch.next_us = after_us;
    // A bring-back of the watch's own is never a person's.
    watch.ons = read_change_record().ons;
    *ran = true;
    watch.assess_next = true;
    watch.last_action = decision.action;
    if (decision.action == WatchAction::bring_back) {
        watch.exited_zero = exited_zero;
    } else {
        record_action(watch.state, decision.action, exited_zero, after_us);
        if (!exited_zero) log_retry(watch.state, after_us);
    }
    return after_us;
}

// The panel is out, or dark, by the watch's doing, or a bring-back is still owed.
bool owes_bring_back(const Watch &watch) {
    return watch.state.builtin != 0 && (watch.state.took_out || watch.state.failed == WatchAction::bring_back ||
                                        bring_back_unconfirmed(watch));
}

// One try at a stop: the command, then the panel in the desktop and lit.
bool bring_back_at_stop(Watch &watch) {
    const bool exited_zero = run_action(WatchAction::bring_back, watch.state.builtin, watch.light_up);
    DisplayLook look{};
    if (look_at_displays(watch.calls, watch.state.builtin, &look, watch.choice) != kCGErrorSuccess || look.cut_short) return exited_zero;
    const bool back = look.builtin != 0 && look.panel == PanelPlace::in_desktop &&
                      assess_builtin_display(look.builtin, false);
    if (exited_zero && !back) log_line("The built-in display came back dark.");
    return exited_zero && back;
}

// Stopping never leaves the panel out that the watch took out: the bring-back is
// tried up to three times; when all fail, the status says so, and launchd starts a
// watch that tries again. Returns the status to exit with.
int stop(Watch &watch, int signal) {
    const int64_t signalled_us = monotonic_microseconds();
    stop_notifications();
    const char *name = signal_name(signal);
    if (!owes_bring_back(watch)) {
        log_line("Stopping on %s.", name != nullptr ? name : "a signal");
        log_line("Stopped.");
        return 0;
    }
    log_line("Stopping on %s: bringing the built-in display back.", name != nullptr ? name : "a signal");
    for (int attempt = 1; attempt <= kStopTries; ++attempt) {
        if (bring_back_at_stop(watch)) {
            log_line("Stopped.");
            return 0;
        }
        if (attempt == kStopTries) break;
        if (monotonic_microseconds() + kStopRetryPauseMicroseconds - signalled_us > kLastStopTryMicroseconds) break;
        pause_microseconds(kStopRetryPauseMicroseconds);
    }
    log_line("Stopped without bringing the built-in display back; exiting with status 1 so that it is tried again.");
    return 1;
}

// ---- Starting ----

// Appends each pattern as "list" names the monitor, after `lead`, to the line being made.
size_t append_patterns(char *line, size_t size, size_t used, const char *lead, const MonitorPatterns &patterns) {
    for (uint32_t index = 0; index < patterns.count && used < size; ++index) {
        const int written = std::snprintf(line + used, size - used, "%s%s", index == 0 ? lead : ", ",
                                          monitor_pattern_text(patterns.patterns[index]).text);
        if (written > 0) used += static_cast<size_t>(written);
    }
    return used < size ? used : size - 1;
}

// The log's first line of watching says which rule is in force; the usual one needs no words.
void log_watching(const WatchOptions &options) {
    if (chooses_every_monitor(options.choice) && options.settle_us == kSettleMicroseconds) {
        log_line("Watching the displays.");
        return;
    }
    char chosen[kRuleTextSize] = "";
    size_t used = append_patterns(chosen, sizeof chosen, 0, "only ", options.choice.only);
    used = append_patterns(chosen, sizeof chosen, used, used > 0 ? "; ignoring " : "ignoring ", options.choice.ignore);
    if (used > 0) std::snprintf(chosen + used, sizeof chosen - used, "; ");
    log_line("Watching the displays: %ssettling %g s.", chosen, static_cast<double>(options.settle_us) / 1e6);
}

// A condition that keeps the watch from starting. Started by hand, it ends the run
// with its line; as the login agent, the watch logs it by its discipline and checks
// again every minute. False when a signal came meanwhile.
struct StartCondition {
    ConditionLog log;
    const char *ended;  // the line when it is over
};

enum class Waited { ready, retry, stopped, failed };

Waited wait_out(StartCondition &condition, const char *failure, bool as_service) {
    if (failure == nullptr) {
        if (condition_cleared(condition.log) == ConditionLine::ended) log_line("%s", condition.ended);
        return Waited::ready;
    }
    if (!as_service) {
        log_failure("%s", failure);
        return Waited::failed;
    }
    uint32_t times = 0;
    const int64_t now_us = monotonic_microseconds();
    const ConditionLine line = condition_happened(condition.log, now_us, &times);
    if (line == ConditionLine::began) log_line("%s Checking again every minute.", failure);
    if (line == ConditionLine::still) log_line("%s (%u more checks in the last hour.)", failure, times);
    if (caught_termination_signal() == 0) pause_microseconds(static_cast<useconds_t>(kConditionCheckMicroseconds));
    return caught_termination_signal() != 0 ? Waited::stopped : Waited::retry;
}

// Binds SkyLight and takes the login session's watch lock, as the mode allows.
// Returns the status to end with, or -1 to watch.
int start(Watch &watch, bool as_service) {
    StartCondition binding{kConditionOff, "The display controls of SkyLight can be used now."};
    for (;;) {
        const Waited waited = wait_out(binding, bind_skylight(&watch.calls), as_service);
        if (waited == Waited::failed) return 1;
        if (waited == Waited::stopped) return 0;
        if (waited == Waited::ready) break;
    }
    StartCondition locking{kConditionOff, "The other lidgate watch has stopped."};
    for (;;) {
        const bool locked = take_session_lock(kWatchLock, 0, &watch.lock);
        const Waited waited = wait_out(locking, locked ? nullptr : "Another lidgate watch is already running.", as_service);
        if (waited == Waited::failed) return 1;
        if (waited == Waited::stopped) return 0;
        if (waited == Waited::ready) break;
    }
    return -1;
}

// ---- Being told ----

// Registers for what the watch is told; what cannot be registered is looked for once
// a second instead, and a stop that cannot wake a wait ends each wait within a second.
void start_listening(Watch &watch) {
    const NotificationsStarted started = start_notifications();
    watch.signals_wake = started.signals;
    if (!started.displays) log_line("Display changes cannot be announced to the watch; looking once a second.");
    if (!started.power) log_line("Sleep and wake cannot be announced to the watch; looking once a second.");
    if (!started.signals) log_line("A signal cannot wake the watch; waiting a second at most.");
    watch.polling = !started.displays || !started.power;
}

// When the watch must look next, after a look at `looked_us`: the rule's own time, and
// at the latest the safety look (a look a second while it cannot trust being told).
int64_t next_look_at(const Watch &watch, int64_t looked_us, int64_t now_us) {
    int64_t interval_us = watch.polling ? kPollMicroseconds : kSafetyLookMicroseconds;
    if (watch.unusable) interval_us = watch.as_service ? kConditionCheckMicroseconds : kPollMicroseconds;
    int64_t until_us = looked_us + interval_us;
    if (watch.next_us < until_us) until_us = watch.next_us;
    // A change nothing announced may be announced in a moment: a second's grace.
    if (watch.untold && now_us + kPollMicroseconds < until_us) until_us = now_us + kPollMicroseconds;
    return until_us;
}

// After a wait: a change a look found untold, and still not announced, means the
// watch cannot trust being told.
void judge_untold(Watch &watch, bool announced) {
    if (!watch.untold) return;
    watch.untold = false;
    if (announced || watch.polling) return;
    watch.polling = true;
    log_line("The displays changed without being announced; looking once a second from now on.");
}

// The Mac woke from sleep: everything is looked at afresh.
void woke(Watch &watch) {
    log_line("The Mac woke from sleep; looking afresh.");
    start_afresh(watch.state);
}

}  // namespace

WatchPresence find_running_watch() {
    int lock = -1;
    if (!take_session_lock(kWatchLock, 0, &lock)) return WatchPresence::running;
    if (lock < 0) return WatchPresence::unknown;
    release_session_lock(lock);
    return WatchPresence::not_running;
}

int run_watch(bool as_service, const WatchOptions &options) {
    // A signal ends the waits of a login agent that cannot start yet, as it ends the watch.
    catch_termination_signals();
    // A log reader that goes away must not end the watch, and with it the user's way
    // back to a lit panel: the log's writes fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    Watch watch{};
    const int started = start(watch, as_service);
    if (started >= 0) {
        if (caught_termination_signal() != 0) log_line("Stopped.");
        return started;
    }
    log_watching(options);
    watch.may_take_out = watch.lock >= 0;
    if (!watch.may_take_out) {
        log_line("The watch's lock could not be made: bringing the built-in display back when it is needed, but "
                 "never taking it out.");
    }
    const ChangeRecord record = read_change_record();
    watch.kept = record.builtin;
    watch.ons = record.ons;
    watch.choice = options.choice;
    watch.state = initial_watch_state(watch.kept, options.settle_us);
    watch.first_look = true;

    watch.as_service = as_service;
    start_listening(watch);

    int64_t now_us = monotonic_microseconds();
    int64_t looked_us = now_us;
    bool look_now = true;
    for (;;) {
        if (look_now) {
            looked_us = now_us;
            bool ran = false;
            now_us = look_and_act(watch, now_us, &ran);
            if (caught_termination_signal() != 0) return stop(watch, caught_termination_signal());
            // The command's own changes are announced at the next wait: a look, and the
            // assessment that follows the command is made at once, without waiting.
            watch.check_shape = !ran;
            if (ran && now_us - looked_us > kLongestCommandMicroseconds + kSleepJumpMicroseconds) {
                woke(watch);
                watch.woke_by_clock = true;
            }
            if (ran) continue;
        }
        const int64_t until_us = next_look_at(watch, looked_us, now_us);
        if (until_us <= now_us) {
            look_now = true;
            continue;
        }
        int64_t timeout_us = until_us - now_us;
        // Without a signal to wake it, no wait may hide a stop for long.
        if (!watch.signals_wake && timeout_us > kPollMicroseconds) timeout_us = kPollMicroseconds;
        const Notices notices = wait_for_notices(timeout_us);
        const int64_t after_us = monotonic_microseconds();
        if (caught_termination_signal() != 0) return stop(watch, caught_termination_signal());
        const bool slept = after_us - now_us > timeout_us + kSleepJumpMicroseconds;
        // The power message of a sleep inside a command comes at the wait after it.
        if (slept || (notices.wake && !watch.woke_by_clock)) woke(watch);
        watch.woke_by_clock = false;
        // The displays are reconfigured as the Mac wakes, and told of in their own
        // time: what the look at a wake the system announced finds is no untold change.
        if (notices.wake) watch.shape_known = false;
        judge_untold(watch, notices.displays);
        now_us = after_us;
        // A reconfiguration is looked at once it is done, a wake at once, anything else
        // when its time comes.
        if (notices.displays) watch.check_shape = false;
        look_now = notices.displays || notices.wake || slept || now_us >= until_us;
    }
}
