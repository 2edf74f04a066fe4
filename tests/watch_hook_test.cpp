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

// A call of the watch's own, at the time of the watch's latest clock reading.
struct Timed {
    int64_t at_us;
    std::string line;
};

std::vector<Timed> timed_own_lines(const Outcome &outcome) {
    std::vector<Timed> timed;
    int64_t now_us = 0;
    const std::string clock = "clock_gettime_nsec_np() -> ";
    for (const std::string &line : own_lines(outcome.trace)) {
        if (line.rfind(clock, 0) == 0) {
            now_us = std::stoll(line.substr(clock.size())) / 1000;
            continue;
        }
        timed.push_back({now_us, line});
    }
    return timed;
}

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

}  // namespace
}  // namespace lidgate_test
