// The seam on a Mac: the plain POSIX services are posix_services.cpp's, which the
// simulated build runs too; what is here exists only on a Mac (the user's temporary
// folder, the running executable's path and environment, the clock that counts
// through sleep, the loading of the private frameworks) or is one call of the C
// library that the simulator answers from its virtual world instead.
#include "platform/system.h"

#include "platform/change_record.h"
#include "platform/posix_services.h"

#include <crt_externs.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void *open_library(const char *path) { return dlopen(path, RTLD_LAZY | RTLD_LOCAL); }

void *find_function(void *library, const char *name) { return dlsym(library, name); }

void pause_microseconds(useconds_t microseconds) { usleep(microseconds); }

int register_exit_handler(void (*handler)()) { return std::atexit(handler); }

int poll_standard_input(int timeout_milliseconds) { return posix::poll_standard_input(timeout_milliseconds); }

// --- Time and the tool's own commands ---

int64_t monotonic_microseconds() {
    // CLOCK_MONOTONIC counts on while the system sleeps; CLOCK_UPTIME_RAW would not.
    return static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_MONOTONIC) / 1000);
}

int64_t uptime_microseconds() {
    // Stops while the Mac sleeps, as against CLOCK_MONOTONIC.
    return static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW) / 1000);
}

bool format_local_time(char (&text)[kLocalTimeTextSize]) {
    const time_t now = time(nullptr);
    struct tm local = {};
    const bool told = now != static_cast<time_t>(-1) && localtime_r(&now, &local) != nullptr &&
                      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) != 0;
    if (!told) text[0] = '\0';
    return told;
}

// --- Which Mac this is, and the Mac's own programs ---

namespace {

bool read_system_text(const char *name, char (&text)[kSystemTextSize]) {
    size_t length = sizeof text;
    const bool told = sysctlbyname(name, text, &length, nullptr, 0) == 0 && length > 0 && length <= sizeof text &&
                      text[length - 1] == '\0';
    if (!told) text[0] = '\0';
    return told;
}

// Runs `path` with `arguments` after its name, its output into `output`.
OwnCommandExit run_program(const char *path, const char *const *arguments, char *output, size_t capacity) {
    char *argv[kMaxOwnCommandArguments + 2] = {const_cast<char *>(path)};
    size_t count = 0;
    for (; arguments[count] != nullptr; ++count) {
        if (count == kMaxOwnCommandArguments) return {E2BIG, -1, 0};
        argv[count + 1] = const_cast<char *>(arguments[count]);
    }
    argv[count + 1] = nullptr;

    int ends[2];
    if (const int error = posix::open_output_pipe(ends); error != 0) return {error, -1, 0};
    pid_t child = -1;
    const int error = posix::spawn_child(&child, path, argv, *_NSGetEnviron(), ends[1]);
    close(ends[1]);
    if (error == 0) posix::read_to_end(ends[0], output, capacity);
    close(ends[0]);
    if (error != 0) return {error, -1, 0};
    return posix::wait_for_child(child);
}

}  // namespace

bool read_model_identifier(char (&text)[kSystemTextSize]) { return read_system_text("hw.model", text); }

bool read_os_version(char (&text)[kSystemTextSize]) { return read_system_text("kern.osproductversion", text); }

OwnCommandExit run_system_program(const char *path, const char *const *arguments, char *output, size_t capacity) {
    if (capacity > 0) output[0] = '\0';
    return run_program(path, arguments, output, capacity);
}

int start_system_program(const char *path, const char *const *arguments, pid_t *program) {
    *program = 0;
    char *argv[kMaxOwnCommandArguments + 2] = {const_cast<char *>(path)};
    size_t count = 0;
    for (; arguments[count] != nullptr; ++count) {
        if (count == kMaxOwnCommandArguments) return E2BIG;
        argv[count + 1] = const_cast<char *>(arguments[count]);
    }
    argv[count + 1] = nullptr;
    // Nobody reads what it prints.
    const int dropped = posix::open_above_standard_streams("/dev/null", O_WRONLY, 0);
    if (dropped < 0) return errno;
    const int error = posix::spawn_child(program, path, argv, *_NSGetEnviron(), dropped);
    close(dropped);
    if (error != 0) *program = 0;
    return error;
}

bool system_program_ended(pid_t program) {
    OwnCommandExit ended{};
    return program == 0 || posix::command_ended(program, &ended);
}

void end_system_program(pid_t program) {
    if (program == 0) return;
    // Its own group: whatever it started ends with it.
    posix::signal_command_group(program, SIGKILL);
    posix::wait_for_child(program);
}

OwnCommandExit run_own_command(const char *const *arguments, char *output, size_t capacity) {
    if (capacity > 0) output[0] = '\0';
    char path[PATH_MAX];
    uint32_t path_size = sizeof path;
    if (_NSGetExecutablePath(path, &path_size) != 0) return {ENAMETOOLONG, -1, 0};
    return run_program(path, arguments, output, capacity);
}

// --- A command of the user's, run beside the tool ---

StartedCommand start_shell_command(const char *command, const char *const *variables) {
    return posix::start_shell_command(command, variables, *_NSGetEnviron());
}

ssize_t read_command_output(int output, char *into, size_t capacity) {
    return posix::read_command_output(output, into, capacity);
}

int wait_for_command_output(int output, int timeout_milliseconds) {
    return posix::wait_for_command_output(output, timeout_milliseconds);
}

void close_command_output(int output) { close(output); }

bool command_ended(pid_t process, OwnCommandExit *exit) { return posix::command_ended(process, exit); }

int signal_command_group(pid_t process, int signal) { return posix::signal_command_group(process, signal); }

void wake_at_child_ends() { posix::wake_at_child_ends(); }

// --- Termination signals and session locks ---

namespace {

constexpr int64_t kLockRetryMicroseconds = 100000;

// The per-user temporary folder that the system hands out (private to the user, and
// not taken from the environment, which a caller could point anywhere); false when
// the path would not fit.
bool session_lock_path(const char *name, char (&path)[PATH_MAX]) {
    char folder[PATH_MAX];
    const size_t needed = confstr(_CS_DARWIN_USER_TEMP_DIR, folder, sizeof folder);
    if (needed == 0 || needed > sizeof folder) return false;
    const int length = std::snprintf(path, sizeof path, "%slidgate.%s.lock", folder, name);
    return length >= 0 && static_cast<size_t>(length) < sizeof path;
}

}  // namespace

void catch_termination_signals() {
    bool ignored[posix::kTerminationSignalCount];
    posix::catch_termination_signals(ignored);
}

int caught_termination_signal() { return posix::caught_termination_signal(); }

void set_termination_wake_descriptor(int descriptor) { posix::set_termination_wake_descriptor(descriptor); }

void end_by_signal(int signal) { posix::end_by_signal(signal); }

bool take_session_lock(const char *name, int limit_milliseconds, int *lock) {
    *lock = -1;
    char path[PATH_MAX];
    if (!session_lock_path(name, path)) return true;
    const posix::LockTaken taken =
        posix::take_lock_file(path, int64_t{limit_milliseconds} * 1000, kLockRetryMicroseconds, nullptr, nullptr);
    *lock = taken.descriptor;
    return !taken.busy;
}

void release_session_lock(int lock) {
    if (lock >= 0) close(lock);
}

// --- The record of what lidgate changed ---

namespace {

constexpr const char *kChangeRecordName = "state";

// `place` under the user's home, from the user database for the real user ID: the
// environment's HOME is whatever the caller set. False when it cannot be told.
bool in_home_folder(const char *place, char (&path)[PATH_MAX]) {
    struct passwd entry {};
    struct passwd *found = nullptr;
    char strings[4096];
    if (getpwuid_r(getuid(), &entry, strings, sizeof strings, &found) != 0 || found == nullptr) return false;
    if (entry.pw_dir == nullptr || entry.pw_dir[0] != '/') return false;
    const int length = std::snprintf(path, sizeof path, "%s/%s", entry.pw_dir, place);
    return length > 0 && static_cast<size_t>(length) < sizeof path;
}

// The user's own folder for the record.
bool change_record_folder(char (&folder)[PATH_MAX]) {
    return in_home_folder("Library/Application Support/lidgate", folder);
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

ChangeRecordFile examine_change_record(char (&path)[PATH_MAX], ChangeRecord *record) {
    *record = ChangeRecord{};
    path[0] = '\0';
    char folder[PATH_MAX];
    if (!change_record_folder(folder)) return ChangeRecordFile::unusable;
    const int length = std::snprintf(path, sizeof path, "%s/%s", folder, kChangeRecordName);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) path[0] = '\0';
    return examine_change_record_file(folder, kChangeRecordName, record);
}

// --- The login agents ---

bool login_agent_installed(const char *label) {
    char folder[PATH_MAX];
    char path[PATH_MAX];
    if (!in_home_folder("Library/LaunchAgents", folder)) return false;
    const int length = std::snprintf(path, sizeof path, "%s/%s.plist", folder, label);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return false;
    struct stat status {};
    return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}
