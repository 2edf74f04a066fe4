// The lid and the Mac's model in the simulated world: what closing and opening the
// lid does, the root domain that tells it, the Macs whose panel comes back only
// through a lid cycle, and the stand-ins for the Mac's own programs.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/IOKitLib.h>

#include "cli/skylight_binding.h"
#include "harness.h"
#include "platform/lid.h"
#include "platform/notifications.h"
#include "platform/power_management.h"
#include "platform/skylight.h"
#include "platform/system.h"
#include "switching/enable.h"
#include "worlds.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace lidgate_test {
namespace {

// The words are the ones the scenes compare as text, and "open" and "closed" are also the values
// the world's /lid key takes. The switch has no default, so a compiler that warns on unhandled
// enumerators points at a new position here. The "?" is reached only by a value outside the
// enumerators.
const char *position_text(LidPosition position) {
    switch (position) {
        case LidPosition::open: return "open";
        case LidPosition::closed: return "closed";
        case LidPosition::none: return "none";
        case LidPosition::unknown: return "unknown";
    }
    return "?";
}

// The lid and the panel as the tool sees them: "closed sleeps=0 builtin=0 online=0".
void print_lid_and_panel() {
    // The lid comes through the tool's own read_lid, while the two flags are asked of CoreGraphics
    // directly, so one line shows whether both agree. Display 1 is fixed: a world used with this
    // helper must give its panel that ID. An offline panel also answers builtin=0, as the closed
    // scenes expect.
    const LidState lid = read_lid();
    std::printf("%s sleeps=%d builtin=%d online=%d\n", position_text(lid.position), lid.closing_sleeps ? 1 : 0,
                CGDisplayIsBuiltin(1), CGDisplayIsOnline(1));
}

// Takes the tool's own path to the private call, binding it afresh each time, so it needs nothing
// set up before it. The scenes drop the returned error and judge the result by CGDisplayIsOnline
// after a pause.
CGError enable_panel(bool enabled) {
    return set_display_enabled(bind_skylight_calls().configure_display_enabled, 1, enabled);
}

TEST(LidSimulator, ClosingBesideAnAwakeMonitorTakesThePanelOutUntilTheLidOpens) {
    // The pauses below end exactly on these two times: 100000, then 100000 + 200000 = 300000. The
    // expected text therefore also fixes that a change due at the moment a wait ends has been made
    // by then.
    const json world = with(default_world(), events({event_entry(100000, "/lid", "closed"),
                                                     event_entry(300000, "/lid", "open")}));
    const Outcome outcome = run_in_child(world, [] {
        print_lid_and_panel();
        pause_microseconds(100000);
        print_lid_and_panel();
        pause_microseconds(200000);
        print_lid_and_panel();
        return 0;
    });
    EXPECT_EQ(outcome.out,
              "open sleeps=0 builtin=1 online=1\n"
              "closed sleeps=0 builtin=0 online=0\n"
              "open sleeps=0 builtin=1 online=1\n");
    // The clock equals the sum of the two pauses. Had the Mac slept, a wait would have lasted
    // longer than asked, as in the sleep scenes further down.
    EXPECT_EQ(outcome.world["clock_us"], 300000) << "a Mac in clamshell mode does not sleep";
    expect_nothing_left(outcome);
}

TEST(LidSimulator, TheOpeningBringsBackOnlyThePanelNotAStaleBuiltInEntry) {
    // An offline built-in entry listed before the panel (5), as a registry that kept an
    // old one shows it: the lid cycle reconnects the panel, and leaves the entry offline.
    json stale = panel(5);
    stale.update({{"online", 0}, {"active", 0}, {"vendor", 1}, {"model", 2}});
    // The order is the point: with entry 5 ahead of the panel, a lid cycle that reconnected the
    // first built-in display it met would bring back 5 instead of 1.
    json world = world_of({stale, panel(1), monitor(2, true)}, {backlight()});
    // The first pause ends at 200000, between the closing and the opening, and the second at
    // 400000, after both. Each reading thus falls well inside one state of the lid.
    world["events"] = json::array({event_entry(100000, "/lid", "closed"), event_entry(300000, "/lid", "open")});
    const Outcome outcome = run_in_child(world, [] {
        pause_microseconds(200000);
        std::printf("closed: panel %d, entry %d\n", CGDisplayIsOnline(1), CGDisplayIsOnline(5));
        pause_microseconds(200000);
        std::printf("open: panel %d, entry %d\n", CGDisplayIsOnline(1), CGDisplayIsOnline(5));
        return 0;
    });
    EXPECT_EQ(outcome.out, "closed: panel 0, entry 0\nopen: panel 1, entry 0\n");
    // The closing has to note which panels it took out so that the opening can tell them from
    // entries that were offline before. The note must go once it is used, or a later cycle could
    // act on an old one.
    EXPECT_FALSE(outcome.world.contains("panels_behind_lid")) << "kept only while the lid is closed";
    expect_nothing_left(outcome);
}

TEST(LidSimulator, ClosingWithNothingToKeepTheMacAwakeSleepsItUntilTheLidOpens) {
    struct Case {
        const char *why;
        json world;
    };
    // The two cases reach the sleep by different steps. In the first the closing at 100000 is
    // enough. In the second the monitor still keeps the Mac awake at 100000, and it is the
    // unplugging at 200000 that sends it to sleep, so the rule has to be applied on a display's
    // change as well as on the lid's.
    const Case cases[] = {
        {"no monitor at all", with(world_of({panel(1)}), events({event_entry(100000, "/lid", "closed"),
                                                                  event_entry(5000000, "/lid", "open")}))},
        {"the monitor unplugged behind the closed lid",
         with(default_world(), events({event_entry(100000, "/lid", "closed"),
                                       event_entry(200000, "/displays/1/online", 0),
                                       event_entry(5000000, "/lid", "open")}))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_in_child(c.world, [] {
            pause_microseconds(300000);  // the Mac sleeps in it, and wakes when the lid opens
            // Printed without a line end, so that print_lid_and_panel finishes the same line.
            std::printf("%lld ", static_cast<long long>(monotonic_microseconds()));
            print_lid_and_panel();
            return 0;
        });
        // The pause asked for 300000 but the clock reads 5000000, the time of the opening: time
        // asleep passes inside the wait. The lid reads sleeps=1 in both cases because no monitor
        // is online at the end.
        EXPECT_EQ(outcome.out, "5000000 open sleeps=1 builtin=1 online=1\n");
        EXPECT_FALSE(outcome.world.contains("asleep_for_lid")) << "the sleep ended with the lid's opening";
    }
}

TEST(LidSimulator, APanelTakenOutComesBackOnEnableOrOnlyThroughALidCycle) {
    struct Case {
        const char *returns;
        const char *after_enable;
    };
    // The second text is the middle digit of the output: whether the panel is online after the
    // enable and before the lid has moved.
    const Case cases[] = {{"on_enable", "1"}, {"on_lid_cycle", "0"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.returns);
        const json world = with(default_world(), {{"disabled_panel_returns", c.returns},
                                                  {"events",
                                                   {{{"at_us", 2000000}, {"set", "/lid"}, {"value", "closed"}},
                                                    {{"at_us", 2100000}, {"set", "/lid"}, {"value", "open"}}}}});
        // The first reading follows the disable, the second the enable, and the last pause runs
        // across the closing at 2000000 and the opening at 2100000. With "on_enable" the line is
        // "0 1 1", with "on_lid_cycle" it is "0 0 1": the final 1 is common to both, since a lid
        // cycle brings the panel back either way.
        const Outcome outcome = run_in_child(world, [] {
            enable_panel(false);
            pause_microseconds(500000);
            std::printf("%d", CGDisplayIsOnline(1));
            enable_panel(true);
            pause_microseconds(500000);
            std::printf(" %d", CGDisplayIsOnline(1));
            pause_microseconds(1500000);  // the lid closes and opens
            std::printf(" %d\n", CGDisplayIsOnline(1));
            return 0;
        });
        EXPECT_EQ(outcome.out, std::string("0 ") + c.after_enable + " 1\n");
        expect_nothing_left(outcome);
    }
}

TEST(LidSimulator, AnEnableBehindAClosedLidIsCountedAndListed) {
    // Due at time 0, so the lid is already closed when the child makes its enable.
    const json world = with(default_world(), events({event_entry(0, "/lid", "closed")}));
    const Outcome outcome = run_in_child(world, [] {
        enable_panel(true);
        pause_microseconds(400000);
        std::printf("%d\n", CGDisplayIsOnline(1));
        return 0;
    });
    EXPECT_EQ(outcome.out, "1\n") << "the panel comes online behind the lid, as on a Mac";
    // An assertion rather than an expectation, because the next line reads entry 0 and needs it to
    // exist.
    ASSERT_EQ(outcome.world["enabled_behind_lid"].size(), 1u);
    EXPECT_EQ(outcome.world["enabled_behind_lid"][0]["display"], 1);
    // The count is added to the line for a clean exit, so the whole last line of the trace is
    // compared here. The world's list says which display it was, the trace how many there were.
    EXPECT_EQ(outcome.trace.back(), clean_exit() + " enabled_behind_lid=1");
}

TEST(LidSimulator, ARootDomainWithoutTheLidsPropertiesIsAMacWithoutALid) {
    json desktop_mac = default_world();
    desktop_mac["lid"] = nullptr;  // set as it stands: a merge would drop the key
    const Outcome outcome = run_in_child(desktop_mac, [] {
        print_lid_and_panel();
        return 0;
    });
    // The answer is "none", which the tool keeps apart from "unknown": a Mac without a lid is a
    // definite reading. The panel stays online, as there is no closing to take it out.
    EXPECT_EQ(outcome.out, "none sleeps=0 builtin=1 online=1\n");
    expect_nothing_left(outcome);
}

TEST(LidSimulator, ARegisteredProcessIsToldEachChangeOfTheLidAtItsNextWait) {
    const json world = with(default_world(), events({event_entry(100000, "/lid", "closed"),
                                                     event_entry(400000, "/lid", "open"),
                                                     event_entry(700000, "/displays/1/online", 0)}));
    const Outcome outcome = run_in_child(world, [] {
        // Registration comes before the first wait, since the changes are told to a registered
        // process only. The 1 it prints opens the expected line.
        std::printf("%d", start_lid_notifications() ? 1 : 0);
        for (int wait = 0; wait < 4; ++wait) {
            // Each wait may last 1000000 but ends early on a change. The first three end at
            // 100000, 400000 and 700000. The fourth finds nothing and runs out at 700000 + 1000000
            // = 1700000 with the flag at 0.
            const Notices notices = wait_for_notices(1000000);
            std::printf(" %lld:%d:%s", static_cast<long long>(monotonic_microseconds()), notices.lid ? 1 : 0,
                        position_text(read_lid().position));
        }
        std::printf("\n");
        // The child ends its registration itself, before the check below that it left nothing
        // behind.
        stop_notifications();
        return 0;
    });
    // The monitor's leaving changes only whether closing would sleep the Mac: told too.
    EXPECT_EQ(outcome.out, "1 100000:1:closed 400000:1:open 700000:1:open 1700000:0:open\n");
    // One registration serves all four waits; it is not renewed after a notice.
    EXPECT_EQ(calls_of(outcome, "IOServiceAddInterestNotification").size(), 1u);
    expect_nothing_left(outcome);
}

TEST(LidSimulator, TheModelAndTheMacsOwnProgramsAnswerFromTheWorld) {
    const json world = with(default_world(), {{"model", "Mac15,12"}, {"os_version", "14.5"},
                                              {"login_agent_loaded", true}});
    // The same body runs in both worlds below, so a difference in its output can come only from
    // the world's keys.
    const auto body = [] {
        char model[kSystemTextSize];
        char version[kSystemTextSize];
        read_model_identifier(model);
        read_os_version(version);
        // Each list ends with a null pointer, as for exec, and holds only the arguments: the path
        // is passed separately, as the traced calls show.
        const char *const said[] = {"No screen is lit.", nullptr};
        const char *const asked[] = {"print", "gui/501/lidgate", nullptr};
        char output[32];
        // Both programs share one output buffer, which is never read here: only their exit
        // statuses are printed.
        const OwnCommandExit say = run_system_program("/usr/bin/say", said, output, sizeof output);
        const OwnCommandExit launchctl = run_system_program("/bin/launchctl", asked, output, sizeof output);
        std::printf("%s %s %d %d\n", model, version, say.exit_status, launchctl.exit_status);
        return 0;
    };
    const Outcome loaded = run_in_child(world, body);
    EXPECT_EQ(loaded.out, "Mac15,12 14.5 0 0\n");
    EXPECT_TRUE(same_lines(calls_of(loaded, "sysctlbyname"),
                           {"sysctlbyname(hw.model) -> Mac15,12", "sysctlbyname(kern.osproductversion) -> 14.5"}));
    EXPECT_TRUE(same_lines(calls_of(loaded, "say"), {"say(No screen is lit.) -> 0"}));
    EXPECT_TRUE(same_lines(calls_of(loaded, "launchctl"), {"launchctl(print, gui/501/lidgate) -> 0"}));

    // None of the three keys is given here. "say" still ends with 0, while launchctl answers 113
    // for an agent that is not loaded, so a caller can tell the two cases by the status alone.
    const Outcome unloaded = run_in_child(default_world(), body);
    EXPECT_EQ(unloaded.out, "Mac14,2 14.2.1 0 113\n") << "the default Mac, its agent not loaded";
}

}  // namespace
}  // namespace lidgate_test
