#include "watch/hook.h"

#include "platform/notifications.h"
#include "watch/log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Room for each of the hook's variables: its name, "=", its value and a null.
constexpr size_t kVariableSize = 64;

// How a hook ended that is told of.
enum class HookFailure {
    unstartable,    // it could not be started
    exited,         // it exited with a status other than 0
    over_its_time,  // it ran past its limit and SIGTERM ended it
    killed,         // it outlived SIGTERM's grace and SIGKILL ended it
    signalled,      // a signal of someone else's ended it
    lost,           // it could not be ended, or waited for
};

// The outcome's variables, as the hook's environment gets them; those without a value
// are set empty, so that none is inherited from whoever started the watch.
struct HookVariables {
    char event[kVariableSize];
    char action[kVariableSize];
    char panel[kVariableSize];
    char monitor[kVariableSize];
    char time[kVariableSize];
};

HookVariables variables_of(const Outcome &outcome) {
    HookVariables variables{};
    const char *action = action_word(outcome.action);
    std::snprintf(variables.event, sizeof variables.event, "LIDGATE_EVENT=%s", outcome_word(outcome.kind));
    std::snprintf(variables.action, sizeof variables.action, "LIDGATE_ACTION=%s", action != nullptr ? action : "");
    if (outcome.panel != 0) {
        std::snprintf(variables.panel, sizeof variables.panel, "LIDGATE_PANEL=%u", outcome.panel);
    } else {
        std::snprintf(variables.panel, sizeof variables.panel, "LIDGATE_PANEL=");
    }
    std::snprintf(variables.monitor, sizeof variables.monitor, "LIDGATE_MONITOR=%s", outcome.monitor.text);
    std::snprintf(variables.time, sizeof variables.time, "LIDGATE_TIME=%s", outcome.time);
    return variables;
}

void tell_failure(Hook &hook, HookFailure failure, const OwnCommandExit &exit, int64_t now_us) {
    uint32_t times = 0;
    const ConditionLine line = condition_happened(hook.failing, now_us, &times);
    if (line == ConditionLine::still) log_line("The hook failed %u more times in the last hour.", times);
    if (line != ConditionLine::began) return;
    const char *word = outcome_word(hook.current.kind);
    const char *name = signal_name(exit.signal);
    switch (failure) {
        case HookFailure::unstartable:
            log_line("The hook for %s could not be run: %s.", word, std::strerror(exit.error));
            break;
        case HookFailure::exited: log_line("The hook for %s exited with status %d.", word, exit.exit_status); break;
        case HookFailure::over_its_time:
            log_line("The hook for %s was still running after 10 s: ended by SIGTERM.", word);
            break;
        case HookFailure::killed:
            log_line("The hook for %s was still running 2 s after SIGTERM: ended by SIGKILL.", word);
            break;
        case HookFailure::signalled:
            if (name != nullptr) {
                log_line("The hook for %s was ended by %s.", word, name);
            } else {
                log_line("The hook for %s was ended by signal %d.", word, exit.signal);
            }
            break;
        case HookFailure::lost: log_line("The hook for %s could not be ended; going on without it.", word); break;
    }
}

void tell_success(Hook &hook) {
    if (condition_cleared(hook.failing) == ConditionLine::ended) log_line("The hook runs without failing again.");
}

// The hook's printed line so far, to the log, and the line begun afresh.
void log_line_so_far(Hook &hook) {
    size_t length = hook.line_used;
    if (length > 0 && hook.line[length - 1] == '\r') --length;
    log_hook_line(hook.current, hook.line, length);
    hook.line_used = 0;
}

// The bytes of a full piece of a line that end on a whole UTF-8 character, so that a
// long line is never cut inside one.
size_t whole_characters(const char *text, size_t length) {
    size_t lead = length;
    while (lead > 0 && length - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xc0) == 0x80) --lead;
    if (lead == 0) return length;
    --lead;  // the last character's first byte
    const auto byte = static_cast<unsigned char>(text[lead]);
    const size_t wanted = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    return length - lead >= wanted || lead == 0 ? length : lead;
}

void take_output(Hook &hook, const char *bytes, size_t length) {
    for (size_t index = 0; index < length; ++index) {
        if (bytes[index] == '\n') {
            log_line_so_far(hook);
            continue;
        }
        if (hook.line_used == sizeof hook.line) {
            const size_t whole = whole_characters(hook.line, hook.line_used);
            const size_t rest = hook.line_used - whole;
            hook.line_used = whole;
            char carried[4];
            std::memcpy(carried, hook.line + whole, rest);
            log_line_so_far(hook);
            std::memcpy(hook.line, carried, rest);
            hook.line_used = rest;
        }
        hook.line[hook.line_used++] = bytes[index];
    }
}

// Reads what the hook printed since; false once its output has ended (or cannot be read).
bool read_output(Hook &hook) {
    char chunk[kHookLineCapacity];
    for (;;) {
        const ssize_t got = read_command_output(hook.started.output, chunk, sizeof chunk);
        if (got > 0) {
            take_output(hook, chunk, static_cast<size_t>(got));
            continue;
        }
        return got < 0 && errno == EAGAIN;
    }
}

void close_output(Hook &hook) {
    if (hook.started.output < 0) return;
    if (hook.output_watched) stop_watching_output();
    hook.output_watched = false;
    close_command_output(hook.started.output);
    hook.started.output = -1;
    if (hook.line_used > 0) log_line_so_far(hook);
}

// Starts the hook for `outcome`; false when it could not be started (and is told so).
bool start(Hook &hook, const Outcome &outcome, int64_t now_us) {
    hook.current = outcome;
    const HookVariables variables = variables_of(outcome);
    const char *const settings[] = {variables.event, variables.action, variables.panel, variables.monitor,
                                    variables.time, nullptr};
    hook.started = start_shell_command(hook.command, settings);
    if (hook.started.error != 0) {
        tell_failure(hook, HookFailure::unstartable, {hook.started.error, -1, 0}, now_us);
        return false;
    }
    hook.running = true;
    hook.since_up_us = uptime_microseconds();
    hook.sent = 0;
    hook.ended_for_stop = false;
    hook.line_used = 0;
    hook.output_watched = watch_output(hook.started.output);
    return true;
}

void start_next(Hook &hook, int64_t now_us) {
    while (!hook.running && hook.count > 0) {
        const Outcome next = hook.waiting[hook.first];
        hook.first = (hook.first + 1) % kHookQueueCapacity;
        --hook.count;
        start(hook, next, now_us);
    }
}

void queue(Hook &hook, const Outcome &outcome) {
    if (hook.count == kHookQueueCapacity) {
        const Outcome &oldest = hook.waiting[hook.first];
        log_line("The hook is behind: the oldest of the %u outcomes waiting for it (%s at %s) is dropped.",
                 kHookQueueCapacity, outcome_word(oldest.kind), oldest.time);
        hook.first = (hook.first + 1) % kHookQueueCapacity;
        --hook.count;
    }
    hook.waiting[(hook.first + hook.count) % kHookQueueCapacity] = outcome;
    ++hook.count;
}

// The hook's shell ended: the rest of what it printed, and how it ended when it failed.
void finish(Hook &hook, const OwnCommandExit &exit, int64_t now_us) {
    if (hook.started.output >= 0) read_output(hook);
    // What its own children still print after it ended is theirs, not the hook's.
    close_output(hook);
    hook.running = false;
    hook.started.process = -1;
    if (exit.error != 0) {
        tell_failure(hook, HookFailure::lost, exit, now_us);
    } else if (hook.ended_for_stop && exit.signal != 0) {
        // No failure of the hook's: the watch could not wait for it.
        log_line("The hook for %s was ended: the watch is stopping.", outcome_word(hook.current.kind));
    } else if (hook.sent != 0 && exit.signal != 0) {
        tell_failure(hook, hook.sent == SIGKILL ? HookFailure::killed : HookFailure::over_its_time, exit, now_us);
    } else if (exit.signal != 0) {
        tell_failure(hook, HookFailure::signalled, exit, now_us);
    } else if (exit.exit_status != 0) {
        tell_failure(hook, HookFailure::exited, exit, now_us);
    } else {
        tell_success(hook);
    }
}

void send(Hook &hook, int signal) {
    signal_command_group(hook.started.process, signal);
    hook.sent = signal;
    hook.since_up_us = uptime_microseconds();
}

// How much longer the hook may run before it is sent its next signal, in time awake.
int64_t time_left_us(const Hook &hook) {
    const int64_t allowed_us = hook.sent == 0 ? kHookLimitMicroseconds : kHookGraceMicroseconds;
    return allowed_us - (uptime_microseconds() - hook.since_up_us);
}

}  // namespace

Hook make_hook(const char *command, bool told_of_end) {
    Hook hook{};
    hook.command = command;
    hook.started = {0, -1, -1};
    hook.told_of_end = told_of_end;
    hook.failing = kConditionOff;
    return hook;
}

void run_hook(Hook &hook, const Outcome &outcome, int64_t now_us) {
    if (hook.command == nullptr) return;
    if (hook.running || hook.count > 0) {
        queue(hook, outcome);
        start_next(hook, now_us);
        return;
    }
    start(hook, outcome, now_us);
}

void tend_hook(Hook &hook, int64_t now_us) {
    if (!hook.running) {
        start_next(hook, now_us);
        return;
    }
    if (hook.started.output >= 0 && !read_output(hook)) close_output(hook);
    OwnCommandExit exit{};
    if (command_ended(hook.started.process, &exit)) {
        finish(hook, exit, now_us);
        start_next(hook, now_us);
        return;
    }
    if (time_left_us(hook) > 0) return;
    if (hook.sent == 0) {
        send(hook, SIGTERM);
    } else if (hook.sent == SIGTERM) {
        send(hook, SIGKILL);
    } else {
        // Even SIGKILL did not end it: the watch must not wait on it for ever.
        close_output(hook);
        hook.running = false;
        tell_failure(hook, HookFailure::lost, {0, -1, 0}, now_us);
        start_next(hook, now_us);
    }
}

int64_t hook_wake_us(const Hook &hook, int64_t now_us) {
    if (!hook.running) return kNoHookWake;
    int64_t wake_us = now_us + time_left_us(hook);
    const bool untold = !hook.told_of_end || (hook.started.output >= 0 && !hook.output_watched);
    if (untold && now_us + kHookLookMicroseconds < wake_us) wake_us = now_us + kHookLookMicroseconds;
    return wake_us;
}

void end_hook_at_once(Hook &hook) {
    if (!hook.running || hook.sent != 0) return;
    hook.ended_for_stop = true;
    send(hook, SIGTERM);
}

namespace {

// Waits for the hook that runs to end, reading what it prints, within its limits.
void wait_out(Hook &hook) {
    while (hook.running) {
        int64_t wait_us = time_left_us(hook);
        if (wait_us > kHookLookMicroseconds) wait_us = kHookLookMicroseconds;
        if (wait_us > 0 && hook.started.output >= 0) {
            wait_for_command_output(hook.started.output, static_cast<int>((wait_us + 999) / 1000));
        } else if (wait_us > 0) {
            pause_microseconds(static_cast<useconds_t>(wait_us));
        }
        tend_hook(hook, monotonic_microseconds());
    }
}

}  // namespace

void finish_hook_at_stop(Hook &hook, const Outcome &stopping, int64_t signalled_us, int64_t stop_limit_us) {
    if (hook.command == nullptr) return;
    if (hook.count > 0) {
        log_line("The hook is not run for the %u outcomes still waiting for it: the watch is stopping.", hook.count);
        hook.count = 0;
    }
    wait_out(hook);
    const int64_t now_us = monotonic_microseconds();
    if (now_us + kHookLimitMicroseconds + kHookGraceMicroseconds > signalled_us + stop_limit_us) {
        log_line("The hook is not run for stopping: it could not end before the watch must have ended.");
        return;
    }
    if (start(hook, stopping, now_us)) wait_out(hook);
}
