// The seam's clocks and the tool's own commands, served from the virtual world: the
// monotonic clock is the virtual clock, the wall clock is the world's
// "wall_clock_start" plus the virtual clock, and a child is a real process of the
// tool's own executable that shares the session: the same world file, trace and
// journal, and the one virtual clock.
#include "platform/system.h"

#include "platform/child_output.h"

#include "calls.h"
#include "wall_clock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

using sim::Call;
using sim::Session;

namespace {

// The program a tool process starts as its own executable: the running one, or, where
// the tool's code runs inside another program (a test), the one named for it.
std::string own_executable() {
    if (const char *named = std::getenv("LIDGATE_SIM_EXECUTABLE"); named != nullptr && *named != '\0') return named;
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return length > 0 && static_cast<size_t>(length) < sizeof path ? std::string(path, static_cast<size_t>(length))
                                                                   : "/proc/self/exe";
}

// This process's environment, marking the child as started by a tool process.
std::vector<std::string> child_environment() {
    constexpr std::string_view kMark = "LIDGATE_SIM_STARTED_BY=";
    std::vector<std::string> environment;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        if (std::string_view(*variable).rfind(kMark, 0) != 0) environment.emplace_back(*variable);
    }
    environment.push_back(std::string(kMark) + std::to_string(getpid()));
    return environment;
}

std::vector<char *> pointers_to(std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    for (std::string &text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the child as the Mac's service does: input from /dev/null, both outputs into
// the pipe, the stopping signals' dispositions and the signal mask as a shell gives them,
// in a process group of its own.
int spawn(pid_t &child, std::vector<std::string> &words, int output_end) {
    std::vector<std::string> environment = child_environment();
    const std::vector<char *> argv = pointers_to(words);
    const std::vector<char *> envp = pointers_to(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_end, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int stopping : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, stopping);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const int error = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

OwnCommandExit waited_for(pid_t child) {
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR) return {errno, -1, 0};
    }
    if (WIFSIGNALED(wait_status)) return {0, -1, WTERMSIG(wait_status)};
    return {0, WEXITSTATUS(wait_status), 0};
}

std::string exit_text(const OwnCommandExit &exit) {
    if (exit.error != 0) return "-1";
    if (exit.signal != 0) return "signal " + std::to_string(exit.signal);
    return "exit " + std::to_string(exit.exit_status);
}

}  // namespace

int64_t monotonic_microseconds() {
    const Call call("clock_gettime_nsec_np");
    const int64_t now = sim::clock_of(call.session().world);
    call.trace({}, std::to_string(now * 1000));
    return now;
}

bool format_local_time(char (&text)[kLocalTimeTextSize]) {
    const Call call("localtime_r");
    const sim::json &world = call.session().world;
    const int64_t seconds = sim::wall_clock_start_seconds(world) + sim::clock_of(world) / 1000000;
    const std::optional<std::string> told = sim::time_text_of_seconds(seconds);
    const bool fits = told && told->size() < sizeof text;
    std::strcpy(text, fits ? told->c_str() : "");
    call.trace({}, fits ? *told : "null");
    return fits;
}

OwnCommandExit run_own_command(const char *const *arguments, char *output, size_t capacity) {
    const sim::InsidePlatform inside;  // what is made here before the call is counted is the simulator's too
    if (capacity > 0) output[0] = '\0';
    std::vector<std::string> words{own_executable()};
    for (const char *const *argument = arguments; *argument != nullptr; ++argument) words.emplace_back(*argument);
    if (words.size() - 1 > kMaxOwnCommandArguments) return {E2BIG, -1, 0};

    const Call call("posix_spawn");
    Session &session = call.session();
    const std::vector<lidgate_sim::TraceArgument> shown(words.begin() + 1, words.end());
    if (call.fails()) {
        const int error = static_cast<int>(call.failure());
        call.trace(shown, std::to_string(error));
        return {error, -1, 0};
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {errno, -1, 0};
    const int read_end = above_standard_streams(ends[0]);
    const int write_end = above_standard_streams(ends[1]);
    session.before_child();
    pid_t child = -1;
    int error = 0;
    session.start_child([&] {
        error = spawn(child, words, write_end);
        call.trace(shown, std::to_string(error));
    });
    close(write_end);
    if (error == 0) read_to_end(read_end, output, capacity);
    close(read_end);
    if (error != 0) return {error, -1, 0};

    const OwnCommandExit exit = waited_for(child);
    session.after_child();
    const Call waited("waitpid");
    waited.trace({}, exit_text(exit));
    return exit;
}
