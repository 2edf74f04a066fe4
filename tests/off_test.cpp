// "dim", "off" and "off --dim": the first phase they share, the disable and its
// confirmation, the re-enable after a disconnect that did not show, and a whole
// off-then-on session across processes.
#include "harness.h"
#include "worlds.h"

#include "lidgate_sim/trace_format.h"

#include <gtest/gtest.h>

namespace lidgate_test {
namespace {

using lidgate_sim::trace_line;

// Two rows end here: an external display that is asleep and a panel that sits in a mirror set.
// Both stop before any switching call and leave the panel online.
const char *const kNeedsExternal =
    "Connect an awake external monitor and set it to an extended desktop before running off.\n";
// Covers two different ends: a disable that never showed and left the panel online, and a
// re-enable that went through after the external display fell asleep. In both the switching calls
// returned 0, so there is no error number to report.
const char *const kUnverified = "Could not verify the new display state. Try lidgate on with the lid open.\n";

// The calls and the final state are pinned beside the output because two runs can print the same
// text for different reasons: kUnverified is expected once with a re-enable and once without.
struct OffCase {
    Row row;
    bool mirrored;
    std::vector<std::string> switches;  // SLSConfigureDisplayEnabled calls, in order
    // A json value, so it compares directly with the number in the world. It is 1 after one
    // successful disconnect, where the panel stays online but turns inactive and leaves the mirror
    // set.
    json panel_online_after;
};

// The arguments are the display ID and the enable flag, and the last string is the returned error.
// {1, 0} with "0" reads as display 1 switched off without an error.
const std::string kDisable = trace_line("SLSConfigureDisplayEnabled", {1, 0}, "0");
const std::string kEnable = trace_line("SLSConfigureDisplayEnabled", {1, 1}, "0");

TEST(Off, TurnsThePanelOffOrDimsItAndReportsEachWayOfFailing) {
    const json world = default_world();
    // In the plain off run the disable is issued at 200 ms and shows at 400 ms, so the events at
    // 250 and 300 ms land while the confirmation is polling. The third argument of fault picks the
    // call that fails: with 2, the mirror's CGCompleteDisplayConfiguration works and the disable's
    // returns 1004, or the disable works and the re-enable returns 1001.
    const OffCase cases[] = {
        {{"off: mirrored, disabled, confirmed", world, {"off"}, 0, "Built-in display disconnected.\n", ""}, true,
         {kDisable}, 0},
        {{"off --dim: the D line first", world, {"off", "--dim"}, 0, "D\nBuilt-in display disconnected.\n", ""}, true,
         {kDisable}, 0},
        {{"dim: exactly the D line, and the panel stays", world, {"dim"}, 0, "D\n", ""}, false, {}, 1},
        {{"dim on an offline panel", with(world, changed_displays({{"online", 0}, {"active", 0}})), {"dim"}, 0,
         "Built-in display is already offline.\n", ""}, false, {}, 0},
        {{"off on an offline panel", with(world, changed_displays({{"online", 0}, {"active", 0}})), {"off"}, 0,
         "Built-in display is already offline.\n", ""}, false, {}, 0},
        {{"dim without an awake external display: no D line", with(world, changed_displays({}, {{"asleep", 1}})),
         {"dim"}, 1, "", kNeedsExternal}, false, {}, 1},
        {{"dim while the panel is in a mirror set", with(world, changed_displays({{"in_mirror_set", 1}})), {"dim"}, 1,
         "", kNeedsExternal}, false, {}, 1},
        {{"a backlight that cannot be dimmed, after the D line", with(world, fault("DisplayServicesSetBrightness", 1)),
         {"off", "--dim"}, 1, "D\n", "Could not dim the built-in display.\n"}, false, {}, 1},
        {{"an inactive panel is disabled without mirroring", with(world, changed_displays({{"active", 0}})), {"off"}, 0,
         "Built-in display disconnected.\n", ""}, false, {kDisable}, 0},
        {{"a disable that returns an error but shows is a success",
         with(with(world, fault("SLSConfigureDisplayEnabled", 1001)), event(300000, "/displays/0/online", 0)), {"off"},
         0, "Built-in display disconnected.\n", ""}, true, {trace_line("SLSConfigureDisplayEnabled", {1, 0}, "1001")}, 0},
        {{"online but inactive, awake and in no mirror set counts as disconnected",
          with(with(world, changed_displays({{"never", {"disable"}}})),
               {{"events", json::array({{{"at_us", 300000}, {"set", "/displays/0/active"}, {"value", 0}},
                                        {{"at_us", 300000}, {"set", "/displays/0/in_mirror_set"}, {"value", 0}}})}}),
          {"off"}, 0, "Built-in display disconnected.\n", ""},
         true, {kDisable}, 1},
        {{"the external display falls asleep: ten polls fail, the panel is enabled again",
         with(world, event(250000, "/displays/1/asleep", 1)), {"off"}, 1, "", kUnverified}, true, {kDisable, kEnable}, 1},
        {{"the re-enable fails: its error is reported at once",
         with(with(world, event(250000, "/displays/1/asleep", 1)), fault("SLSConfigureDisplayEnabled", 1001, 2)),
         {"off"}, 1, "", "Restoring the built-in display failed (Core Graphics error 1001).\n"}, true,
         {kDisable, trace_line("SLSConfigureDisplayEnabled", {1, 1}, "1001")}, 0},
        {{"a disconnect that never shows, with no error", with(world, changed_displays({{"never", {"disable"}}})),
         {"off"}, 1, "", kUnverified}, true, {kDisable}, 1},
        {{"a disconnect that never shows after the disable's error",
         with(world, fault("CGCompleteDisplayConfiguration", 1004, 2)), {"off"}, 1, "",
         "Disconnecting the built-in display failed (Core Graphics error 1004).\n"}, true, {kDisable}, 1},
    };
    check_rows(cases, [](const OffCase &c, const Outcome &outcome) {
        EXPECT_EQ(made_call(outcome, "CGConfigureDisplayMirrorOfDisplay"), c.mirrored);
        EXPECT_TRUE(same_lines(calls_of(outcome, "SLSConfigureDisplayEnabled"), c.switches));
        EXPECT_EQ(outcome.world["displays"][0]["online"], c.panel_online_after);
        EXPECT_EQ(outcome.world["displays"][0]["mirrors"], 0) << "the mirror ends with the process";
    });
}

TEST(Off, WritesTheDLineBeforeTouchingTheBacklight) {
    // Standard output is a file here, so only a flush puts the line there before
    // the write; a later failure must not lose it either.
    const Outcome outcome = run_entry(with(default_world(), fault("DisplayServicesSetBrightness", 1)), {"dim"});
    EXPECT_EQ(outcome.out, "D\n");
    EXPECT_EQ(outcome.err, "Could not dim the built-in display.\n");
    // A level of 0.75 after the run shows that the failed write changed nothing, although D was
    // already printed.
    EXPECT_EQ(outcome.world["displays"][0]["brightness"], 0.75);
}

TEST(Off, DimLeavesTheBacklightAtZero) {
    const Outcome outcome = run_entry(default_world(), {"dim"});
    EXPECT_EQ(outcome.world["displays"][0]["brightness"], 0);
    EXPECT_EQ(outcome.world["backlight_services"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"], 0);
    // Dimming works through the backlight alone. Without a display transaction the panel stays
    // online and the arrangement of the displays is left as it was.
    EXPECT_FALSE(made_call(outcome, "CGBeginDisplayConfiguration"));
}

TEST(Off, TakesTheLeastTimeThePollingAllows) {
    // The desktop clears 200 ms after the mirror, the disable shows 200 ms later.
    const Outcome outcome = run_entry(default_world(), {"off"});
    // The clock moves by the pauses: two of 100 ms until the desktop clears, two more until the
    // disable shows, 4 x 100000 = 400000. One pause too many would give 500000.
    EXPECT_EQ(outcome.world["clock_us"], 400000);
}

TEST(Off, AnUnconfirmedDisconnectCostsTenPollsAndOneLastLook) {
    // The never entry keeps the disable from showing although its call returns 0, so the panel
    // stays online and each of the ten confirmation polls fails.
    const Outcome outcome = run_entry(with(default_world(), changed_displays({{"never", {"disable"}}})), {"off"});
    EXPECT_EQ(outcome.err, kUnverified);
    // Two pauses of the desktop clearing, then ten of the confirmation.
    EXPECT_EQ(calls_of(outcome, "usleep").size(), 12u);
    // The first survey, ten polls, and the last look before the re-enable test.
    EXPECT_EQ(calls_of(outcome, "SLSGetDisplayList").size(), 12u);
}

// Each run is a new process that gets the world the previous one left, so what carries over is
// display state and nothing held in memory. That also makes the end of the mirroring visible: the
// next process reads it.
TEST(Session, OffThenStatusThenOnThenVerifyAcrossProcesses) {
    const Outcome off = run_program(lidgate_binary(), default_world(), {"off"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out, "Built-in display disconnected.\n");

    const Outcome status = run_program(lidgate_binary(), off.world, {"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out,
              "Built-in display 1: offline, inactive, awake, mode set, bounds 1512x982, backlight power 0/4.\n"
              "Built-in display appears dark.\nAwake external displays: 1.\n");
    EXPECT_EQ(status.world["displays"][1]["in_mirror_set"], 0) << "the mirroring ended with the first process";
    EXPECT_EQ(status.world["windows"][0]["onscreen"], true);

    const Outcome on = run_program(lidgate_binary(), status.world, {"on"});
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "Built-in display reconnected.\n");

    const Outcome verify = run_program(lidgate_binary(), on.world, {"verify"});
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out,
              "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power 4/4.\n"
              "Built-in display appears lit.\nAwake external displays: 1.\n");
    // The last trace line must be the clean exit in all four runs, including status and verify,
    // which report without switching.
    for (const Outcome *run : {&off, &status, &on, &verify}) EXPECT_EQ(run->trace.back(), clean_exit());
}

}  // namespace
}  // namespace lidgate_test
