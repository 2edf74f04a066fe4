#include "platform/system.h"

#include "platform/change_record.h"
#include "platform/child_output.h"

#include <crt_externs.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void *open_library(const char *path) { return dlopen(path, RTLD_LAZY | RTLD_LOCAL); }

void *find_function(void *library, const char *name) { return dlsym(library, name); }

void pause_microseconds(useconds_t microseconds) { usleep(microseconds); }

int register_exit_handler(void (*handler)()) { return std::atexit(handler); }

int poll_standard_input(int timeout_milliseconds) {
    struct pollfd standard_input = {STDIN_FILENO, POLLIN, 0};
    return poll(&standard_input, 1, timeout_milliseconds);
}

// --- Time and the tool's own commands ---

int64_t monotonic_microseconds() {
    // CLOCK_MONOTONIC counts on while the system sleeps; CLOCK_UPTIME_RAW would not.
    return static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_MONOTONIC) / 1000);
}

bool format_local_time(char (&text)[kLocalTimeTextSize]) {
    const time_t now = time(nullptr);
    struct tm local = {};
    const bool told = now != static_cast<time_t>(-1) && localtime_r(&now, &local) != nullptr &&
                      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) != 0;
    if (!told) text[0] = '\0';
    return told;
}

namespace {

// Starts `path` with `argv`: standard input from /dev/null, standard output and
// error into `output_end`, and the signal mask and the dispositions of the signals
// that stop a command as a shell would give them, whatever this process set for
// itself. The child gets a process group of its own: a Ctrl-C at the terminal, or a
// hang-up, reaches the watch alone, which lets a command that is changing the
// displays finish and then, stopping, knows whether to bring the panel back. An
// errno value, or 0.
int start_child(pid_t &child, const char *path, char *const argv[], int output_end) {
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
    constexpr int kStoppingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    for (const int stopping : kStoppingSignals) sigaddset(&defaults, stopping);
    int error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, output_end, STDOUT_FILENO);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, output_end, STDERR_FILENO);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0) {
        error = posix_spawnattr_setflags(
            &attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    }
    if (error == 0) error = posix_spawn(&child, path, &actions, &attributes, argv, *_NSGetEnviron());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

OwnCommandExit could_not_run(int error) { return {error, -1, 0}; }

}  // namespace

OwnCommandExit run_own_command(const char *const *arguments, char *output, size_t capacity) {
    if (capacity > 0) output[0] = '\0';
    char path[PATH_MAX];
    uint32_t path_size = sizeof path;
    if (_NSGetExecutablePath(path, &path_size) != 0) return could_not_run(ENAMETOOLONG);
    char *argv[kMaxOwnCommandArguments + 2] = {path};
    size_t count = 0;
    for (; arguments[count] != nullptr; ++count) {
        if (count == kMaxOwnCommandArguments) return could_not_run(E2BIG);
        argv[count + 1] = const_cast<char *>(arguments[count]);
    }
    argv[count + 1] = nullptr;

    int ends[2];
    if (pipe(ends) != 0) return could_not_run(errno);
    const int read_end = above_standard_streams(ends[0]);
    const int write_end = above_standard_streams(ends[1]);
    if (read_end < 0 || write_end < 0) {
        const int error = errno;
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
        return could_not_run(error);
    }
    pid_t child = -1;
    const int error = start_child(child, path, argv, write_end);
    close(write_end);
    if (error == 0) read_to_end(read_end, output, capacity);
    close(read_end);
    if (error != 0) return could_not_run(error);

    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR) return could_not_run(errno);
    }
    if (WIFSIGNALED(wait_status)) return {0, -1, WTERMSIG(wait_status)};
    return {0, WEXITSTATUS(wait_status), 0};
}

// --- Termination signals and session locks ---

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kLockRetryMilliseconds = 100;

// Darwin's name for the per-user temporary folder. The Linux build compiles this file
// too, only to keep it compiling; there the name does not exist, and confstr refuses
// the stand-in.
#ifdef _CS_DARWIN_USER_TEMP_DIR
constexpr int kUserTemporaryFolder = _CS_DARWIN_USER_TEMP_DIR;
#else
constexpr int kUserTemporaryFolder = -1;
#endif

volatile sig_atomic_t caught_signal = 0;

// Runs inside the signal: it may only note which one came.
volatile sig_atomic_t wake_descriptor = -1;

void note_termination_signal(int signal) {
    caught_signal = signal;
    // Async-signal-safe: a byte for whoever waits on the pipe, errno kept.
    if (wake_descriptor >= 0) {
        const int saved = errno;
        const char byte = 1;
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

// The per-user temporary folder that the system hands out (private to the user, and
// not taken from the environment, which a caller could point anywhere).
int open_session_lock_file(const char *name) {
    char folder[PATH_MAX];
    const size_t needed = confstr(kUserTemporaryFolder, folder, sizeof folder);
    if (needed == 0 || needed > sizeof folder) return -1;
    char path[PATH_MAX];
    const int length = std::snprintf(path, sizeof path, "%slidgate.%s.lock", folder, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) return -1;
    return open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

void catch_termination_signals() {
    for (const int signal : kTerminationSignals) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        set_disposition(signal, note_termination_signal);
    }
}

void set_termination_wake_descriptor(int descriptor) { wake_descriptor = descriptor; }

int caught_termination_signal() { return caught_signal; }

void end_by_signal(int signal) {
    set_disposition(signal, SIG_DFL);
    raise(signal);
    // The default action of a termination signal ends the process inside raise().
    std::_Exit(128 + signal);
}

bool take_session_lock(const char *name, int limit_milliseconds, int *lock) {
    *lock = open_session_lock_file(name);
    if (*lock < 0) return true;
    for (int waited = 0; flock(*lock, LOCK_EX | LOCK_NB) != 0; waited += kLockRetryMilliseconds) {
        // A file system that cannot lock at all is no other process holding the lock.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            close(*lock);
            *lock = -1;
            return true;
        }
        if (waited >= limit_milliseconds || caught_signal != 0) {
            close(*lock);
            *lock = -1;
            return false;
        }
        usleep(kLockRetryMilliseconds * 1000);
    }
    return true;
}

void release_session_lock(int lock) {
    if (lock >= 0) close(lock);
}

uint32_t read_session_lock_note(int lock) {
    if (lock < 0) return 0;
    char text[kSessionLockNoteSize];
    const ssize_t length = pread(lock, text, sizeof text, 0);
    return length > 0 ? parse_session_lock_note(text, static_cast<size_t>(length)) : 0;
}

void write_session_lock_note(int lock, uint32_t note) {
    if (lock < 0) return;
    char text[kSessionLockNoteSize];
    const int length = std::snprintf(text, sizeof text, "%u\n", note);
    if (length <= 0 || ftruncate(lock, 0) != 0) return;
    (void)pwrite(lock, text, static_cast<size_t>(length), 0);
}

// --- The record of what lidgate changed ---

namespace {

constexpr const char *kChangeRecordName = "state";

// The user's own folder for the record, from the user database for the real user ID:
// the environment's HOME is whatever the caller set.
bool change_record_folder(char (&folder)[PATH_MAX]) {
    struct passwd entry {};
    struct passwd *found = nullptr;
    char strings[4096];
    if (getpwuid_r(getuid(), &entry, strings, sizeof strings, &found) != 0 || found == nullptr) return false;
    if (entry.pw_dir == nullptr || entry.pw_dir[0] != '/') return false;
    const int length = std::snprintf(folder, sizeof folder, "%s/Library/Application Support/lidgate", entry.pw_dir);
    return length > 0 && static_cast<size_t>(length) < sizeof folder;
}

}  // namespace

ChangeRecord read_change_record() {
    char folder[PATH_MAX];
    if (!change_record_folder(folder)) return ChangeRecord{};
    return read_change_record_file(folder, kChangeRecordName);
}

void write_change_record(const ChangeRecord &record) {
    char folder[PATH_MAX];
    if (change_record_folder(folder)) write_change_record_file(folder, kChangeRecordName, record);
}
