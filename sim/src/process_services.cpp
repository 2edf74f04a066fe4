// The seam's clocks and the tool's own commands, served from the virtual world: the
// monotonic clock is the virtual clock, the wall clock is the world's
// "wall_clock_start" plus the virtual clock, and a child is a real process of the
// tool's own executable that shares the session: the same world file, trace and
// journal, and the one virtual clock.
#include "platform/system.h"

#include "platform/posix_services.h"

#include "calls.h"
#include "processes.h"
#include "wall_clock.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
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

}  // namespace

// A person's command, beside the tool process that waits for it: the trace is that
// process's own.
sim::json sim::run_for_a_person(const sim::json &words) {
    std::vector<std::string> arguments{own_executable()};
    for (const sim::json &word : words) arguments.push_back(word.get<std::string>());
    std::vector<std::string> environment;
    for (std::string &variable : child_environment()) {
        if (variable.rfind("LIDGATE_SIM_TRACE=", 0) != 0) environment.push_back(std::move(variable));
    }
    const std::vector<char *> argv = pointers_to(arguments);
    const std::vector<char *> envp = pointers_to(environment);
    int ends[2];
    int error = posix::open_output_pipe(ends);
    pid_t child = -1;
    char output[512] = "";
    if (error == 0) {
        error = posix::spawn_child(&child, argv[0], argv.data(), envp.data(), ends[1]);
        close(ends[1]);
        if (error == 0) posix::read_to_end(ends[0], output, sizeof output);
        close(ends[0]);
    }
    std::string said(output);
    if (const size_t end = said.find('\n'); end != std::string::npos) said.resize(end);
    if (error != 0) return {{"error", error}, {"output", said}};
    const OwnCommandExit exit = posix::wait_for_child(child);
    if (exit.signal != 0) return {{"signal", exit.signal}, {"output", said}};
    return {{"status", exit.exit_status}, {"output", said}};
}

namespace {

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

int64_t uptime_microseconds() {
    const Call call("clock_gettime_nsec_np");
    const sim::json &world = call.session().world;
    const int64_t now = sim::clock_of(world) - sim::slept_of(world);
    call.trace({8}, std::to_string(now * 1000));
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
    if (const int error = posix::open_output_pipe(ends); error != 0) {
        call.trace(shown, std::to_string(error));
        return {error, -1, 0};
    }
    std::vector<std::string> environment = child_environment();
    const std::vector<char *> argv = pointers_to(words);
    const std::vector<char *> envp = pointers_to(environment);
    session.before_child();
    pid_t child = -1;
    int error = 0;
    session.start_child([&] {
        error = posix::spawn_child(&child, argv[0], argv.data(), envp.data(), ends[1]);
        call.trace(shown, std::to_string(error));
    });
    close(ends[1]);
    if (error == 0) posix::read_to_end(ends[0], output, capacity);
    close(ends[0]);
    if (error != 0) return {error, -1, 0};

    const OwnCommandExit exit = posix::wait_for_child(child);
    session.after_child();
    const Call waited("waitpid");
    waited.trace({}, exit_text(exit));
    return exit;
}

// --- A command of the user's, a real process beside the virtual world ---

namespace {

std::set<pid_t> &running_commands() {
    static auto *const running = new std::set<pid_t>;  // lives as long as the process
    return *running;
}

}  // namespace

bool sim::commands_running() { return !running_commands().empty(); }

// Traced as posix_spawn(/bin/sh, -c, <command>) -> 0. The command shares the world
// file and the journal, and is started as a person's command is: its lidgate runs are
// a person's, with traces of their own (none in this one).
StartedCommand start_shell_command(const char *command, const char *const *variables) {
    const sim::InsidePlatform inside;
    const Call call("posix_spawn");
    Session &session = call.session();
    const std::vector<lidgate_sim::TraceArgument> shown{"/bin/sh", "-c", std::string_view(command)};
    if (call.fails()) {
        const int error = static_cast<int>(call.failure());
        call.trace(shown, std::to_string(error));
        return {error, -1, -1};
    }
    std::vector<std::string> environment;
    for (std::string &variable : child_environment()) {
        if (variable.rfind("LIDGATE_SIM_TRACE=", 0) != 0) environment.push_back(std::move(variable));
    }
    const std::vector<char *> envp = pointers_to(environment);
    // What the command's own lidgate reads starts where this process's clock stands.
    session.before_child();
    StartedCommand started{};
    session.start_child([&] {
        started = posix::start_shell_command(command, variables, envp.data());
        call.trace(shown, std::to_string(started.error));
    });
    if (started.error == 0) running_commands().insert(started.process);
    return started;
}

// Traced as read(hook) -> <bytes> (-1: nothing yet, or a failed read).
ssize_t read_command_output(int output, char *into, size_t capacity) {
    const Call call("read");
    ssize_t got = -1;
    if (call.fails()) {
        errno = EIO;
    } else {
        got = posix::read_command_output(output, into, capacity);
    }
    const int error = errno;
    call.trace({"hook"}, std::to_string(got));
    errno = error;
    return got;
}

// The real wait, as the wait for standard input is: the virtual clock moves by the
// real time it took, and a signal event it reaches interrupts it.
int wait_for_command_output(int output, int timeout_milliseconds) {
    const Call call("poll");
    if (call.fails()) {
        const int result = static_cast<int>(call.failure());
        call.trace({"hook", timeout_milliseconds}, std::to_string(result));
        return result;
    }
    call.session().flush_trace();
    timespec started{};
    clock_gettime(CLOCK_MONOTONIC, &started);
    int result = posix::wait_for_command_output(output, timeout_milliseconds);
    const int64_t waited = result == 0 ? int64_t{timeout_milliseconds} * 1000 : posix::microseconds_since(started);
    const sim::PauseEnd end = call.session().pause(waited, true);
    if (end.interrupted) result = -1;
    call.trace({"hook", timeout_milliseconds}, std::to_string(result));
    call.session().deliver(end);
    if (end.interrupted) errno = EINTR;
    return result;
}

void close_command_output(int output) {
    const Call call("close");
    close(output);
    call.trace({"hook"}, "0");
}

// Traced as waitpid(hook) -> running, or how it ended.
bool command_ended(pid_t process, OwnCommandExit *exit) {
    const Call call("waitpid");
    const bool ended = posix::command_ended(process, exit);
    if (ended) {
        running_commands().erase(process);
        // What the command's own lidgate changed is the world from here on.
        call.session().after_child();
    }
    call.trace({"hook"}, ended ? exit_text(*exit) : "running");
    return ended;
}

// Traced as kill(hook, <signal>) -> 0, or the errno value.
int signal_command_group(pid_t process, int signal) {
    const Call call("kill");
    const int error = call.fails() ? static_cast<int>(call.failure()) : posix::signal_command_group(process, signal);
    call.trace({"hook", signal}, std::to_string(error));
    return error;
}

void wake_at_child_ends() {
    posix::wake_at_child_ends();
    const Call call("sigaction");
    call.trace({SIGCHLD}, "0");
}

// --- Which Mac this is, and the Mac's own programs, from the world ---

namespace {

bool read_world_text(const char *name, const char *key, char (&text)[kSystemTextSize]) {
    const Call call("sysctlbyname");
    const std::string value = call.session().world[key].get<std::string>();
    const bool told = !call.fails() && value.size() < sizeof text;
    std::strcpy(text, told ? value.c_str() : "");
    call.trace({name}, told ? value : std::to_string(call.fails() ? call.failure() : -1));
    return told;
}

// The label of Homebrew's service for lidgate, which launchctl answers for apart.
constexpr std::string_view kHomebrewServiceLabel = "homebrew.mxcl.lidgate";

// Neither program runs: "say" speaks nothing, and "launchctl" answers as the world's
// login agent stands (113: "could not find service"), or Homebrew's service, when the
// service it names (its last argument, "gui/<uid>/<label>") is that one.
int stand_in_status(const Call &call, std::string_view program, std::string_view last_argument) {
    if (call.fails()) return static_cast<int>(call.failure());
    if (program != "launchctl") return 0;
    const bool homebrew = last_argument.size() > kHomebrewServiceLabel.size() &&
                          last_argument.ends_with(kHomebrewServiceLabel) &&
                          last_argument[last_argument.size() - kHomebrewServiceLabel.size() - 1] == '/';
    const char *key = homebrew ? "homebrew_service_loaded" : "login_agent_loaded";
    return call.session().world[key].get<bool>() ? 0 : 113;
}

}  // namespace

bool read_model_identifier(char (&text)[kSystemTextSize]) { return read_world_text("hw.model", "model", text); }

bool read_os_version(char (&text)[kSystemTextSize]) {
    return read_world_text("kern.osproductversion", "os_version", text);
}

OwnCommandExit run_system_program(const char *path, const char *const *arguments, char *output, size_t capacity) {
    const sim::InsidePlatform inside;
    if (capacity > 0) output[0] = '\0';
    std::vector<lidgate_sim::TraceArgument> shown;
    for (const char *const *argument = arguments; *argument != nullptr; ++argument) shown.emplace_back(*argument);
    if (shown.size() > kMaxOwnCommandArguments) return {E2BIG, -1, 0};
    const std::string_view program = path;
    if (program == "/usr/bin/say" || program == "/bin/launchctl") {
        const Call call(program == "/usr/bin/say" ? sim::CallName("say") : sim::CallName("launchctl"));
        const std::string_view last = shown.empty() ? std::string_view() : std::string_view(arguments[shown.size() - 1]);
        const int status = stand_in_status(call, call.name(), last);
        call.trace(shown, std::to_string(status));
        return {0, status, 0};
    }
    // No other program of the Mac is here.
    const Call call("posix_spawn");
    shown.insert(shown.begin(), lidgate_sim::TraceArgument(program));
    call.trace(shown, std::to_string(ENOENT));
    return {ENOENT, -1, 0};
}

namespace {

// A "say" the simulator stands in for speaks for the world's say_lasts_us of the
// virtual clock, as this handle (no process of this number is ever the tool's child);
// with 0 it has ended at once, and nothing is left running.
constexpr pid_t kSpeakingSay = 1;
int64_t say_speaks_until_us = -1;

int64_t virtual_now() {
    const sim::InsidePlatform inside;
    return sim::clock_of(Session::get().world);
}

}  // namespace

// Any program of the Mac other than those stood in for is not here.
int start_system_program(const char *path, const char *const *arguments, pid_t *program) {
    *program = 0;
    char output[1];
    const OwnCommandExit exit = run_system_program(path, arguments, output, sizeof output);
    if (exit.error != 0) return exit.error;
    if (exit.exit_status != 0) return EIO;
    const sim::InsidePlatform inside;
    const int64_t lasts_us = Session::get().world["say_lasts_us"].get<int64_t>();
    if (std::string_view(path) == "/usr/bin/say" && lasts_us > 0) {
        say_speaks_until_us = virtual_now() + lasts_us;
        *program = kSpeakingSay;
    }
    return 0;
}

bool system_program_ended(pid_t program) {
    if (program == kSpeakingSay) return virtual_now() >= say_speaks_until_us;
    OwnCommandExit ended{};
    return program == 0 || posix::command_ended(program, &ended);
}

void end_system_program(pid_t program) {
    if (program == kSpeakingSay) {
        const Call call("kill");
        call.trace({"say"}, "0");
        say_speaks_until_us = -1;
        return;
    }
    if (program == 0) return;
    posix::signal_command_group(program, SIGKILL);
    posix::wait_for_child(program);
}

// A login agent's property list, from the world's "login_agents" (the labels whose
// lists are in ~/Library/LaunchAgents): traced as stat(<label>.plist) -> 0, or -1.
bool login_agent_installed(const char *label) {
    const Call call("stat");
    bool installed = false;
    if (!call.fails()) {
        for (const sim::json &listed : call.session().world["login_agents"]) installed = installed || listed == label;
    }
    call.trace({std::string_view(std::string(label) + ".plist")}, installed ? "0" : "-1");
    return installed;
}
