// "lidgate watch" and the lid, in scenes of virtual time, each under both ways a panel a
// tool took out can come back (on an enable, or only through a lid cycle, as on the base
// M3 laptops): the watch never enables a panel behind a closed lid, acts at once when
// the lid opens, stops without bringing anything back behind it, keeps the panel in on
// a Mac that cannot take it back unless told "--force", and says aloud how to get a
// screen back when none has been lit for half a minute.
#include "harness.h"
#include "watch_scenes.h"
#include "worlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lidgate_test {
namespace {

// The Macs a scene plays on: the usual one, and a base M3 laptop, which the watch must
// be told "--force" to take the panel out on at all.
struct Mac {
    const char *returns;  // the world's disabled_panel_returns
    const char *model;
    std::vector<std::string> options;
};
const Mac kMacs[] = {
    {"on_enable", "Mac14,2", {}},
    {"on_lid_cycle", "Mac15,12", {"--force"}},
};

json scene_on(const Mac &mac, const std::vector<json> &scripted) {
    json world = scene(scripted);
    world["disabled_panel_returns"] = mac.returns;
    world["model"] = mac.model;
    world["displays"][1].update({{"vendor", 4268}, {"model", 16620}, {"serial", 7}});
    return world;
}

json lid_at(double seconds, const char *position) { return set_at(seconds, "/lid", position); }

std::vector<std::string> log_of(const Outcome &outcome) { return log_texts(outcome.out); }

long count_of(const Outcome &outcome, const std::string &text) {
    const std::vector<std::string> log = log_of(outcome);
    return std::count(log.begin(), log.end(), text);
}

// The seconds of each line that starts with `start`.
std::vector<int64_t> seconds_of(const Outcome &outcome, const std::string &start) {
    std::vector<int64_t> seconds;
    for (const LogLine &line : log_lines(outcome.out)) {
        if (line.text.rfind(start, 0) == 0) seconds.push_back(line.second);
    }
    return seconds;
}

// When the watch's "off" took the panel out ("lidgate off" or "lidgate off --force").
std::vector<int64_t> offs_of(const Outcome &outcome) {
    std::vector<int64_t> seconds;
    const std::string done = ": Built-in display disconnected.";
    for (const LogLine &line : log_lines(outcome.out)) {
        if (line.text.rfind("lidgate off", 0) == 0 && line.text.size() > done.size() &&
            line.text.compare(line.text.size() - done.size(), done.size(), done) == 0) {
            seconds.push_back(line.second);
        }
    }
    return seconds;
}

long lines_starting(const Outcome &outcome, const std::string &start) {
    return std::count_if(outcome.trace.begin(), outcome.trace.end(),
                         [&](const std::string &line) { return line.rfind(start, 0) == 0; });
}

bool panel_lit(const Outcome &outcome) { return lit_in_desktop(outcome.world["displays"][0], outcome.world); }

// Nothing enabled behind the closed lid, and the lid's message announced what it
// changed: the panel that answers as no built-in display is no untold change.
void expect_nothing_behind_the_lid(const Outcome &outcome) {
    EXPECT_EQ(outcome.world["enabled_behind_lid"], json::array()) << "an enable behind the closed lid";
    EXPECT_EQ(count_of(outcome, "The displays changed without being announced; looking once a second from now on."), 0)
        << outcome.out;
    // Nor is the panel behind the lid ever taken for a monitor that arrived.
    for (const std::string &line : log_of(outcome)) EXPECT_EQ(line.rfind("APP ", 0), std::string::npos) << line;
}

const std::string kRecover = "lidgate --recover 1";
const std::string kClosedWithPanelOut =
    "The lid was closed with the built-in display out: once it opens, the display is brought back if no external "
    "display is online, and taken out again once an awake one has settled.";
const std::string kClosedWithPanelIn = "The lid is closed: the built-in display is the system's until it opens.";
const std::string kOpenedWithMonitor = "The lid was opened with DEL 16620 #7 here.";
const std::string kOpened = "The lid was opened.";
const std::string kStoppedClosed = "Stopping on SIGTERM with the lid closed: opening it brings the built-in display back.";
const std::string kKeptIn =
    "On this Mac a built-in display taken out comes back only when the lid is closed and opened; start the watch "
    "with --force to take it out anyway.";
const std::string kHintSaid =
    "No screen has been lit for 30 s since the last external display left; saying how to get one back.";
const std::string kHintQuiet = "No screen has been lit for 30 s since the last external display left.";
const std::string kSay = "say(No screen is lit. Plug the monitor in again, or close the lid and open it.) -> 0";

TEST(WatchLid, ClosedOnThePanelOutBesideAnAwakeMonitorThenOpenedItGoesOutAgain) {
    for (const Mac &mac : kMacs) {
        SCOPED_TRACE(mac.returns);
        // Out at 2 s; the lid closed at 10 s (clamshell mode) and opened at 20 s; closed
        // again at 30 s, and the watch stopped behind it.
        const Outcome outcome = watch(scene_on(mac, {lid_at(10, "closed"), lid_at(20, "open"), lid_at(30, "closed"),
                                                     signal_at(35, "TERM")}),
                                      mac.options);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(seconds_of(outcome, kClosedWithPanelOut), (std::vector<int64_t>{10, 30})) << outcome.out;
        EXPECT_EQ(seconds_of(outcome, kOpenedWithMonitor), std::vector<int64_t>{20}) << "counted as arriving";
        EXPECT_EQ(offs_of(outcome), (std::vector<int64_t>{2, 22})) << "settled from the opening";
        EXPECT_EQ(count_of(outcome, kClosedWithPanelIn), 0) << outcome.out;
        EXPECT_EQ(seconds_of(outcome, kStoppedClosed), std::vector<int64_t>{35});
        EXPECT_EQ(log_of(outcome).back(), "Stopped.");
        EXPECT_EQ(lines_starting(outcome, "posix_spawn(--recover"), 0) << "nothing brought back behind the lid";
        expect_nothing_behind_the_lid(outcome);
    }
}

TEST(WatchLid, ClosedThenTheMonitorUnpluggedTheMacSleepsUntilTheLidOpensWithThePanelBack) {
    for (const Mac &mac : kMacs) {
        SCOPED_TRACE(mac.returns);
        const Outcome outcome = watch(scene_on(mac, {lid_at(10, "closed"), set_at(15, "/displays/1/online", 0),
                                                     lid_at(100, "open"), signal_at(110, "TERM")}),
                                      mac.options);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(seconds_of(outcome, "The Mac woke from sleep; looking afresh."), std::vector<int64_t>{100})
            << outcome.out;
        EXPECT_EQ(seconds_of(outcome, kOpened), std::vector<int64_t>{100});
        // The lid cycle reconnected the panel, lit, on either Mac: nothing for the watch to do.
        EXPECT_EQ(lines_starting(outcome, "posix_spawn(--recover"), 0) << outcome.out;
        EXPECT_EQ(count_of(outcome, "Stopping on SIGTERM."), 1) << "nothing owed at the stop: " << outcome.out;
        EXPECT_TRUE(panel_lit(outcome)) << outcome.out;
        expect_nothing_behind_the_lid(outcome);
    }
}

TEST(WatchLid, ClosedWithThePanelInTheWatchLeavesItToTheSystemUntilItOpens) {
    for (const Mac &mac : kMacs) {
        SCOPED_TRACE(mac.returns);
        // The monitor plugged in at 10 s, the lid closed within its settle time.
        json world = scene_on(mac, {set_at(10, "/displays/1/listed", true), set_at(10, "/displays/1/online", 1),
                                    lid_at(11, "closed"), lid_at(40, "open"), lid_at(50, "closed"),
                                    signal_at(55, "TERM")});
        world["displays"][1].update({{"listed", false}, {"online", 0}});
        const Outcome outcome = watch(world, mac.options);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(seconds_of(outcome, kClosedWithPanelIn), std::vector<int64_t>{11}) << outcome.out;
        EXPECT_EQ(seconds_of(outcome, kClosedWithPanelOut), std::vector<int64_t>{50}) << outcome.out;
        EXPECT_EQ(seconds_of(outcome, kOpenedWithMonitor), std::vector<int64_t>{40});
        EXPECT_EQ(offs_of(outcome), std::vector<int64_t>{42}) << "never behind the lid: " << outcome.out;
        EXPECT_EQ(count_of(outcome, kStoppedClosed), 1) << outcome.out;
        expect_nothing_behind_the_lid(outcome);
    }
}

TEST(WatchLid, APersonsOnWithTheLidClosedChangesNothingAndTheWatchWaitsForTheLid) {
    for (const Mac &mac : kMacs) {
        SCOPED_TRACE(mac.returns);
        const Outcome outcome = watch(scene_on(mac, {lid_at(10, "closed"), {{"at_us", 15 * kSecond}, {"run", {"on"}}},
                                                     lid_at(20, "open"), lid_at(30, "closed"), signal_at(35, "TERM")}),
                                      mac.options);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        ASSERT_EQ(outcome.world["ran"].size(), 1u);
        EXPECT_EQ(outcome.world["ran"][0]["status"], 1);
        EXPECT_EQ(outcome.world["ran"][0]["output"], "The lid is closed: open it to bring the built-in display back.");
        EXPECT_EQ(count_of(outcome, "The built-in display was brought back by hand: leaving it in until a monitor "
                                    "next arrives."),
                  0)
            << outcome.out;
        EXPECT_EQ(offs_of(outcome), (std::vector<int64_t>{2, 22})) << outcome.out;
        expect_nothing_behind_the_lid(outcome);
    }
}

TEST(WatchLid, AMacThatCannotTakeThePanelBackKeepsItInWithoutForce) {
    for (const Mac &mac : kMacs) {
        SCOPED_TRACE(mac.returns);
        // A base M3 laptop; a person's "off" at 5 s; the monitor unplugged at 10 s and
        // plugged in again at 20 s.
        Mac m3 = mac;
        m3.model = "Mac15,12";
        const Outcome outcome =
            watch(scene_on(m3, {{{"at_us", 5 * kSecond}, {"run", {"off"}}}, set_at(10, "/displays/1/online", 0),
                                set_at(20, "/displays/1/online", 1), signal_at(30, "TERM")}));
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(seconds_of(outcome, kKeptIn), std::vector<int64_t>{2}) << "once, when it would have gone out: "
                                                                          << outcome.out;
        EXPECT_EQ(lines_starting(outcome, "posix_spawn(off"), 0) << outcome.out;
        ASSERT_EQ(outcome.world["ran"].size(), 1u);
        EXPECT_EQ(outcome.world["ran"][0]["status"], 1);
        EXPECT_EQ(outcome.world["ran"][0]["output"],
                  "On this Mac a built-in display taken out comes back only when the lid is closed and opened; run "
                  "lidgate off --force to take it out anyway.");
        EXPECT_EQ(log_of(outcome).back(), "Stopped.");
        EXPECT_TRUE(panel_lit(outcome));
    }
}

TEST(WatchLid, ABaseM3PanelTakenOutWithForceComesBackAtTheLidCycleAfterOneSpokenHint) {
    struct Case {
        const char *returns;
        std::vector<std::string> options;
        bool stays_out;  // the unplug leaves the panel out until the lid cycle
        bool spoken;
    };
    const Case cases[] = {
        {"on_lid_cycle", {"--force"}, true, true},
        {"on_lid_cycle", {"--quiet", "--force"}, true, false},
        {"on_enable", {"--force"}, false, false},
    };
    std::vector<int64_t> tries;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.returns) + " " + c.options[0]);
        // Out at 2 s; unplugged at 10 s; the lid closed at 100 s (the Mac sleeps) and
        // opened at 160 s.
        const Mac mac{c.returns, "Mac15,12", c.options};
        const Outcome outcome = watch(scene_on(mac, {set_at(10, "/displays/1/online", 0), lid_at(100, "closed"),
                                                     lid_at(160, "open"), signal_at(170, "TERM")}),
                                      c.options);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(offs_of(outcome), std::vector<int64_t>{2});
        const std::vector<int64_t> failed = seconds_of(outcome, kRecover + " failed");
        if (c.stays_out) {
            EXPECT_GE(failed.size(), 4u) << "tried again and again: " << outcome.out;
            EXPECT_EQ(count_of(outcome, kRecover + " failed (status 1): On this Mac, close the lid and open it again "
                                                   "to bring the built-in display back."),
                      static_cast<long>(failed.size()))
                << outcome.out;
        } else {
            EXPECT_TRUE(failed.empty()) << outcome.out;
        }
        EXPECT_EQ(seconds_of(outcome, kHintSaid), c.stays_out && c.spoken ? std::vector<int64_t>{40} : std::vector<int64_t>{})
            << outcome.out;
        EXPECT_EQ(seconds_of(outcome, kHintQuiet), c.stays_out && !c.spoken ? std::vector<int64_t>{40} : std::vector<int64_t>{})
            << outcome.out;
        EXPECT_EQ(lines_starting(outcome, kSay), c.stays_out && c.spoken ? 1 : 0) << "spoken once";
        // Spoken or not, the bring-backs are tried at the same moments.
        if (c.stays_out) {
            if (tries.empty()) {
                tries = failed;
            } else {
                EXPECT_EQ(failed, tries) << outcome.out;
            }
        }
        EXPECT_EQ(seconds_of(outcome, kOpened), std::vector<int64_t>{160}) << outcome.out;
        EXPECT_EQ(log_of(outcome).back(), "Stopped.");
        EXPECT_TRUE(panel_lit(outcome)) << "the lid cycle brought it back: " << outcome.out;
        expect_nothing_behind_the_lid(outcome);
    }
}

TEST(WatchLid, AHintThatStillSpeaksIsEndedTwentySecondsAfterItBegan) {
    struct Case {
        const char *why;
        int64_t say_lasts_us;  // how long the stand-in speaks
        double stop_at;
        std::vector<int64_t> ended;  // the watch's clock at each kill(say)
    };
    const Case cases[] = {
        {"one that speaks a minute: ended at 20 s", 60 * kSecond, 70, {60 * kSecond}},
        {"one done in 5 s: collected, nothing to end", 5 * kSecond, 70, {}},
        {"one speaking at the stop: ended with the watch", 60 * kSecond, 50, {50 * kSecond}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // A base M3 laptop watched with --force: out at 2 s, unplugged at 10 s, the hint
        // at 40 s; the monitor back and the lid closed on it before the stop.
        json world = scene_on(kMacs[1], {set_at(10, "/displays/1/online", 0), set_at(c.stop_at - 5, "/displays/1/online", 1),
                                         lid_at(c.stop_at - 4, "closed"), signal_at(c.stop_at, "TERM")});
        world["say_lasts_us"] = c.say_lasts_us;
        const Outcome outcome = watch(world, kMacs[1].options);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(lines_starting(outcome, kSay), 1);
        std::vector<int64_t> ended;
        int64_t clock = 0;
        for (const std::string &line : outcome.trace) {
            if (line.rfind("clock_gettime_nsec_np() -> ", 0) == 0) clock = std::stoll(line.substr(27)) / 1000;
            if (line == "kill(say) -> 0") ended.push_back(clock);
        }
        EXPECT_EQ(ended, c.ended) << outcome.out;
        // Meanwhile the bring-backs went on as ever, every one tried while it spoke.
        EXPECT_GE(seconds_of(outcome, kRecover + " failed").size(), 4u) << outcome.out;
        expect_nothing_behind_the_lid(outcome);
    }
}

}  // namespace
}  // namespace lidgate_test
