// Whether the built-in panel is lit, the report that says what was seen, and the
// "status" and "verify" commands built on them.
#include "observe/assessment.h"

#include "harness.h"
#include "worlds.h"

#include <gtest/gtest.h>

namespace lidgate_test {
namespace {

// What both commands print first for a panel with nothing wrong. The table and the count test
// below share it, so a change to the report's wording has to be made here and in the rows that
// spell it out.
const char *const kLitReport = "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power 4/4.";

// Varies only the two power numbers, current first, so a row built with it changes its verdict for
// no other reason.
json power(int current, int maximum) { return panel_world({}, {backlight(kPanelVendor, kPanelModel, current, maximum)}); }

// One row of the table: `world` goes to both commands, and `report` and `lit` together fix
// everything they print.
struct Assessment {
    const char *why;
    json world;
    const char *report;  // the first report line
    // Also sets the exit status expected of "verify": 1 when false.
    bool lit;
};

// The power rows pin two conditions that must hold together: the current state is above 0 and at
// most one below the maximum. 3 of 4 is lit (4 - 3 = 1) and 2 of 4 is dark (4 - 2 = 2), while 0 of
// 1 is within one and still dark. The row with 2147483647, the largest 32-bit int, guards the
// comparison: adding 1 to the current state would overflow. Without a service the report shows
// -1/-1 and the brightness decides for an awake panel.
TEST(Assessment, JudgesLitOrDarkAndReportsWhatItSaw) {
    const Assessment cases[] = {
        {"power 4 of 4", power(4, 4), kLitReport, true},
        {"power 3 of 4: one below the maximum",
         power(3, 4), "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power 3/4.", true},
        {"power 1 of 1", power(1, 1), "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power 1/1.", true},
        {"power 5 of 4: above the maximum", power(5, 4),
         "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power 5/4.", true},
        {"the largest power state does not wrap around", power(2147483647, 2147483647),
         "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power 2147483647/2147483647.",
         true},
        {"power 2 of 4: two below", power(2, 4),
         "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power 2/4.", false},
        {"power 0 of 1", power(0, 1), "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power 0/1.", false},
        {"power 0 of 0", power(0, 0), "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power 0/0.", false},
        {"no service, asleep: dark without a read", panel_world({{"asleep", 1}}, {}),
         "Built-in display 1: online, active, asleep, mode set, bounds 1512x982, backlight power -1/-1.", false},
        {"no service, awake, brightness 0", panel_world({{"brightness", 0}}, {}),
         "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power -1/-1.", false},
        {"no service, awake, brightness above 0", panel_world({{"brightness", 0.01}}, {}),
         "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power -1/-1.", true},
        {"no service, and the level cannot be read", panel_world({{"brightness", nullptr}}, {}),
         "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power -1/-1.", false},
        {"a missing mode", panel_world({{"mode", false}}),
         "Built-in display 1: online, active, awake, mode missing, bounds 1512x982, backlight power 4/4.", false},
        {"empty bounds, whatever the backlight", panel_world({{"bounds", {0, 0, 0, 982}}}),
         "Built-in display 1: online, active, awake, mode set, bounds 0x982, backlight power 4/4.", false},
        {"offline", with(power(0, 4), {{"displays", json::array({with(panel(1), {{"online", 0}, {"active", 0}}), monitor(2)})}}),
         "Built-in display 1: offline, inactive, awake, mode set, bounds 1512x982, backlight power 0/4.", false},
        {"an active answer of 2 is not active", panel_world({{"active", 2}}),
         "Built-in display 1: online, inactive, awake, mode set, bounds 1512x982, backlight power 4/4.", false},
        {"an asleep answer of 2 is asleep", panel_world({{"asleep", 2}}),
         "Built-in display 1: online, active, asleep, mode set, bounds 1512x982, backlight power 4/4.", false},
    };
    for (const Assessment &assessment : cases) {
        SCOPED_TRACE(assessment.why);
        // "status" and "verify" must print the same text for a world; they differ only in how they
        // exit.
        for (const char *command : {"status", "verify"}) {
            SCOPED_TRACE(command);
            const Outcome outcome = run_entry(assessment.world, {command});
            const std::string verdict = assessment.lit ? "lit" : "dark";
            // The whole output is compared, so an extra or missing line fails too. The count stays
            // at 1 in every row because the rows change the panel and its backlight, never the
            // monitor beside it.
            EXPECT_EQ(outcome.out, std::string(assessment.report) + "\nBuilt-in display appears " + verdict +
                                       ".\nAwake external displays: 1.\n");
            EXPECT_EQ(outcome.err, "");
            const bool verify = std::string(command) == "verify";
            // "status" exits with 0 even for a dark panel, since it only tells; "verify" turns the
            // verdict into its status.
            EXPECT_EQ(outcome.status, verify && !assessment.lit ? 1 : 0);
            expect_nothing_left(outcome);
        }
    }
}

// The brightness is a fallback, not a second opinion: once a service has answered, even with 0 of
// 4, the level is not asked for. A panel that is asleep or inactive is settled without it as well.
// The recorded calls are checked here, not the verdict.
TEST(Assessment, ReadsTheBrightnessOnlyWithoutABacklightServiceAndAwake) {
    struct Case {
        const char *why;
        json world;
        bool reads;
    };
    const Case cases[] = {
        {"a lit panel with a service", panel_world({}), false},
        {"a dark panel with a service", power(0, 4), false},
        {"no service and asleep", panel_world({{"asleep", 1}}, {}), false},
        {"no service and inactive", panel_world({{"active", 0}}, {}), false},
        {"no service and awake", panel_world({}, {}), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_in_child(c.world, [] { return assess_builtin_display(1, false) ? 0 : 1; });
        EXPECT_EQ(made_call(outcome, "DisplayServicesGetBrightness"), c.reads);
        EXPECT_EQ(outcome.out, "") << "no report was asked for";
    }
}

// Pins the order of the checks through the calls each world leaves behind: an asleep panel is
// settled before its bounds are looked at, and empty bounds settle it before the test for a
// virtual display.
TEST(Assessment, TestsBoundsOnlyForAnAwakePanelWithAModeAndVirtualOnlyForNonEmptyBounds) {
    const Outcome asleep = run_in_child(panel_world({{"asleep", 1}}), [] { return assess_builtin_display(1, false) ? 0 : 1; });
    EXPECT_FALSE(made_call(asleep, "CGRectIsEmpty"));
    // A height of 0 is enough to make the bounds empty; the table above covers a width of 0.
    const Outcome empty = run_in_child(panel_world({{"bounds", {0, 0, 1512, 0}}}),
                                       [] { return assess_builtin_display(1, false) ? 0 : 1; });
    EXPECT_TRUE(made_call(empty, "CGRectIsEmpty"));
    // The virtual test would ask for the vendor as well, so a second call here would mean that it
    // ran despite the empty bounds.
    EXPECT_EQ(calls_of(empty, "CGDisplayVendorNumber").size(), 1u) << "only the backlight look-up asks";
}

TEST(Assessment, AVirtualDisplayIsNeverLit) {
    // Marked as built-in and given a level well above 0, so that neither of these can explain the
    // dark verdict.
    const json world = world_of({with(virtual_display(5), {{"builtin", 1}, {"brightness", 0.5}})});
    const Outcome outcome = run_in_child(world, [] { return assess_builtin_display(5, false) ? 0 : 1; });
    EXPECT_EQ(outcome.status, 1);
}

TEST(Status, CountsTheAwakeExternalDisplays) {
    // Four displays, of which two count: the panel is built-in and display 4 is asleep, which
    // leaves 2 and 3.
    const json world = world_of({panel(1), monitor(2), monitor(3, true), with(monitor(4), {{"asleep", 1}})}, {backlight()});
    const Outcome outcome = run_entry(world, {"status"});
    EXPECT_EQ(outcome.out, std::string(kLitReport) + "\nBuilt-in display appears lit.\nAwake external displays: 2.\n");
}

}  // namespace
}  // namespace lidgate_test
