// "lidgate watch" against scenes of the simulated session, in virtual time: monitors
// plugged and unplugged, asleep, the Mac sleeping and waking, a hold mirroring the
// panel, failures, and the signals that stop it. Each scene ends with a signal event,
// as a user or launchd would stop the watch.
#include "harness.h"
#include "worlds.h"

#include "lidgate_sim/calls.h"
#include "lidgate_sim/session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace lidgate_test {
namespace {

constexpr int64_t kSecond = 1'000'000;

json set_at(double seconds, const std::string &pointer, const json &value) {
    return {{"at_us", static_cast<int64_t>(seconds * kSecond)}, {"set", pointer}, {"value", value}};
}
json signal_at(double seconds, const char *signal) {
    return {{"at_us", static_cast<int64_t>(seconds * kSecond)}, {"signal", signal}};
}
json sleep_at(double seconds, double for_seconds) {
    return {{"at_us", static_cast<int64_t>(seconds * kSecond)}, {"sleep_us", static_cast<int64_t>(for_seconds * kSecond)}};
}

// The panel (1) and one monitor (2), as a fresh world has them, with these events.
json scene(const std::vector<json> &scripted) {
    json world = default_world();
    world["events"] = json(scripted);
    return world;
}

// A run of the watch, whose trace (its own and its commands') must end clean.
Outcome watch(const json &world) {
    Outcome outcome = run_program(lidgate_binary(), world, {"watch"});
    expect_nothing_left(outcome);
    return outcome;
}

// The log without its times, which the tests check on their own where they matter.
std::vector<std::string> log_of(const Outcome &outcome) {
    std::vector<std::string> messages;
    for (const std::string &line : lines_of(outcome.out)) {
        messages.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return messages;
}

// The seconds into the scene (the log starts at 09:00:00) at which a message appears.
int second_of(const Outcome &outcome, const std::string &message) {
    for (const std::string &line : lines_of(outcome.out)) {
        if (line.size() > 20 && line.substr(20) == message) {
            return std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 +
                   std::stoi(line.substr(17, 2)) - 9 * 3600;
        }
    }
    return -1;
}

json display(const Outcome &outcome, uint32_t id) {
    for (const json &shown : outcome.world["displays"]) {
        if (shown["id"] == id) return shown;
    }
    return nullptr;
}

bool panel_in_desktop(const Outcome &outcome) {
    const json panel = display(outcome, 1);
    return panel["online"] == 1 && panel["active"] == 1 && panel["mirrors"] == 0;
}

const std::string kOut = "An awake external display is here: taking the built-in display out.";
const std::string kOffDone = "lidgate off: Built-in display disconnected.";
const std::string kBack = "No external display is online: bringing the built-in display back.";
const std::string kBackDone = "lidgate --recover 1: Built-in display reconnected.";

TEST(Watch, TakesThePanelOutOnceTheMonitorHasSettledAndBringsItBackWhenItIsUnplugged) {
    const Outcome outcome = watch(scene({set_at(10, "/displays/1/online", 0), set_at(20, "/displays/1/online", 1),
                                         signal_at(40, "TERM")}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(log_of(outcome), (std::vector<std::string>{
                                   "Watching the displays.",
                                   "The built-in display is display 1.",
                                   kOut,
                                   kOffDone,
                                   kBack,
                                   kBackDone,
                                   kOut,
                                   kOffDone,
                                   "Stopping on signal 15: bringing the built-in display back.",
                                   kBackDone,
                                   "Stopped.",
                               }));
    EXPECT_EQ(second_of(outcome, kOut), 2) << "two seconds of settling";
    EXPECT_EQ(second_of(outcome, kBack), 10) << "at the first look after the unplug";
    EXPECT_TRUE(panel_in_desktop(outcome)) << "stopping never leaves the panel out";
}

TEST(Watch, LeavesThePanelOutWhileTheMonitorsSleep) {
    // The session's displays sleep: online but asleep is no reason to bring it back.
    const Outcome outcome = watch(scene({set_at(5, "/displays/1/asleep", 1), set_at(30, "/displays/1/asleep", 0),
                                         signal_at(40, "INT")}));
    EXPECT_EQ(outcome.status, 0);
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_EQ(std::count(log.begin(), log.end(), kBack), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), kOut), 1) << "one off for one arrival";
    EXPECT_TRUE(panel_in_desktop(outcome)) << "and back when stopped";
}

TEST(Watch, TakesThePanelOutAgainAfterTheMacWakes) {
    // The Mac sleeps an hour at 10 s; the system brings the panel back at the wake.
    const Outcome outcome = watch(scene({sleep_at(10, 3600), set_at(3610, "/displays/0/online", 1),
                                         set_at(3610, "/displays/0/active", 1), signal_at(3630, "HUP")}));
    EXPECT_EQ(outcome.status, 0);
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("The Mac woke from sleep; looking afresh.")), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), kOffDone), 2);
    const int wake = second_of(outcome, "The Mac woke from sleep; looking afresh.");
    int second_out = -1;
    for (const std::string &line : lines_of(outcome.out)) {
        if (line.substr(20) == kOut) second_out = std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 + std::stoi(line.substr(17, 2)) - 9 * 3600;
    }
    EXPECT_GE(second_out - wake, 2) << "the monitor settles again after the wake";
    EXPECT_TRUE(panel_in_desktop(outcome));
}

TEST(Watch, LeavesAMirroredPanelAlone) {
    json world = scene({signal_at(20, "TERM")});
    world["displays"][0]["mirrors"] = 2;
    world["displays"][0]["in_mirror_set"] = 1;
    world["displays"][1]["in_mirror_set"] = 1;
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0);
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_EQ(std::count(log.begin(), log.end(), kOut), 0);
    EXPECT_FALSE(made_call(outcome, "posix_spawn")) << "no command was run";
}

TEST(Watch, StopsAtOnceWhenItDidNotTakeThePanelOut) {
    for (const char *signal : {"INT", "TERM", "HUP"}) {
        SCOPED_TRACE(signal);
        // No monitor: the panel stays in the desktop, and the watch just stops.
        json world = world_of({panel(1)}, {backlight()});
        world["events"] = json::array({signal_at(3, signal)});
        const Outcome outcome = watch(world);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        ASSERT_FALSE(outcome.out.empty());
        EXPECT_EQ(log_of(outcome).back(), "Stopped.");
        EXPECT_FALSE(made_call(outcome, "posix_spawn"));
    }
}

TEST(Watch, TriesAFailedOffAgainAfterDoublingWaits) {
    // Every "off" fails: its disable never shows.
    json world = scene({signal_at(40, "TERM")});
    world["displays"][0]["never"] = {"disable"};
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0);
    std::vector<int> attempts;
    for (const std::string &line : lines_of(outcome.out)) {
        if (line.substr(20).rfind("lidgate off failed (status 1): ", 0) == 0) {
            attempts.push_back(std::stoi(line.substr(17, 2)) + 60 * std::stoi(line.substr(14, 2)));
        }
    }
    ASSERT_GE(attempts.size(), 3u) << outcome.out;
    // Each failed "off" takes its own time; the waits between them double.
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_NE(std::find(log.begin(), log.end(), "Trying again in 2 s."), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Trying again in 4 s."), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Trying again in 8 s."), log.end());
    EXPECT_TRUE(panel_in_desktop(outcome));
}

TEST(Watch, KeepsLookingWhenTheDisplayListCannotBeRead) {
    // The window server refuses the list for two of the watch's looks.
    const json world = scene({set_at(0.5, "/list_error", 1002), set_at(2.5, "/list_error", 0), signal_at(8, "TERM")});
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0);
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         std::string("Listing displays failed (Core Graphics error 1002); looking again.")),
              2);
    EXPECT_EQ(std::count(log.begin(), log.end(), kOffDone), 1) << "and acts once it can see again";
}

TEST(Watch, RunsOnePerLoginSession) {
    ScratchDirectory scratch;
    const std::string world_path = scratch.path("world.json");
    write_text(world_path, scene({signal_at(3, "TERM")}).dump());
    const std::string err_path = scratch.path("err");
    {
        // Another watch holds the session's watch lock.
        HeldSessionLock held(world_path, "watch");
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const pid_t second = start_program(lidgate_binary(), {"watch"}, world_path, scratch.path("refused"), {-1, -1, err});
        ::close(err);
        const Exit exit = wait_for_exit(second);
        EXPECT_EQ(exit.status, 1);
        EXPECT_EQ(read_text(err_path), "Another lidgate watch is already running.\n");
    }
    // Once it has gone, a watch starts.
    const pid_t watch = start_program(lidgate_binary(), {"watch"}, world_path, scratch.path("started"), {-1, -1, -1});
    EXPECT_EQ(wait_for_exit(watch).status, 0);
    for (const char *run : {"refused", "started"}) {
        SCOPED_TRACE(run);
        Outcome outcome;
        outcome.trace = lines_of(read_text(scratch.path(run)));
        expect_nothing_left(outcome);
    }
}

// The watch's own lines of a trace: its commands' runs, from their start to their
// exit line, left out.
std::vector<std::string> own_lines(const Outcome &outcome) {
    std::vector<std::string> own;
    bool in_command = false;
    for (const std::string &line : outcome.trace) {
        if (in_command) {
            in_command = line.rfind("exit ", 0) != 0;
            continue;
        }
        own.push_back(line);
        in_command = line.rfind("posix_spawn(", 0) == 0 && line.size() > 5 && line.substr(line.size() - 5) == " -> 0";
    }
    return own;
}

bool fault_fired(const json &world) {
    for (const json &fault : world["faults"]) {
        if (fault.value("fired", 0) > 0) return true;
    }
    return false;
}

TEST(Watch, SurvivesAFailureOfEachOfItsOwnCalls) {
    // The monitor unplugged and plugged in again, and a signal while the panel is out:
    // both commands, each decision and the stop with its "--recover" are on the path.
    const json base = scene({set_at(5, "/displays/1/online", 0), set_at(8, "/displays/1/online", 1), signal_at(14, "TERM")});
    const Outcome clean = watch(base);
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(std::count(clean.trace.begin(), clean.trace.end(), "posix_spawn(off) -> 0"), 2);
    ASSERT_EQ(std::count(clean.trace.begin(), clean.trace.end(), "posix_spawn(--recover, 1) -> 0"), 2);

    const std::regex log_line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)? \S.*)");
    std::map<std::string, int> seen;
    size_t injected = 0;
    for (const std::string &line : own_lines(clean)) {
        const std::string call = line.substr(0, line.find('('));
        const lidgate_sim::PlatformCall *row = lidgate_sim::find_platform_call(call);
        if (row == nullptr || !lidgate_sim::can_fail(*row)) continue;
        const int nth = ++seen[call];
        SCOPED_TRACE(call + " #" + std::to_string(nth) + " failing");
        json world = base;
        // Faults count the calls of each process, so this one may hit a command too.
        world["faults"] = json::array({fault_entry(call.c_str(), lidgate_sim::usual_failure(*row), nth)});
        const Outcome outcome = watch(world);
        ++injected;
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_TRUE(fault_fired(outcome.world)) << "the fault never hit";
        if (outcome.out.empty()) {
            // It failed before it began to watch (the framework would not load):
            // one line, status 1, and nothing changed.
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(lines_of(outcome.err).size(), 1u) << outcome.err;
            EXPECT_FALSE(made_call(outcome, "posix_spawn"));
            continue;
        }
        EXPECT_EQ(outcome.status, 0) << "once watching, the watch ends only by the signal: " << outcome.err;
        EXPECT_EQ(outcome.err, "");
        const std::vector<std::string> log = lines_of(outcome.out);
        ASSERT_FALSE(log.empty());
        for (const std::string &logged : log) EXPECT_TRUE(std::regex_match(logged, log_line)) << logged;
        EXPECT_EQ(log_of(outcome).back(), "Stopped.");
        // Stopped, the panel is back, or the log says the command that should have
        // brought it back failed.
        const json panel = display(outcome, 1);
        const bool back = panel_in_desktop(outcome) && panel["brightness"] > 0;
        const bool told = std::any_of(log.begin(), log.end(), [](const std::string &logged) {
            return logged.find("lidgate --recover 1 failed") != std::string::npos ||
                   logged.find("lidgate --recover 1 could not be run") != std::string::npos ||
                   logged.find("lidgate --recover 1 was ended") != std::string::npos;
        });
        EXPECT_TRUE(back || told) << outcome.out;
    }
    EXPECT_GT(injected, 100u);
}

TEST(Watch, ACtrlCWhileItsOffRunsLetsTheOffFinishAndBringsThePanelBack) {
    // A terminal's Ctrl-C goes to its whole foreground process group. The watch's
    // command runs in a group of its own, so it is not cut short halfway through
    // taking the panel out; the watch stops after it, and brings the panel back.
    // Real pace gives the signal the command's 400 ms to land in.
    ScratchDirectory scratch;
    const std::string world_path = scratch.path("world.json"), trace_path = scratch.path("trace");
    json world = scene({});
    world["pace"] = "real";
    write_text(world_path, world.dump());
    const int out = ::open(scratch.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string program = lidgate_binary();
    const pid_t watch = start_child(world_path, trace_path, {-1, out, -1}, [&] {
        setpgid(0, 0);  // the group a shell would give it
        execl(program.c_str(), "lidgate", "watch", static_cast<char *>(nullptr));
        return 127;
    });
    ::close(out);
    const bool started = wait_until(scratch.root(), [&] {
        return read_text(trace_path).find("posix_spawn(off) -> 0\n") != std::string::npos;
    });
    ASSERT_TRUE(started) << read_text(trace_path);
    ASSERT_EQ(killpg(watch, SIGINT), 0);
    const Exit exit = wait_for_exit(watch);
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.status, 0);

    Outcome outcome;
    outcome.out = read_text(scratch.path("out"));
    outcome.world = json::parse(read_text(world_path));
    outcome.trace = lines_of(read_text(trace_path));
    expect_nothing_left(outcome);
    const std::vector<std::string> log = log_of(outcome);
    const std::vector<std::string> ending = {kOffDone, "Stopping on signal 2: bringing the built-in display back.",
                                             kBackDone, "Stopped."};
    ASSERT_GE(log.size(), ending.size()) << outcome.out;
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()), ending) << outcome.out;
    EXPECT_TRUE(panel_in_desktop(outcome));
}

TEST(Watch, AWatchStartedAfterOneThatDiedBringsBackAPanelThatLeftTheList) {
    ScratchDirectory scratch;
    const std::string world_path = scratch.path("world.json");
    const std::string note_path = lidgate_sim::session_lock_path(world_path, "watch");
    const auto run_watch = [&](const json &world) {
        write_text(world_path, world.dump());
        const int out = ::open(scratch.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string trace_path = scratch.path("trace");
        ::unlink(trace_path.c_str());
        const pid_t watch = start_program(lidgate_binary(), {"watch"}, world_path, trace_path, {-1, out, -1});
        ::close(out);
        EXPECT_EQ(wait_for_exit(watch).status, 0);
        Outcome outcome;
        outcome.out = read_text(scratch.path("out"));
        outcome.world = json::parse(read_text(world_path));
        outcome.trace = lines_of(read_text(trace_path));
        expect_nothing_left(outcome);
        return outcome;
    };
    // A watch keeps the panel's ID with its lock as soon as it knows it.
    run_watch(scene({signal_at(3, "TERM")}));
    EXPECT_EQ(read_text(note_path), "1\n");

    // It died with the panel out, and the panel left the display list; launchd starts
    // a new watch, which no look tells the panel's ID. The monitor is then unplugged.
    json world = scene({set_at(3, "/displays/1/online", 0), signal_at(8, "TERM")});
    world["displays"][0].update({{"listed", false}, {"online", 0}, {"active", 0}});
    world["backlight_services"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"] = 0;
    const Outcome outcome = run_watch(world);
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_NE(std::find(log.begin(), log.end(), "The last watch knew the built-in display as display 1."), log.end())
        << outcome.out;
    EXPECT_NE(std::find(log.begin(), log.end(), kBackDone), log.end()) << outcome.out;
    EXPECT_TRUE(panel_in_desktop(outcome)) << outcome.out;

    // Without the note nothing could have named it.
    ::unlink(note_path.c_str());
    const Outcome unnamed = run_watch(world);
    EXPECT_FALSE(panel_in_desktop(unnamed)) << unnamed.out;
}

// The looks of a run: the platform calls between two pauses of a second.
std::vector<std::vector<std::string>> looks_of(const Outcome &outcome) {
    std::vector<std::vector<std::string>> looks(1);
    for (const std::string &line : outcome.trace) {
        if (line.rfind("usleep(1000000)", 0) == 0) {
            looks.emplace_back();
        } else if (line.rfind("exit ", 0) != 0) {
            looks.back().push_back(line);
        }
    }
    return looks;
}

TEST(Watch, AnIdleLookAsksTheWindowServerAtMostTenQuestions) {
    struct Case {
        const char *why;
        json world;
    };
    json mirrored = scene({signal_at(60.5, "TERM")});
    mirrored["displays"][0]["mirrors"] = 2;
    mirrored["displays"][0]["in_mirror_set"] = 1;
    json alone = world_of({panel(1)}, {backlight()});
    alone["events"] = json::array({signal_at(60.5, "TERM")});
    const Case cases[] = {
        {"the panel out, the monitor awake", scene({signal_at(60.5, "TERM")})},
        {"the panel mirrored by a hold, the monitor awake", mirrored},
        {"the panel alone", alone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = watch(c.world);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const std::vector<std::vector<std::string>> looks = looks_of(outcome);
        ASSERT_GE(looks.size(), 55u);
        // The first looks settle things; from the tenth on nothing changes.
        for (size_t index = 10; index + 1 < looks.size(); ++index) {
            size_t questions = 0;
            for (const std::string &call : looks[index]) {
                EXPECT_EQ(call.rfind("IO", 0), std::string::npos) << "no walk of the registry: " << call;
                EXPECT_EQ(call.rfind("posix_spawn", 0), std::string::npos) << call;
                if (call.rfind("clock_gettime_nsec_np", 0) != 0) ++questions;
            }
            EXPECT_LE(questions, 10u) << "look " << index << ": " << testing::PrintToString(looks[index]);
            EXPECT_LE(looks[index].size(), 11u) << "one clock reading besides";
        }
    }
}

}  // namespace
}  // namespace lidgate_test
