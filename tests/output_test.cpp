// Standard output that cannot be written: every command but the hold ends with one
// line that says so and status 1, instead of a success that nobody saw. The runs
// write to /dev/full, where every write fails.
#include "harness.h"
#include "worlds.h"

#include <gtest/gtest.h>

namespace lidgate_test {
namespace {

const char *const kCannotWrite = "Could not write to standard output.\n";

struct Unwritten {
    const char *why;
    json world;
    std::vector<std::string> arguments;
    int status;
    const char *err;
    // What the run did all the same, as the world shows it afterwards.
    const char *pointer;
    json value;
};

TEST(Output, AFailedWriteToStandardOutputIsAFailureOfItsOwn) {
    const json standard = default_world();
    const json dark_panel = desktop_world({}, {backlight(kPanelVendor, kPanelModel, 0, 4)});
    const json offline = desktop_world({{"online", 0}, {"active", 0}}, {backlight()});
    const Unwritten cases[] = {
        {"status: its report is lost", standard, {"status"}, 1, kCannotWrite, "/displays/0/brightness", 0.75},
        {"verify on a lit panel", standard, {"verify"}, 1, kCannotWrite, "/displays/0/brightness", 0.75},
        {"verify on a dark panel: status 1 either way, and now it says why", dark_panel, {"verify"}, 1,
         kCannotWrite, "/displays/0/brightness", 0.75},
        {"brightness", standard, {"brightness"}, 1, kCannotWrite, "/displays/0/brightness", 0.75},
        {"help", standard, {"--help"}, 1, kCannotWrite, "/displays/0/brightness", 0.75},
        {"dim: the panel is dark, but the D line never came", standard, {"dim"}, 1, kCannotWrite,
         "/displays/0/brightness", 0},
        {"off: the panel is off, but nobody was told", standard, {"off"}, 1, kCannotWrite, "/displays/0/online", 0},
        {"off on a panel already offline", offline, {"off"}, 1, kCannotWrite, "/displays/0/online", 0},
        {"on: its success exit checks too", offline, {"on"}, 1, kCannotWrite, "/displays/0/online", 1},
        {"--recover", offline, {"--recover", "1", "--brightness", "0.9"}, 1, kCannotWrite,
         "/displays/0/brightness", 0.9},
        {"enable prints nothing, so nothing can fail", three_displays({{"online", 0}, {"active", 0}}),
         {"enable", "5"}, 0, "", "/displays/2/online", 1},
        {"a failure keeps its own line and status", with(standard, fault("DisplayServicesSetBrightness", 1)),
         {"off", "--dim"}, 1, "Could not dim the built-in display.\n", "/displays/0/brightness", 0.75},
        {"the hold is exempt: its parent may have gone, and it ends all the same", standard,
         {"--hold-off", "--brightness", "0.8"}, 0, "", "/displays/0/brightness", 0.8},
    };
    RunOptions to_full_device;
    to_full_device.stdout_full = true;
    for (const Unwritten &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_entry(c.world, c.arguments, to_full_device);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.world[json::json_pointer(c.pointer)], c.value);
        // Help touches no platform at all, so it leaves no trace to check.
        if (c.arguments[0] != "--help") expect_nothing_left(outcome);
    }
}

TEST(Output, WithStandardOutputClosedNoFileTheToolOpensTakesItsPlace) {
    // Started with descriptor 1 closed, as `lidgate off >&-` is: the first file the
    // tool opened would be numbered 1 and get every line meant for standard output.
    // The session locks' files are opened above the standard descriptors, so the
    // writes fail, and the run says so, as it does for any output that is lost.
    const json standard = default_world();
    const json offline = desktop_world({{"online", 0}, {"active", 0}}, {backlight()});
    const json watched = with(standard, {{"events", {{{"at_us", 3 * 1000000}, {"signal", "TERM"}}}}});
    const Unwritten cases[] = {
        {"status", standard, {"status"}, 1, kCannotWrite, "/displays/0/online", 1},
        {"list", standard, {"list"}, 1, kCannotWrite, "/displays/0/online", 1},
        {"--version", standard, {"--version"}, 1, kCannotWrite, "/displays/0/online", 1},
        {"off: the panel is off, and the line that says so is lost, not kept in the lock", standard, {"off"}, 1,
         kCannotWrite, "/displays/0/online", 0},
        {"off --dim", standard, {"off", "--dim"}, 1, kCannotWrite, "/displays/0/brightness", 0},
        {"dim", standard, {"dim"}, 1, kCannotWrite, "/displays/0/brightness", 0},
        {"on", offline, {"on"}, 1, kCannotWrite, "/displays/0/online", 1},
        {"--recover", offline, {"--recover", "1", "--brightness", "0.9"}, 1, kCannotWrite,
         "/displays/0/brightness", 0.9},
        {"disable prints nothing, so nothing can fail", three_displays(), {"disable", "5"}, 0, "",
         "/displays/2/online", 0},
        {"the hold is exempt", standard, {"--hold-off", "--brightness", "0.8"}, 0, "", "/displays/0/brightness",
         0.8},
        {"the watch is exempt: it takes the panel out, and its log goes nowhere", watched, {"watch"}, 0, "",
         "/displays/0/online", 1},
    };
    RunOptions closed;
    closed.close_stdout = true;
    for (const Unwritten &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_program(lidgate_binary(), c.world, c.arguments, closed);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.world[json::json_pointer(c.pointer)], c.value);
        for (const auto &[name, content] : outcome.session_locks) {
            // A lock's file only ever holds the lock: never a line meant for standard output.
            EXPECT_EQ(content, "") << name << " lock holds \"" << content << "\"";
        }
        if (c.arguments[0] != "--version") expect_nothing_left(outcome);
    }
}

TEST(Output, AWrittenReportStillEndsWithStatusZero) {
    // The same commands with an ordinary file for standard output, so that the line
    // above is not simply written every time.
    for (const char *command : {"status", "brightness", "--help"}) {
        SCOPED_TRACE(command);
        const Outcome outcome = run_entry(default_world(), {command});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_FALSE(outcome.out.empty());
    }
}

}  // namespace
}  // namespace lidgate_test
