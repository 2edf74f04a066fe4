// "lidgate watch" against scenes of the simulated session, in virtual time: monitors
// plugged and unplugged, asleep, the Mac sleeping and waking, a hold mirroring the
// panel, failures, and the signals that stop it. Each scene ends with a signal event,
// as a user or launchd would stop the watch.
#include "harness.h"
#include "watch_scenes.h"
#include "worlds.h"

#include "lidgate_sim/calls.h"
#include "lidgate_sim/session.h"

#include "cli/entry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace lidgate_test {
namespace {

std::vector<std::string> log_of(const Outcome &outcome) { return log_texts(outcome.out); }
int second_of(const Outcome &outcome, const std::string &message) {
    return static_cast<int>(lidgate_test::second_of(outcome.out, message));
}

json display(const Outcome &outcome, uint32_t id) {
    for (const json &shown : outcome.world["displays"]) {
        if (shown["id"] == id) return shown;
    }
    return nullptr;
}

bool panel_in_desktop(const Outcome &outcome, uint32_t id = 1) { return in_desktop(display(outcome, id)); }
bool panel_lit(const Outcome &outcome, uint32_t id = 1) { return lit_in_desktop(display(outcome, id), outcome.world); }

long count_of(const std::vector<std::string> &log, const std::string &text) {
    return std::count(log.begin(), log.end(), text);
}

const std::string kOut = "An awake external display is here: taking the built-in display out.";
const std::string kOffDone = "lidgate off: Built-in display disconnected.";
const std::string kBack = "No external display is online: bringing the built-in display back.";
const std::string kBackDone = "lidgate --recover 1: Built-in display reconnected.";

TEST(Watch, TakesThePanelOutOnceTheMonitorHasSettledAndBringsItBackWhenItIsUnplugged) {
    json world = scene({set_at(10, "/displays/1/online", 0), set_at(20, "/displays/1/online", 1),
                        signal_at(40, "TERM")});
    world["displays"][1].update({{"vendor", 4268}, {"model", 16620}, {"serial", 7}});
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(log_of(outcome), (std::vector<std::string>{
                                   "Watching the displays.",
                                   "The built-in display is display 1.",
                                   kOut,
                                   kOffDone,
                                   kBack,
                                   kBackDone,
                                   // One line per decision, and an arrival names the monitor as "list" does.
                                   "DEL 16620 #7 arrived.",
                                   kOut,
                                   kOffDone,
                                   "Stopping on SIGTERM: bringing the built-in display back.",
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
    int64_t second_out = -1;
    for (const LogLine &line : log_lines(outcome.out)) {
        if (line.text == kOut) second_out = line.second;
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
        const std::vector<std::string> log = log_of(outcome);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], std::string("Stopping on SIG") + signal + ".") << "the signal, by name";
        EXPECT_EQ(log.back(), "Stopped.");
        EXPECT_FALSE(made_call(outcome, "posix_spawn"));
    }
}

TEST(Watch, TriesAFailedOffAgainAfterDoublingWaits) {
    // Every "off" fails: its disable never shows.
    json world = scene({signal_at(40, "TERM")});
    world["displays"][0]["never"] = {"disable"};
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0);
    std::vector<int64_t> attempts;
    for (const LogLine &line : log_lines(outcome.out)) {
        if (line.text.rfind("lidgate off failed (status 1): ", 0) == 0) attempts.push_back(line.second);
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
              1);
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("Listing displays works again.")), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), kOffDone), 1) << "and acts once it can see again";
}

TEST(Watch, WaitsOutAListTooLongToTrustWithoutActing) {
    // The list fills every slot for three seconds: nothing in it can name the panel.
    json ids = json::array();
    for (uint32_t id = 1; id <= 64; ++id) ids.push_back(id);
    const json world = scene({set_at(0, "/display_list", ids), set_at(3.5, "/display_list", json::array({1, 2})),
                              signal_at(10, "TERM")});
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0);
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_EQ(count_of(log, "Too many displays to identify the built-in display safely."), 1) << outcome.out;
    EXPECT_EQ(count_of(log, "The displays can be told apart again."), 1) << outcome.out;
    const int trusted = second_of(outcome, "The displays can be told apart again.");
    EXPECT_GE(trusted, 3);
    EXPECT_GE(second_of(outcome, kOffDone), trusted + 2) << "nothing is done before the list is trusted and settled";
    EXPECT_EQ(count_of(log, kOffDone), 1) << outcome.out;
}

TEST(Watch, SurvivesACommandEndedByASignalAndTriesItAgain) {
    // The watch's own executable is a script that kills itself: every "off" ends by SIGKILL.
    ScratchDirectory scratch;
    const std::string killer = scratch.path("lidgate");
    write_text(killer, "#!/bin/sh\nkill -KILL $$\n");
    chmod(killer.c_str(), 0700);
    const json world = scene({signal_at(12, "TERM")});
    const Outcome outcome = run_in_child(world, [&] {
        setenv("LIDGATE_SIM_EXECUTABLE", killer.c_str(), 1);
        const char *const arguments[] = {"lidgate", "watch", nullptr};
        return run_lidgate(2, arguments);
    });
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    expect_nothing_left(outcome);
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_GE(count_of(log, "lidgate off was ended by SIGKILL."), 2) << outcome.out;
    EXPECT_EQ(count_of(log, "Trying again in 2 s."), 1) << outcome.out;
    EXPECT_EQ(count_of(log, "Trying again in 4 s."), 1) << outcome.out;
    EXPECT_TRUE(panel_lit(outcome)) << "a command that died changed nothing";
    EXPECT_EQ(log.back(), "Stopped.");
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
        const std::vector<LogLine> lines = log_lines(read_text(err_path));
        ASSERT_EQ(lines.size(), 1u) << read_text(err_path);
        EXPECT_EQ(lines[0].text, "Another lidgate watch is already running.");
        EXPECT_EQ(lines[0].second, 0) << "timed like every line of the watch";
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
    for (const std::string &line : own_lines(clean.trace)) {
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
        EXPECT_EQ(outcome.err, "");
        const std::vector<std::string> log = lines_of(outcome.out);
        ASSERT_FALSE(log.empty());
        for (const std::string &logged : log) EXPECT_TRUE(std::regex_match(logged, log_line)) << logged;
        // Stopped, the panel is back and the status 0, or the log says the command
        // that should have brought it back failed, and the status is 1 so that
        // launchd starts another watch.
        const bool back = panel_lit(outcome);
        const bool told = std::any_of(log.begin(), log.end(), [](const std::string &logged) {
            return logged.find("lidgate --recover 1 failed") != std::string::npos ||
                   logged.find("lidgate --recover 1 could not be run") != std::string::npos ||
                   logged.find("lidgate --recover 1 was ended") != std::string::npos;
        });
        EXPECT_TRUE(back || told) << outcome.out;
        if (outcome.status == 0) {
            EXPECT_EQ(log_of(outcome).back(), "Stopped.");
        } else {
            EXPECT_EQ(outcome.status, 1) << "once watching, the watch ends only by the signal";
            EXPECT_TRUE(told) << outcome.out;
            EXPECT_FALSE(back) << outcome.out;
        }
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
    const std::vector<std::string> ending = {kOffDone, "Stopping on SIGINT: bringing the built-in display back.",
                                             kBackDone, "Stopped."};
    ASSERT_GE(log.size(), ending.size()) << outcome.out;
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()), ending) << outcome.out;
    EXPECT_TRUE(panel_in_desktop(outcome));
}

TEST(Watch, AWatchStartedAfterOneThatDiedBringsBackAPanelThatLeftTheList) {
    ScratchDirectory scratch;
    const std::string world_path = scratch.path("world.json");
    const std::string note_path = world_path + ".state";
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
    // A watch keeps the panel's ID in the record as soon as it knows it.
    run_watch(scene({signal_at(3, "TERM")}));
    EXPECT_EQ(read_text(note_path).rfind("builtin 1\n", 0), 0u) << read_text(note_path);

    // It died with the panel out, and the panel left the display list; launchd starts
    // a new watch, which no look tells the panel's ID. The monitor is then unplugged.
    json world = scene({set_at(3, "/displays/1/online", 0), signal_at(8, "TERM")});
    world["displays"][0].update({{"listed", false}, {"online", 0}, {"active", 0}, {"unlisted_when_disabled", true}});
    world["backlight_services"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"] = 0;
    const Outcome outcome = run_watch(world);
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_NE(std::find(log.begin(), log.end(), "The last watch knew the built-in display as display 1."), log.end())
        << outcome.out;
    EXPECT_NE(std::find(log.begin(), log.end(), kBackDone), log.end()) << outcome.out;
    EXPECT_TRUE(panel_in_desktop(outcome)) << outcome.out;

    // Without the record nothing could have named it.
    ::unlink(note_path.c_str());
    const Outcome unnamed = run_watch(world);
    EXPECT_FALSE(panel_in_desktop(unnamed)) << unnamed.out;
}

// The looks of a run: the platform calls between two waits, without the run loop's own
// (a signal's wake-up is served inside the wait).
std::vector<std::vector<std::string>> looks_of(const Outcome &outcome) {
    std::vector<std::vector<std::string>> looks(1);
    for (const std::string &line : outcome.trace) {
        if (line.rfind("usleep(1000000)", 0) == 0 || line.rfind("CFRunLoopRunInMode(", 0) == 0) {
            looks.emplace_back();
        } else if (line.rfind("exit ", 0) != 0 && line.rfind("CFFileDescriptorEnableCallBacks(", 0) != 0) {
            looks.back().push_back(line);
        }
    }
    return looks;
}

TEST(Watch, AnIdleLookAsksTheWindowServerAtMostTwelveQuestions) {
    struct Case {
        const char *why;
        json world;
    };
    // Ten idle minutes: a look a minute.
    json mirrored = scene({signal_at(600.5, "TERM")});
    mirrored["displays"][0]["mirrors"] = 2;
    mirrored["displays"][0]["in_mirror_set"] = 1;
    json alone = world_of({panel(1)}, {backlight()});
    alone["events"] = json::array({signal_at(600.5, "TERM")});
    const Case cases[] = {
        {"the panel out, the monitor awake", scene({signal_at(600.5, "TERM")})},
        {"the panel mirrored by a hold, the monitor awake", mirrored},
        {"the panel alone", alone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = watch(c.world);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const std::vector<std::vector<std::string>> looks = looks_of(outcome);
        ASSERT_GE(looks.size(), 10u);
        // The first looks settle things; from the fifth on nothing changes.
        for (size_t index = 5; index + 1 < looks.size(); ++index) {
            // The lid is the root domain's, read once a look beside the list.
            std::vector<std::string> asked = looks[index];
            EXPECT_EQ(take_out_lid_readings(asked), 1u) << testing::PrintToString(looks[index]);
            size_t questions = 0;
            for (const std::string &call : asked) {
                EXPECT_EQ(call.rfind("IO", 0), std::string::npos) << "no walk of the registry: " << call;
                EXPECT_EQ(call.rfind("posix_spawn", 0), std::string::npos) << call;
                if (call.rfind("clock_gettime_nsec_np", 0) != 0) ++questions;
            }
            EXPECT_LE(questions, 12u) << "look " << index << ": " << testing::PrintToString(asked);
            EXPECT_LE(asked.size(), 13u) << "one clock reading besides";
        }
    }
}

// ---- The panel the commands would name, and only that one ----

TEST(Watch, NamesThePanelAsTheCommandsDo) {
    struct Case {
        const char *why;
        json before;       // a display listed before the panel
        bool leaves_list;  // the panel leaves the list when it is switched off
        bool registry_fails = false;
        bool no_backlight = false;
    };
    json stale = panel(5);
    stale.update({{"online", 0}, {"active", 0}, {"vendor", 1}, {"model", 2}});
    json virtual_builtin = virtual_display(9);
    virtual_builtin["builtin"] = 1;
    const Case cases[] = {
        {"a virtual display that reports itself built-in", virtual_builtin, false},
        {"a stale built-in entry, offline, without a backlight", stale, false},
        {"a stale built-in entry, and a panel that leaves the list once it is out", stale, true},
        {"the same, the registry failing the watch's looks for a while", stale, true, true},
        {"a stale built-in entry, no backlight service at all, and a panel that leaves the list", stale, true, false,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        json world = world_of({c.before, with(panel(1), {{"unlisted_when_disabled", c.leaves_list}}), monitor(2, true)},
                              c.no_backlight ? std::vector<json>{} : std::vector<json>{backlight()},
                              {desktop_window(41, {0, 0, 1512, 982}), desktop_window(42, {1512, 0, 2560, 1440})});
        world["events"] = json::array({set_at(10, "/displays/2/online", 0), signal_at(20, "TERM")});
        if (c.registry_fails) {
            // While the panel is out: no backlight tells it from the stale entry.
            world["events"].insert(world["events"].begin(),
                                   {set_at(4, "/faults", json::array({fault_entry("IOServiceGetMatchingServices", 5)})),
                                    set_at(8, "/faults", json::array())});
        }
        const Outcome outcome = watch(world);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const std::vector<std::string> log = log_of(outcome);
        EXPECT_EQ(count_of(log, "The built-in display is display 1."), 1) << outcome.out;
        EXPECT_EQ(count_of(log, kOffDone), 1) << "one off, not one a second: " << outcome.out;
        EXPECT_EQ(count_of(log, kBackDone), 1) << "the real panel back at the unplug: " << outcome.out;
        // Without a backlight service the world's panel is judged by its level.
        EXPECT_TRUE(c.no_backlight ? panel_in_desktop(outcome) && display(outcome, 1)["brightness"] > 0 : panel_lit(outcome))
            << outcome.out;
        EXPECT_EQ(outcome.record.value_or(""), "builtin 1\non 1\n") << "only the panel, as its commands proved it";
    }
}

TEST(Watch, BringsBackThePanelByTheIDItHasNow) {
    // Enabled again, the panel came back under another ID; switched off, it leaves
    // the list, and only that new ID can bring it back.
    json world = scene({set_at(1, "/displays/0/id", 7), set_at(10, "/displays/1/online", 0), signal_at(20, "TERM")});
    world["displays"][0]["unlisted_when_disabled"] = true;
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_EQ(count_of(log, "The built-in display is display 7."), 1) << outcome.out;
    EXPECT_EQ(count_of(log, "lidgate --recover 7: Built-in display reconnected."), 1) << outcome.out;
    EXPECT_TRUE(panel_lit(outcome, 7)) << outcome.out;
}

// ---- Back means in the desktop and lit ----

TEST(Watch, APanelThatComesBackAtLevelZeroAsTheOnlyScreenIsLitByItsBringBack) {
    // Dimmed to 0 (by "dim", or a hold killed outright) while the monitor was there, and
    // nothing kept its level: "--recover" gives the only screen a level of its own.
    json world = scene({set_at(10, "/displays/1/online", 0), signal_at(30, "TERM")});
    world["displays"][0]["brightness"] = 0;
    world["backlight_services"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"] = 0;
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_EQ(count_of(log, kBackDone), 1) << outcome.out;
    EXPECT_EQ(second_of(outcome, kBackDone), 10) << outcome.out;
    EXPECT_TRUE(panel_lit(outcome)) << outcome.out;
    EXPECT_EQ(display(outcome, 1)["brightness"], 0.5);
}

TEST(Watch, NeverGivesALevelToAPanelItDidNotJustBringBack) {
    // Dark at level 0 with the monitor there: the monitor's business, not the watch's.
    json world = scene({signal_at(20, "TERM")});
    world["displays"][0]["brightness"] = 0;
    world["backlight_services"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"] = 0;
    world["displays"][1]["asleep"] = 1;  // online but asleep: the panel stays in
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_FALSE(made_call(outcome, "posix_spawn")) << outcome.out;
    EXPECT_EQ(display(outcome, 1)["brightness"], 0);
}

TEST(Watch, BringsBackAPanelThatAnOffCutShortLeftDark) {
    // The monitor is unplugged while the watch's "off" runs: "off" gives the panel back,
    // but it stays dark until its mode is applied again.
    json world = scene({set_at(2.1, "/displays/1/online", 0), set_at(2.1, "/displays/1/listed", false),
                        signal_at(20, "TERM")});
    world["displays"][0]["dark_until_mode_reapplied"] = true;
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_EQ(count_of(log, "The built-in display is in the desktop but dark."), 1) << outcome.out;
    EXPECT_EQ(count_of(log, kBackDone), 1) << outcome.out;
    EXPECT_EQ(second_of(outcome, kBack), second_of(outcome, "The built-in display is in the desktop but dark."))
        << "right after the off: " << outcome.out;
    EXPECT_TRUE(panel_lit(outcome)) << outcome.out;
}

// ---- Stopping ----

TEST(Watch, AStopThatCannotBringThePanelBackTriesThreeTimesAndFails) {
    // The panel out by the watch's doing; from 5 s on it can no longer be enabled.
    json world = scene({set_at(5, "/displays/0/never", json::array({"enable"})), signal_at(10, "TERM")});
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 1) << "so that launchd starts another watch: " << outcome.out;
    std::vector<int64_t> tries;
    for (const LogLine &line : log_lines(outcome.out)) {
        if (line.text.rfind("lidgate --recover 1 failed", 0) == 0) tries.push_back(line.second);
    }
    ASSERT_EQ(tries.size(), 3u) << outcome.out;
    EXPECT_LE(tries.back() - 10, 15) << "the last try starts within 15 s of the signal";
    EXPECT_EQ(log_of(outcome).back(),
              "Stopped without bringing the built-in display back; exiting with status 1 so that it is tried again.");
}

// ---- A sleep inside a command ----

TEST(Watch, ASleepDuringOneOfItsCommandsCountsAsAWake) {
    struct Case {
        const char *why;
        json world;
        int wakes;
    };
    // The Mac sleeps while the watch's "off" runs; the panel comes back at the wake.
    const auto sleeping = [](double seconds) {
        return scene({sleep_at(2.1, seconds), set_at(2.1 + seconds, "/displays/0/online", 1),
                      set_at(2.1 + seconds, "/displays/0/active", 1), signal_at(80, "TERM")});
    };
    // A bring-back that takes long awake: the panel stays dark until its mode is applied
    // again, after a whole wait of polls.
    json slow = scene({set_at(10, "/displays/1/online", 0), signal_at(30, "TERM")});
    slow["displays"][0]["dark_until_mode_reapplied"] = true;
    const Case cases[] = {
        {"a minute asleep", sleeping(60), 1},
        {"ten seconds asleep: the clock that stops in sleep tells, however short", sleeping(10), 1},
        {"a long command without a sleep is none", slow, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = watch(c.world);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(count_of(log_of(outcome), "The Mac woke from sleep; looking afresh."), c.wakes) << outcome.out;
        EXPECT_TRUE(panel_lit(outcome)) << outcome.out;
    }
}

TEST(Watch, AWatchStartedWithTheOnlyScreenDarkLightsItAtOnce) {
    // The panel at level 0, its backlight off, no monitor online, and a level kept.
    json world = scene({signal_at(120, "TERM")});
    world["displays"][0]["brightness"] = 0;
    world["backlight_services"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"] = 0;
    world["displays"][1]["online"] = 0;
    RunOptions run;
    run.record = "level 0.6\n";
    const Outcome outcome = watch(world, {}, run);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_EQ(count_of(log, "The built-in display is in the desktop but dark."), 1) << outcome.out;
    EXPECT_EQ(count_of(log, kBackDone), 1) << outcome.out;
    EXPECT_EQ(second_of(outcome, kBackDone), 0) << "at the first look: " << outcome.out;
    EXPECT_TRUE(panel_lit(outcome)) << outcome.out;
    EXPECT_FLOAT_EQ(display(outcome, 1)["brightness"].get<float>(), 0.6f) << "the level the record kept";
}

// ---- Without its lock ----

TEST(Watch, AWatchWhoseLockCannotBeMadeBringsThePanelBackButNeverTakesItOut) {
    ScratchDirectory scratch;
    const std::string world_path = scratch.path("world.json");
    json world = scene({set_at(10, "/displays/1/online", 0), signal_at(20, "TERM")});
    // The panel out, as another watch may have left it.
    world["displays"][0].update({{"online", 0}, {"active", 0}});
    world["backlight_services"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"] = 0;
    write_text(world_path, world.dump());
    // A folder where the lock's file should be: it cannot be opened.
    std::filesystem::create_directory(lidgate_sim::session_lock_path(world_path, "watch"));
    // Without a lock nothing names the panel but the look, so it stays listed.
    const int out = ::open(scratch.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t started = start_program(lidgate_binary(), {"watch"}, world_path, scratch.path("trace"), {-1, out, -1});
    ::close(out);
    const Exit exit = wait_for_exit(started);
    EXPECT_EQ(exit.status, 0);
    const std::string log = read_text(scratch.path("out"));
    const std::vector<std::string> texts = log_texts(log);
    EXPECT_EQ(count_of(texts, "The watch's lock could not be made: bringing the built-in display back when it is "
                              "needed, but never taking it out."),
              1)
        << log;
    EXPECT_EQ(count_of(texts, kOut), 0) << log;
    EXPECT_EQ(count_of(texts, kBackDone), 1) << log;
    Outcome outcome;
    outcome.world = json::parse(read_text(world_path));
    EXPECT_TRUE(panel_lit(outcome)) << log;
}

// ---- The login agent ----

TEST(Watch, ByHandAWatchThatCannotStartEndsAtOnceWithATimedLine) {
    json world = scene({signal_at(200, "TERM")});
    world["libraries"]["skylight"] = false;
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    const std::vector<LogLine> lines = log_lines(outcome.err);
    ASSERT_EQ(lines.size(), 1u) << outcome.err;
    EXPECT_EQ(lines[0].text, "Could not load the macOS SkyLight framework.");
    EXPECT_EQ(lines[0].second, 0);
}

TEST(Watch, AsTheLoginAgentItWaitsOutWhatKeepsItFromStarting) {
    // SkyLight cannot be loaded for the first three hours, then can.
    json world = scene({set_at(3 * 3600 + 30, "/libraries/skylight", true), signal_at(3 * 3600 + 100, "TERM")});
    world["libraries"]["skylight"] = false;
    const Outcome outcome = watch(world, {"--service"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<LogLine> lines = log_lines(outcome.out);
    std::vector<std::string> texts;
    for (const LogLine &line : lines) {
        EXPECT_GE(line.second, 0) << "every line starts with the time: " << line.text;
        texts.push_back(line.text);
    }
    const std::string missing = "Could not load the macOS SkyLight framework.";
    ASSERT_GE(texts.size(), 4u) << outcome.out;
    EXPECT_EQ(texts[0], missing + " Checking again every minute.");
    // One line an hour while it lasts, saying how often, and one when it ends.
    EXPECT_EQ(count_of(texts, missing + " (60 more checks in the last hour.)"), 3) << outcome.out;
    EXPECT_EQ(count_of(texts, "The display controls of SkyLight can be used now."), 1) << outcome.out;
    EXPECT_EQ(count_of(texts, "Watching the displays."), 1);
    EXPECT_EQ(count_of(texts, kOffDone), 1) << "and then it watches: " << outcome.out;
    EXPECT_EQ(texts.size(), 1u + 3u + 1u + 7u) << outcome.out;
}

TEST(Watch, AsTheLoginAgentItWaitsForAnotherWatchToEnd) {
    // Another watch holds the lock for the agent's first three checks (a minute
    // apart, in virtual time); the faults go before any command runs.
    json world = scene({set_at(181, "/faults", json::array()), signal_at(200, "TERM")});
    world["faults"] = json::array({fault_entry("flock", -1, 1), fault_entry("flock", -1, 2), fault_entry("flock", -1, 3)});
    const Outcome outcome = watch(world, {"--service"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<std::string> texts = log_of(outcome);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "Another lidgate watch is already running. Checking again every minute.");
    EXPECT_EQ(count_of(texts, "The other lidgate watch has stopped."), 1) << outcome.out;
    EXPECT_EQ(second_of(outcome, "Watching the displays."), 180) << outcome.out;
    EXPECT_EQ(count_of(texts, kOffDone), 1) << outcome.out;
}

TEST(Watch, ARefusedListIsLoggedOnceThenHourly) {
    // The window server refuses the list for two and a half hours.
    const json world = scene({set_at(0.5, "/list_error", 1002), set_at(9000.5, "/list_error", 0), signal_at(9010, "TERM")});
    const Outcome outcome = watch(world);
    EXPECT_EQ(outcome.status, 0);
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_EQ(count_of(log, "Listing displays failed (Core Graphics error 1002); looking again."), 1);
    EXPECT_EQ(count_of(log, "Listing displays failed 3600 more times in the last hour (Core Graphics error 1002); "
                            "looking again."),
              2)
        << outcome.out;
    EXPECT_EQ(count_of(log, "Listing displays works again."), 1);
    EXPECT_LE(log.size(), 12u) << outcome.out;
}

// ---- A person's own "on" ----

// The panel as a world file shows it.
json display_of_world(const std::string &world_path) { return json::parse(read_text(world_path))["displays"][0]; }

TEST(Watch, LeavesInAPanelBroughtBackByHandUntilAMonitorNextArrives) {
    // Real pace, so that a person's commands can come between the watch's looks.
    ScratchDirectory scratch;
    const std::string world_path = scratch.path("world.json"), log_path = scratch.path("log"),
                      trace_path = scratch.path("trace");
    json world = scene({});
    world["pace"] = "real";
    write_text(world_path, world.dump());
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t watching = start_program(lidgate_binary(), {"watch"}, world_path, trace_path, {-1, out, -1});
    ::close(out);
    const auto logged = [&](const std::string &text, size_t times = 1) {
        return wait_until(scratch.root(), [&] { return count_of(log_texts(read_text(log_path)), text) >= static_cast<long>(times); });
    };
    const auto run = [&](const std::string &program, const std::vector<std::string> &arguments) {
        const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t started = start_program(program, arguments, world_path, "", {-1, sink, sink});
        ::close(sink);
        return wait_for_exit(started).status;
    };
    ASSERT_TRUE(logged(kOffDone)) << read_text(log_path);
    ASSERT_EQ(run(lidgate_binary(), {"on"}), 0);
    const std::string by_hand = "The built-in display was brought back by hand: leaving it in until a monitor next arrives.";
    ASSERT_TRUE(logged(by_hand)) << read_text(log_path);
    // The monitor sleeps and wakes: no arrival. (That an arrival ends it is the rule's
    // own test.)
    ASSERT_EQ(run(lidgate_sim_binary(), {"set", "/displays/1/asleep", "1"}), 0);
    ASSERT_EQ(run(lidgate_sim_binary(), {"set", "/displays/1/asleep", "0"}), 0);
    ASSERT_EQ(kill(watching, SIGTERM), 0);
    EXPECT_EQ(wait_for_exit(watching).status, 0);
    const std::vector<std::string> log = log_texts(read_text(log_path));
    EXPECT_EQ(count_of(log, by_hand), 1) << "said once";
    EXPECT_EQ(count_of(log, kOut), 1) << "the hand's on was undone: " << read_text(log_path);
    EXPECT_TRUE(in_desktop(display_of_world(world_path))) << read_text(log_path);
}

TEST(Watch, APersonsOnLastsUntilAMonitorNextArrivesNotThroughSleepsAndWakes) {
    // The panel out by the watch, a person runs "on" at 10 s. The monitor sleeps and
    // wakes, the Mac sleeps and wakes: no arrival. Unplugged at 60 s, the panel is in
    // already; plugged in again at 70 s, the monitor arrives, and the panel goes out
    // once it has settled.
    const Outcome outcome = watch(scene({{{"at_us", 10 * kSecond}, {"run", json::array({"on"})}}, set_at(20, "/displays/1/asleep", 1),
                                         set_at(30, "/displays/1/asleep", 0), sleep_at(40, 600),
                                         set_at(660, "/displays/1/online", 0), set_at(670, "/displays/1/online", 1),
                                         signal_at(690, "TERM")}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_EQ(outcome.world["ran"].size(), 1u) << outcome.world.dump();
    EXPECT_EQ(outcome.world["ran"][0]["status"], 0) << outcome.world["ran"].dump();
    const std::string by_hand = "The built-in display was brought back by hand: leaving it in until a monitor next arrives.";
    std::vector<int64_t> offs;
    for (const LogLine &line : log_lines(outcome.out)) {
        if (line.text == kOffDone) offs.push_back(line.second);
    }
    EXPECT_EQ(offs, (std::vector<int64_t>{2, 672})) << "one off at the start, one when the monitor next arrives: "
                                                   << outcome.out;
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_EQ(count_of(log, by_hand), 1) << outcome.out;
    EXPECT_EQ(second_of(outcome, by_hand), 10) << "said at the first look that finds it: " << outcome.out;
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string &line) { return line.find("goes out again") != std::string::npos; }),
              0)
        << "a person's on is not announced as going out again: " << outcome.out;
    EXPECT_EQ(count_of(log, kBack), 0) << "the panel was in when the monitor went: " << outcome.out;
    EXPECT_TRUE(panel_lit(outcome)) << outcome.out;
}

TEST(Watch, ARecordDeletedOrUnreadableIsNoHands) {
    // The panel out by the watch; at 5 s someone deletes the record (or it cannot be read
    // for a while), and the panel comes back by other means: nobody's "on" counted up,
    // so it goes out again once the monitor has settled.
    struct Case {
        const char *why;
        std::vector<json> at_five;
    };
    const json back_in = set_at(5, "/displays/0/online", 1);
    const json active = set_at(5, "/displays/0/active", 1);
    const Case cases[] = {
        {"deleted", {{{"at_us", 5 * kSecond}, {"record", nullptr}}, back_in, active}},
        {"unreadable", {set_at(5, "/faults", json::array({fault_entry("read", -1)})), back_in, active,
                        set_at(6, "/faults", json::array())}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The record as the watch finds it at its start: three bring-backs counted.
        RunOptions run;
        run.record = "builtin 1\non 3\n";
        std::vector<json> scripted = c.at_five;
        scripted.push_back(signal_at(15, "TERM"));
        const Outcome outcome = watch(scene(scripted), {}, run);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        std::vector<int64_t> offs;
        for (const LogLine &line : log_lines(outcome.out)) {
            if (line.text == kOffDone) offs.push_back(line.second);
        }
        EXPECT_EQ(offs, (std::vector<int64_t>{2, 7})) << outcome.out;
        const std::vector<std::string> log = log_of(outcome);
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string &line) { return line.find("by hand") != std::string::npos; }),
                  0)
            << outcome.out;
    }
}

TEST(Watch, TheWatchsOwnBringBackIsNoHands) {
    // Unplugged and plugged in again: the watch's own "--recover" ran between, and the
    // panel goes out at the arrival as ever.
    const Outcome outcome =
        watch(scene({set_at(10, "/displays/1/online", 0), set_at(20, "/displays/1/online", 1), signal_at(30, "TERM")}));
    const std::vector<std::string> log = log_of(outcome);
    EXPECT_EQ(count_of(log, kOffDone), 2) << outcome.out;
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string &line) { return line.find("by hand") != std::string::npos; }),
              0);
}

}  // namespace
}  // namespace lidgate_test
