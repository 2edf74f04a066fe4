// Whole days of "lidgate watch" in virtual time: a monitor plugged and unplugged at
// random, falling asleep and waking, the Mac sleeping and waking (the panel brought
// back at the wake, or not), someone else bringing the panel back, a person running
// "on" and "dim", the lid closed and opened (with the monitor there, and without it,
// when the Mac sleeps until it opens), and faults on the calls of the watch and of its
// commands, until a signal stops it. Each day's seed also decides what kind of Mac it
// is: a panel that starts at level 0 or is zeroed while it is out, a virtual display or
// an offline, stale built-in entry listed before the panel, a panel whose ID changes
// when it comes back, a platform that never calls back, registrations for
// notifications that fail, and a base M3 laptop, whose panel taken out comes back only
// through a lid cycle (watched with "--force").
// The rule is checked all day long, from the session's journal (every state, with its
// virtual time), the shared trace (each command the watch started, when, and how it
// ended), the world's record of the person's commands and the log:
//
//   (a) no external display online for more than 1.5 s of awake time with the lid open
//       (beyond the look and the command's floor): the panel is in the desktop and lit;
//       on a base M3 laptop, from the next lid cycle on;
//   (b) an awake external display there for more than 5 s: the panel is out, unless a
//       person's "on" brought it back and no monitor has arrived since;
//   (c) at most one "off" for each arrival of a monitor;
//   (d) every command leaves nothing behind, and the watch allocates nothing;
//   (e) the watch runs until the signal, and then stops with status 0 and the panel
//       back;
//   (f) a person's "on" is never undone before a monitor next arrives, and is no
//       arrival itself;
//   (g) the panel is never enabled while the lid is closed;
//   (h) the watch says aloud that no screen is lit only while none is; on a base M3
//       laptop, once in every spell of half a minute and more without one.
//
// (a) and (b) do not hold while something was made to fail, nor for the minute and a
// bit that a failed command may wait before it is tried again; (a) does not hold
// either where a person dimmed the only screen (the watch gives no level to a panel
// it did not bring back) until a monitor is next online.
//
// The seeds are fixed, so that every run plays the same days; LIDGATE_SOAK_SEED plays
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

// What kind of Mac and platform a day plays on.
struct Kind {
    bool dark_start = false;        // the panel starts at level 0, nothing keeping its level
    bool zeroed_while_out = false;  // its level is zeroed now and then while a monitor is here (a hold killed)
    bool virtual_builtin = false;   // a virtual display that reports itself built-in, listed first
    bool stale_builtin = false;     // an offline built-in entry without a backlight, listed first
    bool new_ids = false;           // the panel comes back under a new ID
    bool no_callbacks = false;      // the platform accepts registrations and never calls back
    bool failed_registrations = false;
    bool lid_cycle_only = false;    // a base M3 laptop: a panel taken out comes back only through a lid cycle
};

Kind kind_of_day(uint64_t seed) {
    Dice dice(seed ^ 0x5eedULL);
    Kind kind;
    kind.dark_start = dice.chance(50);
    kind.zeroed_while_out = dice.chance(50);
    kind.virtual_builtin = dice.chance(50);
    kind.stale_builtin = dice.chance(50);
    kind.new_ids = dice.chance(50);
    kind.no_callbacks = dice.chance(50);
    kind.failed_registrations = dice.chance(50);
    kind.lid_cycle_only = dice.chance(50);
    return kind;
}

std::string describe(const Kind &kind) {
    std::string text;
    const auto add = [&](bool on, const char *what) {
        if (on) text += std::string(text.empty() ? "" : ", ") + what;
    };
    add(kind.dark_start, "a panel at level 0");
    add(kind.zeroed_while_out, "a panel zeroed while out");
    add(kind.virtual_builtin, "a virtual built-in display");
    add(kind.stale_builtin, "a stale built-in entry");
    add(kind.new_ids, "new panel IDs");
    add(kind.no_callbacks, "no callbacks");
    add(kind.failed_registrations, "failed registrations");
    add(kind.lid_cycle_only, "a base M3 laptop watched with --force");
    return text.empty() ? "a plain Mac" : text;
}

// The day as scripted, and what the checks need to know of the script.
struct Day {
    uint64_t seed = 0;
    Kind kind;
    json world;
    size_t panel = 0, monitor = 1;        // their places in the world's displays
    std::vector<Window> faults;           // when calls were made to fail
    std::vector<int64_t> panel_returns;   // when the system or someone else brought the panel back
    std::vector<Window> lid_closed;       // from the closing to the opening
    std::vector<std::string> options;     // the watch's
    int64_t signal_at = kDay;
    std::string signal;
    int plugs = 0, unplugs = 0, monitor_sleeps = 0, system_sleeps = 0, hands = 0;
    int closings_with_monitor = 0, closings_without = 0;
};

// Whether a moment falls within `margin` of a time the lid is closed.
bool near_closed_lid(const Day &day, int64_t from, int64_t to, int64_t margin) {
    return std::any_of(day.lid_closed.begin(), day.lid_closed.end(), [&](const Window &closed) {
        return from < closed.to + margin && closed.from - margin < to;
    });
}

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

// The day's displays: the panel and the monitor of a fresh world, with whatever the
// day's kind lists before the panel.
void lay_out_displays(Day &day) {
    json displays = json::array();
    if (day.kind.virtual_builtin) {
        json shown = virtual_display(9);
        shown["builtin"] = 1;
        displays.push_back(shown);
    }
    if (day.kind.stale_builtin) {
        json stale = panel(5);
        stale.update({{"online", 0}, {"active", 0}, {"vendor", 1}, {"model", 2}});
        displays.push_back(stale);
    }
    day.panel = displays.size();
    day.monitor = day.panel + 1;
    for (const json &display : day.world["displays"]) displays.push_back(display);
    day.world["displays"] = displays;
    if (day.kind.dark_start) {
        day.world["displays"][day.panel]["brightness"] = 0;
        day.world["backlight_services"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"] = 0;
    }
}

Day make_day(uint64_t seed) {
    Dice dice(seed);
    Day day;
    day.seed = seed;
    day.kind = kind_of_day(seed);
    day.world = default_world();
    lay_out_displays(day);
    day.world["notifications"] = !day.kind.no_callbacks;
    day.world["model"] = day.kind.lid_cycle_only ? "Mac15,12" : "Mac14,2";
    day.world["disabled_panel_returns"] = day.kind.lid_cycle_only ? "on_lid_cycle" : "on_enable";
    if (day.kind.lid_cycle_only) day.options = {"--force"};
    // Faults that stand all day, under those the day's windows add.
    json standing = json::array();
    if (day.kind.failed_registrations) {
        standing.push_back(fault_entry("CGDisplayRegisterReconfigurationCallback", 1000));
        if (dice.chance(50)) standing.push_back(fault_entry("IORegisterForSystemPower", nullptr));
        if (dice.chance(50)) standing.push_back(fault_entry("IOServiceAddInterestNotification", 1));
    }
    day.world["faults"] = standing;
    const std::string panel_at = "/displays/" + std::to_string(day.panel) + "/";
    const std::string monitor_at = "/displays/" + std::to_string(day.monitor) + "/";
    // A panel that leaves the display list when it is switched off comes back only by
    // the ID the watch remembered.
    day.world["displays"][day.panel]["unlisted_when_disabled"] = dice.chance(50);
    std::vector<json> events;

    // The panel brought back, as the system does at a wake or someone else does; on
    // some Macs under an ID of its own.
    uint32_t next_id = 100;
    const auto bring_back_panel = [&](int64_t at) {
        if (day.kind.new_ids && dice.chance(50)) events.push_back(event_entry(at, panel_at + "id", next_id++));
        events.push_back(event_entry(at, panel_at + "listed", true));
        events.push_back(event_entry(at, panel_at + "online", 1));
        events.push_back(event_entry(at, panel_at + "active", 1));
        events.push_back(event_entry(at, "/backlight_services/0/properties/IOPowerManagement/CurrentPowerState", 4));
        day.panel_returns.push_back(at);
    };

    // The monitor, plugged in at the start: unplugged (out of the list, or just
    // switched off), plugged in again, ...
    bool plugged = true;
    std::vector<int64_t> switches;
    std::vector<Window> plugged_in;
    int64_t plugged_since = 0;
    // A base M3 day ends with the monitor plugged in and the lid closed on it.
    const int64_t last_switch = day.kind.lid_cycle_only ? kQuietEnd - 5 * kMinute : kQuietEnd - kMinute;
    for (int64_t at = plug_period(dice);; at += plug_period(dice)) {
        if (at >= last_switch) break;
        switches.push_back(at);
        if (plugged) {
            events.push_back(event_entry(at, monitor_at + "online", 0));
            if (dice.chance(70)) events.push_back(event_entry(at, monitor_at + "listed", false));
            plugged_in.push_back({plugged_since, at});
            ++day.unplugs;
        } else {
            events.push_back(event_entry(at, monitor_at + "listed", true));
            events.push_back(event_entry(at, monitor_at + "online", 1));
            plugged_since = at;
            ++day.plugs;
        }
        plugged = !plugged;
    }
    // A level zeroed while the monitor is here and the panel out, as a hold that was
    // killed outright leaves it: nothing kept the level.
    if (day.kind.zeroed_while_out) {
        for (const Window &spell : plugged_in) {
            if (spell.to - spell.from < 20 * kSecond || !dice.chance(30)) continue;
            const int64_t at = dice.between(spell.from + 8 * kSecond, spell.to - 5 * kSecond);
            events.push_back(event_entry(at, panel_at + "brightness", 0));
            events.push_back(event_entry(at, "/backlight_services/0/properties/IOPowerManagement/CurrentPowerState", 0));
        }
    }
    // The lid closed and opened, for seconds or for most of an hour: beside the monitor
    // (clamshell mode) or without it (the Mac sleeps until it opens); the monitor may
    // come or go meanwhile. An opening brings the panel back.
    for (int64_t at = dice.between(15, 90) * kMinute;;) {
        const int64_t length = dice.chance(50) ? dice.between(5 * kSecond, 3 * kMinute) : dice.between(3 * kMinute, 40 * kMinute);
        if (at + length >= kQuietEnd - 10 * kMinute) break;
        events.push_back(event_entry(at, "/lid", "closed"));
        events.push_back(event_entry(at + length, "/lid", "open"));
        day.lid_closed.push_back({at, at + length});
        day.panel_returns.push_back(at + length);
        const bool monitor_here =
            std::count_if(switches.begin(), switches.end(), [&](int64_t switched) { return switched <= at; }) % 2 == 0;
        ++(monitor_here ? day.closings_with_monitor : day.closings_without);
        at += length + dice.between(20 * kMinute, 2 * kHour);
    }
    // The monitor falling asleep and waking, plugged in or not.
    for (int64_t at = dice.between(1, 60) * kMinute;;) {
        const int64_t length = dice.chance(50) ? dice.between(kSecond, kMinute) : dice.between(kMinute, 20 * kMinute);
        if (at + length >= kQuietEnd) break;
        events.push_back(event_entry(at, monitor_at + "asleep", 1));
        events.push_back(event_entry(at + length, monitor_at + "asleep", 0));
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
        // A sleep of the Mac's own, away from the lid's.
        if (near_closed_lid(day, at, wake, kMinute)) {
            at = wake + dice.between(30 * kMinute, 3 * kHour);
            continue;
        }
        if (dice.chance(50)) {
            events.push_back(event_entry(at, monitor_at + "asleep", 1));
            events.push_back(event_entry(wake + dice.between(0, 3 * kSecond), monitor_at + "asleep", 0));
        }
        events.push_back({{"at_us", at}, {"sleep_us", length}});
        if (dice.chance(70)) bring_back_panel(wake);
        ++day.system_sleeps;
        at = wake + dice.between(30 * kMinute, 3 * kHour);
    }
    // Someone else bringing the panel back while the Mac is awake.
    for (int64_t at = dice.between(30, 180) * kMinute; at < kQuietEnd; at += dice.between(kHour, 5 * kHour)) {
        if (!near_closed_lid(day, at, at, kMinute)) bring_back_panel(at);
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
        json chosen = standing;
        chosen.push_back(some_fault(dice));
        if (dice.chance(20)) chosen.push_back(some_fault(dice));
        events.push_back(event_entry(from, "/faults", chosen));
        events.push_back(event_entry(from + length, "/faults", standing));
        day.faults.push_back({from, from + length});
        at = from + length + dice.between(20 * kMinute, 100 * kMinute);
    }
    // A person at the keyboard: "on" mostly, now and then "dim"; never while a fault
    // is felt, so that the command does what the person asked.
    for (int64_t at = dice.between(5, 60) * kMinute; at < kQuietEnd - 2 * kMinute; at += dice.between(15, 90) * kMinute) {
        const bool felt = std::any_of(day.faults.begin(), day.faults.end(), [&](const Window &fault) {
            return fault.from - 20 * kSecond <= at && at < fault.to + kFaultFelt;
        });
        if (felt) continue;
        const char *word = dice.chance(75) ? "on" : "dim";
        events.push_back({{"at_us", at}, {"run", json::array({word})}});
        ++day.hands;
    }
    if (day.kind.lid_cycle_only) {
        // The day ends with the monitor plugged in, and the lid closed on it: the stop
        // brings nothing back behind the lid.
        events.push_back(event_entry(kQuietEnd - 3 * kMinute, monitor_at + "listed", true));
        events.push_back(event_entry(kQuietEnd - 3 * kMinute, monitor_at + "online", 1));
        events.push_back(event_entry(kQuietEnd - 3 * kMinute, monitor_at + "asleep", 0));
        events.push_back(event_entry(kQuietEnd - 2 * kMinute, "/lid", "closed"));
        day.lid_closed.push_back({kQuietEnd - 2 * kMinute, INT64_MAX});
        ++day.closings_with_monitor;
    } else {
        // The day ends with the monitor unplugged, then plugged in and awake, so that the
        // watch has the panel out when it is stopped, whatever a person asked for before.
        events.push_back(event_entry(kQuietEnd - 30 * kSecond, monitor_at + "online", 0));
        events.push_back(event_entry(kQuietEnd, monitor_at + "listed", true));
        events.push_back(event_entry(kQuietEnd, monitor_at + "online", 1));
        events.push_back(event_entry(kQuietEnd, monitor_at + "asleep", 0));
    }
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
    // In the desktop as the watch tests judge a display; lit by its backlight's power, as
    // "verify" judges it (the system brings the panel back powered at a wake, whatever
    // level the day's events left it at).
    bool in_desktop = false, lit_in_desktop = false;
};

struct SessionState {
    int64_t at = 0;
    bool system_asleep = false;
    bool lid_closed = false;
    PanelState panel;
    int online_externals = 0;  // listed and online
    int awake_externals = 0;   // listed, online, active and not asleep
};

int64_t integer_or_zero(const json &value) { return value.is_number() ? value.get<int64_t>() : 0; }

// The panel and the monitor by their places in the list, since the panel's ID may
// change; the displays listed before the panel are no external displays.
SessionState state_of(const json &line, const Day &day) {
    SessionState state;
    state.at = line["clock_us"].get<int64_t>();
    state.system_asleep = line["system_asleep"].get<bool>();
    state.lid_closed = line.value("lid", json()) == "closed";
    const json &panel = line["displays"][day.panel];
    state.panel = {integer_or_zero(panel["online"]),  integer_or_zero(panel["active"]),
                   integer_or_zero(panel["mirrors"]), integer_or_zero(panel["backlight"]),
                   panel["listed"].get<bool>(),       panel["brightness"].is_number() ? panel["brightness"].get<double>() : 0,
                   lidgate_test::in_desktop(panel),   lidgate_test::in_desktop(panel) && integer_or_zero(panel["backlight"]) > 0};
    const json &monitor = line["displays"][day.monitor];
    if (monitor["listed"].get<bool>() && monitor["online"] == 1) {
        ++state.online_externals;
        if (monitor["active"] == 1 && monitor["asleep"] == 0) ++state.awake_externals;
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
    int64_t finished = INT64_MAX;  // the watch's clock when it had waited for the command
    bool spawned = false;
    std::string ended;      // "exit 0", "exit 1", "signal 9", or "" when not started
    std::string exit_line;  // the child's last trace line; "" when it wrote none
};

struct TraceFacts {
    std::vector<Action> actions;
    std::vector<int64_t> said;  // when the watch said aloud that no screen is lit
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
            if (!facts.actions.empty() && facts.actions.back().finished == INT64_MAX && !facts.actions.back().ended.empty()) {
                facts.actions.back().finished = facts.last_clock;
            }
        } else if (line.rfind("posix_spawn(", 0) == 0) {
            Action action;
            action.off = line.rfind("posix_spawn(off", 0) == 0;
            action.started = facts.last_clock;
            action.spawned = after_arrow(line) == "0";
            // One that could not be started kept nothing waiting.
            if (!action.spawned) action.finished = action.started;
            facts.actions.push_back(action);
        } else if (line.rfind("say(", 0) == 0) {
            facts.said.push_back(facts.last_clock);
        } else if (line.rfind("waitpid() -> ", 0) == 0 && !facts.actions.empty()) {
            facts.actions.back().ended = after_arrow(line);
        }
    }
    return facts;
}

// A command a person ran, as the world recorded it.
struct HandRun {
    int64_t at = 0;
    int64_t end = 0;
    std::string word;
    bool succeeded = false;
    std::string said;
};

struct DayRun {
    Exit exit;
    std::vector<HandRun> hands;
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
        std::vector<const char *> argv{"lidgate", "watch"};
        for (const std::string &option : day.options) argv.push_back(option.c_str());
        argv.push_back(nullptr);
        return count_allocations_while(counted.report(),
                                       [&] { return run_lidgate(static_cast<int>(argv.size() - 1), argv.data()); });
    });
    for (const int descriptor : {in, out, error}) close(descriptor);

    DayRun run;
    run.exit = wait_for_exit(watch, kLongestDaySeconds);
    run.log = read_text(log) + read_text(err);
    std::ifstream lines(journal);
    for (std::string line; std::getline(lines, line);) run.journal.push_back(state_of(json::parse(line), day));
    run.trace = read_trace(trace);
    run.world_after = json::parse(read_text(world), nullptr, false);
    if (run.world_after.is_object() && run.world_after.contains("ran")) {
        for (const json &ran : run.world_after["ran"]) {
            run.hands.push_back({ran["at_us"].get<int64_t>(), ran["end_us"].get<int64_t>(), ran["run"][0].get<std::string>(),
                                 ran.value("status", -1) == 0, ran.value("output", "")});
        }
    }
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
        find_arrivals_the_watch_could_see();
        int64_t none_online_since = -1, slept_since = 0, lid_opened_at = 0;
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
            if (index > 0 && states[index - 1].lid_closed && !state.lid_closed) lid_opened_at = from;
            if (state.system_asleep && none_online_since >= 0) slept_since += to - from;
            if (!state.system_asleep && !state.lid_closed && none_online_since >= 0 &&
                !(in_desktop(state.panel) && lit(state.panel)) && !dimmed_by_hand(none_online_since, from)) {
                // From the opening of the lid, and on a base M3 laptop from the next lid
                // cycle on, which alone reconnects a panel taken out.
                int64_t due = std::max({none_online_since + slept_since, lid_opened_at,
                                        end_of_commands_that_kept_it_waiting(none_online_since, from)});
                if (day_.kind.lid_cycle_only) due = std::max(due, next_lid_opening(none_online_since));
                if (due == INT64_MAX) {
                    // No lid cycle came after it.
                } else if (const auto at = first_unexcused(std::max(from, due + kBackWithin + 1), to)) {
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
            if (arrival >= 0 && !out(state.panel) && !left_in_by_hand(from)) {
                const int64_t due = std::max(arrival, end_of_commands_that_kept_it_waiting(arrival, from));
                if (const auto at = first_unexcused(std::max(from, due + kOutWithin + 1), to)) {
                    fail(*at, "(b) an awake external display is here since " + when(arrival) +
                                  ", and the panel is not out: " + describe(state.panel));
                }
            }
            if (!state.system_asleep && none_online_since >= 0 && to - from > 0) checked_unplugged_ += to - from;
            if (arrival >= 0 && to - from > 0) checked_present_ += to - from;
        }
        if (arrival >= 0) arrivals.push_back({arrival, day_.signal_at + 1});
        count_offs_per_arrival(arrivals);
        respect_the_hands();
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
        // (g): the simulator counts every enable made behind a closed lid.
        EXPECT_EQ(run_.world_after.value("enabled_behind_lid", json::array()), json::array())
            << "(g) the panel was enabled while the lid was closed";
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
        if (day_.kind.lid_cycle_only) {
            // The lid is closed on the monitor: nothing is brought back behind it.
            const std::string stopping = "Stopping on SIG" + day_.signal +
                                         " with the lid closed: opening it brings the built-in display back.";
            EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                    [&](const std::string &line) { return line.find(stopping) != std::string::npos; }),
                      1)
                << "(e) the stop behind the closed lid";
            EXPECT_TRUE(out(last)) << "(e) stopped behind the closed lid, the watch left the panel " << describe(last);
        } else {
            EXPECT_TRUE(in_desktop(last) && lit(last)) << "(e) stopped, the watch left the panel " << describe(last);
        }
    }

    // The day did what it was made for, so that a rule that held held for something.
    void the_day_was_eventful() {
        size_t offs = 0, recovers = 0, failed = 0;
        for (const Action &action : run_.trace.actions) {
            (action.off ? offs : recovers) += 1;
            if (action.ended != "exit 0") ++failed;
        }
        std::printf("seed %" PRIu64 " (%s): %d unplugs, %d plugs, %d monitor sleeps, %d system sleeps, %zu panel returns, "
                    "%zu fault windows, %zu commands by hand (%d \"on\"s with a monitor here); %d arrivals (%d without a fault); "
                    "%zu offs, %zu recovers, %zu failed; %s of awake time unplugged "
                    "and %s with a monitor checked; %d lid closings beside the monitor, %d without; said aloud %zu "
                    "times (%d spells held to it); %zu journal states, %zu trace lines\n",
                    day_.seed, describe(day_.kind).c_str(), day_.unplugs, day_.plugs, day_.monitor_sleeps,
                    day_.system_sleeps, day_.panel_returns.size(), day_.faults.size(), run_.hands.size(),
                    ons_with_a_monitor_, arrivals_, counted_arrivals_, offs, recovers, failed,
                    when(checked_unplugged_).c_str(), when(checked_present_).c_str(), day_.closings_with_monitor,
                    day_.closings_without, run_.trace.said.size(), must_say_, run_.journal.size(), run_.trace.lines);
        EXPECT_EQ(run_.hands.size(), static_cast<size_t>(day_.hands)) << "a person's command never ran";
        // (On a base M3 laptop a person's "on" brings back no panel taken out.)
        if (!day_.kind.lid_cycle_only) {
            EXPECT_GT(ons_with_a_monitor_, 0) << "no person's \"on\" came while a monitor was here";
        }
        // A base M3 laptop gives the panel back only at a lid cycle: fewer offs.
        EXPECT_GE(offs, day_.kind.lid_cycle_only ? 20u : 50u);
        EXPECT_GE(recovers, 50u);
        EXPECT_GT(failed, 0u) << "no fault made a command fail";
        EXPECT_GE(counted_arrivals_, 50);
        EXPECT_GE(checked_unplugged_, kHour);
        EXPECT_GE(checked_present_, kHour);
        EXPECT_GT(day_.closings_with_monitor, 0) << "the lid never closed beside the monitor";
        EXPECT_GT(day_.closings_without, 0) << "the lid never closed without a monitor";
        if (day_.kind.lid_cycle_only) {
            EXPECT_GT(must_say_, 0) << "no spell without a screen called for the hint";
        }
    }

    // (h): said aloud only while no screen is lit; on a base M3 laptop, once in each
    // spell without one that lasted half a minute and more (one that follows a lit
    // screen of two seconds at least, so that the watch could see it lit), and never
    // in one shorter than that.
    void hints() {
        const auto screen_lit = [&](const SessionState &state) {
            return state.online_externals > 0 || state.lid_closed || lit(state.panel);
        };
        for (const int64_t said : run_.trace.said) {
            // The state it was said in: the one before that moment, or any of those at it
            // (a bring-back begun at the same look may show at the same moment).
            const SessionState *at = state_at(said - 1);
            if (at == nullptr || made_to_fail(said) || !screen_lit(*at)) continue;
            const bool unlit_then = std::any_of(run_.journal.begin(), run_.journal.end(), [&](const SessionState &state) {
                return state.at == said && !screen_lit(state);
            });
            if (unlit_then) continue;
            fail(said, "(h) said aloud that no screen is lit, with " + std::to_string(at->online_externals) +
                           " external displays online, the lid " + (at->lid_closed ? "closed" : "open") +
                           " and the panel " + describe(at->panel));
        }
        if (!day_.kind.lid_cycle_only) return;
        // The longest stretch of a spell awake since it began or since a wake: the hint's
        // half minute starts again at a wake.
        int64_t spell = -1, lit_since = 0, stretch_from = 0, longest = 0;
        const auto unlit = [](const SessionState &state) {
            return state.online_externals == 0 && !state.lid_closed && !lit(state.panel);
        };
        for (size_t index = 0; index <= run_.journal.size(); ++index) {
            const bool ended = index == run_.journal.size();
            const int64_t now = ended ? day_.signal_at : run_.journal[index].at;
            if (!ended && unlit(run_.journal[index])) {
                if (spell < 0) {
                    spell = now;
                    stretch_from = now;
                    longest = 0;
                }
                if (run_.journal[index].system_asleep) {
                    longest = std::max(longest, now - stretch_from);
                    stretch_from = index + 1 < run_.journal.size() ? run_.journal[index + 1].at : now;
                }
                continue;
            }
            if (spell >= 0) judge_spell(spell, now, std::max(longest, now - stretch_from), spell - lit_since >= 2 * kSecond);
            if (spell >= 0 || index == 0) lit_since = now;
            spell = -1;
        }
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
    // The latest state of the journal at `at`, if any.
    const SessionState *state_at(int64_t at) const {
        const auto after = std::upper_bound(run_.journal.begin(), run_.journal.end(), at,
                                            [](int64_t moment, const SessionState &state) { return moment < state.at; });
        return after == run_.journal.begin() ? nullptr : &*(after - 1);
    }

    // When the lid next opened at or after `at`; INT64_MAX: not before the day ended.
    int64_t next_lid_opening(int64_t at) const {
        for (const Window &closed : day_.lid_closed) {
            if (closed.to >= at) return closed.to;
        }
        return INT64_MAX;
    }

    // One spell without a lit screen, from `from` to `to`, on a base M3 laptop, whose
    // longest stretch awake from its start or a wake was `awake`.
    void judge_spell(int64_t from, int64_t to, int64_t awake, bool seen_lit_before) {
        const bool faulted = std::any_of(day_.faults.begin(), day_.faults.end(), [&](const Window &fault) {
            return fault.from < to && from < fault.to + kFaultFelt;
        });
        const long said = std::count_if(run_.trace.said.begin(), run_.trace.said.end(),
                                        [&](int64_t at) { return from <= at && at <= to; });
        if (said > 1) fail(from, "(h) said aloud " + std::to_string(said) + " times in one spell without a screen");
        if (faulted) return;
        if (to - from < 29 * kSecond && said > 0) fail(from, "(h) said aloud in a spell of " + when(to - from));
        // Counted from the watch's first bring-back in it: a platform that never calls
        // back shows the watch a loss only at its next look.
        const auto first_try = std::find_if(run_.trace.actions.begin(), run_.trace.actions.end(),
                                            [&](const Action &action) { return !action.off && action.started >= from; });
        const bool seen_soon = first_try != run_.trace.actions.end() && first_try->started < to &&
                               to - first_try->started > 32 * kSecond;
        if (awake > 32 * kSecond && seen_soon && seen_lit_before) {
            ++must_say_;
            if (said != 1) fail(from, "(h) never said aloud in a spell without a screen until " + when(to));
        }
    }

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

    // The moments an external display came online where none was, after none had been
    // for longer than the watch takes between two looks: arrivals it could see.
    // Those it may have seen: any, and the lid opening beside a monitor. An opening
    // after the lid had been closed for a while awake (beside the monitor) is one it
    // could see; one that the Mac slept through is a wake, and may be none.
    void find_arrivals_the_watch_could_see() {
        int64_t offline_awake = -1;  // awake time with no external display online; -1: one is
        int64_t closed_awake = 0;    // awake time with the lid closed, since it closed
        for (size_t index = 0; index < run_.journal.size(); ++index) {
            const SessionState &state = run_.journal[index];
            const int64_t lasted = index + 1 < run_.journal.size() ? run_.journal[index + 1].at - state.at : 0;
            const bool opened = index > 0 && run_.journal[index - 1].lid_closed && !state.lid_closed;
            if (state.online_externals > 0) {
                // One while a fault was felt may have gone unseen (the list refused, say).
                const bool seeable = offline_awake > 2 * kSecond || (opened && closed_awake > 2 * kSecond);
                if (seeable && !made_to_fail(state.at)) seen_arrivals_.push_back(state.at);
                if (offline_awake >= 0 || opened) possible_arrivals_.push_back(state.at);
                offline_awake = -1;
            } else {
                if (offline_awake < 0) offline_awake = 0;
                if (!state.system_asleep) offline_awake += lasted;
            }
            if (!state.lid_closed) closed_awake = 0;
            if (state.lid_closed && !state.system_asleep) closed_awake += lasted;
        }
    }

    // When a monitor next arrived that the watch could see, after `at`; or one it may
    // have seen.
    int64_t next_arrival(int64_t at) const {
        const auto next = std::upper_bound(seen_arrivals_.begin(), seen_arrivals_.end(), at);
        return next == seen_arrivals_.end() ? INT64_MAX : *next;
    }
    // (At the same moment as `at` too: which of two things at one instant came first,
    // the watch alone can tell.)
    int64_t next_possible_arrival(int64_t at) const {
        const auto next = std::lower_bound(possible_arrivals_.begin(), possible_arrivals_.end(), at);
        return next == possible_arrivals_.end() ? INT64_MAX : *next;
    }

    // The commands that kept the watch from acting: a bring-back of its own, whose time
    // is the command's (a panel that stays dark at level 0 fails only once "--recover"
    // has waited for it to light up), and a person's command, which the simulated
    // session runs while the watch waits between two looks. The rule counts from the latest end of one that
    // started by `at` and ended after `since`.
    int64_t end_of_commands_that_kept_it_waiting(int64_t since, int64_t at) const {
        int64_t end = INT64_MIN;
        for (const Action &action : run_.trace.actions) {
            if (!action.off && action.started <= at && action.finished > since) {
                end = std::max(end, action.finished);
            }
        }
        for (const HandRun &hand : run_.hands) {
            if (hand.at <= at && hand.end > since) end = std::max(end, hand.end);
        }
        return end;
    }

    // A person's "on" brought the panel back, and no monitor has arrived since.
    bool left_in_by_hand(int64_t at) const {
        return std::any_of(run_.hands.begin(), run_.hands.end(), [&](const HandRun &hand) {
            return hand.word == "on" && hand.succeeded && hand.at <= at && at < next_arrival(hand.at);
        });
    }

    // A person dimmed the panel while no external display was online, since `since`.
    bool dimmed_by_hand(int64_t since, int64_t at) const {
        return std::any_of(run_.hands.begin(), run_.hands.end(), [&](const HandRun &hand) {
            return hand.word == "dim" && hand.succeeded && hand.said != "Built-in display is already offline." &&
                   since <= hand.at && hand.at <= at;
        });
    }

    // (f): no "off" of the watch's between a person's "on" and the next arrival.
    void respect_the_hands() {
        for (const HandRun &hand : run_.hands) {
            if (hand.word != "on" || !hand.succeeded) continue;
            const int64_t until = next_possible_arrival(hand.at);
            bool monitor_here = false;
            for (const SessionState &state : run_.journal) {
                if (state.at > hand.at) break;
                monitor_here = state.online_externals > 0;
            }
            if (monitor_here) ++ons_with_a_monitor_;
            for (const Action &action : run_.trace.actions) {
                if (action.off && hand.at <= action.started && action.started < until && !made_to_fail(action.started)) {
                    fail(action.started, "(f) the person's \"on\" at " + when(hand.at) +
                                             " was undone before a monitor next arrived (" +
                                             (until == INT64_MAX ? std::string("never") : when(until)) + ")");
                }
            }
        }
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
            // A person's command within it may bring the panel back, to go out again.
            const bool faulted = std::any_of(day_.faults.begin(), day_.faults.end(), [&](const Window &fault) {
                return fault.from < arrival.to && arrival.from < fault.to + kFaultFelt;
            }) || std::any_of(run_.hands.begin(), run_.hands.end(), [&](const HandRun &hand) {
                return arrival.from <= hand.at && hand.at < arrival.to;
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
    std::vector<int64_t> seen_arrivals_;
    std::vector<int64_t> possible_arrivals_;
    int ons_with_a_monitor_ = 0;  // a person's "on"s that (b) and (f) had to respect
    int must_say_ = 0;            // the spells (h) held to the hint
};

// The days played: between them every kind of Mac the dice can make (the test below
// keeps it so).
constexpr uint64_t kDefaultSeeds[] = {20260105, 20260110};

// The seed LIDGATE_SOAK_SEED names, if any.
std::optional<uint64_t> chosen_seed() {
    const char *seed = std::getenv("LIDGATE_SOAK_SEED");
    if (seed == nullptr || *seed == '\0') return std::nullopt;
    return std::strtoull(seed, nullptr, 10);
}

class WatchSoak : public testing::TestWithParam<uint64_t> {};

TEST_P(WatchSoak, ADayOfPluggingSleepingAndFaultsKeepsTheRule) {
    const std::optional<uint64_t> chosen = chosen_seed();
    if (chosen && GetParam() != kDefaultSeeds[0]) GTEST_SKIP() << "LIDGATE_SOAK_SEED plays one day";
    const Day day = make_day(chosen.value_or(GetParam()));
    SCOPED_TRACE("seed " + std::to_string(day.seed) + ", " + describe(day.kind));
    ScratchDirectory scratch;
    const char *keep = std::getenv("LIDGATE_SOAK_KEEP");
    const std::string folder = keep != nullptr && *keep != '\0' ? keep : scratch.root();
    std::filesystem::create_directories(folder);
    const DayRun run = run_day(day, folder);

    Checks checks(day, run);
    checks.the_end();
    checks.accounting();
    checks.follow_the_day();
    checks.hints();
    checks.the_day_was_eventful();
    checks.report();
}

INSTANTIATE_TEST_SUITE_P(Days, WatchSoak, testing::ValuesIn(kDefaultSeeds));

TEST(WatchSoakDays, BetweenThemTheDaysPlayEveryKindOfMac) {
    Kind seen;
    bool plain_platform = false;  // callbacks come and registrations work
    for (const uint64_t seed : kDefaultSeeds) {
        const Kind kind = kind_of_day(seed);
        seen.dark_start = seen.dark_start || kind.dark_start;
        seen.zeroed_while_out = seen.zeroed_while_out || kind.zeroed_while_out;
        seen.virtual_builtin = seen.virtual_builtin || kind.virtual_builtin;
        seen.stale_builtin = seen.stale_builtin || kind.stale_builtin;
        seen.new_ids = seen.new_ids || kind.new_ids;
        seen.no_callbacks = seen.no_callbacks || kind.no_callbacks;
        seen.failed_registrations = seen.failed_registrations || kind.failed_registrations;
        seen.lid_cycle_only = seen.lid_cycle_only || kind.lid_cycle_only;
        plain_platform = plain_platform || (!kind.no_callbacks && !kind.failed_registrations);
    }
    EXPECT_TRUE(seen.dark_start && seen.zeroed_while_out && seen.virtual_builtin && seen.stale_builtin &&
                seen.new_ids && seen.no_callbacks && seen.failed_registrations && seen.lid_cycle_only)
        << describe(seen);
    EXPECT_TRUE(plain_platform);
}

}  // namespace
}  // namespace lidgate_test
