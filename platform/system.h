// The few system services the tool needs besides the display frameworks. The plain
// POSIX ones (signals, session locks, the tool's own commands as children, the wait
// for standard input) are written once, in posix_services.cpp, which both builds
// run; on a Mac the rest are the C library's and the system's own
// (system_macos.cpp). The simulated platform wraps the shared ones with its trace
// and faults and serves the rest from its virtual world: its pauses and clocks move
// in virtual time and it loads no real library. Two waits stay real there, as on a
// Mac: a wait for another process's session lock, and the wait for standard input.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A command that waits for a change to show looks at the window server this often.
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

// --- Time and the tool's own commands, for a command that runs a long time ---

// Microseconds on a clock that only moves forward and keeps counting while the
// system sleeps, from an arbitrary origin: a pause that took far longer on it than
// it asked for means the system slept meanwhile.
int64_t monotonic_microseconds();

// Microseconds on a clock that stops while the system sleeps, from an arbitrary
// origin: where the monotonic clock gained on it, the system slept meanwhile, however
// long anything took awake.
int64_t uptime_microseconds();

// The room the local time needs as "YYYY-MM-DD HH:MM:SS", with its terminating null.
inline constexpr size_t kLocalTimeTextSize = 20;

// Writes the local wall-clock time into `text` as "YYYY-MM-DD HH:MM:SS". False,
// with `text` empty, when the time cannot be told in that form.
bool format_local_time(char (&text)[kLocalTimeTextSize]);

// The most arguments a command run by run_own_command may have.
inline constexpr size_t kMaxOwnCommandArguments = 8;

// How a command run by run_own_command ended.
struct OwnCommandExit {
    int error;        // why it could not be run or waited for (an errno value), or 0
    int exit_status;  // its exit status when it exited, or -1
    int signal;       // the signal that ended it, or 0
};

// Runs this program's own executable again, as a child with `arguments` after its
// name (a list ending with a null pointer; more than kMaxOwnCommandArguments is
// E2BIG, and nothing is started), and waits for it to end. The child starts as a
// shell would start it, with no signal blocked and SIGINT, SIGTERM, SIGHUP and
// SIGPIPE at their defaults, whatever this process set for itself. Its standard
// input is empty; its standard output and standard error both go to
// `output`, as much as fits in `capacity` - 1 bytes, followed by a null (the rest
// is read and dropped, so that the child never blocks on a full pipe). A signal that
// arrives meanwhile does not cut the wait short: the command is left to finish, as
// each of the tool's commands does promptly.
OwnCommandExit run_own_command(const char *const *arguments, char *output, size_t capacity);

// --- A command of the user's, run beside the caller (the watch's hook) ---

// The most variables such a command gets besides those it inherits, and the most it
// inherits: a larger environment is E2BIG, and nothing is started.
inline constexpr size_t kMaxShellCommandVariables = 8;
inline constexpr size_t kMaxInheritedVariables = 1024;

// A command started and not yet waited for.
struct StartedCommand {
    int error;      // why it could not be started (an errno value), or 0
    pid_t process;  // the shell, leader of a process group of its own; -1: none
    int output;     // the read end of the pipe its output goes to, never blocking; -1: none
};

// Starts `command` through /bin/sh -c and does not wait for it: as run_own_command
// starts its child (no signal blocked, SIGINT, SIGTERM, SIGHUP and SIGPIPE at their
// defaults, standard input from /dev/null, standard output and error into one pipe),
// in a process group of its own, with this process's environment and `variables`
// ("NAME=value", a list ending with a null pointer, each in place of an inherited
// variable of the same name).
StartedCommand start_shell_command(const char *command, const char *const *variables);

// What the command wrote since the last read, without waiting: the number of bytes
// put into `into`; 0 once every process that could write has closed the pipe; -1 when
// nothing is there yet (errno EAGAIN) or the pipe cannot be read.
ssize_t read_command_output(int output, char *into, size_t capacity);

// Waits until the command's output can be read (or has ended) or the timeout passes,
// as poll does: above 0 readable, 0 timed out, -1 with errno set.
int wait_for_command_output(int output, int timeout_milliseconds);

// Lets go of the read end of the command's pipe.
void close_command_output(int output);

// Whether the command's shell has ended, without waiting; when it has, how, in *exit
// (the process is then collected and its ID no longer names it).
bool command_ended(pid_t process, OwnCommandExit *exit);

// Sends `signal` to every process of the command's group: 0, or an errno value.
int signal_command_group(pid_t process, int signal);

// From now on the end of any child of this process writes one byte to the descriptor
// that set_termination_wake_descriptor named, so that a run-loop wait wakes for it; no
// wait other than the run loop's is cut short by it.
void wake_at_child_ends();

// --- Which Mac this is, and the Mac's own programs ---

// The room a model identifier ("Mac15,12") or a system version ("14.2.1") needs,
// with its terminating null; a longer one is not read.
inline constexpr size_t kSystemTextSize = 64;

// The model identifier, as sysctlbyname("hw.model") tells it. False, with `text`
// empty, when it cannot be told.
bool read_model_identifier(char (&text)[kSystemTextSize]);

// The macOS version, as sysctlbyname("kern.osproductversion") tells it. False, with
// `text` empty, when it cannot be told.
bool read_os_version(char (&text)[kSystemTextSize]);

// Runs one of the Mac's own programs (`path` absolute, such as "/usr/bin/say" or
// "/bin/launchctl") with `arguments` after its name (a list ending with a null
// pointer; more than kMaxOwnCommandArguments is E2BIG), as run_own_command runs the
// tool's own executable: started as a shell would start it, its standard input
// empty, its output into `output`, waited for to its end.
OwnCommandExit run_system_program(const char *path, const char *const *arguments, char *output, size_t capacity);

// Starts one of the Mac's own programs as run_system_program does, but without waiting
// for it, its output dropped: for a program that must never hold up the caller (the
// spoken hint). 0 with *program its process, to be ended by end_system_program or
// found ended by system_program_ended; *program is 0 when nothing is left running (a
// program the simulated platform stands in for). Otherwise an errno value.
int start_system_program(const char *path, const char *const *arguments, pid_t *program);

// Whether a program start_system_program started has ended (collected then); never waits.
bool system_program_ended(pid_t program);

// Ends it at once, with whatever it started, and collects it.
void end_system_program(pid_t program);

// Whether the login agent `label` has its property list, "<label>.plist", as a plain
// file in the user's ~/Library/LaunchAgents (the home taken from the user database).
bool login_agent_installed(const char *label);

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

// From now on the handler also writes one byte to `descriptor` (non-blocking; -1:
// none), so that a wait on its other end (a run loop) wakes for the signal.
void set_termination_wake_descriptor(int descriptor);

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
