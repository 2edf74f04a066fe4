// Commands that change the displays run one at a time within a login session: the
// built lidgate, several at once on one world file, as a user or two scripts would
// start them. The simulator keeps one lock per world file; the wait for it is real
// time, which a world may shorten (session_lock_limit_us) where a test needs the
// limit to pass.
#include "harness.h"
#include "worlds.h"

#include "lidgate_sim/trace_format.h"
#include "platform/system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace lidgate_test {
namespace {

using lidgate_sim::trace_line;

// Starts the built program as separate processes in a scratch directory and judges the lock by
// what each one prints, its exit status and its call trace. A SharedRun starts its process when
// constructed and collects it in finish, so two objects built in a row overlap, while a temporary
// finished at once runs to its end before the test goes on. HeldSessionLock lets the test itself
// be the other holder. Traces can be read while a process still runs, which shows when it has
// begun to wait or has let go.
const char *const kBusy = "Another lidgate command is changing the displays.\n";
// This line and the next differ only in the result, so finding one of them proves how the request
// ended, not merely that the lock was asked for.
const std::string kLockTaken = trace_line("flock", {"display-changes", 10000}, "0");
const std::string kLockBusy = trace_line("flock", {"display-changes", 10000}, "-1");

bool has_line(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One run of the built lidgate on a world file shared with others.
class SharedRun {
public:
    // Names must differ between runs that share a scratch directory, since the output and trace
    // files are named from them and the outputs are truncated here; only the world file is meant
    // to be common.
    SharedRun(const ScratchDirectory &scratch, const std::string &name, const std::vector<std::string> &arguments)
        : out_(scratch.path(name + ".out")), err_(scratch.path(name + ".err")), trace_(scratch.path(name + ".trace")) {
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = start_program(lidgate_binary(), arguments, scratch.path("world.json"), trace_, {in, out, err});
        close(in);
        close(out);
        close(err);
    }

    pid_t pid() const { return pid_; }
    std::vector<std::string> trace() const { return lines_of(read_text(trace_)); }

    // Waits before reading, since the files are complete only after the exit. The outcome's world
    // is left unset, so callers judge a run by its output and trace.
    Outcome finish() const {
        const Exit exit = wait_for_exit(pid_);
        Outcome outcome;
        outcome.status = exit.status;
        outcome.signal = exit.signal;
        outcome.out = read_text(out_);
        outcome.err = read_text(err_);
        outcome.trace = trace();
        return outcome;
    }

private:
    std::string out_;
    std::string err_;
    std::string trace_;
    pid_t pid_ = -1;
};

TEST(ChangeLock, TwoOffsStartedTogetherEndAsOneDisconnectAndOneAlreadyOffline) {
    // Which process gets the lock first is up to the scheduler, so twenty rounds give a bad
    // interleaving more chances to appear.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScratchDirectory scratch;
        write_text(scratch.path("world.json"), default_world().dump());
        const SharedRun first(scratch, "first", {"off"});
        const SharedRun second(scratch, "second", {"off"});
        std::vector<std::string> lines;
        for (const SharedRun *run : {&first, &second}) {
            const Outcome outcome = run->finish();
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(outcome.err, "");
            lines.push_back(outcome.out);
            expect_nothing_left(outcome);
        }
        // Either process may win, so the lines are compared in sorted order.
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, std::vector<std::string>({"Built-in display disconnected.\n",
                                                   "Built-in display is already offline.\n"}));
    }
}

TEST(ChangeLock, AWaitingCommandGoesOnOnceTheLockIsReleasedAndDecidesOnWhatItFindsThen) {
    ScratchDirectory scratch;
    write_text(scratch.path("world.json"), default_world().dump());
    HeldSessionLock held(scratch.path("world.json"));
    const SharedRun waiting(scratch, "on", {"on", "--brightness", "0.9"});
    // The tool writes out its trace when it starts to wait.
    ASSERT_TRUE(wait_until(scratch.root(), [&] { return !waiting.trace().empty() || has_ended(waiting.pid()); }));
    // The wait above also ends when the process does, so this tells a waiting command from one
    // that ran on despite the held lock.
    ASSERT_FALSE(has_ended(waiting.pid())) << "it did not wait";
    EXPECT_FALSE(has_line(waiting.trace(), "SLSGetDisplayList(64) -> 0 [1, 2]")) << "it looked before it had the lock";

    // Meanwhile the holder turned the panel off, as an "off" would have.
    json off = default_world();
    off["displays"][0]["online"] = 0;
    off["displays"][0]["active"] = 0;
    write_text(scratch.path("world.json.new"), off.dump());
    // rename replaces the file in one step, so a reader finds the old world or the new one, not
    // half of either. It must come before the release, or the command could still read the panel
    // as on.
    ASSERT_EQ(rename(scratch.path("world.json.new").c_str(), scratch.path("world.json").c_str()), 0);
    held.release();

    const Outcome outcome = waiting.finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Built-in display reconnected.\n");
    EXPECT_TRUE(has_line(outcome.trace, kLockTaken));
    EXPECT_TRUE(has_line(outcome.trace, trace_line("SLSConfigureDisplayEnabled", {1, 1}, "0")))
        << "it found the panel off, as the holder left it, and turned it on";
    expect_nothing_left(outcome);
}

struct Waits {
    Row row;
    bool waits;  // takes the lock (and here gives up), or never asks for it
};

TEST(ChangeLock, CommandsThatChangeTheDisplaysGiveUpAfterTheLimitAndTheOthersNeverWait) {
    // 100000 microseconds keep each wait near a tenth of a second. The test holds the lock through
    // the whole run, so only the limit can end the wait.
    const json world = with(default_world(), {{"session_lock_limit_us", 100000}});
    const json others = with(three_displays({{"online", 0}, {"active", 0}}), {{"session_lock_limit_us", 100000}});
    const Waits cases[] = {
        {{"off", world, {"off"}, 1, "", kBusy}, true},
        {{"off --dim: no D line, since nothing is dimmed", world, {"off", "--dim"}, 1, "", kBusy}, true},
        {{"dim", world, {"dim"}, 1, "", kBusy}, true},
        {{"on", world, {"on"}, 1, "", kBusy}, true},
        {{"--recover", world, {"--recover", "1"}, 1, "", kBusy}, true},
        {{"toggle", world, {"toggle"}, 1, "", kBusy}, true},
        {{"--hold-off", world, {"--hold-off", "--dim", "--brightness", "0.8"}, 1, "", kBusy}, true},
        {{"enable", others, {"enable", "5"}, 1, "", kBusy}, true},
        {{"disable", others, {"disable", "2"}, 1, "", kBusy}, true},
        {{"status only looks", world, {"status"}, 0, "", ""}, false},
        {{"verify only looks", world, {"verify"}, 0, "", ""}, false},
        {{"brightness only looks", world, {"brightness"}, 0, "0.75\n", ""}, false},
    };
    for (const Waits &c : cases) {
        SCOPED_TRACE(c.row.why);
        ScratchDirectory scratch;
        write_text(scratch.path("world.json"), c.row.world.dump());
        const HeldSessionLock held(scratch.path("world.json"));
        const Outcome outcome = SharedRun(scratch, "run", c.row.arguments).finish();
        EXPECT_EQ(outcome.status, c.row.status);
        // status and verify print a report that is not compared here, so the empty out in their
        // rows is not an expectation.
        if (c.row.arguments[0] != "status" && c.row.arguments[0] != "verify") {
            EXPECT_EQ(outcome.out, c.row.out);
        }
        EXPECT_EQ(outcome.err, c.row.err);
        EXPECT_EQ(has_line(outcome.trace, kLockBusy), c.waits);
        // For a row that waits this holds by itself; it bites only for the commands that look,
        // which must not even try the lock.
        EXPECT_FALSE(made_call(outcome, "flock") && !c.waits) << "a command that only looks asked for the lock";
        // Nothing was changed: no transaction, no level written.
        EXPECT_FALSE(made_call(outcome, "CGBeginDisplayConfiguration"));
        EXPECT_FALSE(made_call(outcome, "DisplayServicesSetBrightness"));
        expect_nothing_left(outcome);
    }
}

TEST(ChangeLock, TheHoldLetsTheNextCommandGoOnOnceItsStateStands) {
    ScratchDirectory scratch;
    write_text(scratch.path("world.json"), default_world().dump());
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    // Close-on-exec keeps the hold from inheriting the test's write end of its own input; with
    // such a copy open, closing input[1] below would not give it end of file.
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const int err = open(scratch.path("hold.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t hold = start_program(lidgate_binary(), {"--hold-off", "--brightness", "0.8"}, scratch.path("world.json"),
                                     scratch.path("hold.trace"), {input[0], output[1], err});
    close(input[0]);
    close(output[1]);
    close(err);
    struct pollfd readable = {output[0], POLLIN, 0};
    // poll bounds the wait, where read alone could block without end. If the hold dies first, poll
    // also returns 1 for the hang-up, and the read then gets 0 bytes and fails the test.
    ASSERT_EQ(poll(&readable, 1, static_cast<int>(kHangSeconds * 1000)), 1);
    char marker = 0;
    ASSERT_EQ(read(output[0], &marker, 1), 1);
    EXPECT_EQ(marker, 'M');
    const std::string let_go = trace_line("close", {"display-changes"}, "0");
    // The marker may arrive before the lock is let go, so the trace line is waited for rather than
    // looked up once.
    EXPECT_TRUE(wait_until(scratch.root(), [&] { return has_line(lines_of(read_text(scratch.path("hold.trace"))), let_go); }))
        << "let go once the hold stands";

    // An "off" now takes the lock at once, and finds the panel held in a mirror set.
    const Outcome off = SharedRun(scratch, "off", {"off"}).finish();
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.err, "Connect an awake external monitor and set it to an extended desktop before running off.\n");
    EXPECT_TRUE(has_line(off.trace, kLockTaken));

    // End of file on its standard input ends the hold. The output pipe stays open until it has
    // exited, so a last write would still have a reader.
    close(input[1]);
    EXPECT_EQ(wait_for_exit(hold).status, 0) << read_text(scratch.path("hold.err"));
    close(output[0]);
}

TEST(ChangeLock, ALockThatCannotBeMadeKeepsNobodyFromTheirDisplay) {
    ScratchDirectory scratch;
    write_text(scratch.path("world.json"), default_world().dump());
    // Where the lock file would be, a folder: it cannot be opened as a file.
    ASSERT_EQ(mkdir((scratch.path("world.json") + ".display-changes.lock").c_str(), 0755), 0);
    const Outcome outcome = SharedRun(scratch, "off", {"off"}).finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Built-in display disconnected.\n");
    // The trace shows the lock as taken although a folder sits at its path: a lock that cannot be
    // opened is passed over, and the command runs without one.
    EXPECT_TRUE(has_line(outcome.trace, kLockTaken));
}

}  // namespace
}  // namespace lidgate_test
