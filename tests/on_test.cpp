// The enable transaction, and "on" / "--recover": enabling the built-in display when
// needed and confirming, three polls in a row, that it is lit.
#include "cli/skylight_binding.h"
#include "switching/enable.h"
#include "switching/on.h"

#include "harness.h"
#include "worlds.h"

#include "lidgate_sim/trace_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace lidgate_test {
namespace {

using lidgate_sim::trace_line;

const std::string kPause = trace_line("usleep", {100000}, "0");

// The opening bracket is part of each name, so a longer function name that merely starts the same
// way does not match.
bool is_transaction_call(const std::string &line) {
    for (const char *call : {"CGBeginDisplayConfiguration(", "SLSConfigureDisplayEnabled(",
                             "CGCompleteDisplayConfiguration(", "CGCancelDisplayConfiguration("}) {
        if (line.rfind(call, 0) == 0) return true;
    }
    return false;
}

std::vector<std::string> transaction_calls(const Outcome &outcome) {
    std::vector<std::string> lines;
    std::copy_if(outcome.trace.begin(), outcome.trace.end(), std::back_inserter(lines), is_transaction_call);
    return lines;
}

TEST(EnableTransaction, HandsBackTheFirstErrorAndEndsEveryTransactionItBegins) {
    struct Case {
        const char *why;
        json faults;
        int result;
        std::vector<std::string> calls;
    };
    // Three ends are possible after a successful begin: a complete that works, a complete that
    // fails, which gets no cancel, and a cancel after a refused configure. In the row with two
    // errors the configure returns 1001 and the cancel 1004, and 1001 must come back.
    const Case cases[] = {
        {"all three steps succeed", json::object(), 0,
         {trace_line("CGBeginDisplayConfiguration", {}, "0"), trace_line("SLSConfigureDisplayEnabled", {1, 0}, "0"),
          trace_line("CGCompleteDisplayConfiguration", {1}, "0")}},
        {"beginning fails: nothing else is called", fault("CGBeginDisplayConfiguration", 1004), 1004,
         {trace_line("CGBeginDisplayConfiguration", {}, "1004")}},
        {"configuring fails: the transaction is cancelled", fault("SLSConfigureDisplayEnabled", 1001), 1001,
         {trace_line("CGBeginDisplayConfiguration", {}, "0"), trace_line("SLSConfigureDisplayEnabled", {1, 0}, "1001"),
          trace_line("CGCancelDisplayConfiguration", {}, "0")}},
        {"configuring fails and so does the cancel: the first error stands",
         faults({fault_entry("SLSConfigureDisplayEnabled", 1001), fault_entry("CGCancelDisplayConfiguration", 1004)}), 1001,
         {trace_line("CGBeginDisplayConfiguration", {}, "0"), trace_line("SLSConfigureDisplayEnabled", {1, 0}, "1001"),
          trace_line("CGCancelDisplayConfiguration", {}, "1004")}},
        {"completing fails: no cancel follows", fault("CGCompleteDisplayConfiguration", -2), -2,
         {trace_line("CGBeginDisplayConfiguration", {}, "0"), trace_line("SLSConfigureDisplayEnabled", {1, 0}, "0"),
          trace_line("CGCompleteDisplayConfiguration", {1}, "-2")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_in_child(with(default_world(), c.faults), [] {
            // The result travels through standard output because an exit status keeps only eight
            // bits: 1004 would arrive as 236 and -2 as 254.
            std::printf("%d\n", static_cast<int>(set_display_enabled(bind_skylight_calls().configure_display_enabled, 1, false)));
            return 0;
        });
        EXPECT_EQ(outcome.out, std::to_string(c.result) + "\n") << outcome.err;
        EXPECT_TRUE(same_lines(transaction_calls(outcome), c.calls));
        EXPECT_EQ(outcome.trace.back(), clean_exit());
    }
}

TEST(EnableTransaction, NeverReadsTheDisplaysState) {
    const Outcome outcome = run_in_child(default_world(), [] {
        return static_cast<int>(set_display_enabled(bind_skylight_calls().configure_display_enabled, 1, true));
    });
    EXPECT_EQ(outcome.status, 0);
    // A zero result says only that the calls were accepted. Whether the display changed is for the
    // caller to poll, as the on command does after its enable.
    EXPECT_FALSE(made_call(outcome, "CGDisplayIsOnline"));
    EXPECT_FALSE(made_call(outcome, "SLSGetDisplayList"));
}

// A panel whose backlight is off and that nothing will light: brightness 0.
json dark_panel_world(const json &panel_changes = json::object()) {
    // The inner with lays panel_changes over the brightness, so a caller's value wins:
    // {{"brightness", 0.75}} gives a panel at 0.75 whose backlight still starts at power 0 of 4.
    return world_of({with(panel(1), with({{"brightness", 0}}, panel_changes)), monitor(2)},
                    {backlight(kPanelVendor, kPanelModel, 0, 4)});
}

// Unlike dark_panel_world this keeps the panel's own brightness, so the panel lights without
// further help once an enable shows.
json offline_panel_world() {
    return world_of({with(panel(1), {{"online", 0}, {"active", 0}}), monitor(2)},
                    {backlight(kPanelVendor, kPanelModel, 0, 4)});
}

struct OnCase {
    Row row;
    // Calls to usleep over the whole run. A wait that fails costs 30; a wait that succeeds costs
    // two more than the pauses before the first poll of its streak.
    size_t pauses;
    size_t enables;      // SLSConfigureDisplayEnabled calls
    size_t mode_reapplies;
};

TEST(On, ConfirmsALitPanelAndReportsEachWayOfFailing) {
    const json lit_then_failing_writes =
        with(default_world(), fault("DisplayServicesSetBrightness", 1));
    // The failed complete switches nothing by itself, so three events at 200 ms stand for the
    // change showing anyway. Display state and backlight power both have to change: the polls at
    // 200, 300 and 400 ms are then lit, which takes 4 pauses.
    const json error_but_shows =
        with(offline_panel_world(),
             with(fault("CGCompleteDisplayConfiguration", 1004),
                  {{"events", json::array({{{"at_us", 200000}, {"set", "/displays/0/online"}, {"value", 1}},
                                           {{"at_us", 200000}, {"set", "/displays/0/active"}, {"value", 1}},
                                           {{"at_us", 200000},
                                            {"set", "/backlight_services/0/properties/IOPowerManagement/CurrentPowerState"},
                                            {"value", 4}}})}}));
    // At 50 ms the panel has been seen online by the first poll and is gone by the second at 100
    // ms. The run therefore starts without an enable, the first wait fails, and the enable comes
    // after it.
    const json goes_offline_during_first_wait =
        with(dark_panel_world(), {{"events", json::array({{{"at_us", 50000}, {"set", "/displays/0/online"}, {"value", 0}},
                                                          {{"at_us", 50000}, {"set", "/displays/0/active"}, {"value", 0}}})}});
    // The pauses tell which waits ran. An enable that shows at 300 ms needs the polls at 300, 400
    // and 500 ms, so 5. A mode re-apply follows a failed wait of 30 and needs two more, 32. A
    // panel that stays dark takes both waits, 60; one that leaves in the first wait takes 30, an
    // enable, 30, a re-apply and 30, so 90. An enable that never shows ends after 30, since a
    // panel that is not online gets no re-apply.
    const OnCase cases[] = {
        {{"already on and lit: success after the third poll, no transaction", default_world(), {"on"}, 0,
         "Built-in display reconnected.\n", ""}, 2, 0, 0},
        {{"offline: enabled first, lit once the enable shows at 300 ms", offline_panel_world(), {"on"}, 0,
         "Built-in display reconnected.\n", ""}, 5, 1, 0},
        {{"dark until its mode is applied again: one re-apply, then lit",
         dark_panel_world({{"brightness", 0.75}, {"dark_until_mode_reapplied", true}}), {"on"}, 0,
         "Built-in display reconnected.\n", ""}, 32, 0, 1},
        {{"online but staying dark: both waits, no enable", dark_panel_world(), {"on"}, 1, "",
         "The built-in display is online but appears to be dark.\n"}, 60, 0, 1},
        {{"lit, but every brightness write fails", lit_then_failing_writes, {"on", "--brightness", "0.8"}, 1, "",
         "The built-in display is online, but its brightness could not be restored.\n"}, 60, 0, 1},
        {{"dark and a level was asked for, yet the writes fail: dark, not the brightness line",
         with(dark_panel_world(), fault("DisplayServicesSetBrightness", 1)), {"on", "--brightness", "0.8"}, 1, "",
         "The built-in display is online but appears to be dark.\n"}, 60, 0, 1},
        {{"an enable that returns an error but shows is a success", error_but_shows, {"on"}, 0,
         "Built-in display reconnected.\n", ""}, 4, 1, 0},
        {{"an enable that returns an error and never shows reports the error",
         with(offline_panel_world(), fault("CGCompleteDisplayConfiguration", 1004)), {"on"}, 1, "",
         "Reconnecting the built-in display failed (Core Graphics error 1004).\n"}, 30, 1, 0},
        {{"an enable that never shows without an error",
          with(offline_panel_world(),
               {{"displays", json::array({with(panel(1), {{"online", 0}, {"active", 0}, {"never", {"enable"}}}),
                                          monitor(2)})}}),
          {"on"}, 1, "", "Could not verify that the built-in display turned on.\n"},
         30, 1, 0},
        {{"the panel leaves during the first confirmation: enabled, then confirmed again",
         goes_offline_during_first_wait, {"on"}, 1, "", "The built-in display is online but appears to be dark.\n"},
         90, 1, 1},
    };
    check_rows(cases, [](const OnCase &c, const Outcome &outcome) {
        EXPECT_EQ(calls_of(outcome, "usleep").size(), c.pauses);
        EXPECT_TRUE(
            same_lines(calls_of(outcome, "SLSConfigureDisplayEnabled"),
                       std::vector<std::string>(c.enables, trace_line("SLSConfigureDisplayEnabled", {1, 1}, "0"))));
        EXPECT_EQ(calls_of(outcome, "CGConfigureDisplayWithDisplayMode").size(), c.mode_reapplies);
    });
}

TEST(On, WritesTheRequestedLevelInTheFirstPollAndCountsFromThere) {
    const Outcome outcome = run_entry(default_world(), {"on", "--brightness", "0.8"});
    EXPECT_EQ(outcome.status, 0);
    const auto write = std::find(outcome.trace.begin(), outcome.trace.end(),
                                 trace_line("DisplayServicesSetBrightness", {1, 0.8f}, "0"));
    const auto first_pause = std::find(outcome.trace.begin(), outcome.trace.end(), kPause);
    // A missing write fails here too: find then returns the end of the trace, which is not before
    // the first pause.
    EXPECT_LT(write, first_pause) << "the level is written in the first poll";
    // One write for three polls: the level is not repeated while the ID stays the same.
    EXPECT_EQ(calls_of(outcome, "DisplayServicesSetBrightness").size(), 1u);
    EXPECT_EQ(outcome.world["displays"][0]["brightness"], 0.8);
    EXPECT_EQ(outcome.world["clock_us"], 200000);
}

TEST(On, ReappliesTheModeInOneTransactionForTheSession) {
    const Outcome outcome =
        run_entry(dark_panel_world({{"brightness", 0.75}, {"dark_until_mode_reapplied", true}}), {"on"});
    // The mode is copied before the transaction begins and released after it has completed,
    // because the caller owns what a Core Graphics Copy function returns and the transaction still
    // uses it. The 1 passed to CGCompleteDisplayConfiguration is the session option.
    std::vector<std::string> expected = {
        trace_line("CGDisplayCopyDisplayMode", {1}, "mode 1"), trace_line("CGBeginDisplayConfiguration", {}, "0"),
        trace_line("CGConfigureDisplayWithDisplayMode", {1, 1}, "0"), trace_line("CGCompleteDisplayConfiguration", {1}, "0"),
        trace_line("CGDisplayModeRelease", {1}, "ok")};
    const auto begin = std::find(outcome.trace.begin(), outcome.trace.end(), expected[1]);
    // The range below steps one back from begin and four past it, so it needs a real position. It
    // covers five lines, from begin - 1 up to but not including begin + 4, and so lets no other
    // call come between them.
    ASSERT_NE(begin, outcome.trace.end());
    EXPECT_TRUE(same_lines(std::vector<std::string>(begin - 1, begin + 4), expected));
    EXPECT_EQ(outcome.world["displays"][0]["dark_until_mode_reapplied"], false);
}

TEST(On, AModeThatCannotBeReappliedChangesNothing) {
    struct Case {
        const char *why;
        json faults;
    };
    // Each fault stops the re-apply one step later: at the copy, at the begin, at the configure.
    // dark_panel_world has brightness 0, so the panel is dark at the end in any case and the rows
    // differ in how far the transaction got.
    const Case cases[] = {
        {"no mode to copy", fault("CGDisplayCopyDisplayMode", nullptr)},
        {"no transaction", fault("CGBeginDisplayConfiguration", 1004)},
        {"the mode is refused, and the transaction cancelled", fault("CGConfigureDisplayWithDisplayMode", 1001)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_entry(with(dark_panel_world(), c.faults), {"on"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "The built-in display is online but appears to be dark.\n");
        EXPECT_EQ(outcome.trace.back(), clean_exit());
    }
}

// Polls in the wait run at 0, 100, 200 ms, ...: poll k sees the events up to (k-1)*100 ms.
json at_poll(int poll, const std::string &pointer, const json &value) {
    // at_poll(3, ...) gives 200000, the moment the third poll runs, so that poll already sees the
    // change.
    return {{"at_us", (poll - 1) * 100000}, {"set", pointer}, {"value", value}};
}

const std::string kPanelPower = "/backlight_services/0/properties/IOPowerManagement/CurrentPowerState";

TEST(WaitForLitBuiltin, CountsThreeLitPollsInARowUnderOneID) {
    struct Case {
        const char *why;
        json world;
        // A value of -1 asks for no level, and the rows that use it expect no write.
        float level;
        bool lit;
        size_t polls;
        std::vector<std::string> writes;
    };
    json second_panel = with(panel(3), {{"listed", false}});
    // Polls 1 and 2 are lit under ID 1. At the third the built-in role passes to ID 3, which is
    // listed from then on, so that poll is the first of a new streak and 3, 4 and 5 complete it.
    const json id_change = with(world_of({panel(1), second_panel, monitor(2)}, {backlight()}),
                                {{"events", json::array({at_poll(3, "/displays/0/builtin", 0),
                                                         at_poll(3, "/displays/1/listed", true)})}});
    // The streak restarts at 1 after a break: dark in poll 3 means that 4, 5 and 6 are needed. A
    // level still to be written delays the count as well: a write that fails in poll 1 and works
    // in poll 2 makes 2, 3 and 4 the streak, so 4 polls. A panel asleep in poll 1 gives the same
    // count.
    const Case cases[] = {
        {"lit from the start: three polls", default_world(), -1, true, 3, {}},
        {"lit in polls 1, 2 and 4 but not 3: no earlier than poll 6",
         with(default_world(), {{"events", json::array({at_poll(3, kPanelPower, 0), at_poll(4, kPanelPower, 4)})}}), -1,
         true, 6, {}},
        {"a poll without a built-in display breaks the streak",
         with(default_world(), {{"events", json::array({at_poll(3, "/displays/0/builtin", 0),
                                                        at_poll(4, "/displays/0/builtin", 1)})}}),
         -1, true, 6, {}},
        {"a new ID starts at 1 and gets the level written again", id_change, 0.8f, true, 5,
         {trace_line("DisplayServicesSetBrightness", {1, 0.8f}, "0"), trace_line("DisplayServicesSetBrightness", {3, 0.8f}, "0")}},
        {"a failed write is tried again, and counting starts with the write that works",
         with(default_world(), fault("DisplayServicesSetBrightness", 1, 1)), 0.8f, true, 4,
         {trace_line("DisplayServicesSetBrightness", {1, 0.8f}, "1"), trace_line("DisplayServicesSetBrightness", {1, 0.8f}, "0")}},
        {"the level is not written while the panel sleeps",
         with(default_world(), {{"displays", json::array({with(panel(1), {{"asleep", 1}}), monitor(2)})},
                                {"events", json::array({at_poll(2, "/displays/0/asleep", 0)})}}),
         0.8f, true, 4, {trace_line("DisplayServicesSetBrightness", {1, 0.8f}, "0")}},
        {"a wait that fails costs 30 polls and 30 pauses", dark_panel_world(), -1, false, 30, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const float level = c.level;
        const Outcome outcome = run_in_child(c.world, [level] {
            return wait_for_lit_builtin(bind_skylight_calls(), 1, level) ? 0 : 1;
        });
        EXPECT_EQ(outcome.status, c.lit ? 0 : 1) << outcome.err;
        EXPECT_EQ(calls_of(outcome, "SLSGetDisplayList").size(), c.polls);
        // Success returns right after the third lit poll, without a pause: 3 polls, 2 pauses. A
        // failed wait also pauses after its last poll, so 30 and 30.
        const size_t pauses = c.lit ? c.polls - 1 : c.polls;
        EXPECT_EQ(calls_of(outcome, "usleep").size(), pauses);
        EXPECT_EQ(outcome.world["clock_us"], 100000 * static_cast<int>(pauses));
        EXPECT_TRUE(same_lines(calls_of(outcome, "DisplayServicesSetBrightness"), c.writes));
        EXPECT_EQ(outcome.trace.back(), clean_exit());
    }
}

TEST(Recover, FindsAPanelMissingFromTheListByItsIDAndBringsItBack) {
    // Listing cannot find this panel, so the ID has to come from the command line. The enable must
    // put it back in the list before the polls can see it lit.
    const json disabled_unlisted =
        world_of({with(panel(1), {{"online", 0}, {"active", 0}, {"listed", false}, {"unlisted_when_disabled", true}}),
                  monitor(2)},
                 {backlight(kPanelVendor, kPanelModel, 0, 4)});
    const Outcome recovered = run_program(lidgate_binary(), disabled_unlisted, {"--recover", "1", "--brightness", "0.9"});
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_EQ(recovered.out, "Built-in display reconnected.\n");
    EXPECT_EQ(recovered.trace.back(), clean_exit());
    EXPECT_EQ(recovered.world["displays"][0]["listed"], true);
    EXPECT_EQ(recovered.world["displays"][0]["brightness"], 0.9);

    // A separate process reads the state back, which shows that the recovery holds after the
    // process that made it has ended.
    const Outcome status = run_program(lidgate_binary(), recovered.world, {"verify"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out,
              "Built-in display 1: online, active, awake, mode set, bounds 1512x982, backlight power 4/4.\n"
              "Built-in display appears lit.\nAwake external displays: 1.\n");
}

}  // namespace
}  // namespace lidgate_test
