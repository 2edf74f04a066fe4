/*
 * Runs a command against a world written as a JSON file and gathers everything it leaves behind
 * into one Outcome. A run goes through fixed steps: a scratch directory gets the input files, the
 * standard streams are opened, a child is forked or spawned on them, the parent waits, and only
 * then are the files read back. Forked runs call the tool's code inside a copy of the test
 * program, while StartedRun spawns a separate executable; both share the preparing and reading
 * steps. The scratch directory must outlive the reading, since its destructor deletes the files.
 * The remaining helpers wait on processes or file changes and compare traces.
 */
#include "harness.h"

#include "cli/entry.h"

#include "lidgate_sim/session.h"
#include "lidgate_sim/trace_format.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared outside the namespace because a declaration inside it would name a different variable,
// not the process's environment.
extern char **environ;

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lidgate_test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait without end". Fractions are cut
// off, so 0.9 ms left gives 0 and poll returns at once.
int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Uses the steady clock, so a change of the system time neither shortens nor stretches a wait. The
// cast is needed because fractional seconds do not convert to the clock's integer ticks by
// themselves.
Clock::time_point deadline_after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The environment of a started process: this one's, the simulator's settings
// replaced by the world, the trace and the journal of the run.
std::vector<std::string> environment_for(const std::string &world, const std::string &trace,
                                         const std::string &journal) {
    std::vector<std::string> environment;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry = *variable;
        // The match counts only at position 0, so a variable that merely contains the prefix in
        // its value is kept. Dropping the old settings first prevents two entries with the same
        // name.
        if (entry.rfind("LIDGATE_SIM_", 0) != 0) environment.emplace_back(entry);
    }
    environment.push_back("LIDGATE_SIM_WORLD=" + world);
    // An empty trace or journal path leaves its variable out altogether, instead of setting it to
    // an empty text.
    if (!trace.empty()) environment.push_back("LIDGATE_SIM_TRACE=" + trace);
    if (!journal.empty()) environment.push_back("LIDGATE_SIM_JOURNAL=" + journal);
    return environment;
}

// Builds the null-terminated array that exec-style calls expect: two texts give three pointers.
// The pointers lead into the strings themselves, so the vector passed in must stay alive and
// unchanged while they are used.
std::vector<char *> pointers_to(std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    for (std::string &text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The files of one run, in a scratch directory of its own.
struct RunFiles {
    std::string world;
    std::string trace;
    std::string out;
    std::string err;
    std::string in;
    std::string journal;  // empty: none kept
};

// Writes what the child will read before it starts. A null world leaves the world file absent,
// which lets a test run without one; the record goes to the path the simulator derives from the
// world file's path.
RunFiles prepare(const ScratchDirectory &scratch, const json &world, const RunOptions &options) {
    RunFiles files{scratch.path("world.json"), scratch.path("trace"), scratch.path("out"), scratch.path("err"),
                   scratch.path("in"), options.journal ? scratch.path("journal") : ""};
    if (!world.is_null()) write_text(files.world, world.dump(2));
    write_text(files.in, options.stdin_text);
    if (options.record) write_text(lidgate_sim::change_record_path(files.world), *options.record);
    return files;
}

// The run's standard streams, opened here for the child to take over.
class OpenedStreams {
public:
    // Each descriptor is close-on-exec, so a spawned program keeps only the copies made onto 0, 1
    // and 2. A stream asked to be closed is -1, which the check below must tell apart from a
    // failed open. Closing standard output takes precedence over making it full, and in both cases
    // no "out" file is created, so the captured output reads back as empty.
    OpenedStreams(const RunFiles &files, const RunOptions &options)
        : in_(options.close_stdin ? -1 : open(files.in.c_str(), O_RDONLY | O_CLOEXEC)),
          out_(options.close_stdout  ? -1
               : options.stdout_full ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                                     : open(files.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
          err_(open(files.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
        if ((!options.close_stdin && in_ < 0) || (!options.close_stdout && out_ < 0) || err_ < 0)
            throw std::runtime_error("cannot open the run's files");
    }
    // Closes the parent's copies only; a child that has already started keeps its own.
    ~OpenedStreams() {
        for (int descriptor : {in_, out_, err_}) {
            if (descriptor >= 0) close(descriptor);
        }
    }
    OpenedStreams(const OpenedStreams &) = delete;
    OpenedStreams &operator=(const OpenedStreams &) = delete;
    Descriptors descriptors() const { return {in_, out_, err_}; }

private:
    int in_;
    int out_;
    int err_;
};

// The session locks' files beside a world file: "<world>.<name>.lock", apart from the
// world's own "<world>.lock".
std::map<std::string, std::string> session_locks_beside(const std::string &world) {
    const std::filesystem::path path(world);
    const std::string prefix = path.filename().string() + ".";
    constexpr std::string_view kSuffix = ".lock";
    std::map<std::string, std::string> locks;
    std::error_code ignored;
    // With the error code, a directory that cannot be opened gives an empty map instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(path.parent_path(), ignored)) {
        const std::string name = entry.path().filename().string();
        // The length test demands a name between prefix and suffix. For "world.json", the prefix
        // has 11 characters and the suffix 5, so "world.json.lock" with 15 is skipped, although it
        // matches both ends by sharing a dot.
        if (name.size() <= prefix.size() + kSuffix.size() || name.rfind(prefix, 0) != 0 ||
            !name.ends_with(kSuffix)) {
            continue;
        }
        // "world.json.display-changes.lock" has 31 characters, so 31 - 11 - 5 = 15 are taken from
        // position 11: "display-changes".
        locks[name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size())] = read_text(entry.path());
    }
    return locks;
}

// Call it only after the process has ended and while the scratch directory exists, or the files
// may be incomplete or gone. Missing output and trace files read as empty.
Outcome read_outcome(const RunFiles &files, const Exit &exit) {
    Outcome outcome;
    outcome.status = exit.status;
    outcome.signal = exit.signal;
    outcome.timed_out = exit.timed_out;
    outcome.out = read_text(files.out);
    outcome.err = read_text(files.err);
    outcome.trace = lines_of(read_text(files.trace));
    // Parsing without exceptions turns a missing or broken world file into a discarded JSON value,
    // so a test can still look at the rest of the outcome. The journal lines below are parsed
    // strictly and throw when malformed.
    outcome.world = json::parse(read_text(files.world), nullptr, false);
    outcome.session_locks = session_locks_beside(files.world);
    const std::string record = lidgate_sim::change_record_path(files.world);
    // Checked for existence first, because read_text gives the same empty text for a missing file
    // as for an empty one.
    if (std::filesystem::is_regular_file(record)) outcome.record = read_text(record);
    outcome.world_path = files.world;
    if (!files.journal.empty()) {
        for (const std::string &line : lines_of(read_text(files.journal))) outcome.journal.push_back(json::parse(line));
    }
    return outcome;
}

// At most one of the two fields is filled. An exit with 3 gives status 3 and signal 0; a kill by
// SIGKILL gives signal 9 and leaves status at -1.
Exit exit_of(int wait_status, bool timed_out) {
    Exit exit;
    exit.timed_out = timed_out;
    if (WIFEXITED(wait_status)) exit.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) exit.signal = WTERMSIG(wait_status);
    return exit;
}

// In a forked child: the given descriptors become 0, 1 and 2, and no other copy of
// them stays open.
void take_descriptors(Descriptors descriptors) {
    const int wanted[] = {descriptors.in, descriptors.out, descriptors.err};
    for (int target = 0; target < 3; ++target) {
        if (wanted[target] < 0) {
            close(target);
        } else if (wanted[target] != target && dup2(wanted[target], target) < 0) {
            // Leaves at once, without exit handlers or flushing, since the streams are not yet
            // those of the run.
            _exit(120);
        }
    }
    // This child goes on without an exec, so close-on-exec would not remove the original
    // descriptors. They are closed only after all three copies are made, because one original may
    // serve two targets.
    for (int descriptor : wanted) {
        if (descriptor > 2) close(descriptor);
    }
}

}  // namespace

// Returns as soon as the process is started; the caller has to collect it. The path is used as
// given, without a search through PATH, and also becomes the program's argv[0].
pid_t start_program(const std::string &program, const std::vector<std::string> &arguments, const std::string &world,
                    const std::string &trace, Descriptors descriptors, const std::string &journal) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int wanted[] = {descriptors.in, descriptors.out, descriptors.err};
    for (int target = 0; target < 3; ++target) {
        if (wanted[target] < 0) {
            posix_spawn_file_actions_addclose(&actions, target);
        } else {
            posix_spawn_file_actions_adddup2(&actions, wanted[target], target);
        }
    }
    std::vector<std::string> environment = environment_for(world, trace, journal);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const std::vector<char *> envp = pointers_to(environment);
    const std::vector<char *> argv = pointers_to(words);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly, so anything but 0 is a failure.
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

pid_t start_child(const std::string &world, const std::string &trace, Descriptors descriptors,
                  const std::function<int()> &body) {
    // The fork copies buffered output too. Without this flush, the child's exit would write the
    // parent's pending text a second time, into the run's captured output.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Cleared first so that an empty trace path does not leave the child with a trace setting
        // inherited from the parent.
        unsetenv("LIDGATE_SIM_TRACE");
        setenv("LIDGATE_SIM_WORLD", world.c_str(), 1);
        if (!trace.empty()) setenv("LIDGATE_SIM_TRACE", trace.c_str(), 1);
        // The tool's code runs inside this test program: the command it runs as its
        // own executable is the built lidgate.
        setenv("LIDGATE_SIM_EXECUTABLE", lidgate_binary().c_str(), 1);
        take_descriptors(descriptors);
        // exit runs the exit handlers but does not unwind the stack, so the child never destroys
        // the ScratchDirectory copied from its parent, which would delete the files before they
        // are read.
        std::exit(body());
    }
    return pid;
}

Exit wait_for_exit(pid_t process, double seconds) {
    // A descriptor that becomes readable when the process ends: the wait wakes then,
    // or at the deadline. Where the kernel has none, the wait has no deadline.
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, process, 0));
    bool timed_out = false;
    if (ended >= 0) {
        struct pollfd watch = {ended, POLLIN, 0};
        // Only a return of 0 is a timeout. The process is not collected yet, so its ID cannot have
        // passed to another process when the kill is sent.
        if (poll(&watch, 1, milliseconds_until(deadline_after(seconds))) == 0) {
            kill(process, SIGKILL);
            timed_out = true;
        }
        close(ended);
    }
    int wait_status = 0;
    // Collects the process in every case, also after the kill, so it can be waited for only once.
    if (waitpid(process, &wait_status, 0) != process) throw std::runtime_error("waitpid failed");
    return exit_of(wait_status, timed_out);
}

// When nothing has ended, WNOHANG makes waitid succeed too, with si_pid left at 0; hence the
// zeroed structure and the comparison. WNOWAIT keeps the exit status available.
bool has_ended(pid_t process) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == process;
}

void wait_for_any_end(const std::vector<pid_t> &processes, double seconds) {
    std::vector<struct pollfd> ends;
    int longest_wait = milliseconds_until(deadline_after(seconds));
    for (const pid_t process : processes) {
        const int ended = static_cast<int>(syscall(SYS_pidfd_open, process, 0));
        // Without a descriptor for it, the process is looked at again soon.
        if (ended < 0) longest_wait = std::min(longest_wait, 1);
        // An entry of -1 can stay in the list, because poll ignores negative descriptors. The
        // function does not report which process ended; has_ended answers that.
        ends.push_back({ended, POLLIN, 0});
    }
    poll(ends.data(), ends.size(), longest_wait);
    for (const struct pollfd &end : ends) {
        if (end.fd >= 0) close(end.fd);
    }
}

Outcome run_in_child(const json &world, const std::function<int()> &body, const RunOptions &options) {
    ScratchDirectory scratch;
    const RunFiles files = prepare(scratch, world, options);
    pid_t child = -1;
    {
        // The inner scope closes the parent's copies of the streams as soon as the child has its
        // own, before the wait begins.
        const OpenedStreams streams(files, options);
        child = start_child(files.world, files.trace, streams.descriptors(), body);
    }
    return read_outcome(files, wait_for_exit(child));
}

namespace {

int run_entry_in_this_process(const std::vector<std::string> &arguments) {
    std::vector<const char *> argv{"lidgate"};
    for (const std::string &argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    // argc leaves out the final null pointer: the one argument "on" gives three pointers and an
    // argc of 2.
    return run_lidgate(static_cast<int>(argv.size() - 1), argv.data());
}

}  // namespace

Outcome run_entry(const json &world, const std::vector<std::string> &arguments, const RunOptions &options) {
    return run_in_child(
        world, [&] { return run_entry_in_this_process(arguments); }, options);
}

// Keeps the directory and the paths into it together, so the files last as long as the StartedRun.
struct StartedRun::Files {
    ScratchDirectory scratch;
    RunFiles paths;
};

StartedRun::StartedRun(const json &world, const std::vector<std::string> &arguments, const RunOptions &options,
                       const std::string &program)
    : files_(std::make_unique<Files>()) {
    files_->paths = prepare(files_->scratch, world, options);
    const OpenedStreams streams(files_->paths, options);
    pid_ = start_program(program, arguments, files_->paths.world, files_->paths.trace, streams.descriptors(),
                         files_->paths.journal);
}

// Defined here because unique_ptr needs the complete Files type to delete it. It neither stops nor
// collects the process.
StartedRun::~StartedRun() = default;

Outcome StartedRun::finish(int wait_status, bool timed_out) const { return finish(exit_of(wait_status, timed_out)); }

Outcome StartedRun::finish(const Exit &exit) const { return read_outcome(files_->paths, exit); }

Outcome run_program(const std::string &program, const json &world, const std::vector<std::string> &arguments,
                    const RunOptions &options) {
    const StartedRun run(world, arguments, options, program);
    return run.finish(wait_for_exit(run.pid()));
}


// The comparisons are EXPECT checks, so one run reports every mismatch, and the row's own checks
// still follow.
void check_row(const Row &row, const std::function<void(const Outcome &)> &checks) {
    SCOPED_TRACE(row.why);
    const Outcome outcome = run_entry(row.world, row.arguments);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, row.err);
    expect_nothing_left(outcome);
    if (checks) checks(outcome);
}

bool wait_until(const std::string &directory, const std::function<bool()> &holds, double seconds) {
    // Checked again at least this often, for a state that shows in no file's events
    // (a process blocked on a lock).
    constexpr int kLongestQuietMilliseconds = 5;
    const int watcher = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watcher < 0) throw std::runtime_error("inotify_init1 failed");
    if (inotify_add_watch(watcher, directory.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_OPEN) <
        0) {
        close(watcher);
        throw std::runtime_error("cannot watch " + directory);
    }
    const auto deadline = deadline_after(seconds);
    // The watch is in place before this first test, so a change that comes between the test and
    // the wait still wakes the poll.
    bool held = holds();
    while (!held && Clock::now() < deadline) {
        struct pollfd changed = {watcher, POLLIN, 0};
        poll(&changed, 1, std::min(kLongestQuietMilliseconds, milliseconds_until(deadline)));
        char events[4096];
        // Empties the queue, since leftover events would keep the descriptor readable and make the
        // next poll return immediately. The descriptor is non-blocking, so the read ends the loop
        // when nothing is left.
        while (read(watcher, events, sizeof events) > 0) {
        }
        held = holds();
    }
    close(watcher);
    return held;
}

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
        // The added parenthesis keeps a call apart from longer names that begin alike: "open" does
        // not collect "openat(" lines.
        if (line.rfind(call + "(", 0) == 0) found.push_back(line);
    }
    return found;
}

bool made_call(const Outcome &outcome, const std::string &call) { return !calls_of(outcome, call).empty(); }

::testing::AssertionResult same_lines(const std::vector<std::string> &actual,
                                      const std::vector<std::string> &expected) {
    size_t line = 0;
    while (line < actual.size() && line < expected.size() && actual[line] == expected[line]) ++line;
    if (line == actual.size() && line == expected.size()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult differs = ::testing::AssertionFailure();
    differs << "the first difference is at line " << line + 1 << " (" << actual.size() << " lines, "
            << expected.size() << " expected)";
    if (line > 0) differs << ", after '" << actual[line - 1] << "'";
    differs << ":\n  expected: " << (line < expected.size() ? "'" + expected[line] + "'" : "no more lines")
            << "\n  actual:   " << (line < actual.size() ? "'" + actual[line] + "'" : "no more lines");
    return differs;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives three
// lines, and an empty text gives none.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

HeldSessionLock::HeldSessionLock(const std::string &world_path, const char *name)
    : descriptor_(open(lidgate_sim::session_lock_path(world_path, name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // flock locks belong to the open file, so this one also conflicts with a separate open in the
    // same process. LOCK_NB makes a lock already taken an immediate error instead of a wait.
    if (descriptor_ < 0 || flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
        throw std::runtime_error("cannot hold the session lock of " + world_path);
    }
}

HeldSessionLock::~HeldSessionLock() { release(); }

// Closing the descriptor gives up the lock without an unlock call. The -1 makes a second release,
// or the destructor after one, do nothing.
void HeldSessionLock::release() {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
}

ScratchDirectory::ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lidgate-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and root_ can be
    // set only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // The error code form is used so that a failed removal does not throw from the destructor.
    std::filesystem::remove_all(root_, ignored);
}

std::string ScratchDirectory::path(const std::string &name) const { return root_ + "/" + name; }

// A file that cannot be opened gives an empty text, not an error; callers that must tell the two
// apart check for the file first.
std::string read_text(const std::string &path) {
    std::ifstream input(path);
    std::stringstream text;
    text << input.rdbuf();
    return text.str();
}

// Replaces what the file held before. The text is flushed and the file closed when the stream goes
// out of scope.
void write_text(const std::string &path, const std::string &text) {
    std::ofstream output(path);
    output << text;
}

}  // namespace lidgate_test
