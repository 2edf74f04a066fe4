#include "harness.h"

#include "cli/entry.h"

#include <gtest/gtest.h>
#include "lidgate_sim/trace_format.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lidgate_test {

namespace {

struct ChildFiles {
    std::string world;
    std::string trace;
    std::string out;
    std::string err;
    std::string in;
};

void redirect(int descriptor, const std::string &path, int flags) {
    const int opened = open(path.c_str(), flags, 0644);
    if (opened < 0) _exit(120);
    if (opened != descriptor) {
        dup2(opened, descriptor);
        close(opened);
    }
}

// In the child: the world and trace by environment, the streams by descriptor.
void enter_child(const ChildFiles &files, const RunOptions &options) {
    setenv("LIDGATE_SIM_WORLD", files.world.c_str(), 1);
    setenv("LIDGATE_SIM_TRACE", files.trace.c_str(), 1);
    if (options.close_stdin) {
        close(STDIN_FILENO);
    } else {
        redirect(STDIN_FILENO, files.in, O_RDONLY);
    }
    redirect(STDOUT_FILENO, files.out, O_WRONLY | O_CREAT | O_TRUNC);
    redirect(STDERR_FILENO, files.err, O_WRONLY | O_CREAT | O_TRUNC);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

Outcome read_outcome(const ChildFiles &files, int wait_status, bool timed_out) {
    Outcome outcome;
    outcome.timed_out = timed_out;
    if (WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) outcome.signal = WTERMSIG(wait_status);
    outcome.out = read_text(files.out);
    outcome.err = read_text(files.err);
    outcome.trace = lines_of(read_text(files.trace));
    outcome.world = json::parse(read_text(files.world), nullptr, false);
    return outcome;
}

Outcome collect(pid_t child, const ChildFiles &files, const RunOptions &options) {
    bool timed_out = false;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(options.timeout_seconds);
    int wait_status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &wait_status, WNOHANG);
        if (done == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &wait_status, 0);
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return read_outcome(files, wait_status, timed_out);
}

ChildFiles prepare(const ScratchDirectory &scratch, const json &world, const RunOptions &options) {
    ChildFiles files{scratch.path("world.json"), scratch.path("trace"), scratch.path("out"),
                     scratch.path("err"), scratch.path("in")};
    if (!world.is_null()) write_text(files.world, world.dump(2));
    write_text(files.in, options.stdin_text);
    return files;
}

// Forks a child that enters its files and runs `child`, which never returns.
template <typename Child>
Outcome run_child(const json &world, const RunOptions &options, Child child) {
    ScratchDirectory scratch;
    const ChildFiles files = prepare(scratch, world, options);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        enter_child(files, options);
        child();
    }
    return collect(pid, files, options);
}

}  // namespace

Outcome run_in_child(const json &world, const std::function<int()> &body, const RunOptions &options) {
    return run_child(world, options, [&] { std::exit(body()); });
}

namespace {

int run_entry_in_this_process(const std::vector<std::string> &arguments) {
    std::vector<const char *> argv{"lidgate"};
    for (const std::string &argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    return run_lidgate(static_cast<int>(argv.size() - 1), argv.data());
}

}  // namespace

struct StartedRun::Files {
    ScratchDirectory scratch;
    ChildFiles paths;
};

StartedRun::StartedRun(const json &world, const std::vector<std::string> &arguments)
    : files_(std::make_unique<Files>()) {
    files_->paths = prepare(files_->scratch, world, {});
    const ChildFiles &paths = files_->paths;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, paths.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, paths.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, paths.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> environment;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry = *variable;
        if (entry.rfind("LIDGATE_SIM_", 0) != 0) environment.emplace_back(entry);
    }
    environment.push_back("LIDGATE_SIM_WORLD=" + paths.world);
    environment.push_back("LIDGATE_SIM_TRACE=" + paths.trace);
    std::vector<char *> envp;
    for (std::string &entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string program = lidgate_binary();
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");
}

StartedRun::~StartedRun() = default;

Outcome StartedRun::finish(int wait_status, bool timed_out) const {
    return read_outcome(files_->paths, wait_status, timed_out);
}

Outcome run_entry(const json &world, const std::vector<std::string> &arguments,
                  const RunOptions &options) {
    return run_in_child(world, [&] { return run_entry_in_this_process(arguments); }, options);
}

Outcome run_program(const std::string &program, const json &world,
                    const std::vector<std::string> &arguments, const RunOptions &options) {
    return run_child(world, options, [&] {
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    });
}

std::string lidgate_binary() { return LIDGATE_BINARY; }
std::string lidgate_sim_binary() { return LIDGATE_SIM_BINARY; }

std::string clean_exit() { return lidgate_sim::exit_line(0, 0); }

void expect_nothing_left(const Outcome &outcome) {
    if (outcome.trace.empty()) {
        ADD_FAILURE() << "the run left no trace";
    } else {
        EXPECT_EQ(outcome.trace.back(), clean_exit());
    }
}

std::vector<std::string> calls_of(const Outcome &outcome, const std::string &call) {
    std::vector<std::string> found;
    for (const std::string &line : outcome.trace) {
        if (line.rfind(call + "(", 0) == 0) found.push_back(line);
    }
    return found;
}

bool made_call(const Outcome &outcome, const std::string &call) { return !calls_of(outcome, call).empty(); }

ScratchDirectory::ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lidgate-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string ScratchDirectory::path(const std::string &name) const { return root_ + "/" + name; }

std::string read_text(const std::string &path) {
    std::ifstream input(path);
    std::stringstream text;
    text << input.rdbuf();
    return text.str();
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream output(path);
    output << text;
}

}  // namespace lidgate_test
