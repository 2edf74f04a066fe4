// "lidgate events": which changes yield which lines and in which order (the comparison
// of two states, without a window server), and the command itself in virtual time:
// a scene of plugs, sleeps and a lid, as text and as JSON; its idle wake-ups; what it
// does when it cannot trust being told; and how it ends, by a signal or by output
// that cannot be written, always with status 0, having taken no lock and written no
// record.
#include "harness.h"
#include "watch_scenes.h"
#include "worlds.h"

#include "watch/events.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace lidgate_test {
namespace {

// ---- The comparison ----

struct Monitor {
    CGDirectDisplayID display;
    const char *name;
    bool asleep;
};

// Builds one side of a comparison in a single expression. The state starts zeroed, so the monitor
// count begins at 0 and rises with each entry. Nothing here checks the count against the array's
// size; the lists in this file hold two monitors at most. A name too long for its field is cut and
// still terminated by snprintf.
FollowedState state_of(bool in, bool lit, LidPosition lid, const std::vector<Monitor> &monitors, bool asleep = false,
                       CGDirectDisplayID panel = 1) {
    FollowedState state{};
    state.panel = panel;
    state.panel_in = in;
    state.panel_lit = lit;
    state.lid = lid;
    state.mac_asleep = asleep;
    for (const Monitor &monitor : monitors) {
        FollowedMonitor &followed = state.monitors[state.monitor_count++];
        followed.display = monitor.display;
        followed.asleep = monitor.asleep;
        std::snprintf(followed.name.text, sizeof followed.name.text, "%s", monitor.name);
    }
    return state;
}

// Turns the result of compare_followed into words that can be compared. The buffer has
// kMostEventLines entries, the size the comparison is given to work with. Lines about the panel,
// the lid or the Mac have a null monitor and become the bare word. The text is copied into
// strings, so the result outlives the buffer.
std::vector<std::string> lines_between(const FollowedState &before, const FollowedState &after) {
    EventLine lines[kMostEventLines];
    const uint32_t count = compare_followed(before, after, lines);
    std::vector<std::string> said;
    for (uint32_t index = 0; index < count; ++index) {
        said.push_back(std::string(event_word(lines[index].event)) +
                       (lines[index].monitor != nullptr ? std::string(" ") + lines[index].monitor : ""));
    }
    return said;
}

constexpr LidPosition kOpen = LidPosition::open;
constexpr LidPosition kClosed = LidPosition::closed;
// This and the next one are the same display, ID 2, awake and asleep, so going from one to the
// other is a sleep or a wake and not a departure and an arrival. The third has another ID and
// makes a true swap.
const Monitor kDell{2, "DEL 16620 #7", false};
const Monitor kDellAsleep{2, "DEL 16620 #7", true};
const Monitor kLG{3, "GSM 30003", false};

// The order under test is the lid, the Mac's sleep or wake, monitors that left, monitors that
// arrived, monitors that fell asleep or woke, the panel's place in the desktop, and last its
// light. A reader going down the lines thus meets the unplugged monitor before the panel that came
// back because of it.
TEST(EventsCompare, EachChangeIsOneLineCausesBeforeEffects) {
    struct Case {
        const char *why;
        FollowedState before;
        FollowedState after;
        std::vector<std::string> lines;
    };
    // These two serve as either side of several rows, so the same pair is tried in both
    // directions: from the second to the first is the unplug that brings the panel back.
    const FollowedState lit_alone = state_of(true, true, kOpen, {});
    const FollowedState out_beside_dell = state_of(false, false, kOpen, {kDell});
    // Some rows are about what is left unsaid. An arriving monitor that is awake gets no "awake"
    // line. A panel that comes back dark was dark before, so there is no "panel-dark". An unknown
    // lid counts only on the later side as no news: going from unknown to closed is told, while
    // going from open to unknown is not.
    const Case cases[] = {
        {"nothing changed: no line", out_beside_dell, out_beside_dell, {}},
        {"a monitor plugged in", lit_alone, state_of(true, true, kOpen, {kDell}), {"arrived DEL 16620 #7"}},
        {"a monitor that arrives asleep says so at once", lit_alone, state_of(true, true, kOpen, {kDellAsleep}),
         {"arrived DEL 16620 #7", "asleep DEL 16620 #7"}},
        {"its sleep and its wake", out_beside_dell, state_of(false, false, kOpen, {kDellAsleep}),
         {"asleep DEL 16620 #7"}},
        {"and back", state_of(false, false, kOpen, {kDellAsleep}), out_beside_dell, {"awake DEL 16620 #7"}},
        {"one monitor swapped for another: the leaving first", out_beside_dell,
         state_of(false, false, kOpen, {kLG}), {"left DEL 16620 #7", "arrived GSM 30003"}},
        {"the unplug that brings the panel back: the monitor, then the panel's place, then its light",
         out_beside_dell, lit_alone, {"left DEL 16620 #7", "panel-in", "panel-lit"}},
        {"the panel taken out", state_of(true, true, kOpen, {kDell}), out_beside_dell, {"panel-out", "panel-dark"}},
        {"a panel back in the desktop, dark", out_beside_dell, state_of(true, false, kOpen, {kDell}), {"panel-in"}},
        {"a panel that lights up", state_of(true, false, kOpen, {}), lit_alone, {"panel-lit"}},
        {"the lid closed beside a monitor: the lid first", state_of(true, true, kOpen, {kDell}),
         state_of(false, false, kClosed, {kDell}), {"lid-closed", "panel-out", "panel-dark"}},
        {"the lid opened, and the Mac woke by it", state_of(false, false, kClosed, {}, true), lit_alone,
         {"lid-opened", "wake", "panel-in", "panel-lit"}},
        {"the Mac going to sleep", lit_alone, state_of(true, true, kOpen, {}, true), {"sleep"}},
        {"a lid that cannot be read now is no news", lit_alone, state_of(true, true, LidPosition::unknown, {}), {}},
        {"nor a Mac without a lid", lit_alone, state_of(true, true, LidPosition::none, {}), {}},
        {"a lid first read closed", state_of(true, true, LidPosition::unknown, {}), state_of(false, false, kClosed, {}),
         {"lid-closed", "panel-out", "panel-dark"}},
        {"the panel under a new ID, in and lit as before: no line", lit_alone,
         state_of(true, true, kOpen, {}, false, 5), {}},
        {"everything at once, in order", state_of(false, false, kClosed, {kDell, kLG}, true),
         state_of(true, true, kOpen, {{3, "GSM 30003", true}, {4, "EPS 2", false}}),
         {"lid-opened", "wake", "left DEL 16620 #7", "arrived EPS 2", "asleep GSM 30003", "panel-in", "panel-lit"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(same_lines(lines_between(c.before, c.after), c.lines));
    }
}

// Builds the most lines one comparison is expected to yield, which shows that a buffer of
// kMostEventLines takes them. The way back is shorter: a monitor that arrives asleep needs two
// lines, but one that leaves needs a single line, whatever its sleep was.
TEST(EventsCompare, EveryMonitorOfAFullListIsToldWhenAllChangeAtOnce) {
    FollowedState none{};
    FollowedState full{};
    for (uint32_t index = 0; index < kDisplayListCapacity; ++index) {
        FollowedMonitor &monitor = full.monitors[full.monitor_count++];
        // The IDs differ from one another, and the other state has no monitors, so nothing can be
        // matched up and each entry must be told as an arrival.
        monitor.display = 100 + index;
        monitor.asleep = true;
        std::snprintf(monitor.name.text, sizeof monitor.name.text, "GSM %u", 100 + index);
    }
    full.panel_in = true;
    full.panel_lit = true;
    full.lid = kOpen;
    // The lid and the Mac's sleep are set the opposite way from the full state, so that these two
    // lines are part of the count in both directions.
    none.lid = kClosed;
    none.mac_asleep = true;
    EventLine lines[kMostEventLines];
    EXPECT_EQ(compare_followed(none, full, lines), 2 + 2 * kDisplayListCapacity + 2) << "lid, wake, each arrival asleep, panel";
    EXPECT_EQ(compare_followed(full, none, lines), 2 + kDisplayListCapacity + 2) << "lid, sleep, each leaving, panel";
}

// ---- The command, in virtual time ----

RunOptions with_record() {
    // The record gives the command the panel's ID. It matters where no display calls itself
    // built-in, as behind a closed lid: the state line can then still name panel 1.
    RunOptions run;
    run.record = "builtin 1\n";
    return run;
}

// Two ways for output to fail: `full` leaves standard output open but makes its writes fail, and
// `closed` starts the program without one. Neither bool is named at the calls, so mind their
// order.
RunOptions output(bool full, bool closed) {
    RunOptions run;
    run.stdout_full = full;
    run.close_stdout = closed;
    return run;
}

// Runs the built program, not a function inside the test, and checks after each run that nothing
// is left behind. The command follows until something ends it, so a world passed here needs a
// signal among its events; the worlds in this file have one even where failing output should end
// the run sooner.
Outcome follow(const json &world, const std::vector<std::string> &options = {}, const RunOptions &run = {}) {
    std::vector<std::string> arguments{"events"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    Outcome outcome = run_program(lidgate_binary(), world, arguments, run);
    expect_nothing_left(outcome);
    return outcome;
}

// Plugs, a monitor's sleep, the lid closed beside the monitor and opened, the Mac
// asleep an hour, a panel that goes dark untold, and the monitor unplugged after it.
json plugs_sleeps_and_a_lid() {
    // Times are seconds after 09:00:00 on the virtual clock: the sleep begins at 100, lasts 3600,
    // and so ends at 3700, which is printed as 10:01:40. Display 0 is the panel and display 1 the
    // monitor. The panel goes dark through its brightness and its backlight's power state
    // together.
    return scene({set_at(10, "/displays/1/online", 0), set_at(10, "/displays/1/listed", false),
                  set_at(20, "/displays/1/listed", true), set_at(20, "/displays/1/online", 1),
                  set_at(30, "/displays/1/asleep", 1), set_at(40, "/displays/1/asleep", 0), set_at(50, "/lid", "closed"),
                  set_at(60, "/lid", "open"), sleep_at(100, 3600), set_at(3710, "/displays/0/brightness", 0),
                  set_at(3710, "/backlight_services/0/properties/IOPowerManagement/CurrentPowerState", 0),
                  set_at(3720, "/displays/1/online", 0), set_at(3720, "/displays/1/listed", false),
                  signal_at(3800, "TERM")});
}

TEST(Events, TellsEachChangeOfAScene) {
    // The panel goes dark at 3710 without being announced, so it is told at 3720, when the
    // unplugged monitor causes a look. Both lines then bear 10:02:00, and the monitor comes first
    // although the panel changed earlier: the order within a look is that of the comparison, not
    // of the events.
    const Outcome outcome = follow(plugs_sleeps_and_a_lid(), {}, with_record());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // The simulator tells of a sleep in the wait that ends at the wake: both are said then.
    EXPECT_TRUE(same_lines(lines_of(outcome.out), {
                                                      "2026-01-05 09:00:00 state 1: panel-in, panel-lit, lid-open, awake DEL 16620 #7",
                                                      "2026-01-05 09:00:10 left DEL 16620 #7",
                                                      "2026-01-05 09:00:20 arrived DEL 16620 #7",
                                                      "2026-01-05 09:00:30 asleep DEL 16620 #7",
                                                      "2026-01-05 09:00:40 awake DEL 16620 #7",
                                                      "2026-01-05 09:00:50 lid-closed",
                                                      "2026-01-05 09:00:50 panel-out",
                                                      "2026-01-05 09:00:50 panel-dark",
                                                      "2026-01-05 09:01:00 lid-opened",
                                                      "2026-01-05 09:01:00 panel-in",
                                                      "2026-01-05 09:01:00 panel-lit",
                                                      "2026-01-05 10:01:40 sleep",
                                                      "2026-01-05 10:01:40 wake",
                                                      "2026-01-05 10:02:00 left DEL 16620 #7",
                                                      "2026-01-05 10:02:00 panel-dark",
                                                  }));
    EXPECT_TRUE(outcome.session_locks.empty()) << "it takes no lock";
    EXPECT_EQ(outcome.record, std::optional<std::string>("builtin 1\n")) << "it writes no record";
    EXPECT_EQ(calls_of(outcome, "posix_spawn").size(), 0u) << "and runs no command";
}

TEST(Events, TellsTheMacsSleepHoweverItIsFound) {
    struct Case {
        const char *why;
        json world;
        std::vector<std::string> lines;
    };
    // The lid closed with the only monitor asleep sleeps the Mac until it opens; the
    // panel, which no longer answers as built-in, is never taken for a monitor.
    json lid = scene({set_at(10, "/lid", "closed"), set_at(3610, "/lid", "open"), signal_at(3700, "TERM")});
    lid["displays"][1]["asleep"] = 1;
    // Here the Mac sleeps from 10 s to 3610 s and nothing announces it. The command cannot have
    // seen the Mac asleep, so the expected output has a "wake" with no "sleep" before it.
    json untold = scene({sleep_at(10, 3600), signal_at(3700, "TERM")});
    untold["notifications"] = false;
    // In the first row the sleep is told in a comparison of its own, followed by one that holds
    // the lid, the wake and the panel. That is why "sleep" stands before "lid-opened" here, while
    // "wake" stands after it.
    const Case cases[] = {
        {"the lid that sleeps the Mac", lid,
         {"2026-01-05 09:00:00 state 1: panel-in, panel-lit, lid-open, asleep DEL 16620 #7",
          "2026-01-05 09:00:10 lid-closed", "2026-01-05 09:00:10 panel-out", "2026-01-05 09:00:10 panel-dark",
          "2026-01-05 10:00:10 sleep", "2026-01-05 10:00:10 lid-opened", "2026-01-05 10:00:10 wake",
          "2026-01-05 10:00:10 panel-in", "2026-01-05 10:00:10 panel-lit"}},
        {"a sleep nothing announced, found by the clock at the wake", untold,
         {"2026-01-05 09:00:00 state 1: panel-in, panel-lit, lid-open, awake DEL 16620 #7",
          "2026-01-05 10:00:10 wake"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = follow(c.world);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_TRUE(same_lines(lines_of(outcome.out), c.lines));
    }
}

TEST(Events, TellsTheSameSceneAsJSON) {
    // No record is given this time, and the lines still name panel 1: the panel calls itself
    // built-in at the start, and its ID is kept while the lid is closed.
    const Outcome outcome = follow(plugs_sleeps_and_a_lid(), {"--json"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::vector<json> lines;
    // Each line is parsed alone, so an object spread over several lines, or one array around them
    // all, would fail here.
    for (const std::string &line : lines_of(outcome.out)) lines.push_back(json::parse(line));
    // The state line and 14 changes. This has to hold before the fixed indexes below are used, and
    // it also keeps words[index - 1] within its 14 entries.
    ASSERT_EQ(lines.size(), 15u) << outcome.out;
    EXPECT_EQ(lines[0], json::parse(R"({"time":"2026-01-05 09:00:00","event":"state","panel":1,"monitor":null,
        "panel_in":true,"panel_lit":true,"lid":"open","monitors":[{"monitor":"DEL 16620 #7","asleep":false}]})"));
    EXPECT_EQ(lines[1], json::parse(R"({"time":"2026-01-05 09:00:10","event":"left","panel":1,"monitor":"DEL 16620 #7"})"));
    EXPECT_EQ(lines[5], json::parse(R"({"time":"2026-01-05 09:00:50","event":"lid-closed","panel":1,"monitor":null})"));
    // Every line but the first has exactly the four keys, in this order, and the same
    // event as the text line.
    const std::vector<std::string> words = {"left",     "arrived",  "asleep",    "awake", "lid-closed", "panel-out",
                                            "panel-dark", "lid-opened", "panel-in", "panel-lit", "sleep",   "wake",
                                            "left",     "panel-dark"};
    for (size_t index = 1; index < lines.size(); ++index) {
        SCOPED_TRACE(lines_of(outcome.out)[index]);
        EXPECT_EQ(lines[index]["event"], words[index - 1]);
        EXPECT_EQ(lines[index]["panel"], 1);
        EXPECT_EQ(lines[index].size(), 4u);
        // The raw text is used because a parsed object is looked up by key and says nothing of the
        // order. Asking rfind to search at position 0 tests whether the line begins so.
        EXPECT_EQ(lines_of(outcome.out)[index].rfind("{\"time\":\"2026-01-05 ", 0), 0u);
        const bool about_a_monitor = words[index - 1] == "left" || words[index - 1] == "arrived" ||
                                     words[index - 1] == "asleep" || words[index - 1] == "awake";
        // The key is present even when no monitor is concerned, with the value null, so a reader
        // can look it up without testing for it first.
        EXPECT_EQ(lines[index]["monitor"], about_a_monitor ? json("DEL 16620 #7") : json(nullptr));
    }
}

TEST(Events, StatesWhatItFindsAtTheStart) {
    struct Case {
        const char *why;
        json world;
        std::string text;
        json state;
    };
    // The lid closes at second 0, in time for the first look. The closed lid is therefore part of
    // the state line, and no "lid-closed" follows it.
    json clamshell = with(default_world(), events({event_entry(0, "/lid", "closed")}));
    json dark_alone = world_of({with(panel(1), {{"brightness", 0}})}, {backlight(kPanelVendor, kPanelModel, 0)});
    json two = three_displays({{"asleep", 1}});
    const Case cases[] = {
        {"the lid closed beside a monitor: the panel out, under the ID the record keeps", clamshell,
         "state 1: panel-out, panel-dark, lid-closed, awake DEL 16620 #7",
         {{"panel", 1}, {"panel_in", false}, {"panel_lit", false}, {"lid", "closed"},
          {"monitors", {{{"monitor", "DEL 16620 #7"}, {"asleep", false}}}}}},
        {"the panel alone, dark", dark_alone, "state 1: panel-in, panel-dark, lid-open",
         {{"panel", 1}, {"panel_in", true}, {"panel_lit", false}, {"lid", "open"}, {"monitors", json::array()}}},
        {"two monitors, one asleep, in list order", two,
         "state 1: panel-in, panel-lit, lid-open, awake GSM 30002, asleep GSM 30005",
         {{"panel", 1}, {"panel_in", true}, {"panel_lit", true}, {"lid", "open"},
          {"monitors", {{{"monitor", "GSM 30002"}, {"asleep", false}}, {{"monitor", "GSM 30005"}, {"asleep", true}}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        json world = c.world;
        // The copy is needed because the row is const. Some of these worlds may have no events
        // yet: indexing then creates a null, which push_back turns into an array. A signal at 1 s
        // comes before the next minute's look, so the state line is all that gets printed.
        world["events"].push_back(signal_at(1, "TERM"));
        const Outcome text = follow(world, {}, with_record());
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.out, "2026-01-05 09:00:00 " + c.text + "\n");
        const Outcome as_json = follow(world, {"--json"}, with_record());
        EXPECT_EQ(as_json.status, 0) << as_json.err;
        json state = c.state;
        // The rows leave out what is the same for them all. With these three added, the whole
        // object is compared, so an extra key in the output fails as well.
        state.update({{"time", "2026-01-05 09:00:00"}, {"event", "state"}, {"monitor", nullptr}});
        EXPECT_EQ(json::parse(as_json.out), state) << as_json.out;
    }
}

// ---- Waiting ----

// The calls of a run, each at the virtual time of the clock reading before it.
struct Timed {
    int64_t at_us;
    std::string line;
};

// Walks the trace with a running clock. A clock reading sets the time and is itself left out; any
// other call gets the latest reading. So a wait is filed under the moment it began, not the moment
// it ended, and calls made before the first reading are filed under 0.
std::vector<Timed> timed_lines(const Outcome &outcome) {
    std::vector<Timed> timed;
    int64_t now_us = 0;
    const std::string clock = "clock_gettime_nsec_np() -> ";
    for (const std::string &line : outcome.trace) {
        if (line.rfind(clock, 0) == 0) {
            // The trace has nanoseconds and the rest of the file microseconds: a reading of
            // 10500000000 becomes 10500000, which is 10.5 s.
            now_us = std::stoll(line.substr(clock.size())) / 1000;
            continue;
        }
        timed.push_back({now_us, line});
    }
    return timed;
}

// The calls that begin so, from `from_us` up to `to_us`: its waits and pauses (each a
// wake-up of the CPU when it ends), or its looks (each lists the displays once).
size_t count_from(const Outcome &outcome, const std::vector<std::string> &prefixes, int64_t from_us, int64_t to_us) {
    size_t count = 0;
    for (const Timed &call : timed_lines(outcome)) {
        // The end of the span is left out, so two spans that meet do not count the same call
        // twice, and a call at exactly `to_us` belongs to the next one.
        if (call.at_us < from_us || call.at_us >= to_us) continue;
        for (const std::string &prefix : prefixes) count += call.line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

size_t waits(const Outcome &outcome, int64_t from_us, int64_t to_us) {
    // Both kinds count, because the CPU is woken at the end of either. The opening parenthesis
    // makes the whole name match, so a call whose name merely starts the same is not counted.
    return count_from(outcome, {"CFRunLoopRunInMode(", "usleep("}, from_us, to_us);
}

size_t looks(const Outcome &outcome, int64_t from_us, int64_t to_us) {
    return count_from(outcome, {"SLSGetDisplayList("}, from_us, to_us);
}

TEST(Events, APanelsLightThatNothingAnnouncesShowsAtTheMinutesLook) {
    // The panel goes dark at 10.5 s and lights up again at 70.5 s, and nothing else happens.
    const std::string power = "/backlight_services/0/properties/IOPowerManagement/CurrentPowerState";
    // The two changes fall half a second past a multiple of ten, so the time told cannot be the
    // time of the change: dark at 10.5 s is told at 60 s, lit at 70.5 s is told at 120 s.
    const Outcome outcome = follow(scene({set_at(10.5, "/displays/0/brightness", 0), set_at(10.5, power, 0),
                                          set_at(70.5, "/displays/0/brightness", 0.6), set_at(70.5, power, 4),
                                          signal_at(130, "TERM")}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(same_lines(lines_of(outcome.out),
                           {"2026-01-05 09:00:00 state 1: panel-in, panel-lit, lid-open, awake DEL 16620 #7",
                            "2026-01-05 09:01:00 panel-dark", "2026-01-05 09:02:00 panel-lit"}));
    // The three waits run from 0 to 60 s, from 60 to 120 s, and from 120 s until the signal at 130
    // s cuts the last one short. A wake-up made for the panel's light would be a fourth.
    EXPECT_EQ(waits(outcome, 0, 130 * kSecond), 3u) << "no look of its own for it";
}

TEST(Events, IdleItWakesOnceAMinute) {
    struct Case {
        const char *why;
        json world;
    };
    json alone = world_of({panel(1)}, {backlight()});
    json out = changed_displays({{"online", 0}, {"active", 0}});
    json mirrored = default_world();
    // A mirrored panel has to be described on both sides: the panel names display 2 as the one it
    // mirrors, and both displays are marked as part of a mirror set.
    mirrored["displays"][0].update({{"mirrors", 2}, {"in_mirror_set", 1}});
    mirrored["displays"][1]["in_mirror_set"] = 1;
    json clamshell = with(default_world(), events({event_entry(0, "/lid", "closed")}));
    json asleep = default_world();
    asleep["displays"][1]["asleep"] = 1;
    const Case cases[] = {
        {"the panel in, the monitor awake", default_world()},
        {"the panel alone", alone},
        {"the panel out, the monitor awake", out},
        {"the panel mirrored by a hold", mirrored},
        {"the lid closed beside the monitor", clamshell},
        {"the monitor asleep beside the panel", asleep},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        json world = c.world;
        // The signal comes half a second after the look due at 720 s, so it cannot fall together
        // with it, and the ten minutes measured below are over by then.
        world["events"].push_back(signal_at(12 * 60 + 0.5, "TERM"));
        const Outcome outcome = follow(world, {}, with_record());
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(lines_of(outcome.out).size(), 1u) << "nothing changed: " << outcome.out;
        // The first two minutes are left out, so that the start does not count. From 120 s up to
        // 720 s, waits begin at 120, 180 and so on to 660, which makes ten. The looks must be ten
        // as well: a wait that ends leads to one look and not to several.
        EXPECT_EQ(waits(outcome, 2 * 60 * kSecond, 12 * 60 * kSecond), 10u) << "ten idle minutes";
        EXPECT_EQ(looks(outcome, 2 * 60 * kSecond, 12 * 60 * kSecond), 10u);
    }
}

TEST(Events, WhereItIsNotToldItLooksOnceASecond) {
    struct Case {
        const char *why;
        json world;
        int64_t left_at;     // the second the unplug at 10.5 s is told
        int64_t arrived_at;  // and the plug at 100.5 s
        size_t looks_from_20_to_30_s;
    };
    // Here registering works but nothing is ever announced, so the command has no reason for doubt
    // until its look at 60 s finds an unplug it was not told of. In the other three worlds a
    // registration fails, and it knows from the start. This is why the expected looks between 20 s
    // and 30 s are 0 here and 10 there.
    json untold = scene({});
    untold["notifications"] = false;
    json unregistered = scene({});
    unregistered["faults"] = json::array({fault_entry("CGDisplayRegisterReconfigurationCallback", 1000, 1)});
    json lid_unregistered = scene({});
    lid_unregistered["faults"] = json::array({fault_entry("IOServiceAddInterestNotification", 1, 1)});
    json power_unregistered = scene({});
    power_unregistered["faults"] = json::array({fault_entry("IORegisterForSystemPower", nullptr, 1)});
    const Case cases[] = {
        {"never told: the safety look finds the unplug, and from a second later it looks each second", untold, 60,
         101, 0},
        // The root domain tells of the unplug too: closing the lid would now sleep the Mac.
        {"display changes cannot be registered: a look a second from the start", unregistered, 10, 100, 10},
        {"the lid cannot be registered: a look a second from the start", lid_unregistered, 10, 100, 10},
        {"sleep and wake cannot be registered: a look a second from the start", power_unregistered, 10, 100, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        json world = c.world;
        // The half seconds tell being told from looking. A change at 100.5 s that is announced is
        // printed under second 100, while one found by the look each second is printed under
        // second 101.
        for (const json &event : {set_at(10.5, "/displays/1/online", 0), set_at(100.5, "/displays/1/online", 1),
                                  signal_at(120, "TERM")}) {
            world["events"].push_back(event);
        }
        const Outcome outcome = follow(world);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(second_of(outcome.out, "left DEL 16620 #7"), c.left_at) << outcome.out;
        EXPECT_EQ(second_of(outcome.out, "arrived DEL 16620 #7"), c.arrived_at) << outcome.out;
        EXPECT_EQ(looks(outcome, 20 * kSecond, 30 * kSecond), c.looks_from_20_to_30_s);
        // The first row belongs here too: by 110 s it has long found the change at 60 s that
        // nobody announced, and looks as often as the others.
        EXPECT_EQ(looks(outcome, 110 * kSecond, 120 * kSecond), 10u) << "a look a second once it cannot trust being told";
    }
}

TEST(Events, ALookTheWindowServerRefusesTellsNothingAndIsMadeAgainASecondLater) {
    // Refused from the start to 5.5 s, and again from a change at 30 s to 40.5 s, during
    // which the monitor is unplugged and plugged in again.
    json world = scene({set_at(5.5, "/list_error", 0), set_at(20.5, "/displays/1/asleep", 1),
                        set_at(30, "/list_error", 1002), set_at(30, "/displays/1/bounds", json::array({-2560, 0, 2560, 1440})),
                        set_at(35, "/displays/1/online", 0), set_at(36, "/displays/1/online", 1),
                        set_at(40.5, "/list_error", 0), signal_at(50, "TERM")});
    // The refusal has to be in the starting world, because the first look comes at 0, ahead of any
    // later event.
    world["list_error"] = 1002;
    const Outcome outcome = follow(world);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The state line waits for the first look that can be used (the root domain tells
    // of the monitor's sleep: closing the lid would now sleep the Mac); what a refused
    // look cannot see is never told as gone, and the monitor that went and came back
    // meanwhile, asleep as before, is no news.
    EXPECT_TRUE(same_lines(lines_of(outcome.out),
                           {"2026-01-05 09:00:06 state 1: panel-in, panel-lit, lid-open, awake DEL 16620 #7",
                            "2026-01-05 09:00:20 asleep DEL 16620 #7"}));
    // The refused looks are at 0, 1, 2, 3, 4 and 5 s. The refusal ends at 5.5 s, so the look at 6
    // s is the first that works, and the state line bears that time.
    EXPECT_EQ(looks(outcome, 0, 6 * kSecond), 6u) << "a look a second while refused";
    // The looks from 31 s to 40 s are refused. The one at 41 s works again and lies just outside
    // the span.
    EXPECT_EQ(looks(outcome, 31 * kSecond, 41 * kSecond), 10u);
}

TEST(Events, AWaitThatCanNoLongerBeToldIsNoWaitAndItLooksEverySecond) {
    // From the wait after the monitor moved at 10 s on, every wait in the run loop
    // returns at once with nothing to wait on.
    const json deaf = json::array({{{"call", "CFRunLoopRunInMode"}, {"result", 1}}});
    // The fault is switched on by an event at 10 s, so the waits before it work as usual. The
    // monitor is moved at the same moment to end the wait then in progress; being moved yields no
    // line of its own.
    const Outcome outcome = follow(scene({set_at(10, "/faults", deaf),
                                          set_at(10, "/displays/1/bounds", json::array({-2560, 0, 2560, 1440})),
                                          set_at(30.5, "/displays/1/online", 0), signal_at(40, "TERM")}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The unplug at 30.5 s is found by the next look, at 31 s, since the run loop can no longer
    // announce it.
    EXPECT_EQ(second_of(outcome.out, "left DEL 16620 #7"), 31) << outcome.out;
    // Each run of the run loop returns at once, and a pause of a second follows it.
    const size_t pauses = count_from(outcome, {"usleep(1000000)"}, 11 * kSecond, 30 * kSecond);
    EXPECT_GE(pauses, 19u) << "a pause a second, never a spin";
    EXPECT_LE(pauses, 20u);
    // One look for each pause: the run loop's early return must not cause a look of its own.
    EXPECT_EQ(looks(outcome, 11 * kSecond, 30 * kSecond), pauses);
}

// ---- Ending ----

TEST(Events, EndsWithStatusZeroOnEachSignal) {
    for (const char *signal : {"TERM", "INT", "HUP"}) {
        SCOPED_TRACE(signal);
        const Outcome outcome = follow(scene({set_at(10, "/displays/1/online", 0), signal_at(30.5, signal)}));
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        // The process ended by exiting and was not killed by the signal. With the default action
        // it would have been, and the status checked above would not be the command's own.
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.err, "");
        // That is 30.5 s in microseconds: the signal ends the wait in progress.
        EXPECT_EQ(outcome.world["clock_us"], 30500000) << "at the signal, not at the next look";
        EXPECT_EQ(lines_of(outcome.out).size(), 2u) << outcome.out;
    }
}

TEST(Events, EndsWithStatusZeroWhenItsOutputCannotBeWritten) {
    // The signal at 600 s is there in case the failing output goes unnoticed. That run would end
    // with status 0 too, so it is the clock at 0, checked below, that shows what ended it.
    const json world = scene({set_at(10, "/displays/1/online", 0), signal_at(600, "TERM")});
    struct Case {
        const char *why;
        RunOptions run;
    };
    const Case cases[] = {
        {"every write fails", output(true, false)},
        {"no standard output at all", output(false, true)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = follow(world, {}, c.run);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "") << "nobody is told: nobody reads it";
        EXPECT_EQ(outcome.world["clock_us"], 0) << "at its first line, not at the signal";
    }
}

TEST(Events, EndsWithStatusZeroAtTheFirstLineAReaderThatWentAwayCannotRead) {
    // This test starts the program by hand, because it needs a pipe of its own as standard output.
    // The world, the trace and the standard error are files in a scratch directory and are read
    // back once the program has ended.
    ScratchDirectory scratch;
    write_text(scratch.path("world.json"), scene({set_at(10, "/displays/1/online", 0), signal_at(600, "TERM")}).dump());
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // Writing to a pipe with no reader raises SIGPIPE, which by default kills the writer. Closing
    // this end before the start makes the very first write meet that case, with no race between
    // the two processes.
    close(ends[0]);  // the reader is gone before the first line
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err = open(scratch.path("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const pid_t follower =
        start_program(lidgate_binary(), {"events", "--json"}, scratch.path("world.json"), scratch.path("trace"), {in, ends[1], err});
    // The follower holds its own copies once it is started, so the test gives up the ones it
    // opened.
    close(ends[1]);
    close(in);
    close(err);
    const Exit exit = wait_for_exit(follower);
    EXPECT_EQ(exit.signal, 0) << "not ended by SIGPIPE";
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(read_text(scratch.path("err")), "");
    const std::vector<std::string> trace = lines_of(read_text(scratch.path("trace")));
    // back() on an empty list is undefined, so an absent trace must stop the test here. The last
    // line of the trace then shows that the program reached its ordinary exit.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), clean_exit());
    // The world's next event is at 10 s, and the command would have to wait to reach it. No call
    // to the run loop means that it ended at the state line.
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const std::string &line) { return line.rfind("CFRunLoopRunInMode(", 0) == 0; }),
              0)
        << "it never waited";
}

}  // namespace
}  // namespace lidgate_test
