// "--hold-off": the backlight held at zero for a parent process over real pipes,
// the markers it reads, the ways it releases the hold, and the brightness written
// back on every exit once the exit handler is registered.
#include "harness.h"
#include "worlds.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace lidgate_test {
namespace {

using Clock = std::chrono::steady_clock;

// The tool as a parent process sees it: its standard input and output are pipes
// held here.
class HoldRun {
public:
    struct Setup {
        bool stdin_open = true;            // descriptor 0 open at all
        bool stdin_at_end = false;         // /dev/null instead of a pipe
        bool stdout_reader_gone = false;   // the read end closed before the tool starts
    };

    HoldRun(const json &world, const std::vector<std::string> &arguments, Setup setup) {
        write_text(path("world.json"), world.dump());
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (setup.stdout_reader_gone) {
            close(output[0]);
            output[0] = -1;
        }
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("LIDGATE_SIM_WORLD", path("world.json").c_str(), 1);
            setenv("LIDGATE_SIM_TRACE", path("trace").c_str(), 1);
            if (!setup.stdin_open) {
                close(STDIN_FILENO);
            } else if (setup.stdin_at_end) {
                dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
            } else {
                dup2(input[0], STDIN_FILENO);
            }
            dup2(output[1], STDOUT_FILENO);
            dup2(open(path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), STDERR_FILENO);
            std::vector<char *> argv{const_cast<char *>("lidgate")};
            for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
            argv.push_back(nullptr);
            execv(lidgate_binary().c_str(), argv.data());
            _exit(127);
        }
        input_reader_ = input[0];  // kept, so that a byte left unread can be found afterwards
        input_writer_ = input[1];
        output_reader_ = output[0];
        close(output[1]);
    }

    ~HoldRun() {
        if (status_ < 0 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int descriptor : {input_reader_, input_writer_, output_reader_}) {
            if (descriptor >= 0) close(descriptor);
        }
    }

    // Reads standard output until `marker` arrives or the output ends.
    std::string read_through(char marker, double seconds = 5) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            struct pollfd readable = {output_reader_, POLLIN, 0};
            if (poll(&readable, 1, 50) <= 0) continue;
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

    bool running() {
        if (status_ >= 0) return false;
        int wait_status = 0;
        if (waitpid(pid_, &wait_status, WNOHANG) == 0) return true;
        status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        return false;
    }

    // The exit status, or -1 when the tool is still running after `seconds`.
    int wait(double seconds = 5) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return status_;
    }

    bool byte_left_unread() {
        const int flags = fcntl(input_reader_, F_GETFL);
        fcntl(input_reader_, F_SETFL, flags | O_NONBLOCK);
        char byte = 0;
        return read(input_reader_, &byte, 1) == 1;
    }

    json world() const { return json::parse(read_text(path("world.json")), nullptr, false); }
    std::string err() const { return read_text(path("err")); }
    std::string last_trace_line() const {
        const std::string trace = read_text(path("trace"));
        const size_t end = trace.find_last_not_of('\n');
        const size_t start = trace.rfind('\n', end);
        return trace.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    }

    // Edits the world as another program would, through lidgate-sim.
    void edit(const char *pointer, const char *value) const {
        const pid_t editor = fork();
        if (editor == 0) {
            setenv("LIDGATE_SIM_WORLD", path("world.json").c_str(), 1);
            execl(lidgate_sim_binary().c_str(), "lidgate-sim", "set", pointer, value, static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(editor, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    // Waits until the world file's brightness of the panel reads `level`.
    bool brightness_becomes(double level, double seconds) const {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        do {
            const json now = world();
            if (!now.is_discarded() && now["displays"][0]["brightness"] == level) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (Clock::now() < deadline);
        return false;
    }

private:
    std::string path(const std::string &name) const { return scratch_.path(name); }

    ScratchDirectory scratch_;
    pid_t pid_ = -1;
    int status_ = -1;
    int input_reader_ = -1;
    int input_writer_ = -1;
    int output_reader_ = -1;
    std::string out_;
};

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

    // Another program lights the panel: the next timeout puts it out again.
    hold.edit("/displays/0/brightness", "0.9");
    const auto raised = Clock::now();
    EXPECT_TRUE(hold.brightness_becomes(0, 1.0));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - raised).count(), 0.75);

    const auto released = Clock::now();
    hold.write_byte();
    EXPECT_EQ(hold.wait(), 0) << hold.err();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - released).count(), 0.4) << "released at once";
    EXPECT_TRUE(hold.byte_left_unread());
    const json after = hold.world();
    EXPECT_EQ(after["displays"][0]["brightness"], 0.8) << "the command line's level, not the earlier 0.6";
    EXPECT_EQ(after["displays"][0]["mirrors"], 0) << "the mirroring ended with the process";
    EXPECT_EQ(hold.last_trace_line(), clean_exit());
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
        EXPECT_EQ(hold.wait(1.0), 0) << hold.err();
        EXPECT_EQ(hold.world()["displays"][0]["brightness"], 0.9);
        EXPECT_EQ(hold.last_trace_line(), clean_exit());
    }
}

TEST(Hold, AParentThatStoppedReadingDoesNotEndTheHold) {
    HoldRun hold(default_world(), {"--hold-off", "--brightness", "0.8"}, {true, false, true});
    EXPECT_TRUE(hold.brightness_becomes(0, 2.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(hold.running()) << "writing M to a closed pipe must not kill the tool";
    hold.write_byte();
    EXPECT_EQ(hold.wait(), 0) << hold.err();
    EXPECT_EQ(hold.world()["displays"][0]["brightness"], 0.8);
}

TEST(Hold, OnceTheMirroringIsGoneTheBacklightIsLeftAloneButTheHoldLasts) {
    HoldRun hold(default_world(), {"--hold-off", "--brightness", "0.8"}, {});
    EXPECT_EQ(hold.read_through('M'), "M");
    hold.edit("/displays/1/online", "0");
    hold.edit("/displays/0/mirrors", "0");
    hold.edit("/displays/0/brightness", "0.7");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(hold.world()["displays"][0]["brightness"], 0.7) << "no longer forced to zero";
    EXPECT_TRUE(hold.running());
    hold.write_byte();
    EXPECT_EQ(hold.wait(), 0) << hold.err();
    EXPECT_EQ(hold.world()["displays"][0]["brightness"], 0.8);
}

struct HoldFailure {
    const char *why;
    json world;
    std::vector<std::string> arguments;
    int status;
    const char *out;
    const char *err;
    double brightness_after;
};

json panel_changes(const json &changes) {
    return {{"displays", json::array({with(panel(1), changes), monitor(2, true)})}};
}

TEST(Hold, FailsBeforeTheMarkerWithOneLineAndRestoresOnceTheHandlerIsRegistered) {
    const json world = world_at_level(0.6);
    const char *const kNeedsLevel = "The built-in display must be on and have a known brightness before turning it off.\n";
    const HoldFailure cases[] = {
        {"no level to restore", world, {"--hold-off"}, 1, "", kNeedsLevel, 0.6},
        {"no level, with --dim: dimmed first, and it stays dark", world, {"--hold-off", "--dim"}, 1, "D\n", kNeedsLevel, 0},
        {"an inactive panel", with(world, panel_changes({{"active", 0}, {"brightness", 0.6}})),
         {"--hold-off", "--brightness", "0.8"}, 1, "", kNeedsLevel, 0.6},
        {"an offline panel ends the run like off", with(world, panel_changes({{"online", 0}, {"brightness", 0.6}})),
         {"--hold-off", "--brightness", "0.8"}, 0, "Built-in display is already offline.\n", "", 0.6},
        {"the exit handler cannot be registered: nothing is touched", with(world, fault("atexit", -1)),
         {"--hold-off", "--brightness", "0.8"}, 1, "", "Could not register built-in backlight recovery.\n", 0.6},
        {"the first write fails; the exit handler still restores",
         with(world, fault("DisplayServicesSetBrightness", 1, 1)), {"--hold-off", "--brightness", "0.8"}, 1, "",
         "Could not turn off the built-in backlight.\n", 0.8},
        {"the desktop does not clear; the exit handler still restores",
         with(world, panel_changes({{"never", {"desktop_clear"}}, {"brightness", 0.6}})),
         {"--hold-off", "--brightness", "0.8"}, 1, "", "The built-in desktop did not clear before disconnecting.\n", 0.8},
        {"the read-back fails", with(world, fault("DisplayServicesGetBrightness", 1)), {"--hold-off", "--brightness", "0.8"},
         1, "", "Could not verify that the built-in backlight turned off.\n", 0.8},
        {"the level does not go down", with(world, panel_changes({{"never", {"brightness"}}, {"brightness", 0.6}})),
         {"--hold-off", "--brightness", "0.8"}, 1, "", "Could not verify that the built-in backlight turned off.\n", 0.6},
    };
    for (const HoldFailure &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_entry(c.world, c.arguments);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.world["displays"][0]["brightness"], c.brightness_after);
        EXPECT_EQ(outcome.world["displays"][0]["mirrors"], 0);
        expect_nothing_left(outcome);
    }
}

TEST(Hold, AnEmptyStandardInputReleasesAtTheFirstPollAndTheLevelIsWrittenLast) {
    // Standard input is an empty file here: the first poll releases the hold.
    const Outcome outcome = run_entry(world_at_level(0.6), {"--hold-off", "--brightness", "0.8"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "M");
    const std::vector<std::string> writes = calls_of(outcome, "DisplayServicesSetBrightness");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes.back(), "DisplayServicesSetBrightness(1, 0.8) -> 0");
    EXPECT_EQ(calls_of(outcome, "poll"), std::vector<std::string>{"poll(500) -> 1"});
}

}  // namespace
}  // namespace lidgate_test
