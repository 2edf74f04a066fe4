// "lidgate watch --exec <command>" and "--json" against scenes of the simulated
// session. A hook is a real process: while one runs, the watch's waits take real time
// and move the virtual clock by as much, so a scene with a hook that sleeps takes that
// long; every time checked here is still the virtual clock's.
#include "harness.h"
#include "watch_scenes.h"
#include "worlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lidgate_test {
namespace {

json run_at(double seconds, const std::vector<std::string> &words) {
    return {{"at_us", static_cast<int64_t>(seconds * kSecond)}, {"run", words}};
}

// The scene's monitor as "list" names it: DEL 16620 #7.
json desk_scene(const std::vector<json> &scripted) {
    json world = scene(scripted);
    world["displays"][1].update({{"vendor", 4268}, {"model", 16620}, {"serial", 7}});
    return world;
}

const std::string kUnplugged = "/displays/1/online";

// A hook that prints its outcome's variables, one line, fields apart by "|".
const std::string kPrintingHook =
    "echo \"$LIDGATE_EVENT|$LIDGATE_ACTION|$LIDGATE_PANEL|$LIDGATE_MONITOR|$LIDGATE_TIME\"";

// The hook's lines of the log ("hook: ..."), with their seconds.
std::vector<LogLine> hook_lines(const Outcome &outcome) {
    std::vector<LogLine> lines;
    for (const LogLine &line : log_lines(outcome.out)) {
        if (line.text.rfind("hook: ", 0) == 0) lines.push_back({line.second, line.text.substr(6)});
    }
    return lines;
}

std::vector<std::string> texts_of(const std::vector<LogLine> &lines) {
    std::vector<std::string> texts;
    for (const LogLine &line : lines) texts.push_back(line.text);
    return texts;
}

long count_of(const Outcome &outcome, const std::string &text) {
    const std::vector<std::string> log = log_texts(outcome.out);
    return std::count(log.begin(), log.end(), text);
}

// The full log line (time and text) of the first line with this text.
std::string timed_line(const Outcome &outcome, const std::string &text) {
    for (const std::string &line : lines_of(outcome.out)) {
        if (line.size() > 20 && line.substr(20) == text) return line;
    }
    return "";
}

std::string time_of(const Outcome &outcome, const std::string &text) { return timed_line(outcome, text).substr(0, 19); }

// When the watch started each command whose call begins so, and when it next read the
// clock after that command ended: the time of the command's report.
std::vector<std::pair<int64_t, int64_t>> commands(const Outcome &outcome, const std::string &prefix) {
    std::vector<std::pair<int64_t, int64_t>> found;
    int64_t now_us = 0;
    bool ran = false;
    const std::string clock = "clock_gettime_nsec_np() -> ";
    for (const std::string &line : own_lines(outcome.trace)) {
        if (line.rfind(clock, 0) == 0) {
            now_us = std::stoll(line.substr(clock.size())) / 1000;
            if (ran) found.back().second = now_us;
            ran = false;
        } else if (line.rfind(prefix, 0) == 0) {
            found.push_back({now_us, -1});
            ran = true;
        }
    }
    return found;
}

TEST(WatchHook, RunsOnceForEachOutcomeWithItsVariablesInOrder) {
    // Out at 2 s (the desk monitor settled), back at 10 s (unplugged), out at 22 s
    // (plugged in again at 20 s), kept at 30 s (a person's "on"), the Mac asleep from
    // 40 s to 100 s, and stopping at 120 s.
    const json world = desk_scene({set_at(10, kUnplugged, 0), set_at(20, kUnplugged, 1), run_at(30, {"on"}),
                                    sleep_at(40, 60), signal_at(120, "TERM")});
    const Outcome outcome = watch(world, {"--exec", kPrintingHook});
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    const std::string desk = "DEL 16620 #7";
    const std::vector<std::string> expected = {
        "out||1|" + desk + "|" + time_of(outcome, "lidgate off: Built-in display disconnected."),
        "back||1|" + desk + "|" + time_of(outcome, "lidgate --recover 1: Built-in display reconnected."),
        "out||1|" + desk + "|2026-01-05 09:00:22",
        "kept||1|" + desk + "|" +
            time_of(outcome, "The built-in display was brought back by hand: leaving it in until a monitor next "
                             "arrives."),
        "wake||1||" + time_of(outcome, "The Mac woke from sleep; looking afresh."),
        "stopping||1||" + time_of(outcome, "Stopping on SIGTERM."),
    };
    EXPECT_EQ(texts_of(hook_lines(outcome)), expected) << outcome.out;
    EXPECT_EQ(time_of(outcome, "lidgate off: Built-in display disconnected."), "2026-01-05 09:00:02");
    EXPECT_EQ(time_of(outcome, "The Mac woke from sleep; looking afresh."), "2026-01-05 09:01:40");
    // Each hook's line comes after the line of its outcome, never before.
    const std::vector<std::string> log = log_texts(outcome.out);
    const auto at = [&](const std::string &text) { return std::find(log.begin(), log.end(), text) - log.begin(); };
    EXPECT_LT(at("lidgate off: Built-in display disconnected."), at("hook: " + expected[0]));
    EXPECT_LT(at("Stopping on SIGTERM."), at("hook: " + expected[5]));
    EXPECT_EQ(log.back(), "Stopped.") << "the stopping hook runs before the last line";
}

TEST(WatchHook, TellsTheLidAndTheMomentNoScreenIsLit) {
    // A base M3 laptop watched with "--force": out at 2 s; the lid closed at 10 s beside
    // the monitor and opened at 20 s with it here (out again at 22 s); the monitor
    // unplugged at 30 s, which leaves the panel out until a lid cycle, so that no screen
    // is lit 30 s later, at 60 s; the lid closed at 100 s (the Mac sleeps) and opened at
    // 160 s: the lid cycle brings the panel back, which the watch does not claim.
    json world = desk_scene({set_at(10, "/lid", "closed"), set_at(20, "/lid", "open"), set_at(30, kUnplugged, 0),
                             set_at(100, "/lid", "closed"), set_at(160, "/lid", "open"), signal_at(170, "TERM")});
    world["disabled_panel_returns"] = "on_lid_cycle";
    world["model"] = "Mac15,12";
    const Outcome outcome = watch(world, {"--force", "--exec", kPrintingHook});
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    std::vector<std::string> events;
    for (const std::string &hook : texts_of(hook_lines(outcome))) {
        const std::string event = hook.substr(0, hook.find('|'));
        if (event != "failed") events.push_back(hook.substr(0, hook.find('|', hook.find('|', event.size() + 1) + 1)));
    }
    const std::vector<std::string> expected = {"out||1",        "lid-closed||1", "lid-opened||1", "out||1",
                                               "dark||1",       "lid-closed||1", "wake||1",       "lid-opened||1",
                                               "stopping||1"};
    EXPECT_EQ(events, expected) << outcome.out;
    const std::string said =
        "No screen has been lit for 30 s since the last external display left; saying how to get one back.";
    EXPECT_EQ(count_of(outcome, "hook: dark||1||" + time_of(outcome, said)), 1) << "with the hint's time: " << outcome.out;
    EXPECT_EQ(count_of(outcome, "hook: lid-opened||1|DEL 16620 #7|" +
                                    time_of(outcome, "The lid was opened with DEL 16620 #7 here.")),
              1)
        << "the monitor here as the lid opens: " << outcome.out;
    // Each closing's hook has its own line's time: at 10 s, and at 100 s as the Mac
    // went to sleep (its hook ends after the wake, and is not ended for the sleep).
    const std::string closed = "The lid was closed with the built-in display out: once it opens, the display is "
                               "brought back if no external display is online, and taken out again once an awake one "
                               "has settled.";
    std::vector<std::string> closings;
    for (const LogLine &line : hook_lines(outcome)) {
        if (line.text.rfind("lid-closed|", 0) == 0) closings.push_back(line.text.substr(line.text.rfind('|') + 1));
    }
    std::vector<std::string> closed_at;
    for (const std::string &line : lines_of(outcome.out)) {
        if (line.size() > 20 && line.substr(20) == closed) closed_at.push_back(line.substr(0, 19));
    }
    EXPECT_EQ(closings, (std::vector<std::string>{"2026-01-05 09:00:10", "2026-01-05 09:01:40"})) << outcome.out;
    EXPECT_EQ(closings, closed_at);
    EXPECT_EQ(count_of(outcome, "The hook for lid-closed was still running after 10 s: ended by SIGTERM."), 0);
}

TEST(WatchHook, TellsWhatFailedAndWhichActionItWas) {
    // "off" never takes the panel out: failed, out.
    json world = desk_scene({signal_at(5, "TERM")});
    world["displays"][0]["never"] = {"disable"};
    const Outcome off = watch(world, {"--exec", kPrintingHook});
    ASSERT_EQ(off.status, 0) << off.err << off.out;
    const std::vector<std::string> hooks = texts_of(hook_lines(off));
    ASSERT_FALSE(hooks.empty()) << off.out;
    EXPECT_EQ(hooks[0].substr(0, 32), "failed|out|1|DEL 16620 #7|2026-0") << off.out;
    EXPECT_EQ(hooks.back().substr(0, 12), "stopping||1|");

    // The panel out, then unplugged with every enable kept from showing: failed, back.
    json stuck = desk_scene({set_at(10, kUnplugged, 0), signal_at(14, "TERM")});
    stuck["displays"][0]["never"] = {"enable"};
    const Outcome back = watch(stuck, {"--exec", kPrintingHook});
    const std::vector<std::string> stuck_hooks = texts_of(hook_lines(back));
    ASSERT_GE(stuck_hooks.size(), 2u) << back.out;
    EXPECT_EQ(stuck_hooks[0].substr(0, 4), "out|");
    EXPECT_EQ(stuck_hooks[1].substr(0, 33), "failed|back|1|DEL 16620 #7|2026-0") << back.out;
}

TEST(WatchHook, AHookThatCannotStartIsToldAndTheWatchGoesOn) {
    // The second process the watch starts is out's hook (the first is "off"): the
    // system is out of processes for it.
    json world = desk_scene({set_at(10, kUnplugged, 0), signal_at(14, "TERM")});
    world["faults"] = json::array({fault_entry("posix_spawn", 11, 2)});
    const Outcome outcome = watch(world, {"--exec", kPrintingHook});
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    EXPECT_EQ(count_of(outcome, "The hook for out could not be run: Resource temporarily unavailable."), 1)
        << outcome.out;
    const std::vector<std::string> hooks = texts_of(hook_lines(outcome));
    ASSERT_EQ(hooks.size(), 2u) << outcome.out;
    EXPECT_EQ(hooks[0].substr(0, 5), "back|");
    EXPECT_EQ(count_of(outcome, "The hook runs without failing again."), 1);
    EXPECT_TRUE(lit_in_desktop(outcome.world["displays"][0], outcome.world));
}

TEST(WatchHook, AHookThatSleepsIsEndedAtItsLimitAndDelaysNoBringBack) {
    // The hook for "out" (at 2.4 s, once "off" has reported) sleeps a minute; the
    // monitor is unplugged at 5 s while it runs.
    const json world = desk_scene({set_at(5, kUnplugged, 0), set_at(5, "/displays/1/listed", false),
                                   signal_at(16, "TERM")});
    const Outcome outcome =
        watch(world, {"--exec", "echo \"$LIDGATE_EVENT begins\"; case $LIDGATE_EVENT in out) sleep 60;; esac"});
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    // The bring-back starts as the unplug happens and reports at --recover's own floor
    // (the enable shows at 300 ms, two more lit polls: 500 ms), the hook still running.
    const std::vector<std::pair<int64_t, int64_t>> recovers = commands(outcome, "posix_spawn(--recover");
    ASSERT_EQ(recovers.size(), 1u) << outcome.out;
    EXPECT_EQ(recovers[0].first, 5 * kSecond);
    EXPECT_EQ(recovers[0].second, 5 * kSecond + 500'000);
    // One hook at a time: back's waits for out's to end.
    EXPECT_EQ(second_of(outcome.out, "hook: back begins"), 12) << outcome.out;
    // Ended at 10 s on the monotonic clock: SIGTERM at 12.4 s, logged once.
    std::vector<Timed> kills;
    for (const Timed &call : timed_own_lines(outcome)) {
        if (call.line.rfind("kill(hook, ", 0) == 0) kills.push_back(call);
    }
    ASSERT_GE(kills.size(), 1u) << outcome.out;
    EXPECT_EQ(kills[0].line, "kill(hook, 15) -> 0");
    EXPECT_EQ(kills[0].at_us, 12'400'000);
    EXPECT_EQ(count_of(outcome, "The hook for out was still running after 10 s: ended by SIGTERM."), 1) << outcome.out;
    EXPECT_EQ(second_of(outcome.out, "The hook for out was still running after 10 s: ended by SIGTERM."), 12);
    EXPECT_TRUE(lit_in_desktop(outcome.world["displays"][0], outcome.world));
}

TEST(WatchHook, AHookHasEndedWhenItsShellEndsThoughItsChildrenRunOn) {
    // The hook for out (from 2.4 s) takes 2 s, then leaves a process behind that holds
    // its output open, as a "caffeinate &" would; the unplug at 3 s queues the hook for
    // back behind it. The shell's end is what counts: back's hook runs at 4.4 s, not
    // when that process lets go.
    const json world = desk_scene({set_at(3, kUnplugged, 0), signal_at(8, "TERM")});
    const Outcome outcome = watch(
        world, {"--exec", "echo \"$LIDGATE_EVENT\"; [ \"$LIDGATE_EVENT\" != out ] || { sleep 2; sleep 6 & }"});
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    EXPECT_EQ(second_of(outcome.out, "hook: back"), 4) << outcome.out;
    EXPECT_EQ(texts_of(hook_lines(outcome)), (std::vector<std::string>{"out", "back", "stopping"}));
    EXPECT_EQ(count_of(outcome, "The hook for out was still running after 10 s: ended by SIGTERM."), 0);
}

TEST(WatchHook, AFailingHookIsToldOnceThenAtMostHourly) {
    // The monitor leaves and comes back every 700 s for two and a half hours: two
    // outcomes each time, and a hook that fails each of them.
    std::vector<json> scripted;
    for (int cycle = 0; cycle < 13; ++cycle) {
        scripted.push_back(set_at(700.0 * cycle + 300, kUnplugged, 0));
        scripted.push_back(set_at(700.0 * cycle + 500, kUnplugged, 1));
    }
    scripted.push_back(signal_at(9200, "TERM"));
    const Outcome outcome = watch(desk_scene(scripted), {"--exec", "exit 3"});
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    EXPECT_EQ(count_of(outcome, "The hook for out exited with status 3."), 1) << outcome.out;
    // Then a line an hour at most, at the first failure an hour after the line before:
    // the back at 3800 s and the out at 7502 s, each after ten failures untold.
    std::vector<LogLine> summaries;
    for (const LogLine &line : log_lines(outcome.out)) {
        if (line.text.rfind("The hook failed ", 0) == 0) summaries.push_back(line);
    }
    ASSERT_EQ(summaries.size(), 2u) << outcome.out;
    for (const LogLine &summary : summaries) EXPECT_EQ(summary.text, "The hook failed 11 more times in the last hour.");
    EXPECT_EQ(summaries[0].second, 3800);
    EXPECT_EQ(summaries[1].second, 7502);
    EXPECT_EQ(count_of(outcome, "The hook runs without failing again."), 0);

    // Fixed, it says so once.
    const Outcome fixed = watch(desk_scene({set_at(10, kUnplugged, 0), signal_at(20, "TERM")}),
                                {"--exec", "[ \"$LIDGATE_EVENT\" != out ] || exit 4"});
    EXPECT_EQ(count_of(fixed, "The hook for out exited with status 4."), 1) << fixed.out;
    EXPECT_EQ(count_of(fixed, "The hook runs without failing again."), 1) << fixed.out;
}

TEST(WatchHook, OutcomesFasterThanTheHookWaitInAQueueOfEight) {
    // The first hook (for out, once the monitor has settled half a second and "off" has
    // reported, at 0.9 s) sleeps until it is ended at 10.9 s; meanwhile the monitor is
    // unplugged every other second and plugged in between: nine outcomes while it runs,
    // one more than the queue holds.
    ScratchDirectory scratch;
    const std::string first = scratch.path("first");
    std::vector<json> scripted;
    for (int second = 2; second <= 10; second += 2) scripted.push_back(set_at(second, kUnplugged, 0));
    for (int second = 3; second <= 9; second += 2) scripted.push_back(set_at(second, kUnplugged, 1));
    scripted.push_back(signal_at(16, "TERM"));
    const std::string hook = "echo \"$LIDGATE_EVENT $LIDGATE_TIME\"; [ -e " + first + " ] || { : > " + first +
                             "; sleep 60; }";
    const Outcome outcome = watch(desk_scene(scripted), {"--settle", "0.5", "--exec", hook});
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    // The outcomes as the log told them, and the hooks as they ran.
    std::vector<std::string> told;
    for (const LogLine &line : log_lines(outcome.out)) {
        const std::string time = "2026-01-05 09:00:" + std::string(line.second < 10 ? "0" : "") + std::to_string(line.second);
        if (line.text == "lidgate off: Built-in display disconnected.") told.push_back("out " + time);
        if (line.text == "lidgate --recover 1: Built-in display reconnected.") told.push_back("back " + time);
    }
    ASSERT_EQ(told.size(), 10u) << outcome.out;
    EXPECT_EQ(count_of(outcome, "The hook is behind: the oldest of the 8 outcomes waiting for it (back at "
                                "2026-01-05 09:00:02) is dropped."),
              1)
        << outcome.out;
    // The first ran, the second was dropped, the other eight ran in their order, then stopping.
    std::vector<std::string> expected{told[0]};
    expected.insert(expected.end(), told.begin() + 2, told.end());
    std::vector<std::string> ran = texts_of(hook_lines(outcome));
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.back().substr(0, 9), "stopping ");
    ran.pop_back();
    EXPECT_EQ(ran, expected) << outcome.out;
    EXPECT_EQ(count_of(outcome, "The hook for out was still running after 10 s: ended by SIGTERM."), 1);
}

TEST(WatchHook, AHooksLidgateOnIsAPersonsAndIsKept) {
    // The hook for out brings the panel back with "lidgate on", as a person would.
    const std::string hook = "[ \"$LIDGATE_EVENT\" != out ] || '" + lidgate_binary() + "' on";
    const Outcome outcome = watch(desk_scene({signal_at(20, "TERM")}), {"--exec", hook});
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    EXPECT_EQ(count_of(outcome, "hook: Built-in display reconnected."), 1) << outcome.out;
    EXPECT_EQ(count_of(outcome, "The built-in display was brought back by hand: leaving it in until a monitor next "
                                "arrives."),
              1)
        << outcome.out;
    EXPECT_EQ(count_of(outcome, "lidgate off: Built-in display disconnected."), 1) << "not taken out again";
    EXPECT_TRUE(lit_in_desktop(outcome.world["displays"][0], outcome.world)) << outcome.out;
}

TEST(WatchHook, AtAStopTheRunningHookEndsAtOnceAndStoppingRunsOnlyWithTimeToEnd) {
    // A hook still running at the stop is ended at once; the panel is back before
    // anything waits for it, and the stopping hook runs after.
    const std::string hook = "echo \"$LIDGATE_EVENT\"; [ \"$LIDGATE_EVENT\" != out ] || sleep 60";
    const Outcome ended = watch(desk_scene({signal_at(4, "TERM")}), {"--exec", hook});
    ASSERT_EQ(ended.status, 0) << ended.err << ended.out;
    EXPECT_EQ(count_of(ended, "The hook for out was ended: the watch is stopping."), 1) << ended.out;
    EXPECT_EQ(texts_of(hook_lines(ended)), (std::vector<std::string>{"out", "stopping"})) << ended.out;
    EXPECT_TRUE(lit_in_desktop(ended.world["displays"][0], ended.world));
    const std::vector<std::string> log = log_texts(ended.out);
    const auto at = [&](const std::string &text) { return std::find(log.begin(), log.end(), text) - log.begin(); };
    EXPECT_LT(at("lidgate --recover 1: Built-in display reconnected."),
              at("The hook for out was ended: the watch is stopping."));

    // Three bring-backs at the stop that fail take past the time a hook would need.
    json stuck = desk_scene({signal_at(5, "TERM")});
    stuck["displays"][0]["never"] = {"enable"};
    const Outcome late = watch(stuck, {"--exec", "echo \"$LIDGATE_EVENT\""});
    EXPECT_EQ(late.status, 1) << late.out;
    EXPECT_EQ(count_of(late, "The hook is not run for stopping: it could not end before the watch must have ended."),
              1)
        << late.out;
    EXPECT_EQ(texts_of(hook_lines(late)), std::vector<std::string>{"out"}) << late.out;
}

TEST(WatchJson, EveryLineOfASceneIsOneJsonObjectWithTheTextLinesWords) {
    // The scene of the hooks' order, with a hook that prints what a JSON string must
    // escape: quotes, a backslash, a tab, a control character, UTF-8, a byte that is no
    // UTF-8, and a line longer than a piece of the log.
    const json world = desk_scene({set_at(10, kUnplugged, 0), set_at(20, kUnplugged, 1), run_at(30, {"on"}),
                                   sleep_at(40, 60), signal_at(120, "TERM")});
    const std::string hook = "[ \"$LIDGATE_EVENT\" != out ] || printf 'say \"hi\" \\\\ \\t \\001 caf\\303\\251 "
                             "\\377 end\\n%0600d\\n' 0";
    const Outcome text = watch(world, {"--exec", hook});
    const Outcome as_json = watch(world, {"--json", "--exec", hook});
    ASSERT_EQ(text.status, 0) << text.err << text.out;
    ASSERT_EQ(as_json.status, 0) << as_json.err << as_json.out;
    const std::vector<LogLine> text_lines = log_lines(text.out);
    const std::vector<std::string> json_lines = lines_of(as_json.out);
    ASSERT_EQ(json_lines.size(), text_lines.size()) << "one JSON line for each text line";
    std::vector<std::string> events;
    for (size_t index = 0; index < json_lines.size(); ++index) {
        SCOPED_TRACE(json_lines[index]);
        const json line = json::parse(json_lines[index]);  // throws, and fails the test, on anything but JSON
        ASSERT_TRUE(line.is_object());
        EXPECT_EQ(line.size(), 6u);
        const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(json_lines[index]);
        std::vector<std::string> keys;
        for (const auto &item : ordered.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"time", "event", "action", "panel", "monitor", "message"}));
        // Compact: as the parser writes it again (but for the escapes it chooses itself).
        if (line.at("event") != "hook") {
            EXPECT_EQ(json_lines[index], ordered.dump());
        }
        const std::string event = line.at("event");
        const std::string message = line.at("message");
        EXPECT_EQ(line.at("time").get<std::string>().size(), 19u);
        EXPECT_EQ(line.at("time"), lines_of(text.out)[index].substr(0, 19));
        if (event == "hook") {
            ASSERT_EQ(text_lines[index].text.rfind("hook: ", 0), 0u);
            // The same words, but where the text had a byte that is no UTF-8.
            if (message.find("\xef\xbf\xbd") == std::string::npos) {
                EXPECT_EQ(message, text_lines[index].text.substr(6));
            }
        } else {
            EXPECT_EQ(message, text_lines[index].text);
            if (event != "note") events.push_back(event);
        }
        EXPECT_TRUE(line.at("action").is_null() || event == "failed");
        EXPECT_TRUE(line.at("panel").is_null() || line.at("panel") == 1);
        EXPECT_TRUE(line.at("monitor").is_null() || line.at("monitor") == "DEL 16620 #7");
    }
    EXPECT_EQ(events, (std::vector<std::string>{"out", "back", "out", "kept", "wake", "stopping"}));
    // What the hook printed reads back as it was, but for the byte that is no UTF-8,
    // and its long line in pieces of 512 bytes.
    std::vector<std::string> printed;
    for (const std::string &line : json_lines) {
        const json parsed = json::parse(line);
        if (parsed.at("event") == "hook") printed.push_back(parsed.at("message"));
    }
    ASSERT_GE(printed.size(), 3u);
    EXPECT_EQ(printed[0], "say \"hi\" \\ \t \x01 caf\xc3\xa9 \xef\xbf\xbd end");
    EXPECT_EQ(printed[1], std::string(512, '0'));
    EXPECT_EQ(printed[2], std::string(88, '0'));
    const json out = json::parse(json_lines[3]);
    EXPECT_EQ(out, json::parse(R"({"time":"2026-01-05 09:00:02","event":"out","action":null,"panel":1,)"
                               R"("monitor":"DEL 16620 #7","message":"lidgate off: Built-in display disconnected."})"));
}

TEST(WatchJson, AFailedOutcomeNamesItsAction) {
    json world = desk_scene({signal_at(5, "TERM")});
    world["displays"][0]["never"] = {"disable"};
    const Outcome outcome = watch(world, {"--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    long failed = 0;
    for (const std::string &line : lines_of(outcome.out)) {
        const json parsed = json::parse(line);
        if (parsed.at("event") != "failed") continue;
        ++failed;
        EXPECT_EQ(parsed.at("action"), "out");
        EXPECT_EQ(parsed.at("message").get<std::string>().rfind("lidgate off failed (status 1): ", 0), 0u) << line;
    }
    EXPECT_GE(failed, 1) << outcome.out;
}

}  // namespace
}  // namespace lidgate_test
