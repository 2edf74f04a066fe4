// Temporary mirroring: finding the panel's desktop window, mirroring for this
// process only, waiting for the desktop to clear, and confirming the external
// display that takes over.
#include "switching/mirror.h"

#include "harness.h"
#include "worlds.h"

#include "lidgate_sim/trace_format.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace lidgate_test {
namespace {

using lidgate_sim::trace_line;

// Rectangles are x, y, width and height in points. The monitor starts at x = 1512, exactly the
// panel's width, so the two displays touch but share no origin, and a desktop window can match one
// of them only.
const json kPanelBounds = {0, 0, 1512, 982};
const json kMonitorBounds = {1512, 0, 2560, 1440};

// Runs in a child because a failure ends the whole process and because the mirroring lasts no
// longer than its process. The mirror state is printed before the child returns, since the world
// read afterwards already shows it undone. Display 1 is the panel, display 2 the external one.
Outcome mirror(const json &world) {
    return run_in_child(world, [] {
        mirror_builtin_for_disconnect(1, 2);
        std::printf("mirrors=%u\n", CGDisplayMirrorsDisplay(1));
        return 0;
    });
}

// The extra changes are laid over the finished world, so a case can add a fault or a top-level
// setting such as the desktop level without building the displays again.
json windows_world(const std::vector<json> &windows, const json &extra = json::object()) {
    return with(world_of({panel(1), monitor(2, true)}, {backlight()}, windows), extra);
}

// The expected trace of one clearing test: it asks about a single window by number, unlike the
// search. The array(1) result also demands that the window was still listed at that moment.
std::string watch_of(int window) {
    return trace_line("CGWindowListCopyWindowInfo", {8, window}, "array(1)");
}

struct Search {
    const char *why;
    json world;
    int watched;  // the window whose clearing is awaited; 0: the fixed wait
};

// A search that finds nothing is no failure: the run still mirrors and exits with 0, but pauses
// for a fixed 500000 microseconds in place of watching a window. That fallback is how a rejected
// window shows in the trace.
TEST(DesktopWindowSearch, FindsTheDocksWindowCoveringThePanelOnTheLayerBelowTheDesktop) {
    json mistyped_layer = desktop_window(7, kPanelBounds);
    // The text spells the right layer, so the type is the one thing wrong with this window. The
    // bounds and the number below are mistyped in the same way, with the right digits as text.
    mistyped_layer["layer"] = std::to_string(kDesktopLevel - 1);
    json number_zero = desktop_window(0, kPanelBounds);
    json mistyped_bounds = desktop_window(7, kPanelBounds);
    mistyped_bounds["bounds"] = "0 0 1512 982";
    json mistyped_number = desktop_window(7, kPanelBounds);
    mistyped_number["number"] = "7";
    json no_owner = desktop_window(7, kPanelBounds);
    no_owner.erase("owner");
    json finder = desktop_window(7, kPanelBounds);
    finder["owner"] = "Finder";
    json lower_case = desktop_window(7, kPanelBounds);
    lower_case["owner"] = "dock";
    json on_desktop_level = desktop_window(7, kPanelBounds);
    on_desktop_level["layer"] = kDesktopLevel;
    json top_layer = desktop_window(7, kPanelBounds);
    // The largest 32-bit value. With the desktop level at -2147483648, one less wraps around to
    // exactly this number, so a search that let the subtraction wrap would wrongly accept the
    // window.
    top_layer["layer"] = 2147483647;
    // Each rejected window differs from a matching one in a single respect, so a failing row
    // points at one condition. In the row with two matches, 9 is listed before 7 and expected,
    // which rules out picking the lowest number.
    const Search cases[] = {
        {"the default world's panel window", default_world(), 41},
        {"no window list at all",
         windows_world({desktop_window(7, kPanelBounds)},
                       fault("CGWindowListCopyWindowInfo", nullptr, 1)),
         0},
        {"an empty window list", windows_world({}), 0},
        {"only the external display's desktop", windows_world({desktop_window(8, kMonitorBounds)}), 0},
        {"two matches: the first in the list's order",
         windows_world({desktop_window(8, kMonitorBounds), desktop_window(9, kPanelBounds), desktop_window(7, kPanelBounds)}), 9},
        {"bounds off by one point", windows_world({desktop_window(7, {0, 0, 1512, 981})}), 0},
        {"bounds off by half a point", windows_world({desktop_window(7, {0.5, 0, 1512, 982})}), 0},
        {"another owner", windows_world({finder}), 0},
        {"owner names are compared with case", windows_world({lower_case}), 0},
        {"no owner", windows_world({no_owner}), 0},
        {"a layer given as text is no layer", windows_world({mistyped_layer}), 0},
        {"the desktop level itself is not the layer below it", windows_world({on_desktop_level}), 0},
        {"bounds that are not a rectangle dictionary", windows_world({mistyped_bounds}), 0},
        {"a window number given as text", windows_world({mistyped_number}), 0},
        {"a matching window whose number reads as 0 counts as none", windows_world({number_zero}), 0},
        {"a desktop level at the very bottom has no layer below it, even after wrapping around",
         windows_world({top_layer}, {{"desktop_window_level", -2147483648LL}}), 0},
    };
    for (const Search &search : cases) {
        SCOPED_TRACE(search.why);
        const Outcome outcome = mirror(search.world);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, "mirrors=2\n");
        // The first copy of the list is the search itself; those from index 1 on test whether the
        // window has cleared.
        const std::vector<std::string> watches = calls_of(outcome, "CGWindowListCopyWindowInfo");
        const std::vector<std::string> fixed_wait = calls_of(outcome, "usleep");
        if (search.watched == 0) {
            EXPECT_EQ(watches.size(), 1u) << "only the search copies the list";
            EXPECT_EQ(fixed_wait, std::vector<std::string>{trace_line("usleep", {500000}, "0")});
        } else {
            // An assertion that ends the test, because the next line reads index 1.
            ASSERT_GE(watches.size(), 2u);
            EXPECT_EQ(watches[1], watch_of(search.watched));
            // Watching a window pauses with usleep too, in shorter steps, so the trace may hold
            // such calls and just the 500000 one has to be absent.
            EXPECT_EQ(std::count(fixed_wait.begin(), fixed_wait.end(), trace_line("usleep", {500000}, "0")), 0);
        }
        expect_nothing_left(outcome);
    }
}

// Each round tests the window and pauses if it is still on screen; after the loop one last test
// decides. Clearing at 200 ms gives tests at 0, 100 and 200 ms plus the last one: 4 tests, 2
// pauses. A window that stays costs 15 rounds and the last test: 16 tests, 15 pauses.
TEST(DesktopClearing, WaitsUpToFifteenPausesAndTestsOnceMoreAtTheEnd) {
    struct Case {
        const char *why;
        json world;
        int status;
        const char *err;
        size_t tests;
        size_t pauses;
    };
    const json stays = with(default_world(), changed_displays({{"never", {"desktop_clear"}}}));
    // Built on the world that never clears, so the renumbering at 100 ms is the sole reason the
    // watched window disappears. The test at 0 sees it, the one at 100 ms does not, and the last
    // one confirms: 3 tests, 1 pause.
    const json vanishes = with(stays, event(100000, "/windows/0/number", 99));
    const Case cases[] = {
        {"clears at 200 ms: off at the third test, tested once more at once", default_world(), 0, "", 4, 2},
        {"gone from the window server counts as cleared", vanishes, 0, "", 3, 1},
        {"still on screen: a sixteenth test, then the failure", stays, 1,
         "The built-in desktop did not clear before disconnecting.\n", 16, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = mirror(c.world);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
        // The extra one is the search's own copy of the list.
        EXPECT_EQ(calls_of(outcome, "CGWindowListCopyWindowInfo").size(), 1 + c.tests);
        EXPECT_EQ(calls_of(outcome, "usleep").size(), c.pauses);
        // Virtual time moves with the pauses alone, which fixes each at 100000 microseconds; the
        // failing case gives up after 1.5 s.
        EXPECT_EQ(outcome.world["clock_us"], 100000 * static_cast<int>(c.pauses));
        expect_nothing_left(outcome);
    }
}

// Asks about window 7 directly, without any mirroring. A missing mark, a missing window and a
// missing list all read as not on screen, so a caller cannot tell them apart.
TEST(WindowOnScreen, IsTrueOnlyForTheTrueObjectOfAListedWindow) {
    json off_screen = desktop_window(7, kPanelBounds);
    off_screen["onscreen"] = false;
    json numeric = desktop_window(7, kPanelBounds);
    // A number object holding 1 is not the Boolean true object, so a reading that converted
    // numbers would give the wrong answer here.
    numeric["onscreen"] = 1;
    json unmarked = desktop_window(7, kPanelBounds);
    unmarked.erase("onscreen");
    struct Case {
        const char *why;
        json world;
        bool onscreen;
    };
    const Case cases[] = {
        {"on screen", windows_world({desktop_window(7, kPanelBounds)}), true},
        {"marked off screen", windows_world({off_screen}), false},
        {"marked with a number, not the true object", windows_world({numeric}), false},
        {"not marked", windows_world({unmarked}), false},
        {"not listed", windows_world({desktop_window(8, kPanelBounds)}), false},
        {"no list", windows_world({desktop_window(7, kPanelBounds)},
                                  fault("CGWindowListCopyWindowInfo", nullptr)),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The exit status carries the answer, 0 for true and 1 for false. As 1 could also be a
        // failure, the trace must end with the clean exit as well.
        const Outcome outcome = run_in_child(c.world, [] { return window_is_onscreen(7) ? 0 : 1; });
        EXPECT_EQ(outcome.status, c.onscreen ? 0 : 1) << outcome.err;
        EXPECT_EQ(outcome.trace.back(), clean_exit());
    }
}

TEST(TemporaryMirroring, EndsTheRunWhenTheMirrorOrTheExternalDisplayFails) {
    struct Case {
        const char *why;
        json world;
        const char *err;
        bool cancelled;
    };
    // Changes the external display alone and leaves the panel as it is; an empty object gives the
    // default world. The sleep event at 100 ms falls inside the 200 ms the desktop takes to clear,
    // so the display is fine when mirrored and gone when checked afterwards.
    const auto external = [](const json &changes) { return with(default_world(), changed_displays({}, changes)); };
    const Case cases[] = {
        {"no transaction", with(default_world(), fault("CGBeginDisplayConfiguration", 1004)),
         "Preparing the built-in display for disconnect failed (Core Graphics error 1004).\n", false},
        {"the mirror refused: cancelled, and the code named",
         with(default_world(), fault("CGConfigureDisplayMirrorOfDisplay", 1001)),
         "Temporarily mirroring the built-in display failed (Core Graphics error 1001).\n", true},
        {"completing refused", with(default_world(), fault("CGCompleteDisplayConfiguration", 1004)),
         "Temporarily mirroring the built-in display failed (Core Graphics error 1004).\n", false},
        {"the mirror never shows (no desktop window to watch)",
         with(windows_world({}), changed_displays({{"never", {"mirror"}}})),
         "The external monitor did not stay available during the disconnect.\n", false},
        {"the external display asleep after the mirroring", with(external({}), event(100000, "/displays/1/asleep", 1)),
         "The external monitor did not stay available during the disconnect.\n", false},
        {"the external display inactive", external({{"active", 0}}),
         "The external monitor did not stay available during the disconnect.\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = mirror(c.world);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, c.err);
        // A cancel is expected just where a transaction was begun and not yet completed. A refused
        // begin leaves nothing to cancel, and after a completion, even a refused one, none may
        // follow.
        EXPECT_EQ(made_call(outcome, "CGCancelDisplayConfiguration"), c.cancelled);
        EXPECT_EQ(outcome.world["displays"][0]["mirrors"], 0) << "nothing of the mirror outlives the run";
        EXPECT_EQ(outcome.world["app_configurations"], json::array());
        expect_nothing_left(outcome);
    }
}

TEST(TemporaryMirroring, AnAsleepAnswerOtherThanOneStillCountsAsAvailable) {
    // Only the answer 1 means asleep; testing for any nonzero value would end this run with an
    // error.
    const json world = with(default_world(), changed_displays({}, {{"asleep", 2}}));
    const Outcome outcome = mirror(world);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
}

TEST(TemporaryMirroring, LastsAsLongAsTheProcessAndNoLonger) {
    const Outcome outcome = mirror(default_world());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "mirrors=2\n") << "in force when the call returns";
    EXPECT_EQ(calls_of(outcome, "CGCompleteDisplayConfiguration"),
              std::vector<std::string>{trace_line("CGCompleteDisplayConfiguration", {0}, "0")});
    // This world is read after the child has ended, so it shows the panel, both mirror sets and
    // the desktop window back as they were.
    EXPECT_EQ(outcome.world["displays"][0]["mirrors"], 0);
    EXPECT_EQ(outcome.world["displays"][0]["in_mirror_set"], 0);
    EXPECT_EQ(outcome.world["displays"][1]["in_mirror_set"], 0);
    EXPECT_EQ(outcome.world["windows"][0]["onscreen"], true);
    EXPECT_EQ(outcome.world["app_configurations"], json::array());
}

// SIGKILL leaves the process no chance to clean up, so the undoing cannot depend on its own code.
TEST(TemporaryMirroring, IsUndoneEvenWhenItsProcessIsKilled) {
    ScratchDirectory scratch;
    const std::string world = scratch.path("world.json");
    write_text(world, default_world().dump());
    int mirrored[2] = {-1, -1};
    ASSERT_EQ(pipe2(mirrored, O_CLOEXEC), 0);
    // The holder says on its standard output when the mirroring is in force, then
    // waits to be killed.
    const pid_t holder = start_child(world, "", {-1, mirrored[1], -1}, [] {
        mirror_builtin_for_disconnect(1, 2);
        // A plain write goes straight to the pipe. Buffered output would stay in the process
        // during pause and the parent would never hear of the mirroring.
        if (write(STDOUT_FILENO, "m", 1) != 1) return 2;
        pause();
        return 0;
    });
    // The parent gives up its write end so that a holder that dies early closes the pipe: the read
    // then returns 0 instead of blocking.
    close(mirrored[1]);
    struct pollfd readable = {mirrored[0], POLLIN, 0};
    char said = 0;
    // The poll bounds the wait. It also reports a closed pipe as ready, so a byte must really be
    // read before the mirroring counts as in force.
    const bool in_force =
        poll(&readable, 1, static_cast<int>(kHangSeconds * 1000)) == 1 && read(mirrored[0], &said, 1) == 1;
    close(mirrored[0]);
    ASSERT_TRUE(in_force) << "the holder ended before the mirroring was in force";
    // Taken while the holder is alive, so the copy still records the mirror. Exceptions are off:
    // text that does not parse gives a discarded value instead of a throw.
    const json seen = json::parse(read_text(world), nullptr, false);
    EXPECT_EQ(seen["displays"][0]["mirrors"], 2) << "another process sees the mirror while its owner lives";
    EXPECT_EQ(seen["windows"][0]["onscreen"], false);
    kill(holder, SIGKILL);
    // Waiting here makes sure the owner is gone before the simulator is asked again.
    EXPECT_EQ(wait_for_exit(holder).signal, SIGKILL);
    // The simulator gets the copy made before the kill, mirror included, and must itself notice
    // that the owner no longer lives.
    const Outcome after = run_program(lidgate_sim_binary(), seen, {"show"});
    const json shown = json::parse(after.out);
    EXPECT_EQ(shown["displays"][0]["mirrors"], 0);
    EXPECT_EQ(shown["windows"][0]["onscreen"], true);
}

}  // namespace
}  // namespace lidgate_test
