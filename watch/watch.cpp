#include "watch/watch.h"

#include "base/failure.h"
#include "platform/system.h"
#include "watch/look.h"
#include "watch/rule.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The watch looks about once a second: soon enough that an unplugged monitor leaves
// the user in the dark for at most a moment, seldom enough to cost nothing.
constexpr useconds_t kLookIntervalMicroseconds = 1000000;
// A one-second pause that took this much longer on the clock that counts through
// sleep means the Mac slept meanwhile.
constexpr int64_t kSleepJumpMicroseconds = 3000000;
// Room for a command's line of output or failure in the log.
constexpr size_t kCommandOutputSize = 512;
// Room for a display ID in decimal, with its null, and for a command as the log shows it.
constexpr size_t kDisplayIDTextSize = 11;
constexpr size_t kCommandTextSize = 40;

// One line of the log: the local time, then the message, flushed at once so that a
// log file shows what happened as it happens.
__attribute__((format(printf, 1, 2))) void log_line(const char *format, ...) {
    char now[kLocalTimeTextSize];
    if (!format_local_time(now)) now[0] = '\0';
    std::printf("%s ", now);
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
    std::fflush(stdout);
}

// The first line a command wrote, without its newline.
const char *first_line(char *output) {
    char *end = std::strchr(output, '\n');
    if (end != nullptr) *end = '\0';
    return output;
}

// Runs "off" or "--recover <id>" as a command of its own: "off" mirrors the panel
// for as long as its process lives, which a watch that runs for days must not do,
// and each command keeps its own confirmations. True when it succeeded.
bool run_action(WatchAction action, CGDirectDisplayID builtin) {
    char id[kDisplayIDTextSize];
    std::snprintf(id, sizeof id, "%u", builtin);
    const char *const take_out[] = {"off", nullptr};
    const char *const bring_back[] = {"--recover", id, nullptr};
    const bool out = action == WatchAction::take_out;
    char shown[kCommandTextSize];
    if (out) {
        std::snprintf(shown, sizeof shown, "lidgate off");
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
    } else if (ended.signal != 0) {
        log_line("%s was ended by signal %d.", shown, ended.signal);
    } else {
        log_line("%s failed (status %d): %s", shown, ended.exit_status, first_line(output));
    }
    return false;
}

void log_decision(const WatchState &state, const WatchDecision &decision) {
    switch (decision.note) {
        case WatchNote::none: break;
        case WatchNote::remembered_builtin: log_line("The built-in display is display %u.", state.builtin); break;
        case WatchNote::came_back:
            log_line("The built-in display came back while an external display is here; it goes out again "
                     "once the display has settled.");
            break;
        case WatchNote::mirrored: log_line("The built-in display mirrors another display; leaving it alone."); break;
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

// One look and what the rule makes of it, at `now_us`. A look that fails is logged
// and made again a second later: the watch never ends because the window server did
// not answer. Returns the time after whatever it ran.
int64_t look_and_act(const SkyLightCalls &calls, WatchState &state, int64_t now_us) {
    DisplayLook look{};
    const CGError error = look_at_displays(calls, state.builtin, &look);
    if (error != kCGErrorSuccess) {
        log_line("Listing displays failed (Core Graphics error %d); looking again.", error);
        return now_us;
    }
    const WatchDecision decision = decide(state, look, now_us);
    log_decision(state, decision);
    if (decision.action == WatchAction::none) return now_us;
    const bool succeeded = run_action(decision.action, state.builtin);
    const int64_t after_us = monotonic_microseconds();
    record_action(state, decision.action, succeeded, after_us);
    if (!succeeded) log_retry(state, after_us);
    return after_us;
}

// Stopping never leaves the panel out that the watch took out.
[[noreturn]] void stop(const WatchState &state, int signal) {
    if (state.took_out && state.builtin != 0) {
        log_line("Stopping on signal %d: bringing the built-in display back.", signal);
        run_action(WatchAction::bring_back, state.builtin);
    }
    log_line("Stopped.");
    std::exit(0);
}

}  // namespace

int run_watch(const SkyLightCalls &calls) {
    int lock = -1;
    if (!take_session_lock("watch", 0, &lock)) fail_with("Another lidgate watch is already running.");
    catch_termination_signals();
    // A log reader that goes away must not end the watch, and with it the user's way
    // back to a lit panel: the log's writes fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    log_line("Watching the displays.");

    WatchState state = initial_watch_state();
    take_noted_builtin(state, read_session_lock_note(lock));
    if (state.builtin_noted) log_line("The last watch knew the built-in display as display %u.", state.builtin);
    int64_t now_us = monotonic_microseconds();
    for (;;) {
        const CGDirectDisplayID known = state.builtin;
        now_us = look_and_act(calls, state, now_us);
        // Kept for a watch that starts after this one, should this one die.
        if (state.builtin != known) write_session_lock_note(lock, state.builtin);
        if (caught_termination_signal() != 0) stop(state, caught_termination_signal());
        pause_microseconds(kLookIntervalMicroseconds);
        const int64_t after_us = monotonic_microseconds();
        if (caught_termination_signal() != 0) stop(state, caught_termination_signal());
        if (after_us - now_us > kLookIntervalMicroseconds + kSleepJumpMicroseconds) {
            log_line("The Mac woke from sleep; looking afresh.");
            start_afresh(state);
        }
        now_us = after_us;
    }
}
