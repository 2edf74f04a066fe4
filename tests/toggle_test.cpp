// "toggle": the one command a key can be bound to. It runs "off" for a panel lit in
// the desktop and "on" for any other, and ends as that command ends.
#include "cli/command_line.h"

#include "harness.h"
#include "worlds.h"

#include <gtest/gtest.h>

namespace lidgate_test {
namespace {

struct Way {
    const char *why;
    json world;
    const char *runs;  // the command toggle must behave as
};

// No expected text is written here: toggle and the named command each run from the same world and
// must agree. A change to the wording of on or off therefore leaves this test passing, as long as
// toggle follows it.
TEST(Toggle, RunsOffForALitPanelInTheDesktopAndOnForAnyOther) {
    const json offline = {{"online", 0}, {"active", 0}};
    // The light is varied in two places. With no service the panel's own brightness, 0.75 from
    // panel, is what is left to judge by; with a service at power state 0 of 4 the panel counts as
    // dark although that brightness is still 0.75.
    const Way ways[] = {
        {"lit in the desktop: out", default_world(), "off"},
        {"lit, no backlight service: judged by its level, out", desktop_world({}, {}), "off"},
        {"offline: back", desktop_world(offline, {backlight()}), "on"},
        {"online but not active: back", desktop_world({{"active", 0}}, {backlight()}), "on"},
        {"asleep: back", desktop_world({{"asleep", 1}}, {backlight()}), "on"},
        {"dark, its backlight unpowered: back (and on says it stays dark)",
         desktop_world({}, {backlight(kPanelVendor, kPanelModel, 0, 4)}), "on"},
        {"mirroring the monitor, as under a hold: back, never out",
         desktop_world({{"in_mirror_set", 1}, {"mirrors", 2}}, {backlight()}), "on"},
        {"left the display list: found as on finds it, and back",
         desktop_world({{"online", 0}, {"active", 0}, {"listed", false}, {"unlisted_when_disabled", true}}, {}),
         "on"},
        {"lit but no awake monitor to take over: off refuses, as it would",
         world_of({panel(1), with(monitor(2, true), {{"asleep", 1}})}, {backlight()}), "off"},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.why);
        const Outcome toggled = run_entry(way.world, {"toggle"});
        const Outcome typed = run_entry(way.world, {way.runs});
        EXPECT_EQ(toggled.status, typed.status);
        // The status alone would not tell the two commands apart, since off and on can both end
        // with 0. Their output does.
        EXPECT_EQ(toggled.out, typed.out);
        EXPECT_EQ(toggled.err, typed.err);
        EXPECT_EQ(toggled.world["displays"], typed.world["displays"]) << "the same change, or none";
        EXPECT_EQ(toggled.world["backlight_services"], typed.world["backlight_services"]);
        expect_nothing_left(toggled);
    }
}

TEST(Toggle, TwiceBringsThePanelBackLit) {
    // Each run starts from the world the one before left.
    const Outcome out = run_entry(default_world(), {"toggle"});
    // The message and the world are both checked, so a run that reports success without changing
    // the panel fails. The panel is the first display in the list.
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "Built-in display disconnected.\n");
    EXPECT_EQ(out.world["displays"][0]["online"], 0);
    const Outcome back = run_entry(out.world, {"toggle"});
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.out, "Built-in display reconnected.\n");
    EXPECT_EQ(back.world["displays"][0]["online"], 1);
    // A separate command judges the final world, so the round trip does not rest on toggle's own
    // report. Its output is shown if it disagrees.
    const Outcome verified = run_entry(back.world, {"verify"});
    EXPECT_EQ(verified.status, 0) << verified.out;
}

TEST(Toggle, LooksForAMissingPanelAsOnDoes) {
    // No built-in display at all: five more looks, 100 ms apart, then on's own line.
    const Outcome outcome = run_entry(world_of({monitor(2, true)}), {"toggle"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "No built-in display was found. Open the MacBook lid and run this in a local desktop session.\n");
    // One listing for the first look and one for each of the five repeats.
    EXPECT_EQ(calls_of(outcome, "SLSGetDisplayList").size(), 6u);
    // Five waits of 100,000 microseconds on the simulated clock. The default of 0 makes a world
    // without a clock fail the comparison instead of throwing.
    EXPECT_EQ(outcome.world.value("clock_us", 0), 500000);
}

TEST(Toggle, TakesNoOptions) {
    // The list mixes dashed options, a stray word and the name of another command: whatever
    // follows toggle is refused.
    for (const char *option : {"--dim", "--brightness", "--json", "x", "on"}) {
        SCOPED_TRACE(option);
        const Outcome outcome = run_entry(default_world(), {"toggle", option});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, std::string(kUsage) + "\n");
        // An empty trace shows that the arguments are refused before the first platform call, so
        // the panel cannot have been touched.
        EXPECT_TRUE(outcome.trace.empty());
    }
    // An option followed by its value makes three words, so the refusal is not tied to exactly one
    // extra argument.
    const Outcome with_level = run_entry(default_world(), {"toggle", "--brightness", "0.8"});
    EXPECT_EQ(with_level.err, std::string(kUsage) + "\n");
}

}  // namespace
}  // namespace lidgate_test
