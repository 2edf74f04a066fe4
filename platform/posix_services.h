// The system services that are plain POSIX, written once and compiled into both
// builds: the Mac's seam (system_macos.cpp) is these and its own few calls, and the
// simulator's wraps them only with its trace, its faults and its world's lock files,
// so that the code a Mac runs for signals, locks and children is the code the tests
// run.
#pragma once

#include "platform/system.h"

#include <sys/types.h>
#include <time.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace posix {

// ---- Descriptors ----

// Opens `path` as open() does, close-on-exec and never as descriptor 0, 1 or 2: with
// a standard stream closed, what the tool writes to that stream must not land in
// this file. -1 with errno set when it cannot.
int open_above_standard_streams(const char *path, int flags, mode_t mode);

// The same descriptor, moved above the standard ones and made close-on-exec; the
// original is closed. -1 with errno set when it cannot be moved.
int above_standard_streams(int descriptor);

// Microseconds of real time on the monotonic clock since `since` (as
// clock_gettime(CLOCK_MONOTONIC) told it).
int64_t microseconds_since(const timespec &since);

// Waits until standard input is readable, as poll_standard_input describes it.
int poll_standard_input(int timeout_milliseconds);

// ---- Termination signals ----

inline constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};
inline constexpr size_t kTerminationSignalCount = sizeof kTerminationSignals / sizeof kTerminationSignals[0];

// catch_termination_signals as the seam describes it; `ignored[i]` tells whether
// kTerminationSignals[i] was left ignored, as whoever started the process set it.
void catch_termination_signals(bool (&ignored)[kTerminationSignalCount]);

// The termination signal recorded since, or 0.
int caught_termination_signal();

// From now on the handler also writes one byte to `descriptor` (-1: to none), so that a
// run loop waiting on the pipe's read end wakes for the signal.
void set_termination_wake_descriptor(int descriptor);

// Ends the process by this signal with its default disposition.
[[noreturn]] void end_by_signal(int signal);

// ---- Session locks ----

// What a wait for a session lock's file came to.
struct LockTaken {
    int descriptor;  // the lock's file, held; -1 for none
    bool busy;       // another process kept it, or a termination signal cut the wait short
};

// Opens the lock file `path` (created for the user alone, never through a symbolic
// link) and takes its exclusive lock, trying again every `retry_microseconds` of
// real time while another process holds it, for up to `limit_microseconds` and no
// longer once a termination signal has been recorded. `before_first_retry`, when
// given, runs once before the first pause. A file that cannot be made or locked at
// all is no other process holding it: no descriptor, and not busy.
LockTaken take_lock_file(const char *path, int64_t limit_microseconds, int64_t retry_microseconds,
                         void (*before_first_retry)(void *context), void *context);

// ---- The tool's own commands as children ----

// A pipe whose two ends are above the standard descriptors and close-on-exec, so
// that handing a child its standard streams cannot overwrite either. 0, or an errno
// value.
int open_output_pipe(int (&ends)[2]);

// Starts `path` with `argv` and `envp` as run_own_command describes its child: in a
// process group of its own, no signal blocked, SIGINT, SIGTERM, SIGHUP and SIGPIPE at
// their defaults, standard input from /dev/null, standard output and error into
// `output_end`. 0, or an errno value (nothing started).
int spawn_child(pid_t *child, const char *path, char *const argv[], char *const envp[], int output_end);

// Reads the child's output to its end: what fits into `output`, followed by a null,
// the rest dropped, so that the child never blocks on a full pipe.
void read_to_end(int descriptor, char *output, size_t capacity);

// Waits for the child to end, through signals that interrupt the wait.
OwnCommandExit wait_for_child(pid_t child);

// ---- A command of the user's, run beside the caller ----

// start_shell_command as the seam describes it, with `inherited` as the environment
// the command's variables are added to.
StartedCommand start_shell_command(const char *command, const char *const *variables, char *const *inherited);

// read_command_output, wait_for_command_output, command_ended and
// signal_command_group as the seam describes them.
ssize_t read_command_output(int output, char *into, size_t capacity);
int wait_for_command_output(int output, int timeout_milliseconds);
bool command_ended(pid_t process, OwnCommandExit *exit);
int signal_command_group(pid_t process, int signal);

// From now on the end of a child writes one byte to the termination wake descriptor
// (and notes nothing else), so that a run loop waiting on it wakes for the end.
void wake_at_child_ends();

}  // namespace posix
