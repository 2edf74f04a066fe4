// Runs the tool against a simulated world in a child process, as a real run would
// go: its own world file and trace, its standard streams captured, exit handlers run
// by a real exit. The parent never calls the tool's code, so every run starts from
// a clean process state.
//
// Nothing here waits a fixed time or measures one: a wait for a process or a state
// wakes at the event itself, and its deadline only stops a run that hangs.
#pragma once

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lidgate_test {

using json = nlohmann::json;

// Long enough for any run under the sanitizers; reached only by a run that hangs.
inline constexpr double kHangSeconds = 30;

struct Outcome {
    int status = -1;  // exit status; -1 when the child did not exit
    int signal = 0;   // the signal that ended it, if one did
    bool timed_out = false;
    std::string out;
    std::string err;
    std::vector<std::string> trace;
    json world;  // the world file after the run
    std::string world_path;  // where the world file was (gone once the run is read)
    // The session locks' files beside the world file after the run, by name
    // ("display-changes", ...), with what each holds.
    std::map<std::string, std::string> session_locks;
    // The record of what lidgate changed beside the world file after the run; none when absent.
    std::optional<std::string> record;
    // The simulator's journal of the session's states, one a line, when the run asked
    // for it: its virtual time ("clock_us") and each display's answers.
    std::vector<json> journal;
};

struct RunOptions {
    std::string stdin_text;     // fed to standard input, then closed
    bool close_stdin = false;   // start with descriptor 0 not open
    bool stdout_full = false;   // standard output is /dev/full: every write to it fails
    bool close_stdout = false;  // start with descriptor 1 not open
    std::optional<std::string> record;  // the record of what lidgate changed, beside the world
    bool journal = false;       // the simulator keeps its journal of the session's states
};

// Runs `body` in a forked child whose exit status is what `body` returns (or what the
// tool exits with before that).
Outcome run_in_child(const json &world, const std::function<int()> &body, const RunOptions &options = {});

// Runs the tool's entry in a forked child with these arguments after the program name.
Outcome run_entry(const json &world, const std::vector<std::string> &arguments,
                  const RunOptions &options = {});

// Runs a built program (lidgate or lidgate-sim) as a separate process.
Outcome run_program(const std::string &program, const json &world, const std::vector<std::string> &arguments,
                    const RunOptions &options = {});

std::string lidgate_binary();
std::string lidgate_sim_binary();

// One run of the tool's entry and how it must end: its exit status and the whole of
// its standard output and error. `why` names the row in a failure.
struct Row {
    const char *why;
    json world;
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
};

// Runs the row, checks its status, output and error and that it left nothing behind,
// and hands the outcome back for the checks of the row's own. The row's `why` scopes
// those too when they are made inside `checks`.
void check_row(const Row &row, const std::function<void(const Outcome &)> &checks = {});

// The same for a table whose entries carry a Row named `row` and fields of their own.
template <typename Case, size_t N, typename Checks>
void check_rows(const Case (&cases)[N], Checks checks) {
    for (const Case &c : cases) check_row(c.row, [&](const Outcome &outcome) { checks(c, outcome); });
}

// The standard descriptors a started process gets: each a descriptor of this process
// to hand over, or -1 to start with that descriptor closed.
struct Descriptors {
    int in;
    int out;
    int err;
};

// Starts `program` with these arguments after its name, on the world file `world` and,
// unless `trace` is empty, writing its trace there. The rest of the environment is
// this process's, without any other setting of the simulator's.
pid_t start_program(const std::string &program, const std::vector<std::string> &arguments, const std::string &world,
                    const std::string &trace, Descriptors descriptors, const std::string &journal = "");

// Forks a child on the world file `world` (and the trace, unless empty) that runs
// `body` and exits with what it returns.
pid_t start_child(const std::string &world, const std::string &trace, Descriptors descriptors,
                  const std::function<int()> &body);

struct Exit {
    int status = -1;  // exit status; -1 when the process did not exit
    int signal = 0;
    bool timed_out = false;
};

// Waits for a started process to end; one still running after `seconds` is killed.
Exit wait_for_exit(pid_t process, double seconds = kHangSeconds);

// True once a started process has ended; it is left for wait_for_exit to collect.
bool has_ended(pid_t process);

// Waits until one of these processes has ended (without collecting it), or until
// `seconds` have passed.
void wait_for_any_end(const std::vector<pid_t> &processes, double seconds);

// A run of the built lidgate started and not yet waited for, so that several can
// run at once; `finish` takes the status waitpid reported (or the kill on timeout).
// Spawned rather than forked: a fresh process costs the parent nothing, however
// large the parent has grown.
class StartedRun {
public:
    StartedRun(const json &world, const std::vector<std::string> &arguments, const RunOptions &options = {},
               const std::string &program = lidgate_binary());
    ~StartedRun();
    StartedRun(const StartedRun &) = delete;
    StartedRun &operator=(const StartedRun &) = delete;
    pid_t pid() const { return pid_; }
    Outcome finish(int wait_status, bool timed_out) const;
    Outcome finish(const Exit &exit) const;

private:
    struct Files;
    std::unique_ptr<Files> files_;
    pid_t pid_ = -1;
};

// Waits until `holds` is true, testing it again whenever a file in `directory` is
// written, renamed into place or opened, and at least every few milliseconds for a
// state no file shows. False when `seconds` pass first.
bool wait_until(const std::string &directory, const std::function<bool()> &holds, double seconds = kHangSeconds);

// The last trace line every normal exit must end with: nothing live, nothing open.
std::string clean_exit();

// Checks that the run's trace ends with that line.
void expect_nothing_left(const Outcome &outcome);

// The trace lines that start with `call` followed by "(".
std::vector<std::string> calls_of(const Outcome &outcome, const std::string &call);
bool made_call(const Outcome &outcome, const std::string &call);

// Compares two traces (or any lists of lines) and, when they differ, says where:
// the first line that differs, with the line before it, or where one ends early.
::testing::AssertionResult same_lines(const std::vector<std::string> &actual, const std::vector<std::string> &expected);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string &text);

// The login session's lock of this name for a world file, held here as another lidgate
// command would hold it, until release() or the end of the object.
class HeldSessionLock {
public:
    explicit HeldSessionLock(const std::string &world_path, const char *name = "display-changes");
    ~HeldSessionLock();
    HeldSessionLock(const HeldSessionLock &) = delete;
    HeldSessionLock &operator=(const HeldSessionLock &) = delete;
    void release();

private:
    int descriptor_;
};

// A scratch directory that is removed with the object.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;
    std::string path(const std::string &name) const;
    const std::string &root() const { return root_; }

private:
    std::string root_;
};

std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);

}  // namespace lidgate_test
