// A whole day of "lidgate watch" in virtual time: a monitor plugged and unplugged at
// random, falling asleep and waking, the Mac sleeping and waking (the panel brought
// back at the wake, or not), someone else bringing the panel back, and faults on the
// calls of the watch and of its commands, until a signal stops it. The rule is checked
// all day long, from the session's journal (every state, with its virtual time), the
// shared trace (each command the watch started, when, and how it ended) and the log:
//
//   (a) no external display online for more than 1.5 s of awake time: the panel is in
//       the desktop and lit;
//   (b) an awake external display there for more than 5 s: the panel is out;
//   (c) at most one "off" for each arrival of a monitor;
//   (d) every command leaves nothing behind, and the watch allocates nothing;
//   (e) the watch runs until the signal, and then stops with status 0 and the panel
//       back.
//
// (a) and (b) do not hold while something was made to fail, nor for the minute and a
// bit that a failed command may wait before it is tried again.
//
// The seed is fixed, so that every run plays the same day; LIDGATE_SOAK_SEED plays
// another, and LIDGATE_SOAK_KEEP names a folder to keep the day's files in.
#include "allocation_count.h"
#include "harness.h"
#include "watch_scenes.h"
#include "worlds.h"

#include "cli/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lidgate_test {
namespace {

constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

constexpr uint64_t kDefaultSeed = 20260105;
// The last minutes of the day, before the signal, when nothing happens.
constexpr int64_t kQuietEnd = kDay - 10 * kMinute;

// What the rule promises.
constexpr int64_t kBackWithin = 1'500'000;   // (a), in awake time
constexpr int64_t kOutWithin = 5 * kSecond;  // (b)
// How long a fault is felt after it ends: a failed command is tried again at most a
// minute after it failed, and a command that fails may first poll for some seconds.
constexpr int64_t kFaultFelt = 80 * kSecond;
// Only a day that hangs takes this long.
constexpr double kLongestDaySeconds = 900;

constexpr uint32_t kPanel = 1;

// Seeded dice. Ranges are taken from the engine's raw numbers, which the standard fixes,
// so that a seed plays the same day with every C++ library.
class Dice {
public:
    explicit Dice(uint64_t seed) : engine_(seed) {}
    int64_t between(int64_t low, int64_t high) {
        return low + static_cast<int64_t>(engine_() % static_cast<uint64_t>(high - low + 1));
    }
    bool chance(int percent) { return between(1, 100) <= percent; }

private:
    std::mt19937_64 engine_;
};

struct Window {
    int64_t from;
    int64_t to;
};

// The day as scripted, and what the checks need to know of the script.
struct Day {
    uint64_t seed = 0;
    json world;
    std::vector<Window> faults;           // when calls were made to fail
    std::vector<int64_t> panel_returns;   // when the system or the user brought the panel back
    int64_t signal_at = kDay;
    std::string signal;
    int plugs = 0, unplugs = 0, monitor_sleeps = 0, system_sleeps = 0;
};

// A span of time the monitor stays plugged in or out: often a moment (a loose cable,
// a quick swap), mostly minutes, sometimes most of an hour.
int64_t plug_period(Dice &dice) {
    const int64_t roll = dice.between(1, 100);
    if (roll <= 30) return dice.between(300'000, 6 * kSecond);
    if (roll <= 80) return dice.between(6 * kSecond, 5 * kMinute);
    return dice.between(5 * kMinute, 40 * kMinute);
}

// The calls made to fail: those of the commands the watch runs, of its own look, and
// of starting a command at all. A fault with "nth" counts the calls of each process:
// the watch made its own long before, so it hits the commands only.
json some_fault(Dice &dice) {
    const json faults[] = {
        fault_entry("SLSConfigureDisplayEnabled", 1001),
        fault_entry("CGCompleteDisplayConfiguration", 1004),
        fault_entry("CGBeginDisplayConfiguration", 1001),
        fault_entry("posix_spawn", 11),
        fault_entry("SLSGetDisplayList", 1002),
        fault_entry("CGDisplayIsAsleep", 1),
        fault_entry("CGDisplayIsOnline", 0),
        fault_entry("CGWindowListCopyWindowInfo", nullptr),
        fault_entry("flock", -1),
        fault_entry("DisplayServicesGetBrightness", 1),
        fault_entry("IOServiceGetMatchingServices", 5),
        fault_entry("CGDisplayIsActive", 0, static_cast<int>(dice.between(3, 40))),
        fault_entry("CGDisplayIsOnline", 0, static_cast<int>(dice.between(3, 40))),
        fault_entry("dlsym", nullptr, 1),
    };
    return faults[dice.between(0, static_cast<int64_t>(std::size(faults)) - 1)];
}

Day make_day(uint64_t seed) {
    Dice dice(seed);
    Day day;
    day.seed = seed;
    day.world = default_world();
    day.world["faults"] = json::array();
    // A panel that leaves the display list when it is switched off comes back only by
    // the ID the watch remembered.
    day.world["displays"][0]["unlisted_when_disabled"] = dice.chance(50);
    std::vector<json> events;

    // The panel brought back, as the system does at a wake or the user with "on".
    const auto bring_back_panel = [&](int64_t at) {
        events.push_back(event_entry(at, "/displays/0/listed", true));
        events.push_back(event_entry(at, "/displays/0/online", 1));
        events.push_back(event_entry(at, "/displays/0/active", 1));
        events.push_back(event_entry(at, "/backlight_services/0/properties/IOPowerManagement/CurrentPowerState", 4));
        day.panel_returns.push_back(at);
    };

    // The monitor, plugged in at the start: unplugged (out of the list, or just
    // switched off), plugged in again, ...
    bool plugged = true;
    std::vector<int64_t> switches;
    for (int64_t at = plug_period(dice);; at += plug_period(dice)) {
        if (at >= kQuietEnd) break;
        switches.push_back(at);
        if (plugged) {
            events.push_back(event_entry(at, "/displays/1/online", 0));
            if (dice.chance(70)) events.push_back(event_entry(at, "/displays/1/listed", false));
            ++day.unplugs;
        } else {
            events.push_back(event_entry(at, "/displays/1/listed", true));
            events.push_back(event_entry(at, "/displays/1/online", 1));
            ++day.plugs;
        }
        plugged = !plugged;
    }
    // The monitor falling asleep and waking, plugged in or not.
    for (int64_t at = dice.between(1, 60) * kMinute;;) {
        const int64_t length = dice.chance(50) ? dice.between(kSecond, kMinute) : dice.between(kMinute, 20 * kMinute);
        if (at + length >= kQuietEnd) break;
        events.push_back(event_entry(at, "/displays/1/asleep", 1));
        events.push_back(event_entry(at + length, "/displays/1/asleep", 0));
        ++day.monitor_sleeps;
        at += length + dice.between(10 * kMinute, 90 * kMinute);
    }
    // The Mac sleeping, its monitor with it or not, and at the wake the panel brought
    // back by the system, or not.
    for (int64_t at = dice.between(20, 120) * kMinute;;) {
        const int64_t roll = dice.between(1, 100);
        const int64_t length = roll <= 40   ? dice.between(5 * kSecond, 2 * kMinute)
                               : roll <= 80 ? dice.between(2 * kMinute, kHour)
                                            : dice.between(kHour, 4 * kHour);
        if (at + length >= kQuietEnd) break;
        const int64_t wake = at + length;
        if (dice.chance(50)) {
            events.push_back(event_entry(at, "/displays/1/asleep", 1));
            events.push_back(event_entry(wake + dice.between(0, 3 * kSecond), "/displays/1/asleep", 0));
        }
        events.push_back({{"at_us", at}, {"sleep_us", length}});
        if (dice.chance(70)) bring_back_panel(wake);
        ++day.system_sleeps;
        at = wake + dice.between(30 * kMinute, 3 * kHour);
    }
    // Someone else bringing the panel back while the Mac is awake.
    for (int64_t at = dice.between(30, 180) * kMinute; at < kQuietEnd; at += dice.between(kHour, 5 * kHour)) {
        bring_back_panel(at);
    }
    // Faults, from a few seconds to a few minutes, each starting a moment before the
    // monitor is plugged in or out, so that the watch has something to do meanwhile;
    // none in the day's quiet end.
    for (int64_t at = dice.between(10, 60) * kMinute;;) {
        const auto next_switch = std::lower_bound(switches.begin(), switches.end(), at);
        if (next_switch == switches.end()) break;
        const int64_t from = std::max(at, *next_switch - dice.between(0, 10 * kSecond));
        const int64_t length = dice.chance(50) ? dice.between(3 * kSecond, 30 * kSecond)
                                               : dice.between(30 * kSecond, 4 * kMinute);
        if (from + length > kQuietEnd) break;
        json chosen = json::array({some_fault(dice)});
        if (dice.chance(20)) chosen.push_back(some_fault(dice));
        events.push_back(event_entry(from, "/faults", chosen));
        events.push_back(event_entry(from + length, "/faults", json::array()));
        day.faults.push_back({from, from + length});
        at = from + length + dice.between(20 * kMinute, 100 * kMinute);
    }
    // The day ends with the monitor plugged in and awake, so that the watch has the
    // panel out when it is stopped.
    events.push_back(event_entry(kQuietEnd, "/displays/1/listed", true));
    events.push_back(event_entry(kQuietEnd, "/displays/1/online", 1));
    events.push_back(event_entry(kQuietEnd, "/displays/1/asleep", 0));
    const char *const signals[] = {"TERM", "INT", "HUP"};
    day.signal = signals[dice.between(0, 2)];
    events.push_back({{"at_us", day.signal_at}, {"signal", day.signal}});

    std::stable_sort(events.begin(), events.end(), [](const json &a, const json &b) {
        return a["at_us"].get<int64_t>() < b["at_us"].get<int64_t>();
    });
    std::sort(day.panel_returns.begin(), day.panel_returns.end());
    day.world["events"] = json(events);
    return day;
}

// One state of the session, from a line of the journal.
struct PanelState {
    int64_t online = 0, active = 0, mirrors = 0, backlight = 0;
    bool listed = false;
    double brightness = 0;
    bool in_desktop = false, lit_in_desktop = false;  // as the watch tests judge a display
};

struct SessionState {
    int64_t at = 0;
    bool system_asleep = false;
    PanelState panel;
    int online_externals = 0;  // listed and online
    int awake_externals = 0;   // listed, online, active and not asleep
};

int64_t integer_or_zero(const json &value) { return value.is_number() ? value.get<int64_t>() : 0; }

SessionState state_of(const json &line) {
    SessionState state;
    state.at = line["clock_us"].get<int64_t>();
    state.system_asleep = line["system_asleep"].get<bool>();
    for (const json &display : line["displays"]) {
        const bool listed = display["listed"].get<bool>();
        if (display["id"] == kPanel) {
            state.panel = {integer_or_zero(display["online"]),  integer_or_zero(display["active"]),
                           integer_or_zero(display["mirrors"]), integer_or_zero(display["backlight"]),
                           listed, display["brightness"].is_number() ? display["brightness"].get<double>() : 0,
                           lidgate_test::in_desktop(display), lidgate_test::lit_in_desktop(display)};
        } else if (listed && display["online"] == 1) {
            ++state.online_externals;
            if (display["active"] == 1 && display["asleep"] == 0) ++state.awake_externals;
        }
    }
    return state;
}

bool in_desktop(const PanelState &panel) { return panel.in_desktop; }
bool lit(const PanelState &panel) { return panel.lit_in_desktop; }
bool out(const PanelState &panel) { return !panel.listed || panel.online != 1 || panel.active != 1; }

std::string describe(const PanelState &panel) {
    return "listed " + std::string(panel.listed ? "yes" : "no") + ", online " + std::to_string(panel.online) +
           ", active " + std::to_string(panel.active) + ", mirrors " + std::to_string(panel.mirrors) +
           ", backlight " + std::to_string(panel.backlight);
}

// A command the watch started, from the shared trace: when (the watch's clock at the
// look that decided it), how it ended, and the child's own exit line.
struct Action {
    bool off = false;
    int64_t started = 0;
    bool spawned = false;
    std::string ended;      // "exit 0", "exit 1", "signal 9", or "" when not started
    std::string exit_line;  // the child's last trace line; "" when it wrote none
};

struct TraceFacts {
    std::vector<Action> actions;
    int64_t last_clock = 0;
    std::string last_line;
    size_t lines = 0;
};

std::string after_arrow(const std::string &line) {
    const size_t arrow = line.find(" -> ");
    return arrow == std::string::npos ? "" : line.substr(arrow + 4);
}

// Read as it streams: a day's trace has about a million lines. The watch's lines and
// its children's share the file; a child's run from its start to its exit line.
TraceFacts read_trace(const std::string &path) {
    TraceFacts facts;
    std::ifstream input(path);
    TraceReader reader;
    for (std::string line; std::getline(input, line);) {
        ++facts.lines;
        const TraceReader::Owner owner = reader.read(line);
        if (owner == TraceReader::Owner::command) continue;
        if (owner == TraceReader::Owner::command_exit) {
            facts.actions.back().exit_line = line;
            continue;
        }
        facts.last_line = line;
        if (line.rfind("clock_gettime_nsec_np() -> ", 0) == 0) {
            facts.last_clock = std::stoll(after_arrow(line)) / 1000;
        } else if (line.rfind("posix_spawn(", 0) == 0) {
            Action action;
            action.off = line.rfind("posix_spawn(off)", 0) == 0;
            action.started = facts.last_clock;
            action.spawned = after_arrow(line) == "0";
            facts.actions.push_back(action);
        } else if (line.rfind("waitpid() -> ", 0) == 0 && !facts.actions.empty()) {
            facts.actions.back().ended = after_arrow(line);
        }
    }
    return facts;
}

struct DayRun {
    Exit exit;
    std::string log;
    std::vector<SessionState> journal;
    TraceFacts trace;
    json world_after;
    AllocationReport allocations;
};

// The watch runs in a child of this test, its allocations counted; the commands it
// starts are the built lidgate, sharing the session's file, trace and journal.
DayRun run_day(const Day &day, const std::string &folder) {
    const std::string world = folder + "/world.json", trace = folder + "/trace", journal = folder + "/journal",
                      log = folder + "/log", err = folder + "/err";
    for (const std::string &path : {trace, journal}) std::filesystem::remove(path);
    write_text(world, day.world.dump());
    write_text(folder + "/day.json", day.world.dump(1));  // the script, as the day began
    SharedAllocationReport counted;
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int error = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t watch = start_child(world, trace, {in, out, error}, [&] {
        setenv("LIDGATE_SIM_JOURNAL", journal.c_str(), 1);
        const char *argv[] = {"lidgate", "watch", nullptr};
        return count_allocations_while(counted.report(), [&] { return run_lidgate(2, argv); });
    });
    for (const int descriptor : {in, out, error}) close(descriptor);

    DayRun run;
    run.exit = wait_for_exit(watch, kLongestDaySeconds);
    run.log = read_text(log) + read_text(err);
    std::ifstream lines(journal);
    for (std::string line; std::getline(lines, line);) run.journal.push_back(state_of(json::parse(line)));
    run.trace = read_trace(trace);
    run.world_after = json::parse(read_text(world), nullptr, false);
    run.allocations = *counted.report();
    return run;
}

std::string when(int64_t at) {
    char text[40];
    std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%06" PRId64, at / kHour,
                  at / kMinute % 60, at / kSecond % 60, at % kSecond);
    return text;
}

// The seconds into the day of a log line (the day starts at 2026-01-05 09:00:00).
int64_t second_of_log_line(const std::string &line) {
    const std::vector<LogLine> lines = log_lines(line);
    return lines.empty() ? -1 : lines[0].second;
}

class Checks {
public:
    Checks(const Day &day, const DayRun &run) : day_(day), run_(run) {}

    // (a), (b) and (c), over the journal's states, each holding until the next.
    void follow_the_day() {
        const std::vector<SessionState> &states = run_.journal;
        int64_t none_online_since = -1, slept_since = 0;
        int64_t arrival = -1;
        std::vector<Window> arrivals;
        for (size_t index = 0; index < states.size(); ++index) {
            const SessionState &state = states[index];
            const int64_t from = state.at;
            const int64_t to = index + 1 < states.size() ? states[index + 1].at : std::max(from, day_.signal_at);
            if (index > 0 && from < states[index - 1].at) fail(from, "the journal's clock went back");
            if (from >= day_.signal_at) break;
            const bool woke = index > 0 && states[index - 1].system_asleep && !state.system_asleep;
            const bool came_back = index > 0 && in_desktop(state.panel) && !in_desktop(states[index - 1].panel) &&
                                   (is_panel_return(from) || made_to_fail(from));

            // (a)
            if (state.online_externals > 0) {
                none_online_since = -1;
            } else if (none_online_since < 0) {
                none_online_since = from;
                slept_since = 0;
            }
            if (state.system_asleep && none_online_since >= 0) slept_since += to - from;
            if (!state.system_asleep && none_online_since >= 0 && !(in_desktop(state.panel) && lit(state.panel))) {
                if (const auto at = first_unexcused(std::max(from, none_online_since + slept_since + kBackWithin + 1), to)) {
                    fail(*at, "(a) no external display online since " + when(none_online_since) +
                                  ", and the panel is not in the desktop and lit: " + describe(state.panel));
                }
            }

            // An arrival: an awake external display where there was none, a wake, or the
            // panel brought back by the system or the user while one is there.
            if (state.awake_externals == 0 || state.system_asleep) {
                if (arrival >= 0) arrivals.push_back({arrival, from});
                arrival = -1;
            } else if (arrival < 0 || woke || came_back) {
                if (arrival >= 0) arrivals.push_back({arrival, from});
                arrival = from;
                ++arrivals_;
            }
            // (b)
            if (arrival >= 0 && !out(state.panel)) {
                if (const auto at = first_unexcused(std::max(from, arrival + kOutWithin + 1), to)) {
                    fail(*at, "(b) an awake external display is here since " + when(arrival) +
                                  ", and the panel is not out: " + describe(state.panel));
                }
            }
            if (!state.system_asleep && none_online_since >= 0 && to - from > 0) checked_unplugged_ += to - from;
            if (arrival >= 0 && to - from > 0) checked_present_ += to - from;
        }
        if (arrival >= 0) arrivals.push_back({arrival, day_.signal_at + 1});
        count_offs_per_arrival(arrivals);
    }

    // (d): every command left nothing behind, and the watch allocated nothing.
    void accounting() {
        for (const Action &action : run_.trace.actions) {
            if (action.spawned && action.exit_line != clean_exit()) {
                fail(action.started, std::string("(d) the command \"") + (action.off ? "off" : "--recover") +
                                         "\" ended its trace with '" + action.exit_line + "', ended " + action.ended);
            }
        }
        EXPECT_EQ(run_.trace.last_line, clean_exit()) << "(d) the watch's own exit line";
        EXPECT_TRUE(run_.allocations.finished) << "(d) the watch never reached its last exit handler";
        EXPECT_EQ(run_.allocations.at_exit.outside_platform, 0) << "(d) the watch allocated after all";
    }

    // (e): the watch ran until the signal, then stopped with status 0 and the panel back.
    void the_end() {
        EXPECT_FALSE(run_.exit.timed_out) << "(e) the day never ended";
        EXPECT_EQ(run_.exit.signal, 0) << "(e) the watch was ended by a signal";
        EXPECT_EQ(run_.exit.status, 0) << "(e) the watch's status";
        const std::vector<std::string> log = lines_of(run_.log);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().substr(std::min<size_t>(20, log.back().size())), "Stopped.") << "(e) " << log.back();
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string &line) { return line.find(" Stopped.") != std::string::npos; }),
                  1);
        EXPECT_GE(second_of_log_line(log.back()), day_.signal_at / kSecond) << "(e) it stopped before the signal";
        EXPECT_LT(second_of_log_line(log.back()), day_.signal_at / kSecond + 15) << "(e) it stopped long after it";
        EXPECT_GE(run_.trace.last_clock, day_.signal_at - kSecond) << "(e) the watch's last look came before the end";
        EXPECT_TRUE(run_.world_after["events"].empty()) << "(e) the day was not played to its end";
        ASSERT_FALSE(run_.journal.empty());
        const auto at_signal = std::find_if(run_.journal.rbegin(), run_.journal.rend(),
                                            [&](const SessionState &state) { return state.at < day_.signal_at; });
        ASSERT_NE(at_signal, run_.journal.rend());
        EXPECT_TRUE(out(at_signal->panel)) << "(e) the panel was not out when the signal came: " << describe(at_signal->panel);
        const PanelState &last = run_.journal.back().panel;
        EXPECT_TRUE(in_desktop(last) && lit(last)) << "(e) stopped, the watch left the panel " << describe(last);
    }

    // The day did what it was made for, so that a rule that held held for something.
    void the_day_was_eventful() {
        size_t offs = 0, recovers = 0, failed = 0;
        for (const Action &action : run_.trace.actions) {
            (action.off ? offs : recovers) += 1;
            if (action.ended != "exit 0") ++failed;
        }
        std::printf("seed %" PRIu64 ": %d unplugs, %d plugs, %d monitor sleeps, %d system sleeps, %zu panel returns, "
                    "%zu fault windows; %d arrivals (%d without a fault); %zu offs, %zu recovers, %zu failed; %s of awake time unplugged "
                    "and %s with a monitor checked; %zu journal states, %zu trace lines\n",
                    day_.seed, day_.unplugs, day_.plugs, day_.monitor_sleeps, day_.system_sleeps,
                    day_.panel_returns.size(), day_.faults.size(), arrivals_, counted_arrivals_, offs, recovers, failed,
                    when(checked_unplugged_).c_str(), when(checked_present_).c_str(), run_.journal.size(),
                    run_.trace.lines);
        EXPECT_GE(offs, 50u);
        EXPECT_GE(recovers, 50u);
        EXPECT_GT(failed, 0u) << "no fault made a command fail";
        EXPECT_GE(counted_arrivals_, 50);
        EXPECT_GE(checked_unplugged_, kHour);
        EXPECT_GE(checked_present_, kHour);
    }

    void report() const {
        if (violations_.empty()) return;
        std::string text;
        for (size_t index = 0; index < violations_.size() && index < 12; ++index) text += "  " + violations_[index] + "\n";
        ADD_FAILURE() << violations_.size() << " violations of the rule on the day of seed " << day_.seed
                      << " (LIDGATE_SOAK_SEED=" << day_.seed << " plays it again):\n"
                      << text << "The log around the first:\n"
                      << log_around(first_violation_);
    }

private:
    bool made_to_fail(int64_t at) const {
        return std::any_of(day_.faults.begin(), day_.faults.end(),
                           [at](const Window &fault) { return fault.from <= at && at < fault.to + kFaultFelt; });
    }

    // The first moment of [from, to) when nothing had been made to fail lately.
    std::optional<int64_t> first_unexcused(int64_t from, int64_t to) const {
        int64_t at = from;
        while (at < to) {
            int64_t excused_until = at;
            for (const Window &fault : day_.faults) {
                if (fault.from <= at && at < fault.to + kFaultFelt) excused_until = std::max(excused_until, fault.to + kFaultFelt);
            }
            if (excused_until == at) return at;
            at = excused_until;
        }
        return std::nullopt;
    }

    bool is_panel_return(int64_t at) const {
        return std::binary_search(day_.panel_returns.begin(), day_.panel_returns.end(), at);
    }

    // (c): the "off"s the watch started within each arrival. Where a fault was felt,
    // an "off" that failed is tried again, and one that the fault made report success
    // without taking the panel out is run again at the next look: those arrivals are
    // not counted.
    void count_offs_per_arrival(const std::vector<Window> &arrivals) {
        for (const Action &action : run_.trace.actions) {
            if (!action.off) continue;
            const auto arrival = std::find_if(arrivals.begin(), arrivals.end(), [&](const Window &window) {
                return window.from <= action.started && action.started < window.to;
            });
            if (arrival == arrivals.end() && !made_to_fail(action.started)) {
                fail(action.started, "(c) an \"off\" with no awake external display there");
            }
        }
        for (const Window &arrival : arrivals) {
            const bool faulted = std::any_of(day_.faults.begin(), day_.faults.end(), [&](const Window &fault) {
                return fault.from < arrival.to && arrival.from < fault.to + kFaultFelt;
            });
            if (faulted) continue;
            ++counted_arrivals_;
            const long offs = std::count_if(run_.trace.actions.begin(), run_.trace.actions.end(), [&](const Action &action) {
                return action.off && arrival.from <= action.started && action.started < arrival.to;
            });
            if (offs > 1) {
                fail(arrival.from, "(c) " + std::to_string(offs) + " \"off\"s for the arrival that lasted until " +
                                       when(arrival.to));
            }
        }
    }

    void fail(int64_t at, const std::string &what) {
        if (violations_.empty()) first_violation_ = at;
        violations_.push_back(when(at) + " " + what);
    }

    std::string log_around(int64_t at) const {
        std::string text;
        for (const std::string &line : lines_of(run_.log)) {
            const int64_t second = second_of_log_line(line);
            if (second >= at / kSecond - 20 && second <= at / kSecond + 10) text += "  " + line + "\n";
        }
        return text;
    }

    const Day &day_;
    const DayRun &run_;
    std::vector<std::string> violations_;
    int64_t first_violation_ = 0;
    int arrivals_ = 0;
    int counted_arrivals_ = 0;  // those (c) counted: no fault was felt
    int64_t checked_unplugged_ = 0;
    int64_t checked_present_ = 0;
};

uint64_t soak_seed() {
    const char *seed = std::getenv("LIDGATE_SOAK_SEED");
    return seed != nullptr && *seed != '\0' ? std::strtoull(seed, nullptr, 10) : kDefaultSeed;
}

TEST(WatchSoak, ADayOfPluggingSleepingAndFaultsKeepsTheRule) {
    const Day day = make_day(soak_seed());
    SCOPED_TRACE("seed " + std::to_string(day.seed));
    ScratchDirectory scratch;
    const char *keep = std::getenv("LIDGATE_SOAK_KEEP");
    const std::string folder = keep != nullptr && *keep != '\0' ? keep : scratch.root();
    std::filesystem::create_directories(folder);
    const DayRun run = run_day(day, folder);

    Checks checks(day, run);
    checks.the_end();
    checks.accounting();
    checks.follow_the_day();
    checks.the_day_was_eventful();
    checks.report();
}

}  // namespace
}  // namespace lidgate_test
