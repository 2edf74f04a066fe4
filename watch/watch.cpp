#include "watch/watch.h"

#include "observe/assessment.h"
#include "observe/brightness.h"
#include "observe/display_maker.h"
#include "observe/mac_model.h"
#include "platform/change_record.h"
#include "platform/lid.h"
#include "platform/notifications.h"
#include "platform/skylight.h"
#include "platform/system.h"
#include "observe/remembered.h"
#include "watch/condition.h"
#include "watch/hook.h"
#include "watch/log.h"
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
constexpr int64_t kLookASecondMicroseconds = 1000000;
// A wait that took this much longer than asked on the clock that counts through sleep,
// or a command during which that clock gained this much on the one that stops in
// sleep, means the Mac slept meanwhile, whether or not the power message came.
constexpr int64_t kSleepJumpMicroseconds = 3000000;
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
// The spoken hint, when no screen is lit: "say" speaks it in a few seconds; one that
// hangs is ended this long after it started.
constexpr const char *kSayPath = "/usr/bin/say";
constexpr const char *kDarkHint = "No screen is lit. Plug the monitor in again, or close the lid and open it.";
constexpr int64_t kLongestHintMicroseconds = 20000000;
// Room for a command's line of output or failure in the log, and for the log's line
// about it.
constexpr size_t kCommandOutputSize = 512;
constexpr size_t kCommandLineSize = kCommandOutputSize + 128;
// At a stop, the `stopping` hook runs only when it can end this soon after the signal,
// before launchd's SIGKILL.
constexpr int64_t kStopHookLimitMicroseconds = 18000000;
// Room for a display ID in decimal, with its null, and for a command as the log shows it.
constexpr size_t kDisplayIDTextSize = 11;
constexpr size_t kCommandTextSize = 64;
// Room for the patterns of "--only" and "--ignore" as the first line shows them.
constexpr size_t kRuleTextSize = 2 * kMonitorPatternCapacity * (sizeof(MonitorPatternText::text) + 2) + 16;

// The first line a command wrote, without its newline.
const char *first_line(char *output) {
    char *end = std::strchr(output, '\n');
    if (end != nullptr) *end = '\0';
    return output;
}

// Runs "off" (with "--force" when `forced`, and "--onto <monitor>" when `onto` is not
// 0) or "--recover <id>" (with "--brightness 0.5" when `light_up`) as a command of its own: "off" mirrors the
// panel for as long as its process lives, which a watch that runs for days must not
// do, and each command keeps its own confirmations. True when it exited 0. The log's
// line about it is put in `said`, for the caller to log with what it tells.
bool run_action(WatchAction action, CGDirectDisplayID builtin, bool light_up, CGDirectDisplayID onto, bool forced,
                char (&said)[kCommandLineSize]) {
    char id[kDisplayIDTextSize];
    std::snprintf(id, sizeof id, "%u", builtin);
    char monitor[kDisplayIDTextSize];
    std::snprintf(monitor, sizeof monitor, "%u", onto);
    // The watch's "--force" was the decision; "off" must not refuse it again.
    const char *const take_out_forced[] = {"off", "--force", onto != 0 ? "--onto" : nullptr, monitor, nullptr};
    const char *const take_out_plain[] = {"off", onto != 0 ? "--onto" : nullptr, monitor, nullptr};
    const char *const *take_out = forced ? take_out_forced : take_out_plain;
    const char *const bring_back[] = {"--recover", id, light_up ? "--brightness" : nullptr, kLightUpLevel, nullptr};
    const bool out = action == WatchAction::take_out;
    char shown[kCommandTextSize];
    if (out && onto != 0) {
        std::snprintf(shown, sizeof shown, "lidgate off%s --onto %s", forced ? " --force" : "", monitor);
    } else if (out) {
        std::snprintf(shown, sizeof shown, "lidgate off%s", forced ? " --force" : "");
    } else if (light_up) {
        std::snprintf(shown, sizeof shown, "lidgate --recover %s --brightness %s", id, kLightUpLevel);
    } else {
        std::snprintf(shown, sizeof shown, "lidgate --recover %s", id);
    }

    char output[kCommandOutputSize];
    const OwnCommandExit ended = run_own_command(out ? take_out : bring_back, output, sizeof output);
    if (ended.error != 0) {
        std::snprintf(said, sizeof said, "%s could not be run: %s.", shown, std::strerror(ended.error));
    } else if (ended.exit_status == 0) {
        std::snprintf(said, sizeof said, "%s: %s", shown, first_line(output));
        return true;
    } else if (ended.signal != 0 && signal_name(ended.signal) != nullptr) {
        std::snprintf(said, sizeof said, "%s was ended by %s.", shown, signal_name(ended.signal));
    } else if (ended.signal != 0) {
        std::snprintf(said, sizeof said, "%s was ended by signal %d.", shown, ended.signal);
    } else {
        std::snprintf(said, sizeof said, "%s failed (status %d): %s", shown, ended.exit_status, first_line(output));
    }
    return false;
}

// ---- The watch ----

// The loop's own knowledge: what it needs to wait well and to log well. Every decision
// about the panel is the rule's (RuleState).
struct WatchLoop {
    SkyLightCalls calls;
    MonitorChoice choice;     // which external displays take the panel out
    int lock;                 // -1: no lock could be made
    bool as_service;          // the login agent: a refused list is looked at again a minute later
    RuleState state;
    // A look that cannot be used: the window server refused the list, or it was too long.
    ConditionLog refused;
    ConditionLog too_many;
    bool unusable;
    // When the rule needs its next look, and when the latest look was made.
    int64_t rule_look_us;
    int64_t looked_us;
    // Trust, but check: the configuration as the latest look saw it, and whether a look
    // found it changed with nothing announced, to be judged after a moment's grace.
    uint64_t shape;
    bool shape_known;
    bool check_shape;         // no reconfiguration was announced since the latest look
    bool untold;              // a look found a change that nothing announced (yet)
    bool polling;             // told too little: a look a second for the rest of the run
    bool signals_wake;        // a signal ends a wait
    bool woke_by_clock;       // a wake was found by the clocks around a command
    bool forced;              // "--force": its "off" is told so too
    // The spoken hint: "--quiet" turns it off; the "say" still running, if any.
    bool quiet;
    pid_t speaking;
    int64_t speaking_since_us;
    // What other programs are told: the hook, and the line of the watch's own
    // bring-back, held until a look confirms it or not.
    Hook hook;
    bool holding;
    char held[kCommandLineSize];
    MonitorName monitor;      // the monitor that took the panel out, named while it was here
    bool tells_others;        // a hook or the JSON log names the monitors of its outcomes
};

// A monitor as "list" names it, asked of the window server when it is logged.
MonitorName named_monitor(CGDirectDisplayID display) {
    return monitor_name(CGDisplayVendorNumber(display), CGDisplayModelNumber(display),
                        CGDisplaySerialNumber(display));
}

// An outcome about the panel as the watch knows it, led to by `monitor` (empty: none).
Outcome outcome_of(const WatchLoop &watch, OutcomeKind kind, WatchAction action, const MonitorName &monitor) {
    Outcome outcome{};
    outcome.kind = kind;
    outcome.action = action;
    outcome.panel = watch.state.builtin;
    outcome.monitor = monitor;
    return outcome;
}

constexpr MonitorName kNoMonitor = {};

// Tells of the outcome in the log, with this line, and runs the hook for it.
void tell(WatchLoop &watch, Outcome outcome, const char *line) {
    log_outcome(outcome, "%s", line);
    run_hook(watch.hook, outcome, monotonic_microseconds());
}

// The held line of the watch's bring-back, as a note: no look judged it.
void let_go_of_held(WatchLoop &watch) {
    if (!watch.holding) return;
    watch.holding = false;
    log_line("%s", watch.held);
}

// When a failed action is tried again; told as the failure itself, `failed`, where no
// other line of the look's says that it failed.
void log_retry(WatchLoop &watch, int64_t now_us, const Outcome *failed = nullptr) {
    char line[64];
    std::snprintf(line, sizeof line, "Trying again in %lld s.",
                  static_cast<long long>((watch.state.retry_at_us - now_us) / 1000000));
    if (failed != nullptr) {
        tell(watch, *failed, line);
    } else {
        log_line("%s", line);
    }
}

// Where the plan's fields become outcomes for other programs: the watch's bring-back
// judged (back, or failed), a person's bring-back respected (kept), and the notes that
// tell a bring-back failed. The lid's outcomes (lid-closed, lid-opened) are told by
// log_lid, and dark with the spoken hint.
struct PlanOutcomes {
    bool verdict_told;  // the held line, or a note, carried the bring-back's verdict
};

void log_note(WatchLoop &watch, const WatchPlan &plan, const DisplayLook &look, PlanOutcomes &told) {
    const PlaceNote note = plan.note;
    switch (note) {
        case PlaceNote::none: break;
        case PlaceNote::came_back:
            log_line("The built-in display came back while an external display is here; it goes out again "
                     "once the display has settled.");
            break;
        case PlaceNote::by_hand: {
            const bool named = watch.tells_others && look.first_chosen != 0;
            const MonitorName here = named ? named_monitor(look.first_chosen) : kNoMonitor;
            tell(watch, outcome_of(watch, OutcomeKind::kept, WatchAction::none, here),
                 "The built-in display was brought back by hand: leaving it in until a monitor next arrives.");
            break;
        }
        case PlaceNote::mirrored: log_line("The built-in display mirrors another display; leaving it alone."); break;
        case PlaceNote::dark: log_line("The built-in display is in the desktop but dark."); break;
        case PlaceNote::came_back_dark:
        case PlaceNote::did_not_stay: {
            const char *line = note == PlaceNote::came_back_dark ? "The built-in display came back dark."
                                                                 : "The built-in display did not stay in the desktop.";
            if (plan.bring_back != BringBackVerdict::failed || told.verdict_told) {
                log_line("%s", line);
                break;
            }
            told.verdict_told = true;
            tell(watch, outcome_of(watch, OutcomeKind::failed, WatchAction::bring_back, watch.monitor), line);
            break;
        }
    }
}

// The held line of the watch's bring-back, with the verdict of the look that judged it:
// back, or failed when the command itself failed (a command that exited 0 and left the
// panel dark or out is told of by the look's note).
void log_verdict(WatchLoop &watch, const WatchPlan &plan, PlanOutcomes &told) {
    if (plan.bring_back == BringBackVerdict::none) return;
    const bool exited_zero = watch.state.exited_zero;
    if (!watch.holding) {
        if (plan.bring_back == BringBackVerdict::back) {
            told.verdict_told = true;
            tell(watch, outcome_of(watch, OutcomeKind::back, WatchAction::none, watch.monitor),
                 "The built-in display is back in the desktop and lit.");
        }
        return;
    }
    watch.holding = false;
    if (plan.bring_back == BringBackVerdict::back) {
        told.verdict_told = true;
        tell(watch, outcome_of(watch, OutcomeKind::back, WatchAction::none, watch.monitor), watch.held);
    } else if (!exited_zero) {
        told.verdict_told = true;
        tell(watch, outcome_of(watch, OutcomeKind::failed, WatchAction::bring_back, watch.monitor), watch.held);
    } else {
        log_line("%s", watch.held);
    }
}

// What the watch does about the lid, when it was closed: the system has the panel
// until it opens. Each closing and opening is an outcome of its own for other programs.
void log_lid(WatchLoop &watch, const WatchPlan &plan) {
    const Outcome closed = outcome_of(watch, OutcomeKind::lid_closed, WatchAction::none, kNoMonitor);
    if (plan.closed_with_panel_out && watch.state.keeps_panel_in) {
        tell(watch, closed,
             "The lid was closed with the built-in display out: once it opens, the display is brought back if no "
             "external display is online.");
    } else if (plan.closed_with_panel_out) {
        tell(watch, closed,
             "The lid was closed with the built-in display out: once it opens, the display is brought back if no "
             "external display is online, and taken out again once an awake one has settled.");
    } else if (plan.lid_closed) {
        tell(watch, closed, "The lid is closed: the built-in display is the system's until it opens.");
    }
    if (plan.lid_opened && plan.arrived != 0) {
        const MonitorName here = named_monitor(plan.arrived);
        char line[sizeof here.text + 40];
        std::snprintf(line, sizeof line, "The lid was opened with %s here.", here.text);
        tell(watch, outcome_of(watch, OutcomeKind::lid_opened, WatchAction::none, here), line);
    } else if (plan.lid_opened) {
        tell(watch, outcome_of(watch, OutcomeKind::lid_opened, WatchAction::none, kNoMonitor), "The lid was opened.");
    }
}

// The plan's lines, each once: what the look found, then what the watch does.
void log_plan(WatchLoop &watch, const WatchPlan &plan, const DisplayLook &look, int64_t now_us) {
    set_log_panel(watch.state.builtin);
    PlanOutcomes told{false};
    log_verdict(watch, plan, told);
    if (plan.knew_builtin != 0) log_line("The last watch knew the built-in display as display %u.", plan.knew_builtin);
    if (plan.found_builtin) log_line("The built-in display is display %u.", watch.state.builtin);
    log_lid(watch, plan);
    if (plan.arrived != 0) {
        watch.monitor = named_monitor(plan.arrived);
        // A monitor here as the lid opens is named by the lid's line.
        if (!plan.lid_opened) log_line("%s arrived.", watch.monitor.text);
    }
    if (plan.passed_over != 0) {
        log_line("%s arrived; the watch's options leave it out.", named_monitor(plan.passed_over).text);
    }
    log_note(watch, plan, look, told);
    if (plan.kept_in) {
        log_line("On this Mac a built-in display taken out comes back only when the lid is closed and opened; start "
                 "the watch with --force to take it out anyway.");
    }
    // The moment the hint is spoken is an outcome for other programs, spoken or not.
    if (plan.dark) {
        tell(watch, outcome_of(watch, OutcomeKind::dark, WatchAction::none, kNoMonitor),
             watch.quiet ? "No screen has been lit for 30 s since the last external display left."
                         : "No screen has been lit for 30 s since the last external display left; saying how to get "
                           "one back.");
    }
    // A bring-back that failed without a line of its own to say so is told with its retry.
    if (plan.retry_told && plan.bring_back == BringBackVerdict::failed && !told.verdict_told) {
        const Outcome failed = outcome_of(watch, OutcomeKind::failed, WatchAction::bring_back, watch.monitor);
        log_retry(watch, now_us, &failed);
    } else if (plan.retry_told) {
        log_retry(watch, now_us);
    }
    switch (plan.action) {
        case WatchAction::none: break;
        case WatchAction::take_out:
            log_line("An awake external display is here: taking the built-in display out.");
            break;
        case WatchAction::bring_back:
            log_line("No external display is online: bringing the built-in display back.");
            break;
    }
    // What left is told of with the bring-back; a monitor that comes next is named anew.
    if (online_chosen(look) == 0 && plan.action == WatchAction::none && plan.bring_back != BringBackVerdict::failed) {
        watch.monitor = kNoMonitor;
    }
}

// A look the window server refused, or a list too long to trust: logged by the
// condition's discipline, and looked at again a second later.
void note_unusable_look(WatchLoop &watch, CGError error, int64_t now_us) {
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

void note_usable_look(WatchLoop &watch) {
    if (condition_cleared(watch.refused) == ConditionLine::ended) log_line("Listing displays works again.");
    if (condition_cleared(watch.too_many) == ConditionLine::ended) {
        log_line("The displays can be told apart again.");
    }
}

// Says aloud how to get a screen back, without waiting for it: a bring-back due at
// the same look runs at once.
void speak_hint(WatchLoop &watch, int64_t now_us) {
    if (watch.speaking != 0) return;
    const char *const arguments[] = {kDarkHint, nullptr};
    const int error = start_system_program(kSayPath, arguments, &watch.speaking);
    if (error != 0) log_line("%s could not be run: %s.", kSayPath, std::strerror(error));
    watch.speaking_since_us = now_us;
}

// A hint that has been spoken is collected; one still speaking after its time ends.
void follow_speaking(WatchLoop &watch, int64_t now_us) {
    if (watch.speaking == 0) return;
    if (system_program_ended(watch.speaking)) {
        watch.speaking = 0;
    } else if (now_us >= watch.speaking_since_us + kLongestHintMicroseconds) {
        end_system_program(watch.speaking);
        watch.speaking = 0;
    }
}

// "verify"'s verdict on the panel, with whether a dark one reads exactly 0.
PanelLight assess_panel(CGDirectDisplayID panel) {
    if (assess_builtin_display(panel, false)) return PanelLight::lit;
    float level = -1.0f;
    return read_builtin_brightness(panel, &level) && level == 0.0f ? PanelLight::dark_at_level_zero : PanelLight::dark;
}

// A record that could not be read tells nothing (and may be a good one).
RecordSeen read_record_seen() {
    const ChangeRecord record = read_change_record();
    return {!record.unreadable, record.bring_backs, record.level};
}

// The Mac woke from sleep: everything is looked at afresh.
void woke(WatchLoop &watch) {
    tell(watch, outcome_of(watch, OutcomeKind::wake, WatchAction::none, kNoMonitor),
         "The Mac woke from sleep; looking afresh.");
    watch.monitor = kNoMonitor;
    start_afresh(watch.state);
}

// Runs the plan's command and takes its outcome into the rule. A command during which
// the clock that counts through sleep gained on the one that does not spanned a sleep,
// however long it took awake.
void run_plan(WatchLoop &watch, const WatchPlan &plan, CGDirectDisplayID onto) {
    const int64_t started_us = monotonic_microseconds();
    const int64_t started_up_us = uptime_microseconds();
    char said[kCommandLineSize];
    const bool exited_zero = run_action(plan.action, watch.state.builtin, plan.light_up, onto, watch.forced, said);
    const int64_t ended_us = monotonic_microseconds();
    const int64_t slept_us = (ended_us - started_us) - (uptime_microseconds() - started_up_us);
    const bool retry = record_command(watch.state, plan.action, exited_zero, read_record_seen(), ended_us);
    if (plan.action == WatchAction::bring_back) {
        // Told once the next look has judged it.
        std::memcpy(watch.held, said, sizeof said);
        watch.holding = true;
    } else if (exited_zero) {
        tell(watch, outcome_of(watch, OutcomeKind::out, WatchAction::none, watch.monitor), said);
    } else {
        tell(watch, outcome_of(watch, OutcomeKind::failed, WatchAction::take_out, watch.monitor), said);
    }
    if (retry) log_retry(watch, ended_us);
    if (slept_us > kSleepJumpMicroseconds) {
        woke(watch);
        watch.woke_by_clock = true;
    }
}

// One look and what the rule makes of it, at `now_us`. Returns the time after whatever
// it ran.
int64_t look_and_act(WatchLoop &watch, int64_t now_us) {
    DisplayLook look{};
    // The lid first: a look never acts on a lid it last knew open.
    const LidPosition lid = read_lid().position;
    const CGError error = look_at_displays(watch.calls, watch.state.builtin, &look, watch.choice, lid);
    watch.looked_us = now_us;
    watch.rule_look_us = kNoLookNeeded;
    watch.unusable = error != kCGErrorSuccess || look.cut_short;
    if (watch.unusable) {
        let_go_of_held(watch);
        note_unusable_look(watch, error, now_us);
        watch.shape_known = false;
        return now_us;
    }
    note_usable_look(watch);
    if (watch.check_shape && watch.shape_known && look.shape != watch.shape) watch.untold = true;
    watch.shape = look.shape;
    watch.shape_known = true;

    const PanelLight light = must_assess(watch.state, look) ? assess_panel(look.builtin) : PanelLight::not_assessed;
    const RecordSeen record = must_read_record(watch.state, look) ? read_record_seen() : kRecordNotRead;
    const WatchPlan plan = decide(watch.state, look, light, record, now_us);
    log_plan(watch, plan, look, now_us);
    if (plan.dark && !watch.quiet) speak_hint(watch, now_us);
    // Kept for the commands and for a watch that starts after this one.
    if (plan.remember != 0) remember_proven_panel(plan.remember);
    watch.rule_look_us = plan.next_look_us;
    if (plan.action == WatchAction::none) return now_us;
    // A take-out hands the panel's desktop to a monitor the options chose; without
    // options, "off" chooses as the watch would.
    const bool names_monitor = plan.action == WatchAction::take_out && !chooses_every_monitor(watch.choice);
    // The monitor a take-out is told of: the one that arrived, or else the one that
    // takes over the desktop.
    if (watch.tells_others && plan.action == WatchAction::take_out && watch.monitor.text[0] == '\0' &&
        look.external != 0) {
        watch.monitor = named_monitor(look.external);
    }
    run_plan(watch, plan, names_monitor ? mirror_target(look) : 0);
    return monotonic_microseconds();
}

// One try at a stop: the command, then the panel in the desktop and lit.
bool bring_back_at_stop(WatchLoop &watch) {
    char said[kCommandLineSize];
    const bool exited_zero = run_action(WatchAction::bring_back, watch.state.builtin, watch.state.light_up, 0, false, said);
    log_line("%s", said);
    DisplayLook look{};
    if (look_at_displays(watch.calls, watch.state.builtin, &look, watch.choice) != kCGErrorSuccess || look.cut_short) return exited_zero;
    const bool back = look.builtin != 0 && look.panel == PanelPlace::in_desktop &&
                      assess_builtin_display(look.builtin, false);
    if (exited_zero && !back) log_line("The built-in display came back dark.");
    return exited_zero && back;
}

// Stopping never leaves the panel out that the watch took out: the bring-back is
// tried up to three times; when all fail, the status says so, and launchd starts a
// watch that tries again. A hook that runs is ended at once, so that it keeps nothing
// waiting, and the `stopping` hook runs last, when there is time. Returns the status to
// exit with.
int stop(WatchLoop &watch, int signal) {
    const int64_t signalled_us = monotonic_microseconds();
    stop_notifications();
    end_hook_at_once(watch.hook);
    let_go_of_held(watch);
    // A hint still speaking stops with the watch.
    if (watch.speaking != 0 && !system_program_ended(watch.speaking)) end_system_program(watch.speaking);
    watch.speaking = 0;
    const char *name = signal_name(signal) != nullptr ? signal_name(signal) : "a signal";
    Outcome stopping = outcome_of(watch, OutcomeKind::stopping, WatchAction::none, kNoMonitor);
    bool back = true;  // nothing owed is nothing left out
    switch (at_stop(watch.state, read_lid().position)) {
        case AtStop::nothing_owed: log_outcome(stopping, "Stopping on %s.", name); break;
        case AtStop::lid_closed:
            log_outcome(stopping, "Stopping on %s with the lid closed: opening it brings the built-in display back.",
                        name);
            break;
        case AtStop::bring_back:
            log_outcome(stopping, "Stopping on %s: bringing the built-in display back.", name);
            back = false;
            for (int attempt = 1; attempt <= kStopTries; ++attempt) {
                back = bring_back_at_stop(watch);
                if (back || attempt == kStopTries) break;
                if (monotonic_microseconds() + kStopRetryPauseMicroseconds - signalled_us > kLastStopTryMicroseconds) {
                    break;
                }
                pause_microseconds(kStopRetryPauseMicroseconds);
            }
            break;
    }
    finish_hook_at_stop(watch.hook, stopping, signalled_us, kStopHookLimitMicroseconds);
    if (back) {
        log_line("Stopped.");
        return 0;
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
// again every minute, until a signal stops it.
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
int start(WatchLoop &watch, bool as_service) {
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
void start_listening(WatchLoop &watch) {
    const NotificationsStarted started = start_notifications();
    watch.signals_wake = started.signals;
    if (!started.displays) log_line("Display changes cannot be announced to the watch; looking once a second.");
    if (!started.power) log_line("Sleep and wake cannot be announced to the watch; looking once a second.");
    if (!started.signals) log_line("A signal cannot wake the watch; waiting a second at most.");
    const bool lid = start_lid_notifications();
    if (!lid) log_line("Lid changes cannot be announced to the watch; looking once a second.");
    watch.polling = !started.displays || !started.power || !lid;
}

// When the watch looks next, the one place that says so: at once after one of its
// commands (the panel is assessed); else the rule's own time, and at the latest the
// safety look (a look a second while it cannot trust being told, a minute while the
// list is refused to the login agent); a change nothing announced gets a second's grace
// to be announced.
int64_t next_wake(const WatchLoop &watch, int64_t now_us) {
    if (watch.state.confirming && !watch.unusable) return now_us;
    int64_t interval_us = watch.polling ? kLookASecondMicroseconds : kSafetyLookMicroseconds;
    if (watch.unusable) interval_us = watch.as_service ? kConditionCheckMicroseconds : kLookASecondMicroseconds;
    int64_t wake_us = watch.looked_us + interval_us;
    if (watch.rule_look_us < wake_us) wake_us = watch.rule_look_us;
    if (watch.untold && now_us + kLookASecondMicroseconds < wake_us) wake_us = now_us + kLookASecondMicroseconds;
    // A hint still speaking is ended at its time.
    if (watch.speaking != 0 && watch.speaking_since_us + kLongestHintMicroseconds < wake_us) {
        wake_us = watch.speaking_since_us + kLongestHintMicroseconds;
    }
    return wake_us;
}

// After a wait: a change a look found untold, and still not announced, means the
// watch cannot trust being told.
void judge_untold(WatchLoop &watch, bool announced) {
    if (!watch.untold) return;
    watch.untold = false;
    if (announced || watch.polling) return;
    watch.polling = true;
    log_line("The displays changed without being announced; looking once a second from now on.");
}

// A wait with nothing to wait on: the registrations that stood no longer hold (as after
// some wakes), so nothing will be told any more. True when that is news.
bool judge_deaf(WatchLoop &watch, bool deaf) {
    if (!deaf || watch.polling) return false;
    watch.polling = true;
    log_line("The watch can no longer be told of changes; looking once a second from now on.");
    return true;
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
    start_log(options.json);
    // A signal ends the waits of a login agent that cannot start yet, as it ends the watch.
    catch_termination_signals();
    // A log reader that goes away must not end the watch, and with it the user's way
    // back to a lit panel: the log's writes fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    WatchLoop watch{};
    const int started = start(watch, as_service);
    if (started >= 0) {
        if (caught_termination_signal() != 0) log_line("Stopped.");
        return started;
    }
    log_watching(options);
    if (watch.lock < 0) {
        log_line("The watch's lock could not be made: bringing the built-in display back when it is needed, but "
                 "never taking it out.");
    }
    const ChangeRecord record = read_change_record();
    watch.state = initial_rule_state({record.builtin, record.bring_backs, !record.unreadable, options.settle_us,
                                       watch.lock >= 0, panel_returns_only_through_lid_cycle(), options.force});
    set_log_panel(watch.state.builtin);
    watch.choice = options.choice;
    watch.quiet = options.quiet;
    watch.forced = options.force;
    watch.as_service = as_service;
    start_listening(watch);
    // A hook's end wakes the wait as a signal does, through the same pipe.
    watch.hook = make_hook(options.exec, watch.signals_wake);
    watch.tells_others = options.exec != nullptr || options.json;
    if (options.exec != nullptr && watch.signals_wake) wake_at_child_ends();

    int64_t now_us = monotonic_microseconds();
    bool look_now = true;
    for (;;) {
        if (look_now) {
            now_us = look_and_act(watch, now_us);
            if (caught_termination_signal() != 0) return stop(watch, caught_termination_signal());
            // A command's own changes are announced at the next wait, not by itself: the
            // look that confirms it finds them unannounced yet, and a wait after it that
            // tells of none shows a platform that does not tell.
            watch.check_shape = true;
        }
        const int64_t wake_us = next_wake(watch, now_us);
        look_now = wake_us <= now_us;
        if (look_now) continue;
        // A hook that runs beside the loop may need it sooner, for its limit.
        const int64_t hook_us = hook_wake_us(watch.hook, now_us);
        int64_t timeout_us = (hook_us < wake_us ? hook_us : wake_us) - now_us;
        if (timeout_us < 0) timeout_us = 0;
        // Without a signal to wake it, no wait may hide a stop for long.
        if (!watch.signals_wake && timeout_us > kLookASecondMicroseconds) timeout_us = kLookASecondMicroseconds;
        const Notices notices = wait_for_notices(timeout_us);
        const int64_t after_us = monotonic_microseconds();
        if (caught_termination_signal() != 0) return stop(watch, caught_termination_signal());
        tend_hook(watch.hook, after_us);
        const bool slept = after_us - now_us > timeout_us + kSleepJumpMicroseconds;
        // The power message of a sleep inside a command comes at the wait after it.
        if (slept || (notices.wake && !watch.woke_by_clock)) woke(watch);
        watch.woke_by_clock = false;
        // The displays are reconfigured as the Mac wakes, and told of in their own
        // time: what the look at a wake the system announced finds is no untold change.
        if (notices.wake) watch.shape_known = false;
        // Behind a closing lid the panel stops answering as built-in, and only the lid's
        // message tells of it.
        const bool announced = notices.displays || notices.lid;
        judge_untold(watch, announced);
        const bool deaf = judge_deaf(watch, notices.deaf);
        now_us = after_us;
        follow_speaking(watch, now_us);
        // A reconfiguration is looked at once it is done, a wake at once, anything else
        // when its time comes.
        if (announced) watch.check_shape = false;
        look_now = notices.displays || notices.wake || notices.lid || slept || deaf || now_us >= wake_us;
    }
}
