#include "platform/posix_services.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace posix {

// ---- Descriptors ----

int open_above_standard_streams(const char *path, int flags, mode_t mode) {
    const int descriptor = open(path, flags | O_CLOEXEC, mode);
    return descriptor < 0 ? -1 : above_standard_streams(descriptor);
}

// Takes over `descriptor` whatever happens: on failure it is closed too, so a caller must not
// close it again.
int above_standard_streams(int descriptor) {
    if (descriptor > STDERR_FILENO) {
        if (fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0) return descriptor;
        // close() may overwrite errno, so the reason for the failure is kept across it.
        const int error = errno;
        close(descriptor);
        errno = error;
        return -1;
    }
    // Picks the lowest free number from 3 up: with 3 and 4 in use, descriptor 1 becomes 5.
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(descriptor);
    errno = error;
    return moved;
}

int64_t microseconds_since(const timespec &since) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and then borrows from the seconds: from 1.9 s to 3.1 s
    // gives 2000000 - 800000 = 1200000.
    return (now.tv_sec - since.tv_sec) * 1000000 + (now.tv_nsec - since.tv_nsec) / 1000;
}

// An interrupted poll is not repeated: a caught signal gives -1 with EINTR, so the caller gets to
// look at it.
int poll_standard_input(int timeout_milliseconds) {
    struct pollfd standard_input = {STDIN_FILENO, POLLIN, 0};
    return poll(&standard_input, 1, timeout_milliseconds);
}

// ---- Termination signals ----

namespace {

volatile sig_atomic_t caught_signal = 0;

// Where the handler writes a byte for a run loop that waits on the pipe's other end; -1: none.
volatile sig_atomic_t wake_descriptor = -1;

// Runs inside the signal: it may only note which one came, and wake a waiting run loop
// with one byte (write is async-signal-safe; errno is kept for the code it interrupted).
void note_termination_signal(int signal) {
    // Noted before the byte is written, so that whoever the byte wakes already finds the signal
    // here.
    caught_signal = signal;
    if (wake_descriptor >= 0) {
        const int saved = errno;
        const char byte = 1;
        // A failed write is ignored: when a non-blocking pipe is full, the bytes already in it
        // wake the reader.
        [[maybe_unused]] const ssize_t wrote = write(wake_descriptor, &byte, 1);
        errno = saved;
    }
}

void set_disposition(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait under way returns with EINTR
    sigaction(signal, &action, nullptr);
}

// A child ended: only the run loop's wait is woken, which then asks which one.
void note_child_end(int) {
    if (wake_descriptor < 0) return;
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] const ssize_t wrote = write(wake_descriptor, &byte, 1);
    errno = saved;
}

}  // namespace

// Each signal's disposition is first read without changing it; if that fails, the signal counts as
// not ignored and gets the handler.
void catch_termination_signals(bool (&ignored)[kTerminationSignalCount]) {
    for (size_t index = 0; index < kTerminationSignalCount; ++index) {
        const int signal = kTerminationSignals[index];
        struct sigaction previous {};
        ignored[index] = sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN;
        if (!ignored[index]) set_disposition(signal, note_termination_signal);
    }
}

int caught_termination_signal() { return caught_signal; }

void wake_at_child_ends() {
    struct sigaction action {};
    action.sa_handler = note_child_end;
    sigemptyset(&action.sa_mask);
    // Restarted: a child's end must not cut short what the caller is reading or
    // waiting for; only the run loop's wait is to hear of it, through the pipe.
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
}

void set_termination_wake_descriptor(int descriptor) { wake_descriptor = descriptor; }

void end_by_signal(int signal) {
    // The default must be back before raise(), or the handler would merely note the signal and
    // return. Should raise() return all the same, the exit status follows the shell's convention,
    // such as 143 for SIGTERM (15).
    set_disposition(signal, SIG_DFL);
    raise(signal);
    // The default action of a termination signal ends the process inside raise().
    std::_Exit(128 + signal);
}

// ---- Session locks ----

LockTaken take_lock_file(const char *path, int64_t limit_microseconds, int64_t retry_microseconds,
                         void (*before_first_retry)(void *context), void *context) {
    // The lock belongs to this open file: it lasts while the descriptor stays open, and closing
    // that gives it up.
    const int descriptor = open_above_standard_streams(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (descriptor < 0) return {-1, false};
    timespec started{};
    clock_gettime(CLOCK_MONOTONIC, &started);
    bool retried = false;
    while (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // A file system that cannot lock at all is no other process holding the lock.
        const bool held_elsewhere = errno == EWOULDBLOCK || errno == EINTR;
        // Tested only after a failed attempt, so even a limit of 0 tries once. The last pause is
        // not shortened to fit, so the wait can overrun the limit by about one retry interval.
        if (!held_elsewhere || microseconds_since(started) >= limit_microseconds || caught_signal != 0) {
            close(descriptor);
            return {-1, held_elsewhere};
        }
        if (!retried && before_first_retry != nullptr) before_first_retry(context);
        retried = true;
        // Splits the interval for nanosleep: 2500000 becomes 2 s and 500000000 ns. A signal cuts
        // the pause short, and one more attempt follows before the loop gives up.
        const timespec retry = {static_cast<time_t>(retry_microseconds / 1000000),
                                static_cast<long>(retry_microseconds % 1000000) * 1000};
        nanosleep(&retry, nullptr);
    }
    return {descriptor, false};
}

// ---- The tool's own commands as children ----

int open_output_pipe(int (&ends)[2]) {
    int opened[2];
    if (pipe(opened) != 0) return errno;
    // Both ends are moved even if the first fails, since each call closes its original and neither
    // may leak. Each errno is saved at once, before the next call can replace it.
    ends[0] = above_standard_streams(opened[0]);
    const int read_error = errno;
    ends[1] = above_standard_streams(opened[1]);
    const int write_error = errno;
    if (ends[0] >= 0 && ends[1] >= 0) return 0;
    if (ends[0] >= 0) close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    return ends[0] < 0 ? read_error : write_error;
}

// Each step runs only if those before it succeeded, so the first error is the one returned, and
// both spawn objects are destroyed on either path.
int spawn_child(pid_t *child, const char *path, char *const argv[], char *const envp[], int output_end) {
    posix_spawn_file_actions_t actions;
    if (const int error = posix_spawn_file_actions_init(&actions); error != 0) return error;
    posix_spawnattr_t attributes;
    if (const int error = posix_spawnattr_init(&attributes); error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across an exec, so they have to be reset by name for the child.
    constexpr int kStoppingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    for (const int stopping : kStoppingSignals) sigaddset(&defaults, stopping);
    int error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 stay open in the child, while `output_end` itself, if close-on-exec,
    // vanishes there.
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, output_end, STDOUT_FILENO);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, output_end, STDERR_FILENO);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 means a new group numbered after the child, so Ctrl-C at the terminal does not reach
    // it.
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0) {
        // Without these flags posix_spawn would ignore the mask, the defaults and the group set
        // above.
        error = posix_spawnattr_setflags(
            &attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    }
    if (error == 0) error = posix_spawn(child, path, &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

void read_to_end(int descriptor, char *output, size_t capacity) {
    size_t kept = 0;
    char dropped[512];
    for (;;) {
        // One byte is held back for the null: with a capacity of 16, 15 bytes are kept. Adding to
        // `kept` instead of subtracting from `capacity` keeps a capacity of 0 from wrapping round.
        const bool room_left = kept + 1 < capacity;
        char *into = room_left ? output + kept : dropped;
        const size_t wanted = room_left ? capacity - 1 - kept : sizeof dropped;
        const ssize_t got = read(descriptor, into, wanted);
        if (got < 0 && errno == EINTR) continue;
        // A read error other than an interruption ends the output just as its real end does.
        if (got <= 0) break;
        if (room_left) kept += static_cast<size_t>(got);
    }
    if (capacity > 0) output[kept] = '\0';
}

namespace {

// How a child ended, from what waitpid told of it.
OwnCommandExit exit_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) return {0, -1, WTERMSIG(wait_status)};
    return {0, WEXITSTATUS(wait_status), 0};
}

}  // namespace

OwnCommandExit wait_for_child(pid_t child) {
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR) return {errno, -1, 0};
    }
    return exit_of(wait_status);
}

// ---- A command of the user's, run beside the caller ----

namespace {

// Whether `variable` ("NAME=value") sets the name that `setting` sets.
bool same_name(const char *variable, const char *setting) {
    const char *equals = std::strchr(setting, '=');
    const size_t length = equals == nullptr ? std::strlen(setting) : static_cast<size_t>(equals - setting);
    return std::strncmp(variable, setting, length) == 0 && variable[length] == '=';
}

bool set_by_any(const char *variable, const char *const *variables) {
    for (const char *const *setting = variables; *setting != nullptr; ++setting) {
        if (same_name(variable, *setting)) return true;
    }
    return false;
}

// The inherited environment without the variables given, then the variables: E2BIG
// when it does not fit.
int command_environment(char *const *inherited, const char *const *variables,
                        char *(&environment)[kMaxInheritedVariables + kMaxShellCommandVariables + 1]) {
    size_t count = 0;
    for (char *const *variable = inherited; variable != nullptr && *variable != nullptr; ++variable) {
        if (set_by_any(*variable, variables)) continue;
        if (count == kMaxInheritedVariables) return E2BIG;
        environment[count++] = *variable;
    }
    for (const char *const *setting = variables; *setting != nullptr; ++setting) {
        if (count == kMaxInheritedVariables + kMaxShellCommandVariables) return E2BIG;
        environment[count++] = const_cast<char *>(*setting);
    }
    environment[count] = nullptr;
    return 0;
}

}  // namespace

StartedCommand start_shell_command(const char *command, const char *const *variables, char *const *inherited) {
    StartedCommand started{0, -1, -1};
    char *environment[kMaxInheritedVariables + kMaxShellCommandVariables + 1];
    started.error = command_environment(inherited, variables, environment);
    if (started.error != 0) return started;
    int ends[2];
    started.error = open_output_pipe(ends);
    if (started.error != 0) return started;
    // The caller reads what the command writes as it comes, between its other waits.
    const int flags = fcntl(ends[0], F_GETFL);
    if (flags < 0 || fcntl(ends[0], F_SETFL, flags | O_NONBLOCK) != 0) {
        started.error = errno;
        close(ends[0]);
        close(ends[1]);
        return started;
    }
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char *const argv[] = {shell, option, const_cast<char *>(command), nullptr};
    started.error = spawn_child(&started.process, shell, argv, environment, ends[1]);
    close(ends[1]);
    if (started.error != 0) {
        close(ends[0]);
        started.process = -1;
        return started;
    }
    started.output = ends[0];
    return started;
}

ssize_t read_command_output(int output, char *into, size_t capacity) {
    for (;;) {
        const ssize_t got = read(output, into, capacity);
        if (got >= 0 || errno != EINTR) return got;
    }
}

int wait_for_command_output(int output, int timeout_milliseconds) {
    struct pollfd readable = {output, POLLIN, 0};
    return poll(&readable, 1, timeout_milliseconds);
}

bool command_ended(pid_t process, OwnCommandExit *exit) {
    int wait_status = 0;
    pid_t ended = -1;
    do {
        ended = waitpid(process, &wait_status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended == 0) return false;
    // Not a child of ours any more: it ended, and cannot be told how.
    *exit = ended < 0 ? OwnCommandExit{errno, -1, 0} : exit_of(wait_status);
    return true;
}

int signal_command_group(pid_t process, int signal) { return kill(-process, signal) == 0 ? 0 : errno; }

}  // namespace posix
