#include "platform/system.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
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
void note_termination_signal(int signal) { caught_signal = signal; }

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
