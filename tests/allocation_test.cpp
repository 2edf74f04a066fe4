// The tool allocates nothing on the heap. Every command runs, on its success path and
// on its main failure paths, in a child whose allocations are counted from just before
// the tool's entry until after the tool's last exit handler; those made inside platform
// calls are the simulator's (it stands in for the operating system, which may
// allocate) and are left out. The child reports through memory it shares with the
// test, so the count outlives the child's exit.
#include "allocation_count.h"
#include "harness.h"
#include "scenarios.h"
#include "watch_scenes.h"

#include "cli/command_line.h"
#include "cli/entry.h"
#include "platform/notifications.h"
#include "platform/system.h"

#include <CoreGraphics/CoreGraphics.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lidgate_test {
namespace {

struct Counted {
    Outcome outcome;
    AllocationReport report;
};

Counted run_counted(const json &world, const std::vector<std::string> &arguments, const RunOptions &options = {}) {
    SharedAllocationReport page;
    Outcome outcome = run_in_child(
        world,
        [&] {
            std::vector<const char *> argv{"lidgate"};
            for (const std::string &argument : arguments) argv.push_back(argument.c_str());
            argv.push_back(nullptr);
            return count_allocations_while(
                page.report(), [&] { return run_lidgate(static_cast<int>(argv.size() - 1), argv.data()); });
        },
        options);
    return {outcome, *page.report()};
}

void expect_no_allocation_by_the_tool(const Scenario &scenario) {
    SCOPED_TRACE(std::string(scenario.name) + ": lidgate " + testing::PrintToString(scenario.arguments));
    RunOptions options;
    options.record = scenario.record;
    const Counted counted = run_counted(scenario.world, scenario.arguments, options);
    const Outcome &outcome = counted.outcome;
    ASSERT_EQ(outcome.status, scenario.status) << outcome.out << outcome.err;
    if (scenario.line.empty()) {
        EXPECT_EQ(outcome.out + outcome.err, "");
    } else {
        // The hold's marker ends its output without a newline.
        EXPECT_NE((outcome.out + outcome.err + "\n").find(scenario.line + "\n"), std::string::npos)
            << outcome.out << outcome.err;
    }
    ASSERT_TRUE(counted.report.finished) << "the child never reached its last exit handler";
    EXPECT_EQ(counted.report.at_exit.outside_platform, 0);
    // A run that reached the platform was seen doing so: the simulator allocates.
    if (!outcome.trace.empty()) {
        EXPECT_GT(counted.report.at_exit.inside_platform, 0);
    }
}

void expect_no_allocation_where_runs_end(int status) {
    size_t runs = 0;
    for (const Scenario &scenario : scenarios()) {
        if (scenario.status != status) continue;
        expect_no_allocation_by_the_tool(scenario);
        ++runs;
    }
    EXPECT_GT(runs, 0u) << "the catalogue has no scenario that ends with status " << status;
}

TEST(NoHeapAllocation, OnEverySuccessPath) { expect_no_allocation_where_runs_end(0); }

TEST(NoHeapAllocation, OnTheMainFailurePaths) { expect_no_allocation_where_runs_end(1); }

// The watch runs for days: after its start nothing may be allocated, and nothing is
// at its start either. One short scene takes it down each of its paths: an arrival and
// its "off", an unplug and its "--recover", a child that cannot be started and the
// retry after it, a look the window server refuses, the Mac sleeping and waking with
// the panel brought back, notifications that stop coming and the looks a second
// after, and a signal that makes it bring the panel back and stop; all of it waiting
// in the run loop and told by its callbacks.
TEST(NoHeapAllocation, WhileTheWatchRuns) {
    json world = default_world();
    world["displays"][1].update({{"vendor", 4268}, {"model", 16620}, {"serial", 7}});  // named at its arrival
    world["faults"] = json::array({fault_entry("posix_spawn", 11, 3)});  // the third command it starts
    world["events"] = {
        set_at(5, "/displays/1/online", 0),
        set_at(8, "/displays/1/online", 1),
        set_at(20, "/list_error", 1002),
        set_at(20.5, "/displays/1/bounds", json::array({-2560, 0, 2560, 1440})),  // announced: a look, refused
        set_at(21, "/list_error", 0),
        sleep_at(25, 60),
        set_at(85, "/displays/0/online", 1),
        set_at(85, "/displays/0/active", 1),
        // Dark at the unplug: "--recover" gives the only screen a level of its own.
        set_at(100, "/displays/0/brightness", 0),
        set_at(100, "/backlight_services/0/properties/IOPowerManagement/CurrentPowerState", 0),
        set_at(101, "/displays/1/online", 0),
        // The platform stops telling: the safety look finds the monitor back untold.
        set_at(130, "/notifications", false),
        set_at(131, "/displays/1/online", 1),
        signal_at(200, "TERM"),
    };
    const Counted counted = run_counted(world, {"watch"});
    const Outcome &outcome = counted.outcome;
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const std::vector<std::string> log = log_texts(outcome.out);
    for (const char *path : {"lidgate off: Built-in display disconnected.",
                             "lidgate --recover 1: Built-in display reconnected.",
                             "lidgate off could not be run: Resource temporarily unavailable.", "Trying again in 2 s.",
                             "Listing displays failed (Core Graphics error 1002); looking again.",
                             "Listing displays works again.", "The Mac woke from sleep; looking afresh.",
                             "DEL 16620 #7 arrived.",
                             "The displays changed without being announced; looking once a second from now on.",
                             "Stopping on SIGTERM: bringing the built-in display back.", "Stopped."}) {
        EXPECT_NE(std::find(log.begin(), log.end(), path), log.end()) << "the scene missed a path: " << path << "\n"
                                                                        << outcome.out;
    }
    ASSERT_TRUE(counted.report.finished) << "the watch never reached its last exit handler";
    EXPECT_EQ(counted.report.at_exit.outside_platform, 0);
    EXPECT_GT(counted.report.at_exit.inside_platform, 0);
}

// The lid and a Mac that keeps its panel out allocate nothing either: the lid read at
// every look and told of, a closing on the panel out and an opening that counts the
// monitor as arriving, the bring-backs that fail until a lid cycle, the spoken hint, a
// lid closed without a monitor (the Mac sleeps until it opens) and a stop behind the
// closed lid; and, without --force, the line that says why the panel stays in.
TEST(NoHeapAllocation, WhileTheWatchFollowsTheLid) {
    json world = default_world();
    world["displays"][1].update({{"vendor", 4268}, {"model", 16620}, {"serial", 7}});
    world["model"] = "Mac15,12";
    world["disabled_panel_returns"] = "on_lid_cycle";
    world["events"] = {
        set_at(5, "/lid", "closed"),       set_at(10, "/lid", "open"),
        set_at(20, "/displays/1/online", 0),  // out until a lid cycle: the hint at 50 s
        set_at(60, "/lid", "closed"),      set_at(90, "/lid", "open"),
        set_at(95, "/displays/1/online", 1), set_at(100, "/lid", "closed"),
        signal_at(110, "TERM"),
    };
    const Counted forced = run_counted(world, {"watch", "--force"});
    ASSERT_EQ(forced.outcome.status, 0) << forced.outcome.out << forced.outcome.err;
    const std::vector<std::string> log = log_texts(forced.outcome.out);
    for (const char *path :
         {"The lid was closed with the built-in display out: once it opens, the display is brought back if no external "
          "display is online, and taken out again once an awake one has settled.",
          "The lid was opened with DEL 16620 #7 here.", "lidgate off --force: Built-in display disconnected.",
          "lidgate --recover 1 failed (status 1): On this Mac, close the lid and open it again to bring the built-in "
          "display back.",
          "No screen has been lit for 30 s since the last external display left; saying how to get one back.",
          "The lid was opened.",
          "Stopping on SIGTERM with the lid closed: opening it brings the built-in display back."}) {
        EXPECT_NE(std::find(log.begin(), log.end(), path), log.end()) << "the scene missed a path: " << path << "\n"
                                                                        << forced.outcome.out;
    }
    EXPECT_TRUE(made_call(forced.outcome, "say"));
    ASSERT_TRUE(forced.report.finished) << "the watch never reached its last exit handler";
    EXPECT_EQ(forced.report.at_exit.outside_platform, 0);

    world["events"] = {signal_at(5, "TERM")};
    const Counted kept = run_counted(world, {"watch"});
    ASSERT_EQ(kept.outcome.status, 0) << kept.outcome.err;
    EXPECT_EQ(log_texts(kept.outcome.out)[2],
              "On this Mac a built-in display taken out comes back only when the lid is closed and opened; start the "
              "watch with --force to take it out anyway.")
        << kept.outcome.out;
    ASSERT_TRUE(kept.report.finished);
    EXPECT_EQ(kept.report.at_exit.outside_platform, 0);
}

// With a hook and the JSON log: the hook's start and its variables, what it prints read
// between the waits, the waits beside it (an unplug while it runs, the bring-back made at
// once), its end at its limit, outcomes queued behind it, one that fails, and the
// stopping hook.
TEST(NoHeapAllocation, WhileTheWatchRunsItsHooks) {
    ScratchDirectory scratch;
    const std::string first = scratch.path("first");
    json world = default_world();
    world["displays"][1].update({{"vendor", 4268}, {"model", 16620}, {"serial", 7}});
    world["events"] = {
        set_at(5, "/displays/1/online", 0),
        set_at(8, "/displays/1/online", 1),
        signal_at(30, "TERM"),
    };
    const std::string hook = "printf '%s [%s]\\n' \"$LIDGATE_EVENT\" \"$LIDGATE_MONITOR\"; [ -e " + first +
                             " ] || { : > " + first + "; sleep 60; }; [ \"$LIDGATE_EVENT\" != back ] || exit 2";
    const Counted counted = run_counted(world, {"watch", "--json", "--exec", hook});
    const Outcome &outcome = counted.outcome;
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    for (const char *path : {R"("event":"hook","action":null,"panel":1,"monitor":"DEL 16620 #7","message":"out [DEL 16620 #7]")",
                             R"("message":"lidgate --recover 1: Built-in display reconnected.")",
                             R"("message":"The hook for out was still running after 10 s: ended by SIGTERM.")",
                             R"("message":"back [DEL 16620 #7]")",  // it exits 2: counted, the hook failing still
                             R"("message":"The hook runs without failing again.")",
                             R"("message":"stopping []")", R"("message":"Stopped.")"}) {
        EXPECT_NE(outcome.out.find(path), std::string::npos) << "the scene missed a path: " << path << "\n"
                                                              << outcome.out;
    }
    ASSERT_TRUE(counted.report.finished) << "the watch never reached its last exit handler";
    EXPECT_EQ(counted.report.at_exit.outside_platform, 0);
    EXPECT_GT(counted.report.at_exit.inside_platform, 0);
}

// Matching monitors against "--only" and "--ignore" at every look, and the first line
// that names them, allocate nothing either: a desk monitor that matches comes and goes,
// a projector that does not stays.
TEST(NoHeapAllocation, WhileTheWatchMatchesMonitors) {
    json desk = monitor(2, true);
    desk.update({{"vendor", 4268}, {"model", 16620}, {"serial", 7}, {"online", 0}});  // DEL
    json projector = monitor(3);
    projector.update({{"vendor", 5651}, {"model", 2}});  // EPS
    json world = world_of({panel(1), desk, projector}, {backlight()},
                          {desktop_window(41, {0, 0, 1512, 982}), desktop_window(42, {1512, 0, 2560, 1440})});
    world["events"] = {set_at(3, "/displays/1/online", 1), set_at(10, "/displays/1/online", 0),
                       set_at(15, "/displays/2/online", 0), signal_at(20, "TERM")};
    const Counted counted = run_counted(
        world, {"watch", "--only", "DEL:16620:7", "--only", "0x00ABCDEF", "--ignore", "EPS:2", "--settle", "0.5"});
    const Outcome &outcome = counted.outcome;
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const std::vector<std::string> log = log_texts(outcome.out);
    for (const char *path : {"Watching the displays: only DEL:16620:7, 0x00ABCDEF; ignoring EPS:2; settling 0.5 s.",
                             "DEL 16620 #7 arrived.", "lidgate off --onto 2: Built-in display disconnected.",
                             "lidgate --recover 1: Built-in display reconnected."}) {
        EXPECT_NE(std::find(log.begin(), log.end(), path), log.end()) << "the scene missed a path: " << path << "\n"
                                                                        << outcome.out;
    }
    EXPECT_TRUE(made_call(outcome, "CGDisplaySerialNumber")) << "the patterns were matched";
    ASSERT_TRUE(counted.report.finished) << "the watch never reached its last exit handler";
    EXPECT_EQ(counted.report.at_exit.outside_platform, 0);
    EXPECT_GT(counted.report.at_exit.inside_platform, 0);
}

// "lidgate events" follows for as long as a status bar runs: nothing it does while it
// waits and tells allocates. One scene takes it down each of its paths, in both forms:
// a monitor leaving and arriving (named then), its sleep, the lid closed and opened,
// a look the window server refuses, the Mac asleep an hour, a panel that goes dark
// untold, notifications that stop coming and the looks a second after, and a signal.
TEST(NoHeapAllocation, WhileEventsFollows) {
    json world = default_world();
    world["events"] = {
        set_at(5, "/displays/1/online", 0),
        set_at(8, "/displays/1/online", 1),
        set_at(12, "/displays/1/asleep", 1),
        set_at(14, "/displays/1/asleep", 0),
        set_at(16, "/lid", "closed"),
        set_at(18, "/lid", "open"),
        set_at(20, "/list_error", 1002),
        set_at(20.5, "/displays/1/bounds", json::array({-2560, 0, 2560, 1440})),  // announced: a look, refused
        set_at(21, "/list_error", 0),
        sleep_at(25, 3600),
        set_at(3700, "/displays/0/brightness", 0),
        set_at(3700, "/backlight_services/0/properties/IOPowerManagement/CurrentPowerState", 0),
        set_at(3800, "/notifications", false),
        set_at(3801, "/displays/1/online", 0),
        signal_at(3900, "TERM"),
    };
    for (const char *form : {"", "--json"}) {
        SCOPED_TRACE(form);
        std::vector<std::string> arguments{"events"};
        if (*form != '\0') arguments.push_back(form);
        const Counted counted = run_counted(world, arguments);
        const Outcome &outcome = counted.outcome;
        ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        for (const char *word : {"left", "arrived", "asleep", "awake", "lid-closed", "lid-opened", "panel-out",
                                 "panel-in", "sleep", "wake", "panel-dark"}) {
            const std::string said = *form == '\0' ? std::string(" ") + word : std::string("\"") + word + "\"";
            EXPECT_NE(outcome.out.find(said), std::string::npos) << "the scene missed a path: " << word << "\n"
                                                                 << outcome.out;
        }
        const std::vector<std::string> waits = calls_of(outcome, "CFRunLoopRunInMode");
        EXPECT_NE(std::find_if(waits.begin(), waits.end(),
                               [](const std::string &wait) { return wait.rfind("CFRunLoopRunInMode(1000000)", 0) == 0; }),
                  waits.end())
            << "never looked once a second after the untold change";
        ASSERT_TRUE(counted.report.finished) << "events never reached its last exit handler";
        EXPECT_EQ(counted.report.at_exit.outside_platform, 0);
        EXPECT_GT(counted.report.at_exit.inside_platform, 0);
    }
}

// The run-loop wait and every callback it runs (a reconfiguration, the power messages
// and their answers, the signal's byte in the pipe): none allocates, and neither do
// the registrations and their removal.
TEST(NoHeapAllocation, WhileWaitingToBeToldAndOnEveryCallback) {
    constexpr int64_t kSecond = 1'000'000;
    json world = default_world();
    world["events"] = {
        event_entry(kSecond, "/displays/1/online", 0),
        {{"at_us", 2 * kSecond}, {"sleep_us", 60 * kSecond}},
        {{"at_us", 70 * kSecond}, {"signal", "TERM"}},
    };
    SharedAllocationReport page;
    const Outcome outcome = run_in_child(world, [&] {
        return count_allocations_while(page.report(), [] {
            catch_termination_signals();
            const NotificationsStarted started = start_notifications();
            if (!started.displays || !started.power || !started.signals) return 1;
            int told = 0;
            for (int wait = 0; wait < 3; ++wait) {
                const Notices notices = wait_for_notices(120 * kSecond);
                told += notices.displays + 2 * notices.wake + 4 * notices.signal;
            }
            stop_notifications();
            return told == 7 ? 0 : 2;
        });
    });
    ASSERT_EQ(outcome.status, 0) << "the wait missed what it was to be told" << outcome.err;
    EXPECT_EQ(calls_of(outcome, "IOAllowPowerChange").size(), 2u);
    ASSERT_TRUE(page.report()->finished);
    EXPECT_EQ(page.report()->at_exit.outside_platform, 0);
    EXPECT_GT(page.report()->at_exit.inside_platform, 0);
}

// The instrument itself: a count of zero means something only if the count sees
// allocations where they are made.
void *volatile kept;  // keeps the compiler from eliding an allocation and its release

void allocate_at_exit() {
    kept = std::malloc(8);
    std::free(kept);
}

TEST(AllocationCount, SeesEveryKindOfAllocationOutsidePlatformCalls) {
    SharedAllocationReport page;
    const Outcome outcome = run_in_child(json(nullptr), [&] {
        return count_allocations_while(page.report(), [] {
            std::atexit(allocate_at_exit);  // registered after counting began: part of the run
            kept = std::malloc(16);
            std::free(kept);
            kept = std::calloc(2, 8);
            std::free(kept);
            kept = std::realloc(nullptr, 16);
            std::free(kept);
            void *aligned = nullptr;
            if (posix_memalign(&aligned, 64, 16) == 0) std::free(aligned);
            kept = aligned;
            int *number = new int(7);
            kept = number;
            delete number;
            return 0;
        });
    });
    ASSERT_EQ(outcome.status, 0);
    ASSERT_TRUE(page.report()->finished);
    EXPECT_EQ(page.report()->at_exit.outside_platform, 6);
    EXPECT_EQ(page.report()->at_exit.inside_platform, 0);
}

TEST(AllocationCount, LeavesOutWhatPlatformCallsAllocate) {
    SharedAllocationReport page;
    const Outcome outcome = run_in_child(default_world(), [&] {
        return count_allocations_while(page.report(), [] { return CGDisplayIsOnline(1) == 1 ? 0 : 2; });
    });
    ASSERT_EQ(outcome.status, 0);
    ASSERT_TRUE(page.report()->finished);
    EXPECT_EQ(page.report()->at_exit.outside_platform, 0);
    EXPECT_GT(page.report()->at_exit.inside_platform, 0);  // the session starting, the trace
}

// The seam's services for a command that runs a long time leave the tool nothing to
// allocate: the clocks, a pause, and a child run of its own command with its output
// in a buffer of the caller's.
TEST(AllocationCount, LeavesOutWhatTheClocksAndAChildRunAllocate) {
    SharedAllocationReport page;
    const Outcome outcome = run_in_child(default_world(), [&] {
        return count_allocations_while(page.report(), [] {
            char text[kLocalTimeTextSize];
            const bool told = format_local_time(text);
            pause_microseconds(1000);
            const char *const status[] = {"status", nullptr};
            char output[256];
            const OwnCommandExit exit = run_own_command(status, output, sizeof output);
            return told && monotonic_microseconds() > 0 && exit.exit_status == 0 ? 0 : 2;
        });
    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_TRUE(page.report()->finished);
    EXPECT_EQ(page.report()->at_exit.outside_platform, 0);
    EXPECT_GT(page.report()->at_exit.inside_platform, 0);
}

// Why the streams get their buffers first: left to itself, the C library allocates a
// stream's buffer at its first write. (A stream of its own, since the test's standard
// output may have its buffer already.)
TEST(AllocationCount, SeesTheCLibraryAllocateAStreamBufferOnFirstUse) {
    SharedAllocationReport page;
    const Outcome outcome = run_in_child(json(nullptr), [&] {
        FILE *stream = fdopen(dup(STDOUT_FILENO), "w");
        if (stream == nullptr) return 2;
        start_counting_until_exit(page.report());
        std::fprintf(stream, "first line\n");
        return 0;
    });
    ASSERT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "first line\n");
    ASSERT_TRUE(page.report()->finished);
    EXPECT_EQ(page.report()->at_exit.outside_platform, 1);
}

}  // namespace
}  // namespace lidgate_test
