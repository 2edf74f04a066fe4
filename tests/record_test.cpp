// The record of what lidgate changed: commands run one after another on one world, as
// a person runs them, with the record beside the world file between them; what a bad
// record does (nothing); and the record's file code, which the Mac runs too.
#include "harness.h"
#include "worlds.h"

#include "platform/change_record.h"
#include "observe/remembered.h"

#include "lidgate_sim/session.h"
#include "lidgate_sim/trace_format.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace lidgate_test {
namespace {

using lidgate_sim::trace_line;

// The tests compare the whole of standard error with this text, so a changed word or a missing
// newline fails them.
const char *const kDark = "The built-in display is online but appears to be dark.\n";
const char *const kNoPanel =
    "No built-in display was found. Open the MacBook lid and run this in a local desktop session.\n";

// One login session: a world file and the record beside it, kept from run to run.
class Session {
public:
    // Writes only the world. No record exists until a run changes something or the test writes one
    // itself.
    explicit Session(const json &world) { write_text(world_path(), world.dump()); }

    std::string world_path() const { return scratch_.path("world.json"); }
    // The path is derived from the world's path by the simulator's own function, so the test and
    // the program under test look at the same file.
    std::string record_path() const { return lidgate_sim::change_record_path(world_path()); }
    std::string record() const { return read_text(record_path()); }
    bool has_record() const { return std::filesystem::exists(record_path()); }
    // Parsing without exceptions turns a broken world file into a discarded value instead of a
    // throw.
    json world() const { return json::parse(read_text(world_path()), nullptr, false); }
    // The panel is the first display in most of these worlds. stale_entry_world puts a leftover
    // entry there, so its tests index the displays themselves. The result is a copy, because
    // world() returns a temporary.
    json panel() const { return world()["displays"][0]; }

    // Runs the built lidgate on this session; its trace is this run's alone.
    Outcome run(const std::vector<std::string> &arguments, const std::string &stdin_text = "") const {
        // If this run wrote no trace, the one from the run before would otherwise be read as its
        // own.
        std::filesystem::remove(scratch_.path("trace"));
        // Input comes from a file, so the program reaches its end at once after the given text. A
        // hold run this way ends by itself.
        write_text(scratch_.path("in"), stdin_text);
        const int in = open(scratch_.path("in").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(scratch_.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(scratch_.path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = start_program(lidgate_binary(), arguments, world_path(), scratch_.path("trace"), {in, out, err});
        close(in);
        close(out);
        close(err);
        // The output files are read only after the exit, when nothing more can be written to them
        // by this run.
        const Exit exit = wait_for_exit(pid);
        return outcome_of(exit);
    }

    // Starts a hold and kills it outright, as a crash or `kill -9` would, once it holds
    // the panel dark.
    void kill_hold_once_it_stands(const std::vector<std::string> &arguments) const {
        std::filesystem::remove(scratch_.path("trace"));
        // The write end stays open in the test until the hold is dead. Were it closed sooner, the
        // hold would see the end of its input, finish normally and write its level back.
        int input[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        const int out = open(scratch_.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid =
            start_program(lidgate_binary(), arguments, world_path(), scratch_.path("trace"), {input[0], out, out});
        close(input[0]);
        close(out);
        // The hold prints "M" once it stands, as the "D\nM" of a finished hold shows. Killing it
        // before then could leave nothing dark and nothing recorded.
        const bool stands = wait_until(scratch_.root(), [&] { return read_text(scratch_.path("out")).find('M') != std::string::npos; });
        // SIGKILL cannot be caught, so none of the hold's own cleanup runs. The kill and the wait
        // come before the assertions, so the child is gone even when it never stood.
        kill(pid, SIGKILL);
        const Exit exit = wait_for_exit(pid);
        close(input[1]);
        ASSERT_TRUE(stands) << "the hold never stood: " << read_text(scratch_.path("out"));
        // Death by this very signal proves that the hold had not ended by itself before the kill.
        ASSERT_EQ(exit.signal, SIGKILL);
    }

    // Starts a hold on this session and returns once it holds the panel dark; closing
    // `release` lets it go.
    pid_t start_hold(const std::vector<std::string> &arguments, int *release) const {
        int input[2];
        // The caller must check for -1; on that path `release` is not set.
        if (pipe2(input, O_CLOEXEC) != 0) return -1;
        const int out = open(scratch_.path("hold-out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The hold writes to its own output file and is given no trace path, because run() reuses
        // "out" and "trace" while the hold is still alive.
        const pid_t pid = start_program(lidgate_binary(), arguments, world_path(), "", {input[0], out, out});
        // The child has its own copy of the read end. The test keeps only the write end, and
        // closing that is what ends the hold's input.
        close(input[0]);
        close(out);
        *release = input[1];
        wait_until(scratch_.root(), [&] { return read_text(scratch_.path("hold-out")).find('M') != std::string::npos; });
        return pid;
    }

    // Sets a value of the world, as lidgate-sim set does.
    void set(const std::string &pointer, const json &value) const {
        // Reads the whole world, changes one value and writes it all back. A missing member such
        // as "faults" is created by the pointer access. The tests call it between runs, since a
        // write by a running program could be lost.
        json changed = world();
        changed[json::json_pointer(pointer)] = value;
        write_text(world_path(), changed.dump());
    }

private:
    Outcome outcome_of(const Exit &exit) const {
        Outcome outcome;
        outcome.status = exit.status;
        outcome.signal = exit.signal;
        outcome.timed_out = exit.timed_out;
        outcome.out = read_text(scratch_.path("out"));
        outcome.err = read_text(scratch_.path("err"));
        outcome.trace = lines_of(read_text(scratch_.path("trace")));
        outcome.world = world();
        return outcome;
    }

    // The world, the record, the trace and the input and output files all live in this one
    // directory, so sessions do not meet.
    ScratchDirectory scratch_;
};

// Both streams are compared in full, so an unexpected extra line fails as surely as a missing one.
void expect_ends(const Outcome &outcome, int status, const std::string &out, const std::string &err) {
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, err);
    expect_nothing_left(outcome);
}

void expect_lit_at(const Session &session, double level) {
    const json panel = session.panel();
    EXPECT_EQ(panel["online"], 1);
    EXPECT_EQ(panel["active"], 1);
    // The comparison is exact. A level of 0.6 must be 0.6 in the world again, although the record
    // kept the float as 0.600000024.
    EXPECT_EQ(panel["brightness"], level);
}

// A panel that leaves the display list when it is disabled.
json unlisting_world() { return with(default_world(), changed_displays({{"unlisted_when_disabled", true}})); }

// The "off" takes the panel out of the list the survey reads, so a plain "on" can find it only by
// the ID in the record.
TEST(Record, APlainOnBringsBackAPanelThatLeftTheDisplayList) {
    const Session session(unlisting_world());
    expect_ends(session.run({"off"}), 0, "Built-in display disconnected.\n", "");
    EXPECT_EQ(session.panel()["listed"], false);
    EXPECT_EQ(session.record(), "builtin 1\n");

    const Outcome on = session.run({"on"});
    expect_ends(on, 0, "Built-in display reconnected.\n", "");
    // Exactly one switching call is allowed: display 1, enabled.
    EXPECT_TRUE(same_lines(calls_of(on, "SLSConfigureDisplayEnabled"), {trace_line("SLSConfigureDisplayEnabled", {1, 1}, "0")}));
    // The record is put in place by a rename, so the number of renames in the trace is the number
    // of times it was written.
    EXPECT_EQ(calls_of(on, "rename").size(), 1u) << "the record already named the panel: only the count of bring-backs is written";
    // Nothing dimmed the panel, so it returns at the 0.75 it had, with no level kept in the
    // record.
    expect_lit_at(session, 0.75);
    EXPECT_EQ(session.panel()["listed"], true);
    const Outcome status = session.run({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("Built-in display appears lit."), std::string::npos) << status.out;
}

TEST(Record, APlainOnGivesTheBacklightTheLevelLidgateReplaced) {
    struct Case {
        const char *why;
        std::vector<std::string> darkens;
        std::string darkened_out;
    };
    const Case cases[] = {
        {"dim", {"dim"}, "D\n"},
        {"off --dim: out of the desktop and dark", {"off", "--dim"}, "D\nBuilt-in display disconnected.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // 0.6 has no exact float. The nearest one prints as 0.600000024 with nine digits, which is
        // enough to read the same float back.
        const Session session(with(default_world(), changed_displays({{"brightness", 0.6}})));
        expect_ends(session.run(c.darkens), 0, c.darkened_out, "");
        EXPECT_EQ(session.panel()["brightness"], 0);
        EXPECT_EQ(session.record(), "builtin 1\nlevel 0.600000024\n") << "the level as a float, with %.9g";

        const Outcome on = session.run({"on"});
        expect_ends(on, 0, "Built-in display reconnected.\n", "");
        expect_lit_at(session, 0.6);
        // One write straight to the kept level; a second, or one to some default first, would
        // fail.
        EXPECT_TRUE(same_lines(calls_of(on, "DisplayServicesSetBrightness"),
                               {trace_line("DisplayServicesSetBrightness", {1, 0.6f}, "0")}));
        // The level line goes once it has been used. Kept longer, it could be given back over a
        // level the user chose later. The "on" line counts the bring-backs.
        EXPECT_EQ(session.record(), "builtin 1\non 1\n") << "given back for good: forgotten";
        expect_ends(session.run({"brightness"}), 0, "0.600000024\n", "");
    }
}

// A kept level is given back unchanged: 0.2 stays 0.2 and is not raised to a minimum.
TEST(Record, TheLevelIsUsedAsTheUserHadItBelowTheFloorOfBrightnessToo) {
    const Session session(with(default_world(), changed_displays({{"brightness", 0.2}})));
    expect_ends(session.run({"dim"}), 0, "D\n", "");
    expect_ends(session.run({"on"}), 0, "Built-in display reconnected.\n", "");
    expect_lit_at(session, 0.2);
}

TEST(Record, AHoldKilledOutrightLeavesTheLevelForTheNextOn) {
    const Session session(with(default_world(), changed_displays({{"brightness", 0.7}})));
    // The 0.9 is the level the hold would write at its own end. Killed, it never does, so the next
    // "on" must use the 0.7 that the record kept from before the hold.
    session.kill_hold_once_it_stands({"--hold-off", "--brightness", "0.9"});
    EXPECT_EQ(session.panel()["brightness"], 0) << "nobody wrote the level back";
    EXPECT_EQ(session.record(), "builtin 1\nlevel 0.699999988\n");

    expect_ends(session.run({"on"}), 0, "Built-in display reconnected.\n", "");
    expect_lit_at(session, 0.7);
    EXPECT_EQ(session.record(), "builtin 1\non 1\n");
}

TEST(Record, AHoldThatEndsWritesItsLevelBackAndForgetsTheKeptOne) {
    const Session session(with(default_world(), changed_displays({{"brightness", 0.7}})));
    // The input is one character and then its end, which lets the hold finish in the normal way.
    const Outcome hold = session.run({"--hold-off", "--dim", "--brightness", "0.9"}, "x");
    EXPECT_EQ(hold.status, 0) << hold.err;
    EXPECT_EQ(hold.out, "D\nM");
    EXPECT_EQ(session.panel()["brightness"], 0.9);
    // The hold gave the light back itself, so the kept level is gone. The ID stays for a later
    // "on", and no bring-back is counted.
    EXPECT_EQ(session.record(), "builtin 1\n");
    // The first reading must show 0.7. Had the zero been written before it, the hold would have
    // kept 0 as the user's level.
    EXPECT_EQ(calls_of(hold, "DisplayServicesGetBrightness").front(),
              trace_line("DisplayServicesGetBrightness", {1}, "0 0.7"))
        << "the level is read once, before the first zero";
}

TEST(Record, BrightnessGivenWithOnWinsOverTheKeptLevel) {
    for (const char *form : {"on", "--recover"}) {
        SCOPED_TRACE(form);
        const Session session(with(default_world(), changed_displays({{"brightness", 0.6}})));
        expect_ends(session.run({"dim"}), 0, "D\n", "");
        std::vector<std::string> arguments{form};
        // The display's ID belongs directly after "--recover", so it is added before the
        // brightness option.
        if (std::string(form) == "--recover") arguments.push_back("1");
        arguments.insert(arguments.end(), {"--brightness", "0.9"});
        const Outcome on = session.run(arguments);
        expect_ends(on, 0, "Built-in display reconnected.\n", "");
        expect_lit_at(session, 0.9);
        // The panel goes straight to 0.9. A write of the kept 0.6 first would show as a second
        // call.
        EXPECT_TRUE(same_lines(calls_of(on, "DisplayServicesSetBrightness"),
                               {trace_line("DisplayServicesSetBrightness", {1, 0.9f}, "0")}));
        // The kept level is dropped although it was not used, or a later "on" could bring the old
        // 0.6 back.
        EXPECT_EQ(session.record(), "builtin 1\non 1\n");
    }
}

TEST(Record, RecoverWithoutBrightnessGivesTheKeptLevelBackToo) {
    const Session session(with(unlisting_world(), changed_displays({{"brightness", 0.6}})));
    // The panel is both dark and out of the list here, so one "--recover" has to undo the two
    // changes.
    expect_ends(session.run({"off", "--dim"}), 0, "D\nBuilt-in display disconnected.\n", "");
    expect_ends(session.run({"--recover", "1"}), 0, "Built-in display reconnected.\n", "");
    expect_lit_at(session, 0.6);
}

// The second "dim" finds the backlight at 0. Recording that would replace 0.6 with 0 and lose the
// level for good, so it must write nothing at all.
TEST(Record, ADimOfAPanelAlreadyAtZeroKeepsTheFirstLevel) {
    const Session session(with(default_world(), changed_displays({{"brightness", 0.6}})));
    expect_ends(session.run({"dim"}), 0, "D\n", "");
    const Outcome again = session.run({"dim"});
    expect_ends(again, 0, "D\n", "");
    EXPECT_FALSE(made_call(again, "rename"));
    EXPECT_EQ(session.record(), "builtin 1\nlevel 0.600000024\n");
    expect_ends(session.run({"on"}), 0, "Built-in display reconnected.\n", "");
    expect_lit_at(session, 0.6);
}

// With no level kept, a panel at 0 that is the only screen is given 0.5 by "on",
// "--recover" and "toggle" alike: nothing else could show a hint. With an awake monitor
// it is left dark, as before; "--brightness" chooses its own level.
TEST(Record, TheOnlyScreenIsNeverLeftDarkByOn) {
    struct Case {
        const char *why;
        json monitor;
        std::vector<std::string> arguments;
        int status;
        std::string err;
        double level;
    };
    // An unplugged monitor and one asleep lead to the same end: there is no other screen a person
    // could read a hint on.
    const json unplugged = {{"online", 0}, {"active", 0}};
    // An empty object changes nothing, so the monitor stays awake as in the default world.
    const json awake = json::object();
    const Case cases[] = {
        {"on, no monitor", unplugged, {"on"}, 0, "", 0.5},
        {"--recover, no monitor", unplugged, {"--recover", "1"}, 0, "", 0.5},
        {"toggle, no monitor", unplugged, {"toggle"}, 0, "", 0.5},
        {"on, the monitor asleep", {{"asleep", 1}}, {"on"}, 0, "", 0.5},
        {"on --brightness, no monitor", unplugged, {"on", "--brightness", "0.8"}, 0, "", 0.8},
        {"on, an awake monitor: left dark", awake, {"on"}, 1, kDark, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // No command darkened this panel: it starts at 0 with its backlight power at 0 of 4 and no
        // record beside it, so there is no level to give back.
        const Session session(
            with(default_world(), with(changed_displays({{"brightness", 0}}, c.monitor),
                                       {{"backlight_services", {backlight(kPanelVendor, kPanelModel, 0, 4)}}})));
        const Outcome on = session.run(c.arguments);
        expect_ends(on, c.status, c.status == 0 ? "Built-in display reconnected.\n" : "", c.err);
        // The last case expects 0. The command reports the dark panel and fails but does not light
        // it, as the monitor can show the message.
        EXPECT_EQ(session.panel()["brightness"], c.level);
        // With "--brightness" this rules out a write of 0.5 before the 0.8; the case that stays
        // dark needs no write.
        EXPECT_LE(calls_of(on, "DisplayServicesSetBrightness").size(), 1u) << "written once";
    }
}

// The record still holds 0.6, but the panel is already lit at 0.3. The kept level is for a dark
// panel only, so no brightness call may be made.
TEST(Record, APanelLitByHandIsLeftAtItsOwnLevel) {
    const Session session(with(default_world(), changed_displays({{"brightness", 0.6}})));
    expect_ends(session.run({"dim"}), 0, "D\n", "");
    session.set("/displays/0/brightness", 0.3);  // the brightness keys
    const Outcome on = session.run({"on"});
    expect_ends(on, 0, "Built-in display reconnected.\n", "");
    EXPECT_FALSE(made_call(on, "DisplayServicesSetBrightness"));
    expect_lit_at(session, 0.3);
}

TEST(Record, TheCommandsThatOnlyLookNeverWriteIt) {
    const Session session(default_world());
    // The record is planted by hand, so any rewrite, even to the panel's true ID, would show in
    // the final comparison.
    write_text(session.record_path(), "builtin 7\n");
    for (const std::vector<std::string> &arguments : std::vector<std::vector<std::string>>{
             {"status"}, {"verify"}, {"brightness"}, {"list"}, {"status", "--json"}}) {
        SCOPED_TRACE(arguments[0]);
        const Outcome outcome = session.run(arguments);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        // "list" is the exception: it must not even read the record.
        EXPECT_EQ(made_call(outcome, "read"), arguments[0] != "list") << "the reports look where the panel went";
        EXPECT_FALSE(made_call(outcome, "rename"));
        EXPECT_EQ(session.record(), "builtin 7\n");
    }
}

// After an "off" that took the panel out of the display list, the reports find it by
// the record's ID, as a plain "on" does; with no record, as before.
TEST(Record, TheReportsFindAPanelThatLeftTheListByTheRecordsID) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    const std::string offline_line =
        "Built-in display 1: offline, inactive, awake, mode set, bounds 1512x982, backlight power 0/4.\n";
    // "status" and "verify" print the same text for a dark panel and differ in their exit:
    // "status" reports and ends with 0, "verify" ends with 1.
    const Case cases[] = {
        {{"status"}, 0, offline_line + "Built-in display appears dark.\nAwake external displays: 1.\n", ""},
        {{"verify"}, 1, offline_line + "Built-in display appears dark.\nAwake external displays: 1.\n", ""},
        {{"brightness"}, 1, "", "Could not read the built-in display brightness.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        const Session session(unlisting_world());
        expect_ends(session.run({"off"}), 0, "Built-in display disconnected.\n", "");
        expect_ends(session.run(c.arguments), c.status, c.out, c.err);
        // The same command without the record must fail to find the panel, which proves that the
        // ID came from the record and nowhere else.
        std::filesystem::remove(session.record_path());
        expect_ends(session.run(c.arguments), 1, "", kNoPanel);
    }
    // One session serves both commands, because the reports leave the world and the record as they
    // were.
    const Session session(unlisting_world());
    expect_ends(session.run({"off"}), 0, "Built-in display disconnected.\n", "");
    for (const char *command : {"status", "verify"}) {
        SCOPED_TRACE(std::string(command) + " --json");
        const Outcome json_report = session.run({command, "--json"});
        EXPECT_EQ(json_report.status, std::string(command) == "status" ? 0 : 1) << json_report.err;
        const json report = json::parse(json_report.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << json_report.out;
        EXPECT_EQ(report["builtin"]["id"], 1);
        EXPECT_EQ(report["builtin"]["lit"], false);
    }
}

// The world of the finding: a leftover built-in entry (5), offline, listed before the
// panel, which leaves the list when it is off; the monitor unplugged after "off".
json stale_entry_world(bool backlight_service) {
    // The order matters to the tests: index 0 is the leftover entry, index 1 the panel and index 2
    // the monitor. Without a backlight service both built-in entries lack a vendor and a model
    // here.
    json world = json::parse(R"({"displays":[{"id":5,"builtin":1,"online":0,"active":0},
        {"id":1,"builtin":1,"brightness":0.75,"unlisted_when_disabled":true},{"id":2,"main":1}],
        "backlight_services":[]})");
    if (backlight_service) {
        // The panel's vendor and model are given together with the service, so that the service
        // can be matched to the panel and not to entry 5.
        world["displays"][1].update({{"vendor", kPanelVendor}, {"model", kPanelModel}});
        world["backlight_services"].push_back(backlight());
    }
    return world;
}

TEST(Record, ALeftoverEntryNeverBeatsThePanelTheRecordProved) {
    struct Case {
        const char *why;
        bool backlight_service;
        bool registry_fails;
    };
    const Case cases[] = {
        {"no backlight service: the two tie, and the proven panel wins", false, false},
        {"the panel's backlight service", true, false},
        {"its backlight service, the registry failing at the unplug", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Session session(stale_entry_world(c.backlight_service));
        expect_ends(session.run({"off"}), 0, "Built-in display disconnected.\n", "");
        // At the "off" the panel was online and entry 5 was not, so the record names display 1.
        EXPECT_EQ(session.record(), "builtin 1\n");
        // The monitor goes only after the "off". From here on, the leftover entry is the only
        // built-in display still in the list.
        session.set("/displays/2/online", 0);
        // The fault is set after the first run, so that only the "on" meets the failing registry
        // and has to go by the record.
        if (c.registry_fails) session.set("/faults", json::array({fault_entry("IOServiceGetMatchingServices", 5)}));
        const Outcome on = session.run({"on"});
        expect_ends(on, 0, "Built-in display reconnected.\n", "");
        // A single call for display 1 also shows that entry 5 was not tried first.
        EXPECT_TRUE(same_lines(calls_of(on, "SLSConfigureDisplayEnabled"), {trace_line("SLSConfigureDisplayEnabled", {1, 1}, "0")}));
        EXPECT_EQ(session.world()["displays"][1]["online"], 1);
        EXPECT_EQ(session.world()["displays"][0]["online"], 0) << "the leftover entry stays as it was";
        EXPECT_EQ(session.record(), "builtin 1\non 1\n");
    }
}

// A run that never saw a display lit never puts it in the record: the panel the record
// proved can still be brought back.
TEST(Record, ADisplayThatNeverLitNeverReplacesTheRecordedPanel) {
    // The leftover entry cannot be switched on: "--recover 5" tries it all the same.
    const Session session(stale_entry_world(false));
    // The world file is written a second time before any run, with entry 5 now refusing to be
    // enabled.
    json world = stale_entry_world(false);
    world["displays"][0]["never"] = {"enable"};
    write_text(session.world_path(), world.dump());
    expect_ends(session.run({"off"}), 0, "Built-in display disconnected.\n", "");
    session.set("/displays/2/online", 0);
    // The user names the wrong display. The attempt is made and fails, and a failure must not put
    // 5 in the place of 1, or the panel could no longer be found.
    const Outcome wrong = session.run({"--recover", "5"});
    expect_ends(wrong, 1, "", "Could not verify that the built-in display turned on.\n");
    EXPECT_FALSE(made_call(wrong, "rename"));
    EXPECT_EQ(session.record(), "builtin 1\n");
    // The "toggle" brings the panel back by the unchanged record. The "on" then runs on a panel
    // that is already lit and must end in the same way.
    for (const char *form : {"toggle", "on"}) {
        SCOPED_TRACE(form);
        expect_ends(session.run({form}), 0, "Built-in display reconnected.\n", "");
        EXPECT_EQ(session.world()["displays"][1]["online"], 1);
    }
}

// A watch keeps in the record only a panel it saw lit: a leftover entry, the only
// built-in display it can find while the panel is out, is never written down.
TEST(Record, AWatchNeverRecordsADisplayItDidNotSeeLit) {
    json world = stale_entry_world(true);
    // The panel is already out before the watch begins, so the watch has no chance to see it lit.
    world["displays"][1].update({{"online", 0}, {"active", 0}, {"listed", false}});
    // The TERM signal ends the watch, which must then exit with 0.
    world["events"] = json::array({{{"at_us", 5000000}, {"signal", "TERM"}}});
    const Session session(world);
    const Outcome watch = session.run({"watch"});
    EXPECT_EQ(watch.status, 0) << watch.err;
    // Shows that the watch did look at the displays; without this, the missing record below would
    // prove nothing.
    EXPECT_TRUE(made_call(watch, "SLSGetDisplayList"));
    EXPECT_FALSE(made_call(watch, "rename")) << "nothing was proven lit";
    EXPECT_FALSE(session.has_record()) << session.record();
}

// A record that is there but cannot be read is never written over: the level a dim
// kept survives an "off" that could not read it, and the next "on" uses it.
TEST(Record, ARecordThatCannotBeReadIsLeftAsItIs) {
    const Session session(with(unlisting_world(), changed_displays({{"brightness", 0.6}})));
    expect_ends(session.run({"dim"}), 0, "D\n", "");
    EXPECT_EQ(session.record(), "builtin 1\nlevel 0.600000024\n");
    // The fault makes reading the record fail while the file itself stays good.
    session.set("/faults", json::array({fault_entry("read", -1, 1)}));
    const Outcome off = session.run({"off"});
    // The "off" must still work. Only the bookkeeping is skipped, because a fresh record would
    // hold the ID alone and wipe out the level.
    expect_ends(off, 0, "Built-in display disconnected.\n", "");
    EXPECT_EQ(calls_of(off, "read"), std::vector<std::string>{trace_line("read", {"state"}, "-1")});
    EXPECT_FALSE(made_call(off, "rename"));
    EXPECT_EQ(session.record(), "builtin 1\nlevel 0.600000024\n");
    // With the fault cleared the old record can be read again. It supplies both the panel's ID and
    // its level.
    session.set("/faults", json::array());
    session.set("/displays/1/online", 0);
    expect_ends(session.run({"on"}), 0, "Built-in display reconnected.\n", "");
    // The monitor is offline by now, so a lost level would show as the 0.5 given to an only
    // screen. The 0.6 proves that the kept one was used.
    expect_lit_at(session, 0.6);
}

// While a hold holds the panel dark for its parent, the commands that would bring it
// back change nothing and say so; the hold goes on, and gives the level back at its end.
TEST(Record, OnAndItsKinChangeNothingWhileAHoldHoldsThePanelDark) {
    const Session session(with(default_world(), changed_displays({{"brightness", 0.7}})));
    int release = -1;
    // The hold runs beside the commands below, on the same world and the same record.
    const pid_t hold = session.start_hold({"--hold-off", "--brightness", "0.9"}, &release);
    ASSERT_GT(hold, 0);
    EXPECT_EQ(session.panel()["brightness"], 0);
    // Naming the display or a brightness does not get past the hold: these forms are refused like
    // a plain "on".
    for (const std::vector<std::string> &arguments :
         std::vector<std::vector<std::string>>{{"on"}, {"--recover", "1"}, {"toggle"}, {"on", "--brightness", "0.8"}}) {
        SCOPED_TRACE(arguments[0]);
        const Outcome refused = session.run(arguments);
        expect_ends(refused, 1, "", "A lidgate --hold-off is holding the built-in display dark.\n");
        // The refusal must come before any change. Switching the panel first and complaining
        // afterwards would already have broken the hold.
        EXPECT_FALSE(made_call(refused, "SLSConfigureDisplayEnabled"));
        EXPECT_FALSE(made_call(refused, "DisplayServicesSetBrightness"));
        EXPECT_FALSE(made_call(refused, "rename"));
        EXPECT_EQ(session.panel()["brightness"], 0);
    }
    // Closing the pipe ends the hold's input. Its exit is awaited before the world is read,
    // because it writes its 0.9 on the way out.
    close(release);
    EXPECT_EQ(wait_for_exit(hold).status, 0);
    EXPECT_EQ(session.panel()["brightness"], 0.9);
    // The refusal lasts only as long as the hold: the same "on" succeeds now.
    expect_ends(session.run({"on"}), 0, "Built-in display reconnected.\n", "");
}

// Each bad record leaves the two runs that a record would change (a plain "on" after
// "dim", a plain "on" after the panel left the list) exactly as with no record.
TEST(Record, ARecordThatCannotBeUsedIsNoRecord) {
    struct Case {
        const char *why;
        // Plants the bad record at the given path. It is a function because some cases make a
        // directory, a link or a pipe instead of text.
        std::function<void(const std::string &path)> make;
    };
    // The inner function keeps its own copy of the text, since it is called long after text() has
    // returned.
    const auto text = [](std::string contents) { return [contents](const std::string &path) { write_text(path, contents); }; };
    // Many of the bad texts hold a good ID or level, so a reader that took just the valid part
    // would change the outcome and be noticed. The ID 4294967296 is one more than 32 bits can
    // hold. The null byte needs an explicit length, as a plain C string would end there.
    const Case cases[] = {
        {"garbage", text("\x01\xff garbage\nwithout end")},
        {"empty", text("")},
        {"huge: a good record, padded past 256 bytes", text("builtin 1\nlevel 0.75\n" + std::string(300, '#') + "\n")},
        {"cut short inside its last line", text("builtin 1\nlevel 0.7")},
        {"a fact given twice", text("builtin 1\nlevel 0.75\nlevel 0.5\n")},
        {"a null byte", text(std::string("builtin 1\nlevel 0.75\n\0\n", 22))},
        {"an ID out of range", text("builtin 4294967296\nlevel 0.75\n")},
        {"an ID of 0", text("builtin 0\nlevel 0.75\n")},
        {"an ID that is not a number", text("builtin one\nlevel 0.75\n")},
        {"a level of 7", text("builtin 1\nlevel 7\n")},
        {"a level of NaN", text("builtin 1\nlevel nan\n")},
        {"a negative level", text("builtin 1\nlevel -0.5\n")},
        {"a level of infinity", text("builtin 1\nlevel inf\n")},
        {"a level with words after it", text("builtin 1\nlevel 0.75 please\n")},
        {"a directory", [](const std::string &path) { std::filesystem::create_directory(path); }},
        {"a symbolic link to a good record",
         [](const std::string &path) {
             // The target is a good record, so following the link would light the panel and fail
             // the test.
             write_text(path + ".target", "builtin 1\nlevel 0.75\n");
             std::filesystem::create_symlink(path + ".target", path);
         }},
        {"a pipe, which must not hold the command up", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
    };
    const json dim_world = with(default_world(), changed_displays({{"brightness", 0.6}}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        {
            SCOPED_TRACE("on after dim");
            const Session session(dim_world);
            expect_ends(session.run({"dim"}), 0, "D\n", "");
            // The record that "dim" wrote has to go first: a directory, a link or a pipe cannot be
            // made at a path already taken.
            std::filesystem::remove(session.record_path());
            c.make(session.record_path());
            const Outcome on = session.run({"on"});
            // The default world has an awake monitor, so with no usable level the panel stays dark
            // and the command says so.
            expect_ends(on, 1, "", kDark);
            // The first read must yield nothing, which shows that the file was refused and not
            // merely ignored after being parsed.
            EXPECT_EQ(calls_of(on, "read").front(), trace_line("read", {"state"}, "none"));
            EXPECT_FALSE(made_call(on, "DisplayServicesSetBrightness"));
            EXPECT_EQ(session.panel()["brightness"], 0);
        }
        {
            SCOPED_TRACE("on after the panel left the list");
            const Session session(unlisting_world());
            expect_ends(session.run({"off"}), 0, "Built-in display disconnected.\n", "");
            std::filesystem::remove(session.record_path());
            c.make(session.record_path());
            // Without a usable ID, nothing leads to the unlisted panel and it stays offline.
            expect_ends(session.run({"on"}), 1, "", kNoPanel);
            EXPECT_EQ(session.panel()["online"], 0);
        }
    }
    {
        SCOPED_TRACE("a link is replaced by the record, never written through");
        const Session session(default_world());
        write_text(session.record_path() + ".target", "untouched\n");
        // A rename replaces the link itself, while opening the path for writing would have
        // followed it and overwritten the target.
        std::filesystem::create_symlink(session.record_path() + ".target", session.record_path());
        expect_ends(session.run({"dim"}), 0, "D\n", "");
        EXPECT_FALSE(std::filesystem::is_symlink(session.record_path()));
        EXPECT_EQ(session.record(), "builtin 1\nlevel 0.75\n");
        EXPECT_EQ(read_text(session.record_path() + ".target"), "untouched\n");
    }
    {
        // Unlike a record that cannot be read, one that reads as nonsense hides nothing.
        SCOPED_TRACE("a malformed record is replaced by the next change");
        const Session session(default_world());
        write_text(session.record_path(), "builtin one\nlevel 0.5\n");
        expect_ends(session.run({"dim"}), 0, "D\n", "");
        // The kept level is the panel's own 0.75 and not the 0.5 from the bad file: nothing of a
        // malformed record is carried over.
        EXPECT_EQ(session.record(), "builtin 1\nlevel 0.75\n");
    }
}

// A record naming a display that is not the panel cannot switch that display: the
// survey refuses it, and the command goes as with no record.
TEST(Record, AnIDThatIsNotTheBuiltInDisplayIsRefused) {
    struct Case {
        const char *why;
        json world;
        const char *record;
    };
    // With the panel offline and out of the list, the recorded ID is the only thing that could
    // lead to a display, so a wrong one is put fully to the test.
    const json unlisted_panel = changed_displays({{"online", 0}, {"active", 0}, {"listed", false}});
    // The virtual display answers that it is built-in, so that answer alone must not be enough. No
    // display in its world has the ID 9.
    const Case cases[] = {
        {"an external display's ID", with(default_world(), unlisted_panel), "builtin 2\n"},
        {"a virtual display's ID",
         world_of({with(panel(1), {{"online", 0}, {"active", 0}, {"listed", false}}), monitor(2, true),
                   with(virtual_display(3), {{"builtin", 1}})},
                  {backlight()}),
         "builtin 3\n"},
        {"an ID no display has", with(default_world(), unlisted_panel), "builtin 9\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Session session(c.world);
        write_text(session.record_path(), c.record);
        const Outcome on = session.run({"on"});
        expect_ends(on, 1, "", kNoPanel);
        EXPECT_FALSE(made_call(on, "SLSConfigureDisplayEnabled")) << "no display was switched";
        EXPECT_FALSE(made_call(on, "DisplayServicesSetBrightness"));
        // The refused record stays as it was, since the failed command changed nothing worth
        // recording.
        EXPECT_EQ(session.record(), c.record);
    }
}

// A record that cannot be written keeps nobody from their display: each command ends
// as it would have.
TEST(Record, ARecordThatCannotBeWrittenChangesNoOutcome) {
    // Only the rename fails, which is the last step of writing the record: everything before it
    // still runs.
    const json cannot_write = with(default_world(), with(fault("rename", -1), changed_displays({{"brightness", 0.6}})));
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    const Case cases[] = {{{"dim"}, "D\n"}, {{"off", "--dim"}, "D\nBuilt-in display disconnected.\n"},
                          {{"on", "--brightness", "0.8"}, "Built-in display reconnected.\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        const Session session(cannot_write);
        const Outcome outcome = session.run(c.arguments);
        expect_ends(outcome, 0, c.out, "");
        // Proves that the write was tried. A command that never touched the record would pass the
        // other checks just as well.
        EXPECT_TRUE(made_call(outcome, "rename"));
        EXPECT_FALSE(session.has_record());
    }
}

// Two processes change the record at once: the first is held between its read and its
// write until the second has read the record too, or is kept waiting for it. Both facts
// stand afterwards: the level the first forgot and the bring-back the second counted.
TEST(Record, TwoProcessesChangingItAtOnceKeepBothFacts) {
    ScratchDirectory scratch;
    const std::string world = scratch.path("world.json");
    write_text(world, default_world().dump());
    // The first process drops the level line and the second raises the count of 4, so each touches
    // a fact that the other must leave alone.
    write_text(lidgate_sim::change_record_path(world), "builtin 1\nlevel 0.6\non 4\n");
    const std::string gate = scratch.path("gate");
    const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Each change runs in a child of its own. The variable is set inside that child, so the two
    // roles do not mix and the test's own environment stays as it was.
    const auto changing = [&](const std::string &role, void (*change)()) {
        return start_child(world, "", {quiet, quiet, quiet}, [role, gate, change] {
            setenv("LIDGATE_SIM_RECORD_GATE", (role + ":" + gate).c_str(), 1);
            change();
            return 0;
        });
    };
    // Functions without captures turn into the plain function pointers that `changing` takes.
    const pid_t first = changing("wait", [] { forget_replaced_level(); });
    // The second must not start before the first has read the record, or the two changes might
    // simply run one after the other and prove nothing.
    ASSERT_TRUE(wait_until(scratch.root(), [&] { return std::filesystem::exists(gate + ".reached"); }))
        << "the first never read the record";
    const pid_t second = changing("open", [] { remember_bring_back(1); });
    EXPECT_EQ(wait_for_exit(second).status, 0);
    EXPECT_EQ(wait_for_exit(first).status, 0);
    close(quiet);
    // If both wrote from the same old reading, the later write would undo the other: either "level
    // 0.6" would be back or the count would still be 4. Only changes made in turn give both.
    EXPECT_EQ(read_text(lidgate_sim::change_record_path(world)), "builtin 1\non 5\n");
}

TEST(RecordFile, ReadsWhatItWroteAndWritesWhole) {
    struct Case {
        const char *why;
        ChangeRecord record;
        const char *text;
    };
    // Zero means that a fact is absent, so its line is left out; with both at zero the file is
    // empty. The large ID is the highest that 32 bits can hold.
    const Case cases[] = {
        {"both facts", {1, 0.75f}, "builtin 1\nlevel 0.75\n"},
        {"the largest ID and a level that needs nine digits", {4294967295u, 0.1f}, "builtin 4294967295\nlevel 0.100000001\n"},
        {"only the ID", {42, 0.0f}, "builtin 42\n"},
        {"only the level", {0, 1.0f}, "level 1\n"},
        {"nothing", {0, 0.0f}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory scratch;
        ASSERT_TRUE(write_change_record_file(scratch.root().c_str(), "state", c.record));
        EXPECT_EQ(read_text(scratch.path("state")), c.text);
        struct stat status {};
        ASSERT_EQ(stat(scratch.path("state").c_str(), &status), 0);
        // Only the user may read or write the record.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        const ChangeRecord read = read_change_record_file(scratch.root().c_str(), "state");
        EXPECT_EQ(read.builtin, c.record.builtin);
        // The level must come back as exactly the same float, which the nine digits ensure for
        // 0.1.
        EXPECT_EQ(read.level, c.record.level);
        // One entry in the folder means that any file used on the way to the final name is gone.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.root()), {}), 1) << "no file left beside it";
    }
}

TEST(RecordFile, ALineOfALaterVersionIsIgnoredAndOrderDoesNotMatter) {
    // The text mixes an unknown word, an empty line and the level before the ID; none of these may
    // spoil the facts that are known.
    const std::string text = "watch 12\nlevel 0.5\n\nbuiltin 3\n";
    const ChangeRecord record = parse_change_record(text.data(), text.size());
    EXPECT_EQ(record.builtin, 3u);
    EXPECT_EQ(record.level, 0.5f);
    // The first line has 10 bytes and the last newline 1, so the filler of the maximum less 11
    // makes the text exactly as long as is allowed.
    const std::string full = "builtin 3\n" + std::string(kChangeRecordMaxSize - 11, 'x') + "\n";
    ASSERT_EQ(full.size(), kChangeRecordMaxSize);
    EXPECT_EQ(parse_change_record(full.data(), full.size()).builtin, 3u) << "256 bytes is not too many";
}

TEST(RecordFile, AFolderThatCannotBeWrittenLeavesNothingBehind) {
    ScratchDirectory scratch;
    {
        SCOPED_TRACE("the folder is made, private to the user, when it is missing");
        const std::string folder = scratch.path("lidgate");
        // The folder does not exist yet, and the write must make it along with the file.
        ASSERT_TRUE(write_change_record_file(folder.c_str(), "state", {1, 0.5f}));
        struct stat status {};
        ASSERT_EQ(stat(folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
    {
        SCOPED_TRACE("its parent missing");
        // Only the last folder of the path may be made. With its parent missing the write fails,
        // and the parent must not appear either.
        const std::string folder = scratch.path("missing/lidgate");
        EXPECT_FALSE(write_change_record_file(folder.c_str(), "state", {1, 0.5f}));
        EXPECT_FALSE(std::filesystem::exists(scratch.path("missing")));
    }
    {
        SCOPED_TRACE("a file where the folder should be");
        write_text(scratch.path("plain"), "x");
        // The write must fail without replacing or emptying the file that is in the way.
        EXPECT_FALSE(write_change_record_file(scratch.path("plain").c_str(), "state", {1, 0.5f}));
        EXPECT_EQ(read_text(scratch.path("plain")), "x");
    }
    {
        SCOPED_TRACE("a folder without write permission");
        const std::string folder = scratch.path("read-only");
        // A good record is written first, so that the failed write has something it could damage.
        ASSERT_TRUE(write_change_record_file(folder.c_str(), "state", {1, 0.5f}));
        // Mode 0500 still lets the folder be read and entered, so the old record stays readable
        // while nothing can be added or renamed.
        ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
        // The superuser writes anywhere: then only the other cases show the failure.
        if (geteuid() != 0) {
            EXPECT_FALSE(write_change_record_file(folder.c_str(), "state", {2, 0.25f}));
            EXPECT_EQ(read_change_record_file(folder.c_str(), "state").builtin, 1u) << "the old record stands";
            // The count must still be 1: the failed write may not leave a half-made file beside
            // the old record.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
        }
        // Gives the write permission back; without it the files in the folder could not be deleted
        // by an ordinary user.
        chmod(folder.c_str(), 0700);
    }
}

}  // namespace
}  // namespace lidgate_test
