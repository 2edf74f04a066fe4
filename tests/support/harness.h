// Runs the tool against a simulated world in a child process, as a real run would
// go: its own world file and trace, its standard streams captured, exit handlers run
// by a real exit. The parent never calls the tool's code, so every run starts from
// a clean process state.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lidgate_test {

using json = nlohmann::json;

struct Outcome {
    int status = -1;  // exit status; -1 when the child did not exit
    int signal = 0;   // the signal that ended it, if one did
    bool timed_out = false;
    std::string out;
    std::string err;
    std::vector<std::string> trace;
    json world;  // the world file after the run
};

struct RunOptions {
    std::string stdin_text;          // fed to standard input, then closed
    bool close_stdin = false;        // start with descriptor 0 not open
    double timeout_seconds = 30;
};

// Runs `body` in a forked child whose exit status is what `body` returns (or what the
// tool exits with before that).
Outcome run_in_child(const json &world, const std::function<int()> &body, const RunOptions &options = {});

// Runs the tool's entry in a forked child with these arguments after the program name.
Outcome run_entry(const json &world, const std::vector<std::string> &arguments,
                  const RunOptions &options = {});

// A run of the built lidgate started and not yet waited for, so that several can
// run at once; `finish` takes the status waitpid reported (or the kill on timeout).
// Spawned rather than forked: a fresh process costs the parent nothing, however
// large the parent has grown.
class StartedRun {
public:
    StartedRun(const json &world, const std::vector<std::string> &arguments);
    ~StartedRun();
    StartedRun(const StartedRun &) = delete;
    StartedRun &operator=(const StartedRun &) = delete;
    pid_t pid() const { return pid_; }
    Outcome finish(int wait_status, bool timed_out) const;

private:
    struct Files;
    std::unique_ptr<Files> files_;
    pid_t pid_ = -1;
};

// Runs a built program (lidgate or lidgate-sim) as a separate process.
Outcome run_program(const std::string &program, const json &world,
                    const std::vector<std::string> &arguments, const RunOptions &options = {});

std::string lidgate_binary();
std::string lidgate_sim_binary();

// The last trace line every normal exit must end with: nothing live, nothing open.
std::string clean_exit();

// Checks that the run's trace ends with that line.
void expect_nothing_left(const Outcome &outcome);

// The trace lines that start with `call` followed by "(".
std::vector<std::string> calls_of(const Outcome &outcome, const std::string &call);
bool made_call(const Outcome &outcome, const std::string &call);

// A scratch directory that is removed with the object.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;
    std::string path(const std::string &name) const;

private:
    std::string root_;
};

std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);

}  // namespace lidgate_test
