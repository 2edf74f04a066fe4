// The watch's hook ("--exec <command>"): after each confirmed outcome the watch runs
// the user's command through /bin/sh, beside its loop and never in its way. One runs
// at a time; outcomes that come meanwhile wait their turn.
#pragma once

#include "platform/system.h"
#include "watch/condition.h"
#include "watch/outcome.h"

#include <cstddef>
#include <cstdint>

// A hook has this long, then SIGTERM, then this long again, then SIGKILL, on the
// seam's monotonic clock.
inline constexpr int64_t kHookLimitMicroseconds = 10'000'000;
inline constexpr int64_t kHookGraceMicroseconds = 2'000'000;
// Outcomes that wait while a hook runs; a full queue lets go of its oldest.
inline constexpr uint32_t kHookQueueCapacity = 8;
// A line a hook prints goes to the log in pieces of at most this many bytes.
inline constexpr size_t kHookLineCapacity = 512;
// Where the hook's output or end cannot be told, the watch looks at it this often.
inline constexpr int64_t kHookLookMicroseconds = 100'000;
// "Nothing about the hook needs the watch".
inline constexpr int64_t kNoHookWake = INT64_MAX;

struct Hook {
    const char *command;  // null: no hook
    Outcome waiting[kHookQueueCapacity];
    uint32_t first;       // the oldest waiting outcome
    uint32_t count;
    // The one that runs.
    bool running;
    Outcome current;
    StartedCommand started;
    bool output_watched;  // the run loop wakes for its output
    bool told_of_end;     // a child's end wakes the run loop
    int sent;             // the signal it was sent to end it: 0, SIGTERM or SIGKILL
    // When it started, or was sent its signal, on the clock that stops while the Mac
    // sleeps: a hook has its time awake, and one the Mac's sleep caught is not ended
    // at the wake for the time the Mac slept.
    int64_t since_up_us;
    bool ended_for_stop;  // the signal was the watch's, stopping
    char line[kHookLineCapacity];
    size_t line_used;
    ConditionLog failing;  // hooks that failed: told once, then at most hourly
};

// The watch's hook for `command` (null: none). `told_of_end` says whether a child's end
// wakes the run loop's wait.
Hook make_hook(const char *command, bool told_of_end);

// Runs the hook for the outcome now, or queues it behind the one that runs.
void run_hook(Hook &hook, const Outcome &outcome, int64_t now_us);

// After each wait: what the hook printed goes to the log, a hook over its time is ended,
// one that ended is told of when it failed, and the next waiting one starts.
void tend_hook(Hook &hook, int64_t now_us);

// When the hook needs the watch next although nothing wakes it: its limit, or a look a
// second tenth where its output or its end cannot be told; kNoHookWake: never.
int64_t hook_wake_us(const Hook &hook, int64_t now_us);

// At a stop: the hook that runs is sent SIGTERM at once, so that the bring-back is not
// kept waiting.
void end_hook_at_once(Hook &hook);

// At a stop, once the panel is back: waits for the hook that was ended, lets go of the
// outcomes still waiting (with a line), and runs the `stopping` hook when it can end
// within `stop_limit_us` of the signal, at `signalled_us`.
void finish_hook_at_stop(Hook &hook, const Outcome &stopping, int64_t signalled_us, int64_t stop_limit_us);
