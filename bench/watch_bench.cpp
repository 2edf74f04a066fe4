// The scenes behind bench/run-watch, played with the watch tests' own scene helpers
// (tests/support/watch_scenes.h): its events, its runs of "lidgate watch", its lit
// panel and its reader of the watch's own trace lines.
//
//   watch_bench reactions [--check]   each reaction scene at ten phases of a second:
//                                     Markdown rows, or with --check one line a scene,
//                                     exit 1 unless every reaction is at its floor
//   watch_bench idle-calls            the platform calls of an idle minute, by kind,
//                                     one JSON object a line for each idle state
//   watch_bench events-idle-calls     the same for "lidgate events", in its idle states
//   watch_bench idle-world N MINUTES  the Nth idle state's world, its watch stopped
//                                     after MINUTES (what callgrind runs)
//
// Before any of them, --exec <command> gives every run of the watch that hook
// ("lidgate watch --exec <command>"): each run must then show a line the hook printed.
#include "watch_scenes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using lidgate_test::json;
using lidgate_test::kSecond;
using lidgate_test::Outcome;
using lidgate_test::set_at;
using lidgate_test::signal_at;
using lidgate_test::sleep_at;

constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kMillisecond = 1000;
constexpr int64_t kSettleUs = 2 * kSecond;  // how long an awake external display must be there first
// Each scene's event comes at ten seconds and one of ten tenths after it.
constexpr int64_t kFirstEventUs = 10 * kSecond;
constexpr int kPhases = 10;
constexpr int64_t kPhaseUs = kSecond / kPhases;

// What the commands' polling allows in the default world (delays: desktop clears
// 200 ms, disable 200 ms, enable 300 ms; a poll every 100 ms): "off" sees the desktop
// clear and then the disable at 400 ms; "--recover" after an "off" sees the enable at
// 300 ms and reports after two more lit polls, at 500 ms.
constexpr int64_t kOffOutUs = 400 * kMillisecond;
constexpr int64_t kOffReportsUs = 400 * kMillisecond;
constexpr int64_t kRecoverLitUs = 300 * kMillisecond;
constexpr int64_t kRecoverReportsUs = 500 * kMillisecond;

double seconds(int64_t microseconds) { return static_cast<double>(microseconds) / static_cast<double>(kSecond); }

json panel_of(const json &state) {
    for (const json &display : state["displays"]) {
        if (display["id"] == 1) return display;
    }
    throw std::runtime_error("no panel in the journal");
}

// Out of the desktop: unlisted, offline or inactive. A panel mirrored for a moment by
// "off" is still there.
bool out_of_desktop(const json &display) {
    return !display.value("listed", true) || display["online"] != 1 || display["active"] != 1;
}

bool lit(const json &display) { return lidgate_test::lit_in_desktop(display); }

// The index and time of the first journal state from `from` on, at or after `after_us`,
// whose panel passes `test`.
std::pair<size_t, int64_t> first_state(const std::vector<json> &journal, int64_t after_us,
                                       const std::function<bool(const json &)> &test, size_t from = 0) {
    for (size_t index = from; index < journal.size(); ++index) {
        const int64_t at = journal[index]["clock_us"].get<int64_t>();
        if (at >= after_us && test(panel_of(journal[index]))) return {index, at};
    }
    throw std::runtime_error("the panel never changed as expected after " + std::to_string(after_us) + " µs");
}

int64_t clock_of(const std::string &line) {
    constexpr std::string_view kClock = "clock_gettime_nsec_np() -> ";
    if (line.rfind(kClock, 0) != 0) return -1;
    return std::stoll(line.substr(kClock.size())) / 1000;
}

// The watch's clock reading just after the child `command`, started after `after_us`, ended.
int64_t reported_after(const std::vector<std::string> &trace, const std::string &command, int64_t after_us) {
    int64_t now = 0;
    bool started = false;
    for (const std::string &line : lidgate_test::own_lines(trace)) {
        const int64_t at = clock_of(line);
        if (at >= 0) {
            now = at;
            if (started) return at;
        } else if (line.rfind("posix_spawn(" + command, 0) == 0 && now >= after_us) {
            started = true;
        }
    }
    throw std::runtime_error("no " + command + " was reported after " + std::to_string(after_us) + " µs");
}

struct Reaction {
    int64_t to_change;
    int64_t to_report;
};

struct Scene {
    const char *name;
    json world;                                            // before the scene
    std::function<std::vector<json>(int64_t)> events;      // event time -> the scene's events
    std::function<Reaction(int64_t, const Outcome &)> measure;
    Reaction floor;
    const char *schedule;
    std::vector<std::string> options;  // the watch's own
};

json unplugged_at_start() {
    json world = lidgate_test::default_world();
    world["displays"][1]["listed"] = false;
    world["displays"][1]["online"] = 0;
    return world;
}

// The panel at level 0, its backlight off, while the monitor is there; nothing kept.
json panel_at_level_zero() {
    json world = lidgate_test::default_world();
    world["displays"][0]["brightness"] = 0;
    world["backlight_services"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"] = 0;
    return world;
}

std::vector<json> unplug(int64_t event) {
    return {set_at(seconds(event), "/displays/1/online", 0), set_at(seconds(event), "/displays/1/listed", false),
            signal_at(seconds(event + 5 * kSecond), "TERM")};
}

std::vector<json> plug(int64_t event) {
    return {set_at(seconds(event), "/displays/1/listed", true), set_at(seconds(event), "/displays/1/online", 1),
            signal_at(seconds(event + 8 * kSecond), "TERM")};
}

std::vector<json> sleep_and_wake(int64_t event) {
    const double wake = seconds(event + kMinute);
    return {sleep_at(seconds(event), 60), set_at(wake, "/displays/0/online", 1), set_at(wake, "/displays/0/active", 1),
            set_at(wake, "/backlight_services/0/properties/IOPowerManagement/CurrentPowerState", 4),
            signal_at(wake + 8, "TERM")};
}

Reaction unplug_to_lit(int64_t event, const Outcome &run) {
    return {first_state(run.journal, event, lit).second - event, reported_after(run.trace, "--recover", event) - event};
}

Reaction arrival_to_out(int64_t event, const Outcome &run) {
    return {first_state(run.journal, event, out_of_desktop).second - event, reported_after(run.trace, "off", event) - event};
}

// The system brings the panel back at the wake; the watch takes it out again.
Reaction wake_to_out(int64_t event, const Outcome &run) {
    const int64_t wake = event + kMinute;
    const auto [back, at] = first_state(run.journal, wake, lit);
    return {first_state(run.journal, at, out_of_desktop, back + 1).second - wake,
            reported_after(run.trace, "off", wake) - wake};
}

std::vector<Scene> scenes() {
    constexpr const char *kUnplugSchedule =
        "told at once, then `--recover`: the enable shows at 300 ms, reported after two more lit polls (500 ms)";
    constexpr const char *kArrivalSchedule =
        "told at once, it settles (2 s), then `off`: desktop clears at 200 ms, the disable shows 200 ms later";
    constexpr const char *kLongerArrivalSchedule =
        "told at once, it settles (5 s), then `off`: desktop clears at 200 ms, the disable shows 200 ms later";
    return {
        {"unplug → lit panel", lidgate_test::default_world(), unplug, unplug_to_lit, {kRecoverLitUs, kRecoverReportsUs},
         kUnplugSchedule, {}},
        {"unplug, the panel at level 0 → lit panel", panel_at_level_zero(), unplug, unplug_to_lit,
         {kRecoverLitUs, kRecoverReportsUs},
         "as above; `--recover` gives the only screen a level of its own with the enable", {}},
        {"arrival → panel out", unplugged_at_start(), plug, arrival_to_out, {kSettleUs + kOffOutUs, kSettleUs + kOffReportsUs},
         kArrivalSchedule, {}},
        {"arrival, `--settle 5` → panel out", unplugged_at_start(), plug, arrival_to_out,
         {5 * kSecond + kOffOutUs, 5 * kSecond + kOffReportsUs}, kLongerArrivalSchedule, {"--settle", "5"}},
        {"wake → panel out again", lidgate_test::default_world(), sleep_and_wake, wake_to_out,
         {kSettleUs + kOffOutUs, kSettleUs + kOffReportsUs},
         "the wait ends at the wake and the watch looks at once; the system brought the panel back: settle (2 s), "
         "then `off` (400 ms)",
         {}},
    };
}

// The hook every run of the watch gets: "--exec <command>", or nothing.
std::vector<std::string> hook_options;

Outcome run_watch(const json &world, const std::vector<std::string> &options) {
    lidgate_test::RunOptions run;
    run.journal = true;
    std::vector<std::string> with_hook = options;
    with_hook.insert(with_hook.end(), hook_options.begin(), hook_options.end());
    Outcome outcome = lidgate_test::watch(world, with_hook, run);
    if (outcome.status != 0) {
        throw std::runtime_error("lidgate watch ended with status " + std::to_string(outcome.status) + ": " +
                                 outcome.err + outcome.out);
    }
    // Every run has an outcome at least at its stop, and so a line its hook printed.
    if (!hook_options.empty() && outcome.out.find(" hook: ") == std::string::npos) {
        throw std::runtime_error("the hook never ran: " + outcome.out);
    }
    return outcome;
}

// "lidgate events" on `world` until its signal.
Outcome run_events(const json &world) {
    Outcome outcome = lidgate_test::run_program(lidgate_test::lidgate_binary(), world, {"events"});
    if (outcome.status != 0) {
        throw std::runtime_error("lidgate events ended with status " + std::to_string(outcome.status) + ": " +
                                 outcome.err + outcome.out);
    }
    return outcome;
}

std::string milliseconds_text(int64_t microseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(microseconds) / kMillisecond);
    return text;
}

std::string span(const std::vector<int64_t> &values) {
    int64_t low = values.front(), high = values.front();
    for (const int64_t value : values) {
        low = std::min(low, value);
        high = std::max(high, value);
    }
    return low == high ? milliseconds_text(low) + " ms" : milliseconds_text(low) + "–" + milliseconds_text(high) + " ms";
}

int reactions(bool check) {
    bool all_at_floor = true;
    if (!check) {
        std::printf("| scene | to the change | its floor | to the command's report | its floor | schedule | result |\n");
        std::printf("|---|---:|---:|---:|---:|---|---|\n");
    }
    for (const Scene &scene : scenes()) {
        std::vector<int64_t> to_change, to_report;
        std::string missed;
        for (int phase = 0; phase < kPhases; ++phase) {
            const int64_t event = kFirstEventUs + phase * kPhaseUs;
            json world = scene.world;
            world["events"] = json(scene.events(event));
            const Reaction measured = scene.measure(event, run_watch(world, scene.options));
            to_change.push_back(measured.to_change);
            to_report.push_back(measured.to_report);
            if (measured.to_change != scene.floor.to_change || measured.to_report != scene.floor.to_report) {
                missed += (missed.empty() ? "" : "; ") + std::string("event +") + milliseconds_text(phase * kPhaseUs) +
                          " ms took " + milliseconds_text(measured.to_change) + "/" +
                          milliseconds_text(measured.to_report) + " ms, floor " +
                          milliseconds_text(scene.floor.to_change) + "/" + milliseconds_text(scene.floor.to_report) +
                          " ms";
            }
        }
        all_at_floor = all_at_floor && missed.empty();
        const std::string said = missed.empty() ? "= floor at every phase" : "EXCEEDS the floor: " + missed;
        if (check) {
            std::printf("%s: %s\n", scene.name, said.c_str());
            continue;
        }
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", scene.name, span(to_change).c_str(),
                    span({scene.floor.to_change}).c_str(), span(to_report).c_str(), span({scene.floor.to_report}).c_str(),
                    scene.schedule, said.c_str());
    }
    return all_at_floor ? 0 : 1;
}

// ---- Idle ----

std::vector<std::pair<const char *, json>> idle_worlds() {
    const json standard = lidgate_test::default_world();  // the watch takes the panel out in its first seconds
    json mirrored = standard;
    mirrored["displays"][0]["mirrors"] = 2;
    mirrored["displays"][0]["in_mirror_set"] = 1;
    mirrored["displays"][1]["in_mirror_set"] = 1;
    json alone = standard;
    alone["displays"] = json::array({standard["displays"][0]});
    return {{"the panel out, the monitor awake", standard},
            {"the panel mirrored by a hold, the monitor awake", mirrored},
            {"the panel alone", alone}};
}

// What "lidgate events" follows does not change: the panel in or out beside the
// monitor, alone, or behind the closed lid.
std::vector<std::pair<const char *, json>> events_idle_worlds() {
    const json standard = lidgate_test::default_world();
    json out = standard;
    out["displays"][0]["online"] = 0;
    out["displays"][0]["active"] = 0;
    json alone = standard;
    alone["displays"] = json::array({standard["displays"][0]});
    json clamshell = out;
    clamshell["lid"] = "closed";
    clamshell["displays"][0]["builtin"] = 0;
    return {{"the panel in, the monitor awake", standard},
            {"the panel out, the monitor awake", out},
            {"the panel alone", alone},
            {"the lid closed beside the monitor", clamshell}};
}

json ending_at(json world, int minutes) {
    world["events"] = json::array({signal_at(minutes * 60 + 0.5, "TERM")});
    return world;
}

// The platform calls of a run from minute 2 to minute 12, by kind, per minute.
json idle_calls(const Outcome &run) {
    bool counting = false;
    double all = 0, clock = 0, wait = 0, registry = 0, child = 0, window_server = 0;
    for (const std::string &line : lidgate_test::own_lines(run.trace)) {
        const int64_t at = clock_of(line);
        if (at >= 0) {
            if (at >= 12 * kMinute) break;
            counting = counting || at >= 2 * kMinute;
        }
        // The signal's wake-up, served inside the last wait, belongs to the stop.
        if (!counting || line.rfind("CFFileDescriptorEnableCallBacks(", 0) == 0) continue;
        ++all;
        if (at >= 0) {
            ++clock;
        } else if (line.rfind("usleep(", 0) == 0 || line.rfind("CFRunLoopRunInMode(", 0) == 0) {
            ++wait;
        } else if (line.rfind("CG", 0) == 0 || line.rfind("SLS", 0) == 0) {
            ++window_server;
        } else if (line.rfind("IO", 0) == 0) {
            ++registry;
        } else if (line.rfind("posix_spawn(", 0) == 0) {
            ++child;
        }
    }
    return {{"all", all / 10}, {"clock", clock / 10}, {"wait", wait / 10}, {"registry", registry / 10},
            {"child", child / 10}, {"window_server", window_server / 10}};
}

int usage() {
    std::fprintf(stderr,
                 "usage: watch_bench [--exec <command>] reactions [--check] | idle-calls | events-idle-calls | "
                 "idle-world N MINUTES\n");
    return 2;
}

int run(int argc, char **argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() >= 2 && arguments[0] == "--exec") {
        hook_options = {"--exec", arguments[1]};
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (arguments.empty()) return usage();
    if (arguments[0] == "reactions" && arguments.size() <= 2) {
        if (arguments.size() == 2 && arguments[1] != "--check") return usage();
        return reactions(arguments.size() == 2);
    }
    if (arguments[0] == "idle-calls" && arguments.size() == 1) {
        for (const auto &[name, world] : idle_worlds()) {
            json calls = idle_calls(run_watch(ending_at(world, 12), {}));
            calls["state"] = name;
            std::printf("%s\n", calls.dump().c_str());
        }
        return 0;
    }
    if (arguments[0] == "events-idle-calls" && arguments.size() == 1) {
        for (const auto &[name, world] : events_idle_worlds()) {
            json calls = idle_calls(run_events(ending_at(world, 12)));
            calls["state"] = name;
            std::printf("%s\n", calls.dump().c_str());
        }
        return 0;
    }
    if (arguments[0] == "idle-world" && arguments.size() == 3) {
        const auto worlds = idle_worlds();
        const size_t index = std::stoul(arguments[1]);
        if (index >= worlds.size()) return usage();
        std::printf("%s\n", ending_at(worlds[index].second, std::stoi(arguments[2])).dump().c_str());
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char **argv) {
    int status = 0;
    try {
        status = run(argc, argv);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "watch_bench: %s\n", failure.what());
        return 1;
    }
    // The scene helpers check that every run ended clean; a run that did not is no
    // measurement.
    if (testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
        std::fprintf(stderr, "watch_bench: a run of the watch did not end clean\n");
        return 1;
    }
    return status;
}
