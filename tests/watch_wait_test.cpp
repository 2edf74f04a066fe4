// "lidgate watch" waiting in its run loop, in virtual time: it looks when the window
// server announces a change, when the Mac wakes, when a signal comes, and when its
// rule needs a look (a settle time, a retry, a monitor asleep with the panel in);
// otherwise once a minute. Where it is not told (notifications that never come, a
// registration that fails), it says so once and looks once a second. Read from the
// watch's own lines of the trace, each at the virtual time of the clock reading
// before it.
#include "harness.h"
#include "watch_scenes.h"
#include "worlds.h"

#include "cli/entry.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lidgate_test {
namespace {

bool starts(const std::string &line, const std::string &prefix) { return line.rfind(prefix, 0) == 0; }

// When the watch started each command whose call begins so ("posix_spawn(off").
std::vector<int64_t> started(const Outcome &outcome, const std::string &prefix) {
    std::vector<int64_t> times;
    for (const Timed &call : timed_own_lines(outcome)) {
        if (starts(call.line, prefix)) times.push_back(call.at_us);
    }
    return times;
}

// The watch's looks (each lists the displays once) from `from_us` up to `to_us`.
std::vector<int64_t> looks(const Outcome &outcome, int64_t from_us = 0, int64_t to_us = INT64_MAX) {
    std::vector<int64_t> times;
    for (const Timed &call : timed_own_lines(outcome)) {
        if (starts(call.line, "SLSGetDisplayList(") && call.at_us >= from_us && call.at_us < to_us) {
            times.push_back(call.at_us);
        }
    }
    return times;
}

// Its waits and pauses (each a wake-up of the CPU when it ends) over the same span.
std::vector<Timed> waits(const Outcome &outcome, int64_t from_us, int64_t to_us) {
    std::vector<Timed> found;
    for (const Timed &call : timed_own_lines(outcome)) {
        if ((starts(call.line, "CFRunLoopRunInMode(") || starts(call.line, "usleep(")) && call.at_us >= from_us &&
            call.at_us < to_us) {
            found.push_back(call);
        }
    }
    return found;
}

// The monitor unplugged before the watch starts.
json scene_without_monitor(const std::vector<json> &scripted) {
    json world = scene(scripted);
    world["displays"][1].update({{"listed", false}, {"online", 0}});
    return world;
}

long count_of(const Outcome &outcome, const std::string &text) {
    const std::vector<std::string> log = log_texts(outcome.out);
    return std::count(log.begin(), log.end(), text);
}

bool panel_lit(const Outcome &outcome) {
    return lit_in_desktop(outcome.world["displays"][0], outcome.world);
}

const std::string kUntold = "The displays changed without being announced; looking once a second from now on.";
const std::string kWoke = "The Mac woke from sleep; looking afresh.";

TEST(WatchWait, ReactsToArrivalAndUnplugWhenToldAtEveryMoment) {
    // At any moment between two seconds, as a look a second could not.
    for (const int64_t tenth : {0, 3, 7}) {
        const double at = 10 + tenth / 10.0;
        const int64_t at_us = 10 * kSecond + tenth * 100000;
        SCOPED_TRACE(at);
        const Outcome arrival = watch(scene_without_monitor(
            {set_at(at, "/displays/1/listed", true), set_at(at, "/displays/1/online", 1), signal_at(at + 8, "TERM")}));
        EXPECT_EQ(arrival.status, 0) << arrival.err;
        EXPECT_EQ(started(arrival, "posix_spawn(off)"), std::vector<int64_t>{at_us + 2 * kSecond})
            << "once the monitor has settled, to the microsecond: " << arrival.out;
        EXPECT_EQ(looks(arrival, kSecond, at_us), std::vector<int64_t>{}) << "no look while nothing happened";

        const Outcome unplug = watch(scene({set_at(at, "/displays/1/online", 0), set_at(at, "/displays/1/listed", false),
                                            signal_at(at + 5, "TERM")}));
        EXPECT_EQ(unplug.status, 0) << unplug.err;
        EXPECT_EQ(started(unplug, "posix_spawn(--recover"), std::vector<int64_t>{at_us}) << unplug.out;
        EXPECT_TRUE(panel_lit(unplug));
        for (const Outcome *outcome : {&arrival, &unplug}) EXPECT_EQ(count_of(*outcome, kUntold), 0) << outcome->out;
    }
}

TEST(WatchWait, LooksOnceASecondWhileAMonitorSleepsWithThePanelIn) {
    // The monitor is asleep when the watch starts, and wakes at 10.25 s, which no
    // reconfiguration announces.
    json world = scene({set_at(10.25, "/displays/1/asleep", 0), signal_at(30, "TERM")});
    world["displays"][1]["asleep"] = 1;
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<int64_t> seen = looks(outcome, 0, 11 * kSecond + 1);
    ASSERT_EQ(seen.size(), 12u) << "a look a second from the start";
    for (size_t index = 0; index + 1 < seen.size(); ++index) {
        EXPECT_EQ(seen[index], static_cast<int64_t>(index) * kSecond);
    }
    // The root domain tells that closing the lid would no longer sleep the Mac.
    EXPECT_EQ(seen.back(), 10250000) << "told by the lid's message";
    EXPECT_EQ(started(outcome, "posix_spawn(off)"), std::vector<int64_t>{12250000})
        << "seen awake at 10.25 s, settled 2 s later: " << outcome.out;
    EXPECT_EQ(count_of(outcome, kUntold), 0) << "a monitor's sleep is never announced, and never counts";
    // Out, with the monitor awake: nothing more to look for until the stop.
    EXPECT_LE(looks(outcome, 14 * kSecond, 30 * kSecond).size(), 1u) << outcome.out;
}

TEST(WatchWait, AllowsASystemSleepAtOnceAndTakesThePanelOutAgainAfterTheWake) {
    // The Mac sleeps an hour at 10 s; the system brings the panel back at the wake.
    const int64_t wake_us = 3610 * kSecond;
    const Outcome outcome = watch(scene({sleep_at(10, 3600), set_at(3610, "/displays/0/online", 1),
                                         set_at(3610, "/displays/0/active", 1), signal_at(3630, "TERM")}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(calls_of(outcome, "IOAllowPowerChange").size(), 2u) << "can-sleep and will-sleep, each allowed";
    ASSERT_FALSE(outcome.trace.empty());
    EXPECT_EQ(outcome.trace.back(), clean_exit()) << "no power change left unanswered";
    EXPECT_EQ(count_of(outcome, kWoke), 1) << outcome.out;
    EXPECT_EQ(started(outcome, "posix_spawn(off)"), (std::vector<int64_t>{2 * kSecond, wake_us + 2 * kSecond}))
        << "the monitor settles again from the wake: " << outcome.out;
    EXPECT_EQ(looks(outcome, 11 * kSecond, wake_us), std::vector<int64_t>{}) << "asleep, it never looked";
    EXPECT_EQ(count_of(outcome, kUntold), 0) << outcome.out;
}

TEST(WatchWait, AMonitorUnpluggedWhileTheMacSleptHasThePanelBroughtBackAtTheWake) {
    // The panel goes out at 2 s; the Mac sleeps an hour at 10 s, and the monitor is
    // unplugged meanwhile: the window server shows it gone at the wake.
    const int64_t wake_us = 3610 * kSecond;
    const Outcome outcome = watch(scene({sleep_at(10, 3600), set_at(1000, "/displays/1/online", 0),
                                         set_at(1000, "/displays/1/listed", false), signal_at(3630, "TERM")}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(calls_of(outcome, "IOAllowPowerChange").size(), 2u) << "can-sleep and will-sleep, each allowed";
    EXPECT_EQ(started(outcome, "posix_spawn(off)"), std::vector<int64_t>{2 * kSecond}) << outcome.out;
    EXPECT_EQ(started(outcome, "posix_spawn(--recover"), std::vector<int64_t>{wake_us})
        << "brought back at the look the wake makes: " << outcome.out;
    EXPECT_TRUE(panel_lit(outcome)) << outcome.out;
}

TEST(WatchWait, APanelTheSystemBringsBackDarkAtTheWakeIsLitWhenItIsTheOnlyScreen) {
    // As above, and the system puts the panel back in the desktop at the wake, dark at
    // level 0, with nothing recorded to restore.
    const int64_t wake_us = 3610 * kSecond;
    const Outcome outcome = watch(scene({sleep_at(10, 3600), set_at(1000, "/displays/1/online", 0),
                                         set_at(1000, "/displays/1/listed", false),
                                         set_at(3610, "/displays/0/online", 1), set_at(3610, "/displays/0/active", 1),
                                         set_at(3610, "/displays/0/brightness", 0), signal_at(3660, "TERM")}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_GE(count_of(outcome, "The built-in display is in the desktop but dark."), 1) << outcome.out;
    const std::vector<int64_t> recovers = started(outcome, "posix_spawn(--recover");
    ASSERT_FALSE(recovers.empty()) << outcome.out;
    EXPECT_EQ(recovers.front(), wake_us) << "assessed at the look the wake makes: " << outcome.out;
    EXPECT_TRUE(panel_lit(outcome)) << outcome.out;
    EXPECT_EQ(outcome.world["displays"][0]["brightness"], 0.5);
}

TEST(WatchWait, AWaitThatCanNoLongerBeToldIsNoWaitAndTheWatchLooksEverySecond) {
    // The Mac sleeps an hour at 10 s; from the wake on, the run loop has nothing left to
    // wait on: each wait returns at once. The monitor is unplugged 20 s after the wake.
    const json deaf = json::array({{{"call", "CFRunLoopRunInMode"}, {"result", 1}}});
    const Outcome outcome = watch(scene({sleep_at(10, 3600), set_at(3610, "/faults", deaf),
                                         set_at(3630, "/displays/1/online", 0), signal_at(3640, "TERM")}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::string deaf_line = "The watch can no longer be told of changes; looking once a second from now on.";
    EXPECT_EQ(count_of(outcome, deaf_line), 1) << outcome.out;
    const std::vector<int64_t> recovers = started(outcome, "posix_spawn(--recover");
    ASSERT_FALSE(recovers.empty()) << outcome.out;
    EXPECT_GE(recovers.front(), 3630 * kSecond);
    EXPECT_LE(recovers.front(), 3631 * kSecond) << "within a second of the unplug: " << outcome.out;
    EXPECT_TRUE(panel_lit(outcome)) << outcome.out;
}

TEST(WatchWait, ASignalEndsALongWaitAtOnce) {
    const Outcome outcome = watch(scene({signal_at(30.7, "TERM")}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The panel went out at 2 s: one wait for the changes its off announced afterwards,
    // then one of a minute, which the signal ends.
    const std::vector<Timed> waited = waits(outcome, 2 * kSecond, 31 * kSecond);
    ASSERT_EQ(waited.size(), 2u) << outcome.out;
    EXPECT_EQ(waited[1].line, "CFRunLoopRunInMode(60000000) -> 4");
    EXPECT_EQ(started(outcome, "posix_spawn(--recover"), std::vector<int64_t>{30700000}) << "the stop, at the signal";
    EXPECT_TRUE(panel_lit(outcome));
}

TEST(WatchWait, ItsOwnCommandsChangesCostOneLookNotALoop) {
    const Outcome outcome = watch(scene({signal_at(300, "TERM")}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(started(outcome, "posix_spawn(").size(), 2u) << "its off, and the stop's bring-back";
    // The off ends at 2.4 s: the look that assesses it, then one look for the changes
    // announced afterwards, then one a minute.
    EXPECT_EQ(looks(outcome, 2 * kSecond, 300 * kSecond),
              (std::vector<int64_t>{2 * kSecond, 2400000, 2400000, 62400000, 122400000, 182400000, 242400000}));
    EXPECT_EQ(count_of(outcome, kUntold), 0) << outcome.out;
}

TEST(WatchWait, AnOffThatReportsSuccessWithoutEffectRunsOnceASecondNotInALoop) {
    // The watch's own executable is a script that says it took the panel out, but only
    // moves the monitor a pixel: a change announced after every run, with the panel
    // still in. Run at once on each announcement, it would loop without end.
    ScratchDirectory scratch;
    const std::string fake = scratch.path("lidgate"), count = scratch.path("count");
    write_text(fake, "#!/bin/sh\nn=$(cat '" + count + "' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '" + count +
                         "'\n'" + lidgate_sim_binary() +
                         "' set /displays/1/bounds \"[$((1512 + n)), 0, 2560, 1440]\" >/dev/null\n"
                         "echo 'Built-in display disconnected.'\n");
    chmod(fake.c_str(), 0700);
    const Outcome outcome = run_in_child(scene({signal_at(12, "TERM")}), [&] {
        setenv("LIDGATE_SIM_EXECUTABLE", fake.c_str(), 1);
        const char *const arguments[] = {"lidgate", "watch", nullptr};
        return run_lidgate(2, arguments);
    });
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    expect_nothing_left(outcome);
    const std::vector<int64_t> offs = started(outcome, "posix_spawn(off)");
    ASSERT_GE(offs.size(), 9u) << outcome.out;
    EXPECT_LE(offs.size(), 10u) << outcome.out;
    for (size_t index = 1; index < offs.size(); ++index) EXPECT_EQ(offs[index] - offs[index - 1], kSecond);
    EXPECT_EQ(count_of(outcome, kUntold), 0) << "each change was announced: " << outcome.out;
}

TEST(WatchWait, WhereNotificationsNeverComeItsOwnOffShowsItAndItLooksEverySecond) {
    // Unplugged at 10.5 s, plugged in again at 100.5 s; the platform never calls back.
    json world = scene({set_at(10.5, "/displays/1/online", 0), set_at(100.5, "/displays/1/online", 1),
                        signal_at(120, "TERM")});
    world["notifications"] = false;
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(count_of(outcome, kUntold), 1) << outcome.out;
    // Its own off at 2 s changed the displays, which the wait after it must be told of:
    // told nothing a second later, it stops trusting, and the unplug is seen within
    // a second, not at the safety look a minute on.
    EXPECT_EQ(lidgate_test::second_of(outcome.out, kUntold), 3) << outcome.out;
    const std::vector<int64_t> recovers = started(outcome, "posix_spawn(--recover");
    ASSERT_EQ(recovers.size(), 2u) << outcome.out;
    EXPECT_GT(recovers[0], 10500000);
    EXPECT_LE(recovers[0], 11500000) << "within a second of the unplug";
    EXPECT_EQ(recovers[1], 120 * kSecond) << "the stop";
    // The arrival is seen within a second too, and the panel goes out once the monitor
    // has settled.
    const std::vector<int64_t> offs = started(outcome, "posix_spawn(off)");
    ASSERT_EQ(offs.size(), 2u) << outcome.out;
    EXPECT_EQ(offs[0], 2 * kSecond);
    EXPECT_GT(offs[1], 102500000);
    EXPECT_LE(offs[1], 103500000) << outcome.out;
}

TEST(WatchWait, WhereTheWakeIsNeverToldTheClockStillFindsIt) {
    // The Mac sleeps an hour at 10 s, in the middle of a minute's wait; the system
    // brings the panel back at the wake, and nothing is told.
    const int64_t wake_us = 3610 * kSecond;
    json world = scene({sleep_at(10, 3600), set_at(3610, "/displays/0/online", 1),
                        set_at(3610, "/displays/0/active", 1), signal_at(3630, "TERM")});
    world["notifications"] = false;
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(count_of(outcome, kWoke), 1) << outcome.out;
    EXPECT_EQ(lidgate_test::second_of(outcome.out, kWoke), 3610) << outcome.out;
    EXPECT_EQ(started(outcome, "posix_spawn(off)"), (std::vector<int64_t>{2 * kSecond, wake_us + 2 * kSecond}))
        << "the monitor settles again from the wake: " << outcome.out;
    EXPECT_EQ(count_of(outcome, kUntold), 1) << "the panel came back untold: " << outcome.out;
}

TEST(WatchWait, ARegistrationThatFailsIsSaidOnceAndLookedForOnceASecond) {
    struct Case {
        const char *call;
        json failure;
        std::string said;
        int64_t recovered_us;  // when the unplug at 10.5 s is acted on: told, or at the next look a second
    };
    const Case cases[] = {
        // The root domain's message still tells of the unplug: closing the lid would now
        // sleep the Mac.
        {"CGDisplayRegisterReconfigurationCallback", 1000,
         "Display changes cannot be announced to the watch; looking once a second.", 10500000},
        {"IORegisterForSystemPower", nullptr, "Sleep and wake cannot be announced to the watch; looking once a second.",
         10500000},
        {"CFFileDescriptorCreate", nullptr, "A signal cannot wake the watch; waiting a second at most.", 10500000},
        {"IOServiceAddInterestNotification", 1, "Lid changes cannot be announced to the watch; looking once a second.",
         10500000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        json world = scene({set_at(10.5, "/displays/1/online", 0), signal_at(20.5, "TERM")});
        world["faults"] = json::array({fault_entry(c.call, c.failure, 1)});
        const Outcome outcome = watch(world);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(count_of(outcome, c.said), 1) << outcome.out;
        EXPECT_EQ(started(outcome, "posix_spawn(--recover").front(), c.recovered_us) << outcome.out;
        // No wait longer than a second while the panel is back and nothing happens.
        const std::vector<Timed> waited = waits(outcome, 12 * kSecond, 20 * kSecond);
        EXPECT_GE(waited.size(), 7u) << outcome.out;
        for (const Timed &wait : waited) {
            EXPECT_TRUE(starts(wait.line, "CFRunLoopRunInMode(1000000)") || starts(wait.line, "usleep(1000000)"))
                << wait.line;
        }
        // The stop is seen within a second of the signal at 20.5 s.
        const int64_t stopped = lidgate_test::second_of(outcome.out, "Stopping on SIGTERM.");
        EXPECT_TRUE(stopped == 20 || stopped == 21) << outcome.out;
        EXPECT_TRUE(panel_lit(outcome));
    }
}

TEST(WatchWait, ARefusedListIsLookedAtAgainAMinuteLaterByTheLoginAgentAndEverySecondByHand) {
    // Refused from 5 s to 300 s; the monitor unplugged at 200.5 s, which is announced.
    const json world = scene({set_at(5, "/list_error", 1002), set_at(200.5, "/displays/1/online", 0),
                              set_at(300, "/list_error", 0), signal_at(330, "TERM")});
    const Outcome agent = watch(world, {"--service"});
    EXPECT_EQ(agent.status, 0) << agent.err;
    // Refused first at the safety look of 62.4 s, then a minute apart, and at the unplug.
    EXPECT_EQ(looks(agent, 60 * kSecond, 300 * kSecond),
              (std::vector<int64_t>{62400000, 122400000, 182400000, 200500000, 260500000}))
        << agent.out;
    EXPECT_EQ(count_of(agent, "Listing displays failed (Core Graphics error 1002); looking again."), 1);
    EXPECT_EQ(count_of(agent, "Listing displays works again."), 1) << agent.out;
    EXPECT_TRUE(panel_lit(agent)) << "seen again at 300.5 s: " << agent.out;

    const Outcome by_hand = watch(world);
    EXPECT_EQ(by_hand.status, 0) << by_hand.err;
    const std::vector<int64_t> seen = looks(by_hand, 62400000, 300 * kSecond);
    ASSERT_GE(seen.size(), 238u) << "a look a second, as ever";
    for (size_t index = 1; index < seen.size(); ++index) EXPECT_LE(seen[index] - seen[index - 1], kSecond);
    EXPECT_EQ(count_of(by_hand, "Listing displays failed (Core Graphics error 1002); looking again."), 1);
}

TEST(WatchWait, IdleItWakesAtMostOnceAMinute) {
    struct Case {
        const char *why;
        json world;
    };
    json mirrored = scene({signal_at(12 * 60 + 0.5, "TERM")});
    mirrored["displays"][0].update({{"mirrors", 2}, {"in_mirror_set", 1}});
    mirrored["displays"][1]["in_mirror_set"] = 1;
    json alone = world_of({panel(1)}, {backlight()});
    alone["events"] = json::array({signal_at(12 * 60 + 0.5, "TERM")});
    const Case cases[] = {
        {"the panel out, the monitor awake", scene({signal_at(12 * 60 + 0.5, "TERM")})},
        {"the panel mirrored by a hold", mirrored},
        {"the panel alone", alone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = watch(c.world);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(waits(outcome, 2 * 60 * kSecond, 12 * 60 * kSecond).size(), 10u) << "ten idle minutes";
        EXPECT_EQ(looks(outcome, 2 * 60 * kSecond, 12 * 60 * kSecond).size(), 10u);
        EXPECT_EQ(count_of(outcome, kUntold), 0) << outcome.out;
    }
}

}  // namespace
}  // namespace lidgate_test
