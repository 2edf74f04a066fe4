// The few system services the tool needs besides the display frameworks. On a Mac
// they are the C library's own (system_macos.cpp); the simulated platform serves
// them from its virtual world, so that no test ever sleeps or loads a real library.
#pragma once

#include <sys/types.h>

// The tool surveys the window server at this cadence whenever it waits for a change.
inline constexpr useconds_t kPollIntervalMicroseconds = 100000;

// Loads a library for lazy, local binding, as dlopen(path, RTLD_LAZY | RTLD_LOCAL)
// does; null when it cannot be loaded. A loaded library is never unloaded.
void *open_library(const char *path);

// The address of an exported function, as dlsym finds it; null when it is missing.
void *find_function(void *library, const char *name);

// Suspends the process for the given time, as usleep does.
void pause_microseconds(useconds_t microseconds);

// Registers a handler to run when the process exits normally, as atexit does:
// 0 on success.
int register_exit_handler(void (*handler)());

// Waits until standard input is readable, as poll does on descriptor 0 asking for
// POLLIN: 0 when the timeout passed with nothing to read, otherwise poll's result.
int poll_standard_input(int timeout_milliseconds);

// ---- Termination signals and session locks ----
// For the commands that hold a state for a while (the hold) and for the commands that
// must not overlap. Shaped for any caller: a lock is named, and the signal service
// knows nothing of what its caller restores.

// From now on SIGINT, SIGTERM and SIGHUP are recorded instead of ending the process:
// the handler only notes the signal, and, being installed without SA_RESTART, makes a
// wait under way (poll, a pause) return early, so that the caller sees it soon. A
// signal that whoever started the process set to be ignored (nohup, a background job)
// stays ignored.
void catch_termination_signals();

// The termination signal recorded since, or 0.
int caught_termination_signal();

// Ends the process by this signal with its default disposition, as if it had never
// been caught, so that a parent sees the signal it sent. Exit handlers do not run.
[[noreturn]] void end_by_signal(int signal);

// Takes the login session's lock of this name (a short word, e.g. "display-changes"),
// trying every 100 ms while another process holds it, for up to `limit_milliseconds`,
// and no longer once a termination signal has been recorded. True with the lock held
// in *lock until release_session_lock or the end of the process; false when another
// process kept it. A lock that cannot be made at all is no reason to keep anyone from
// their display: true, with *lock -1.
bool take_session_lock(const char *name, int limit_milliseconds, int *lock);

// Lets another process take the lock; -1 is no lock.
void release_session_lock(int lock);
