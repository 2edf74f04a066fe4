// "--hold-off": the backlight held at zero for a parent process over real pipes,
// the markers it reads, the ways it releases the hold, the brightness written back
// on every exit once the exit handler is registered, on a termination signal, and
// when the mirroring goes. What happened when is read from the trace, which the tool
// writes out each time it starts to wait.
#include "harness.h"
#include "worlds.h"

#include "lidgate_sim/trace_format.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>

namespace lidgate_test {
namespace {

using lidgate_sim::trace_line;

const std::string kDarkened = trace_line("DisplayServicesSetBrightness", {1, 0.0f}, "0");
const std::string kUnmirrored = trace_line("CGDisplayMirrorsDisplay", {1}, "0");
const std::string kTimeout = trace_line("poll", {500}, "0");
const std::string kReleased = trace_line("poll", {500}, "1");
const std::string kInterrupted = trace_line("poll", {500}, "-1");

bool is_poll(const std::string &line) { return line.rfind("poll(", 0) == 0; }

std::string restored(float level) { return trace_line("DisplayServicesSetBrightness", {1, level}, "0"); }

// True while `process` is blocked writing to its standard output.
bool writes_to_standard_output(pid_t process) {
    std::istringstream call(read_text("/proc/" + std::to_string(process) + "/syscall"));
    long number = -1;
    std::string descriptor;
    call >> number >> descriptor;
    return number == SYS_write && descriptor == "0x1";
}

// The tool as a parent process sees it: its standard input and output are pipes
// held here.
class HoldRun {
public:
    struct Setup {
        bool stdin_open = true;            // descriptor 0 open at all
        bool stdin_at_end = false;         // /dev/null instead of a pipe
        bool stdout_reader_gone = false;   // the read end closed before the tool starts
        bool stdout_full = false;          // the pipe already full: the tool's first write blocks
        bool display_lock_held = false;    // another command holds the display-change lock
        int ignored_signal = 0;            // started with this signal ignored, as nohup does
    };

    HoldRun(const json &world, const std::vector<std::string> &arguments, Setup setup) {
        write_text(path("world.json"), world.dump());
        if (setup.display_lock_held) lock_ = std::make_unique<HeldSessionLock>(path("world.json"));
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (setup.stdout_reader_gone) {
            close(output[0]);
            output[0] = -1;
        }
        if (setup.stdout_full) fill(output[1]);
        const int at_end = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int err = open(path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = !setup.stdin_open ? -1 : setup.stdin_at_end ? at_end : input[0];
        // A disposition of "ignore" is what a started program inherits, so it is set
        // here for the start only.
        struct sigaction ignore {};
        struct sigaction previous {};
        ignore.sa_handler = SIG_IGN;
        if (setup.ignored_signal != 0) sigaction(setup.ignored_signal, &ignore, &previous);
        pid_ = start_program(lidgate_binary(), arguments, path("world.json"), path("trace"), {in, output[1], err});
        if (setup.ignored_signal != 0) sigaction(setup.ignored_signal, &previous, nullptr);
        close(at_end);
        close(err);
        close(output[1]);
        input_reader_ = input[0];  // kept, so that a byte left unread can be found afterwards
        input_writer_ = input[1];
        output_reader_ = output[0];
    }

    ~HoldRun() {
        if (!waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int descriptor : {input_reader_, input_writer_, output_reader_}) {
            if (descriptor >= 0) close(descriptor);
        }
    }

    // Reads standard output until `marker` arrives or the output ends.
    std::string read_through(char marker) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(kHangSeconds));
        while (std::chrono::steady_clock::now() < deadline) {
            struct pollfd readable = {output_reader_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (poll(&readable, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) continue;
            char byte = 0;
            if (read(output_reader_, &byte, 1) != 1) break;
            out_ += byte;
            if (byte == marker) break;
        }
        return out_;
    }

    void write_byte() { ASSERT_EQ(write(input_writer_, "x", 1), 1); }

    void close_input() {
        close(input_writer_);
        input_writer_ = -1;
    }

    // The exit status; -1 when the tool did not exit by itself.
    int wait() { return finish().status; }

    // How the tool ended: its status, or the signal that ended it.
    Exit finish() {
        const Exit exit = wait_for_exit(pid_);
        waited_ = true;
        return exit;
    }

    pid_t pid() const { return pid_; }
    bool running() const { return !has_ended(pid_); }
    void release_lock() { lock_->release(); }

    // Waits until `holds` is true of the tool, or the tool ends.
    bool comes_to(const std::function<bool()> &holds) const {
        wait_until(scratch_.root(), [&] { return holds() || has_ended(pid_); });
        return holds();
    }

    // The world as the next process sees it: an application-only configuration whose
    // owner has gone is undone, as the window server undoes it.
    json world_as_seen() const {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        const int out = open(path("shown").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t shower = start_program(lidgate_sim_binary(), {"show"}, path("world.json"), "", {null, out, null});
        close(null);
        close(out);
        EXPECT_EQ(wait_for_exit(shower).status, 0);
        return json::parse(read_text(path("shown")), nullptr, false);
    }

    bool byte_left_unread() {
        const int flags = fcntl(input_reader_, F_GETFL);
        fcntl(input_reader_, F_SETFL, flags | O_NONBLOCK);
        char byte = 0;
        return read(input_reader_, &byte, 1) == 1;
    }

    json world() const { return json::parse(read_text(path("world.json")), nullptr, false); }
    std::string err() const { return read_text(path("err")); }
    std::vector<std::string> trace() const { return lines_of(read_text(path("trace"))); }

    // Waits until the trace written so far satisfies `shows`, or the tool ends.
    bool trace_shows(const std::function<bool(const std::vector<std::string> &)> &shows) const {
        wait_until(scratch_.root(), [&] { return shows(trace()) || has_ended(pid_); });
        return shows(trace());
    }

    // Edits the world as another program would, through lidgate-sim.
    void edit(const char *pointer, const char *value) const {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        const int err = open(path("edit-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t editor =
            start_program(lidgate_sim_binary(), {"set", pointer, value}, path("world.json"), "", {null, null, err});
        close(null);
        close(err);
        EXPECT_EQ(wait_for_exit(editor).status, 0) << read_text(path("edit-err"));
    }

private:
    std::string path(const std::string &name) const { return scratch_.path(name); }

    // Fills a pipe to the brim, so that the next write to it blocks.
    static void fill(int writer) {
        const int flags = fcntl(writer, F_GETFL);
        fcntl(writer, F_SETFL, flags | O_NONBLOCK);
        const std::string block(4096, 'x');
        while (write(writer, block.data(), block.size()) > 0) {
        }
        fcntl(writer, F_SETFL, flags);
    }

    ScratchDirectory scratch_;
    std::unique_ptr<HeldSessionLock> lock_;
    pid_t pid_ = -1;
    bool waited_ = false;
    int input_reader_ = -1;
    int input_writer_ = -1;
    int output_reader_ = -1;
    std::string out_;
};

size_t count_of(const std::vector<std::string> &trace, const std::string &line) {
    return static_cast<size_t>(std::count(trace.begin(), trace.end(), line));
}

std::vector<std::string> calls_of_in(const std::vector<std::string> &trace, const std::string &call) {
    std::vector<std::string> found;
    for (const std::string &line : trace) {
        if (line.rfind(call + "(", 0) == 0) found.push_back(line);
    }
    return found;
}

// The hold ended at the poll that found the parent letting go: its last poll saw
// something to read, nothing of the hold ran after it, and the first brightness
// written after it is the level the exit handler writes back.
void expect_released_at_the_last_poll(const std::vector<std::string> &trace, float level) {
    const auto last_poll = std::find_if(trace.rbegin(), trace.rend(), is_poll);
    ASSERT_TRUE(last_poll != trace.rend()) << "the hold never waited";
    EXPECT_EQ(*last_poll, kReleased);
    for (auto poll = last_poll + 1; poll != trace.rend(); ++poll) {
        if (is_poll(*poll)) {
            EXPECT_EQ(*poll, kTimeout) << "only the last poll ends the hold";
        }
    }
    const auto after = last_poll.base();
    EXPECT_TRUE(std::none_of(after, trace.end(),
                             [](const std::string &line) { return line.rfind("CGDisplayMirrorsDisplay(", 0) == 0; }))
        << "the hold looked again after its release";
    const auto write = std::find_if(after, trace.end(), [](const std::string &line) {
        return line.rfind("DisplayServicesSetBrightness(", 0) == 0;
    });
    ASSERT_TRUE(write != trace.end()) << "no level was written back";
    EXPECT_EQ(*write, trace_line("DisplayServicesSetBrightness", {1, level}, "0"));
    EXPECT_EQ(trace.back(), clean_exit());
}

json world_at_level(double level) {
    json world = default_world();
    world["displays"][0]["brightness"] = level;
    return world;
}

TEST(Hold, HoldsTheBacklightAtZeroUntilTheParentWritesAndThenWritesTheLevelBack) {
    HoldRun hold(world_at_level(0.6), {"--hold-off", "--brightness", "0.8"}, {});
    EXPECT_EQ(hold.read_through('M'), "M");
    const json held = hold.world();
    EXPECT_EQ(held["displays"][0]["brightness"], 0);
    EXPECT_EQ(held["displays"][0]["mirrors"], 2);

    // Another program lights the panel: the timeout that first finds it lit puts it
    // out again. Zero was written twice before the marker.
    hold.edit("/displays/0/brightness", "0.9");
    ASSERT_TRUE(hold.trace_shows([](const std::vector<std::string> &trace) { return count_of(trace, kDarkened) == 3; }))
        << hold.err();
    hold.write_byte();
    EXPECT_EQ(hold.wait(), 0) << hold.err();
    EXPECT_TRUE(hold.byte_left_unread()) << "the byte is the parent's to read";

    const std::vector<std::string> trace = hold.trace();
    const std::string lit = trace_line("DisplayServicesGetBrightness", {1}, "0 0.9");
    const auto seen = std::find(trace.begin(), trace.end(), lit);
    ASSERT_TRUE(seen != trace.end()) << "the panel was never seen lit";
    const auto previous_poll = std::find_if(std::make_reverse_iterator(seen), trace.rend(), is_poll);
    ASSERT_TRUE(previous_poll != trace.rend());
    EXPECT_EQ(*previous_poll, kTimeout) << "seen after a timeout";
    const auto next_poll = std::find_if(seen, trace.end(), is_poll);
    EXPECT_TRUE(std::find(seen, next_poll, kDarkened) != next_poll) << "put out before the hold waits again";
    expect_released_at_the_last_poll(trace, 0.8f);

    const json after = hold.world();
    EXPECT_EQ(after["displays"][0]["brightness"], 0.8) << "the command line's level, not the earlier 0.6";
    EXPECT_EQ(after["displays"][0]["mirrors"], 0) << "the mirroring ended with the process";
}

TEST(Hold, WithDimTheParentSeesTheDLineThenM) {
    HoldRun hold(default_world(), {"--hold-off", "--dim", "--brightness", "0.8"}, {});
    EXPECT_EQ(hold.read_through('M'), "D\nM");
    hold.close_input();
    EXPECT_EQ(hold.wait(), 0) << hold.err();
    EXPECT_EQ(hold.world()["displays"][0]["brightness"], 0.8);
}

TEST(Hold, EveryKindOfReleaseEndsTheHoldAtOnce) {
    struct Case {
        const char *why;
        HoldRun::Setup setup;
        bool close_input_after_marker;
    };
    const Case cases[] = {
        {"closing standard input", {}, true},
        {"standard input at end of file from the start", {true, true, false}, false},
        {"descriptor 0 not open", {false, false, false}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        HoldRun hold(default_world(), {"--hold-off", "--brightness", "0.9"}, c.setup);
        EXPECT_EQ(hold.read_through('M'), "M");
        if (c.close_input_after_marker) hold.close_input();
        EXPECT_EQ(hold.wait(), 0) << hold.err();
        const std::vector<std::string> trace = hold.trace();
        expect_released_at_the_last_poll(trace, 0.9f);
        if (!c.close_input_after_marker) {
            EXPECT_EQ(count_of(trace, kTimeout), 0u) << "released at the first poll";
        }
        EXPECT_EQ(hold.world()["displays"][0]["brightness"], 0.9);
    }
}

TEST(Hold, AParentThatStoppedReadingDoesNotEndTheHold) {
    HoldRun hold(default_world(), {"--hold-off", "--brightness", "0.8"}, {true, false, true});
    // M went to a pipe nobody reads; only a tool that lived through it waits on.
    EXPECT_TRUE(hold.trace_shows([](const std::vector<std::string> &trace) { return count_of(trace, kTimeout) > 0; }))
        << "writing M to a closed pipe must not end the tool";
    hold.write_byte();
    EXPECT_EQ(hold.wait(), 0) << hold.err();
    expect_released_at_the_last_poll(hold.trace(), 0.8f);
    EXPECT_EQ(hold.world()["displays"][0]["brightness"], 0.8);
}

// The monitor is unplugged or sleeps, or the mirroring is undone: the panel may be
// the only screen left, so it gets its level back at the timeout that finds the
// mirroring gone, once, and the hold waits on. When the mirroring returns, the hold
// darkens the panel again, and a second loss gives the level back again.
TEST(Hold, AMirroringThatEndsGivesThePanelItsLevelBackOnceAndTheHoldLasts) {
    HoldRun hold(world_at_level(0.6), {"--hold-off", "--brightness", "0.8"}, {});
    EXPECT_EQ(hold.read_through('M'), "M");
    const auto restores = [&hold] { return count_of(hold.trace(), restored(0.8f)); };
    const auto looks_unmirrored = [&hold] { return count_of(hold.trace(), kUnmirrored); };

    hold.edit("/displays/0/mirrors", "0");
    ASSERT_TRUE(hold.trace_shows([](const std::vector<std::string> &trace) {
        return count_of(trace, restored(0.8f)) == 1;
    })) << hold.err();
    EXPECT_EQ(hold.world()["displays"][0]["brightness"], 0.8);
    const std::vector<std::string> first = hold.trace();
    const auto seen = std::find(first.begin(), first.end(), kUnmirrored);
    ASSERT_TRUE(seen != first.end());
    const auto given_back = std::find(first.begin(), first.end(), restored(0.8f));
    EXPECT_TRUE(std::none_of(seen, given_back, is_poll)) << "given back at the timeout that found the mirroring gone";
    EXPECT_EQ(*std::find_if(std::make_reverse_iterator(seen), first.rend(), is_poll), kTimeout);

    // Given back once: the user's own level is then left alone.
    hold.edit("/displays/0/brightness", "0.3");
    const size_t looks = looks_unmirrored();
    ASSERT_TRUE(hold.comes_to([&] { return looks_unmirrored() >= looks + 2; })) << hold.err();
    EXPECT_TRUE(hold.running()) << "the hold waits for its parent all the same";
    EXPECT_EQ(restores(), 1u);
    EXPECT_EQ(hold.world()["displays"][0]["brightness"], 0.3);

    // The mirroring returns: dark again at the next timeout.
    hold.edit("/displays/0/mirrors", "2");
    ASSERT_TRUE(hold.trace_shows([](const std::vector<std::string> &trace) { return count_of(trace, kDarkened) == 3; }))
        << hold.err();
    EXPECT_EQ(hold.world()["displays"][0]["brightness"], 0);

    // Darkened once more, so a second loss gives the level back once more.
    hold.edit("/displays/0/mirrors", "0");
    ASSERT_TRUE(hold.comes_to([&] { return restores() == 2; })) << hold.err();
    EXPECT_EQ(hold.world()["displays"][0]["brightness"], 0.8);

    hold.write_byte();
    EXPECT_EQ(hold.wait(), 0) << hold.err();
    expect_released_at_the_last_poll(hold.trace(), 0.8f);
    EXPECT_EQ(hold.world()["displays"][0]["brightness"], 0.8);
}

// Ctrl-C in a terminal, a parent's SIGTERM, a closed terminal's SIGHUP: the level is
// written back and the tool ends by that same signal, so that the parent sees what
// it sent; the mirroring ends with the process.
TEST(Hold, ATerminationSignalWritesTheLevelBackAndEndsTheToolByThatSignal) {
    for (const int sent : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sent));
        HoldRun hold(world_at_level(0.6), {"--hold-off", "--brightness", "0.8"}, {});
        EXPECT_EQ(hold.read_through('M'), "M");
        ASSERT_TRUE(hold.trace_shows([](const std::vector<std::string> &trace) { return count_of(trace, kTimeout) > 0; }))
            << hold.err();
        ASSERT_EQ(kill(hold.pid(), sent), 0);
        const Exit exit = hold.finish();
        EXPECT_EQ(exit.signal, sent);
        EXPECT_EQ(exit.status, -1);

        const std::vector<std::string> trace = hold.trace();
        ASSERT_GE(trace.size(), 6u);
        EXPECT_EQ(trace.back(), trace_line("raise", {sent}, "0")) << "no exit handler ran after it";
        // The level written back, then the one kept from before the hold forgotten,
        // under the record's lock.
        EXPECT_TRUE(same_lines({trace.end() - 6, trace.end() - 1},
                               {restored(0.8f), trace_line("flock", {"record", 2000}, "0"),
                                trace_line("read", {"state"}, "builtin 1 level 0.6"),
                                trace_line("rename", {"builtin 1"}, "0"), trace_line("close", {"record"}, "0")}));
        EXPECT_EQ(count_of(trace, restored(0.8f)), 1u);
        EXPECT_EQ(*std::find_if(trace.rbegin(), trace.rend(), is_poll), kInterrupted)
            << "the signal cut the wait short";

        const json seen = hold.world_as_seen();
        EXPECT_EQ(seen["displays"][0]["brightness"], 0.8);
        EXPECT_EQ(seen["displays"][0]["mirrors"], 0);
        EXPECT_EQ(seen["displays"][0]["in_mirror_set"], 0);
    }
}

TEST(Hold, ASignalDuringTheSetupTakesEffectOnceTheStepUnderWayIsDone) {
    {
        SCOPED_TRACE("while another command holds the displays: nothing was changed, nothing is written");
        HoldRun hold(world_at_level(0.6), {"--hold-off", "--dim", "--brightness", "0.8"}, {.display_lock_held = true});
        ASSERT_TRUE(hold.trace_shows([](const std::vector<std::string> &trace) {
            return std::find(trace.begin(), trace.end(), "dlsym(SLSConfigureDisplayEnabled) -> ok") != trace.end();
        })) << "the hold never came to wait for the lock";
        ASSERT_TRUE(hold.running());
        ASSERT_EQ(kill(hold.pid(), SIGTERM), 0);
        EXPECT_EQ(hold.finish().signal, SIGTERM);
        EXPECT_EQ(hold.read_through('M'), "") << "no D line";
        const std::vector<std::string> trace = hold.trace();
        ASSERT_GE(trace.size(), 2u);
        EXPECT_TRUE(same_lines(std::vector<std::string>(trace.end() - 2, trace.end()),
                               {trace_line("flock", {"display-changes", 10000}, "-1"), trace_line("raise", {SIGTERM}, "0")}));
        EXPECT_TRUE(calls_of_in(trace, "DisplayServicesSetBrightness").empty());
        EXPECT_EQ(hold.world_as_seen()["displays"][0]["brightness"], 0.6);
    }
    {
        SCOPED_TRACE("while the D line waits for a parent that reads nothing: dimmed, then given back");
        HoldRun hold(world_at_level(0.6), {"--hold-off", "--dim", "--brightness", "0.8"}, {.stdout_full = true});
        ASSERT_TRUE(hold.comes_to([&] { return writes_to_standard_output(hold.pid()); }))
            << "the D line never blocked";
        ASSERT_EQ(kill(hold.pid(), SIGTERM), 0);
        EXPECT_EQ(hold.finish().signal, SIGTERM);
        const std::vector<std::string> trace = hold.trace();
        ASSERT_FALSE(trace.empty());
        EXPECT_TRUE(same_lines(calls_of_in(trace, "DisplayServicesSetBrightness"), {kDarkened, restored(0.8f)}));
        EXPECT_EQ(trace.back(), trace_line("raise", {SIGTERM}, "0"));
        EXPECT_FALSE(std::find(trace.begin(), trace.end(), "atexit() -> 0") != trace.end())
            << "ended right after the step under way, before the next one";
        EXPECT_EQ(hold.world_as_seen()["displays"][0]["brightness"], 0.8);
    }
}

TEST(Hold, ASignalIgnoredByWhoeverStartedTheToolStaysIgnored) {
    HoldRun hold(world_at_level(0.6), {"--hold-off", "--brightness", "0.8"}, {.ignored_signal = SIGINT});
    EXPECT_EQ(hold.read_through('M'), "M");
    ASSERT_EQ(kill(hold.pid(), SIGINT), 0);
    const size_t timeouts = count_of(hold.trace(), kTimeout);
    ASSERT_TRUE(hold.trace_shows([timeouts](const std::vector<std::string> &trace) {
        return count_of(trace, kTimeout) >= timeouts + 2;
    })) << hold.err();
    hold.write_byte();
    EXPECT_EQ(hold.wait(), 0) << hold.err();
    const std::vector<std::string> trace = hold.trace();
    EXPECT_TRUE(std::find(trace.begin(), trace.end(), trace_line("sigaction", {SIGINT}, "ignored")) != trace.end());
    expect_released_at_the_last_poll(trace, 0.8f);
}

struct HoldFailure {
    Row row;
    double brightness_after;
};

TEST(Hold, FailsBeforeTheMarkerWithOneLineAndRestoresOnceTheHandlerIsRegistered) {
    const json world = world_at_level(0.6);
    const char *const kNeedsLevel = "The built-in display must be on and have a known brightness before turning it off.\n";
    const json inactive = with(world, changed_displays({{"active", 0}, {"brightness", 0.6}}));
    const HoldFailure cases[] = {
        {{"an inactive panel", inactive, {"--hold-off", "--brightness", "0.8"}, 1, "", kNeedsLevel}, 0.6},
        {{"an inactive panel with --dim: refused before the D line, never dimmed", inactive,
         {"--hold-off", "--dim", "--brightness", "0.8"}, 1, "", kNeedsLevel}, 0.6},
        {{"another command keeps the displays", with(world, fault("flock", -1)), {"--hold-off", "--dim", "--brightness", "0.8"}, 1, "",
          "Another lidgate command is changing the displays.\n"}, 0.6},
        {{"an offline panel ends the run like off", with(world, changed_displays({{"online", 0}, {"brightness", 0.6}})),
         {"--hold-off", "--brightness", "0.8"}, 0, "Built-in display is already offline.\n", ""}, 0.6},
        {{"the exit handler cannot be registered: nothing is touched", with(world, fault("atexit", -1)),
         {"--hold-off", "--brightness", "0.8"}, 1, "", "Could not register built-in backlight recovery.\n"}, 0.6},
        {{"the first write fails; the exit handler still restores",
         with(world, fault("DisplayServicesSetBrightness", 1, 1)), {"--hold-off", "--brightness", "0.8"}, 1, "",
         "Could not turn off the built-in backlight.\n"}, 0.8},
        {{"the desktop does not clear; the exit handler still restores",
         with(world, changed_displays({{"never", {"desktop_clear"}}, {"brightness", 0.6}})),
         {"--hold-off", "--brightness", "0.8"}, 1, "", "The built-in desktop did not clear before disconnecting.\n"},
         0.8},
        {{"the read-back fails", with(world, fault("DisplayServicesGetBrightness", 1)),
         {"--hold-off", "--brightness", "0.8"}, 1, "", "Could not verify that the built-in backlight turned off.\n"},
         0.8},
        {{"the level does not go down", with(world, changed_displays({{"never", {"brightness"}}, {"brightness", 0.6}})),
         {"--hold-off", "--brightness", "0.8"}, 1, "", "Could not verify that the built-in backlight turned off.\n"},
         0.6},
    };
    check_rows(cases, [](const HoldFailure &c, const Outcome &outcome) {
        EXPECT_EQ(outcome.world["displays"][0]["brightness"], c.brightness_after);
        EXPECT_EQ(outcome.world["displays"][0]["mirrors"], 0);
    });
}

TEST(Hold, AnEmptyStandardInputReleasesAtTheFirstPollAndTheLevelIsWrittenLast) {
    // Standard input is an empty file here: the first poll releases the hold.
    const Outcome outcome = run_entry(world_at_level(0.6), {"--hold-off", "--brightness", "0.8"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "M");
    const std::vector<std::string> writes = calls_of(outcome, "DisplayServicesSetBrightness");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes.back(), "DisplayServicesSetBrightness(1, 0.8) -> 0");
    EXPECT_TRUE(same_lines(calls_of(outcome, "poll"), {kReleased}));
}

}  // namespace
}  // namespace lidgate_test
