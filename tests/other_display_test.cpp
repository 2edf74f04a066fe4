// "enable" and "disable" another display by its ID.
#include "harness.h"
#include "worlds.h"

#include "lidgate_sim/trace_format.h"

#include <gtest/gtest.h>

namespace lidgate_test {
namespace {

using lidgate_sim::trace_line;

// Shared by the rows where the target is missing from the list, the list is empty, or the target
// lies past the entries that are read.
const char *const kNotConnected = "That display is no longer connected.\n";
const char *const kKeepOne = "Keep at least one other display on before turning this one off.\n";

// Going through a vector of int fixes the result as a JSON array of numbers, in the given order
// and with repeats kept.
json ids(std::initializer_list<int> list) { return json(std::vector<int>(list)); }

// Filler IDs that name no display: they answer 0 to every query.
json list_with_target_at(int position, int length, int target) {
    // Entry 1 is display 2, so a run that finds its target also has another awake display in the
    // list and is not stopped by the keep-one rule. The position therefore has to be 2 or more,
    // and one beyond the length leaves the target out.
    json list = json::array({2});
    for (int id = 1000; static_cast<int>(list.size()) < length; ++id) {
        // The position counts from 1 while the size counts the entries already placed. For
        // position 64 and length 64, display 2 and the fillers 1000 to 1061 make 63 entries, so
        // the target goes in as the 64th and ends the list.
        if (static_cast<int>(list.size()) == position - 1) list.push_back(target);
        else list.push_back(id);
    }
    return list;
}

// One run and the exact switch calls it may make. An empty list is a check too: the command must
// end without having tried to switch anything.
struct Switch {
    Row row;                            // the commands print nothing on standard output
    std::vector<std::string> switches;  // SLSConfigureDisplayEnabled calls
};

TEST(OtherDisplay, RefusesIDsThatAreNotWhollyANumberInRangeBeforeLoadingAnything) {
    // 4294967296 is 2 to the 32nd, one more than an unsigned 32-bit ID can hold. A trailing blank
    // is refused here, while leading blanks and a plus sign are accepted in the next test.
    // "--help" in this place is read as an ID, not as an option.
    for (const char *text : {"0", "4294967296", "12x", "12 ", "", "-1", "--help", "0x10"}) {
        SCOPED_TRACE(text);
        for (const char *command : {"enable", "disable"}) {
            const Outcome outcome = run_entry(three_displays(), {command, text});
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.err, "Invalid display ID.\n");
            // The streamed front() is evaluated only when the expectation fails, which means the
            // trace has at least one line to show.
            EXPECT_TRUE(outcome.trace.empty()) << outcome.trace.front();
        }
    }
}

TEST(OtherDisplay, SwitchesTheDisplayAndConfirmsTheChange) {
    // The arguments are the display ID and the wanted state, 0 for off and 1 for on; the last
    // value is the result the call gave.
    const std::string disable5 = trace_line("SLSConfigureDisplayEnabled", {5, 0}, "0");
    const std::string enable5 = trace_line("SLSConfigureDisplayEnabled", {5, 1}, "0");
    // Monitor 2 sleeps, so the panel alone can satisfy the rule that another display stays on.
    const json only_panel_awake =
        world_of({panel(1), with(monitor(2), {{"asleep", 1}}), monitor(5)}, {backlight()});
    // The panel is offline, which leaves the virtual display as the only other one awake.
    const json only_virtual_awake = world_of({with(panel(1), {{"online", 0}}), virtual_display(7), monitor(5)});
    // Several rows fix which answer wins: missing library functions are reported before the
    // refusal of the built-in display, and that refusal comes even when the display is not listed.
    // In the last row the switch call itself gives 0 and completing the transaction fails with
    // 1004, but the event takes display 5 offline at 100000 microseconds. The pointer's 2 is an
    // index into the world's displays, not an ID.
    const Switch cases[] = {
        {{"disable", three_displays(), {"disable", "5"}, 0, "", ""}, {disable5}},
        {{"enable", three_displays({{"online", 0}, {"active", 0}}), {"enable", "5"}, 0, "", ""}, {enable5}},
        {{"a sign is taken", three_displays(), {"disable", "+5"}, 0, "", ""}, {disable5}},
        {{"leading blanks are taken", three_displays(), {"disable", "  5"}, 0, "", ""}, {disable5}},
        {{"the built-in display is refused when listed", three_displays(), {"disable", "1"}, 1, "",
         "Use off/on for the built-in display.\n"}, {}},
        {{"and when it is not listed", with(three_displays(), {{"display_list", ids({2, 5})}}), {"enable", "1"}, 1, "",
         "Use off/on for the built-in display.\n"}, {}},
        {{"without SkyLight the library's message comes first",
         with(three_displays(), {{"libraries", {{"skylight", false}}}}), {"disable", "1"}, 1, "",
         "This macOS version does not expose the required display controls.\n"}, {}},
        {{"with a function missing too", with(three_displays(), {{"libraries", {{"skylight", {"SLSGetDisplayList"}}}}}),
         {"disable", "1"}, 1, "", "This macOS version does not expose the required display controls.\n"}, {}},
        {{"a listing error", with(three_displays(), {{"list_error", 1002}}), {"disable", "5"}, 1, "",
         "Listing displays failed (Core Graphics error 1002).\n"}, {}},
        {{"an empty list", with(three_displays(), {{"display_list", json::array()}}), {"disable", "5"}, 1, "",
         kNotConnected}, {}},
        {{"a display that is not listed", with(three_displays(), {{"display_list", ids({1, 2})}}), {"disable", "5"}, 1,
         "", kNotConnected}, {}},
        {{"a full list of 64 is scanned whole: the target at the 64th entry",
         with(three_displays(), {{"display_list", list_with_target_at(64, 64, 5)}}), {"disable", "5"}, 0, "", ""},
         {disable5}},
        {{"a count above 64 reads as 64: the target at the 65th entry is not seen",
         with(three_displays(), {{"display_list", list_with_target_at(65, 70, 5)}}), {"disable", "5"}, 1, "",
         kNotConnected}, {}},
        {{"a target listed twice is found and never counted as another display",
         with(three_displays(), {{"display_list", ids({5, 5})}}), {"disable", "5"}, 1, "", kKeepOne}, {}},
        {{"disabling a display already off succeeds at once, even with nothing else awake",
         world_of({with(panel(1), {{"online", 0}}), with(monitor(5), {{"active", 0}})}), {"disable", "5"}, 0, "", ""},
         {}},
        {{"enabling an online, active display that sleeps does nothing", three_displays({{"asleep", 1}}),
         {"enable", "5"}, 0, "", ""}, {}},
        {{"the last awake display is kept on", world_of({with(panel(1), {{"online", 0}}), monitor(5)}), {"disable", "5"},
         1, "", kKeepOne}, {}},
        {{"a virtual display does not count as another", only_virtual_awake, {"disable", "5"}, 1, "", kKeepOne}, {}},
        {{"the built-in display counts as another", only_panel_awake, {"disable", "5"}, 0, "", ""}, {disable5}},
        {{"a refused switch that never shows reports the refusal",
         with(three_displays(), fault("SLSConfigureDisplayEnabled", 1001)), {"disable", "5"}, 1, "",
         "Turning off the display failed (Core Graphics error 1001).\n"},
         {trace_line("SLSConfigureDisplayEnabled", {5, 0}, "1001")}},
        {{"an error, yet the change shows: a success",
          with(with(three_displays(), fault("CGCompleteDisplayConfiguration", 1004)),
               event(100000, "/displays/2/online", 0)),
          {"disable", "5"}, 0, "", ""},
         {disable5}},
    };
    check_rows(cases, [](const Switch &c, const Outcome &outcome) {
        EXPECT_TRUE(same_lines(calls_of(outcome, "SLSConfigureDisplayEnabled"), c.switches));
    });
}

TEST(OtherDisplay, AsksAboutEachEntryAsListed) {
    // The list is read through the survey's reader, which leaves its repeats in: a
    // display listed twice is asked about twice, the target not at all.
    const Outcome outcome = run_entry(with(three_displays(), {{"display_list", ids({2, 5, 2, 5})}}), {"disable", "5"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<std::string> asked = calls_of(outcome, "CGDisplayIsOnline");
    // An ASSERT, because the lines below index the first three entries and must not run on a
    // shorter list. More queries may follow them.
    ASSERT_GE(asked.size(), 3u);
    // From the list 2, 5, 2, 5 both entries for 2 are asked about and both entries for 5 are
    // skipped, which gives the order 2, 2, 5.
    EXPECT_EQ(asked[0], trace_line("CGDisplayIsOnline", {2}, "1"));
    EXPECT_EQ(asked[1], trace_line("CGDisplayIsOnline", {2}, "1"));
    EXPECT_EQ(asked[2], trace_line("CGDisplayIsOnline", {5}, "1")) << "then the target's own state";
    expect_nothing_left(outcome);
}

// The first poll comes before any pause, so the 30th follows 29 pauses. At 100000 microseconds
// each that is 2900000, the latest delay that still succeeds. A change at 3000000 shows only after
// the 30th pause, when no poll is left to see it.
TEST(OtherDisplay, WaitsThirtyPollsAndReportsAChangeThatDidNotShowInTime) {
    struct Case {
        const char *why;
        json world;
        const char *command;
        int status;
        const char *err;
        size_t pauses;
    };
    // The command's name also serves as the key of the delay, so each world slows just the change
    // under test.
    const auto delayed = [](const char *change, int delay_us) {
        // An enable needs a target that starts offline and inactive, or there would be nothing to
        // switch; a disable starts from the unchanged world.
        return with(three_displays(std::string(change) == "enable" ? json{{"online", 0}, {"active", 0}} : json::object()),
                    {{"delays_us", {{change, delay_us}}}});
    };
    // The last row sets the order of the messages: once the wait has run out, the transaction's
    // own error is reported in place of the general "could not verify" line.
    const Case cases[] = {
        {"an enable that shows at the 30th poll", delayed("enable", 2900000), "enable", 0, "", 29},
        {"an enable that shows only after the 30th pause", delayed("enable", 3000000), "enable", 1,
         "Could not verify that the display turned on.\n", 30},
        {"a disable that shows only after the 30th pause", delayed("disable", 3000000), "disable", 1,
         "Could not verify that the display turned off.\n", 30},
        {"the transaction's error, when the change did not show",
         with(delayed("enable", 3000000), fault("CGCompleteDisplayConfiguration", 1004)), "enable", 1,
         "Turning on the display failed (Core Graphics error 1004).\n", 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_entry(c.world, {c.command, "5"});
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(calls_of(outcome, "usleep").size(), c.pauses);
        // A run that gives up after the full wait must finish its trace in the same way as one
        // that succeeds.
        EXPECT_EQ(outcome.trace.back(), clean_exit());
    }
}

TEST(OtherDisplay, DisableThenEnableAcrossProcesses) {
    const Outcome disabled = run_program(lidgate_binary(), three_displays(), {"disable", "2"});
    EXPECT_EQ(disabled.status, 0) << disabled.err;
    EXPECT_EQ(disabled.out, "");
    // Display 2 is at index 1 of the world's displays and display 5 at index 2.
    EXPECT_EQ(disabled.world["displays"][1]["online"], 0);
    EXPECT_EQ(disabled.world["displays"][1]["active"], 0);
    EXPECT_EQ(disabled.world["displays"][2]["online"], 1) << "the other monitor is untouched";

    // The second process starts from the world the first one left, so it has to bring the display
    // back with nothing carried over in memory.
    const Outcome enabled = run_program(lidgate_binary(), disabled.world, {"enable", "2"});
    EXPECT_EQ(enabled.status, 0) << enabled.err;
    EXPECT_EQ(enabled.world["displays"][1]["online"], 1);
    EXPECT_EQ(enabled.world["displays"][1]["active"], 1);
    EXPECT_EQ(enabled.trace.back(), clean_exit());
}

}  // namespace
}  // namespace lidgate_test
