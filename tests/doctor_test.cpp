// "doctor": one line per check in a fixed order, its text and its JSON exact, in worlds
// where each check fails in turn; it changes nothing and holds nothing.
#include "cli/doctor.h"
#include "cli/entry.h"

#include "harness.h"
#include "worlds.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace lidgate_test {
namespace {

// One expected check, written once and read two ways: expect_text joins result, name and found
// into a line, and expect_json puts the same three strings under keys of their own. The found text
// is given whole here, because the cut to 80 columns belongs to the text form alone.
struct Line {
    std::string name;
    std::string result;
    std::string found;  // "$RECORD" stands for the record's path beside the world file
};

// The default world as the doctor finds it: everything there, no record, no watch.
std::vector<Line> default_lines() {
    // The helpers compare by position, so the order of these rows is itself under test. Two of
    // them, "watch" and "login agent", are warnings, and yet the default world ends with status 0
    // and the verdict ok: a warning is shown but not counted as a problem.
    return {
        {"macOS", "ok", "14.2.1 on Mac14,2"},
        {"SLSGetDisplayList", "ok", "found in SkyLight"},
        {"SLSConfigureDisplayEnabled", "ok", "found in SkyLight"},
        {"DisplayServicesGetBrightness", "ok", "found in DisplayServices"},
        {"DisplayServicesSetBrightness", "ok", "found in DisplayServices"},
        {"lid", "ok", "open"},
        {"displays", "ok", "2 listed; 1 awake external display"},
        {"built-in", "ok", "display 1: backlight service, online, active"},
        {"backlight", "ok", "service at power 4 of 4, level 0.75"},
        {"record", "ok", "none in $RECORD"},
        {"watch", "warn", "not running"},
        {"notifications", "ok", "display changes and sleep and wake can be announced"},
        {"login agent", "warn", "io.lidgate.watch not installed, not loaded"},
        {"homebrew", "ok", "homebrew.mxcl.lidgate not installed, not loaded"},
    };
}

// Replaces each occurrence of the marker from left to right. The search resumes behind the text
// just put in, so a replacement that happens to contain the marker is not expanded again. The
// marker must not be empty: an empty one is found at any position, and the loop would not end.
std::string replaced(std::string text, const std::string &marker, const std::string &by) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + by.size())) {
        text.replace(at, marker.size(), by);
    }
    return text;
}

// Lays the changes over the default lines by name, so a case states only what differs and the
// order stays that of default_lines(). A change replaces the whole line, result and finding
// together, so both must be given. If two changes bear the same name, the later one wins.
std::vector<Line> with_changes(const std::vector<Line> &changes) {
    std::vector<Line> lines = default_lines();
    for (const Line &change : changes) {
        bool known = false;
        for (Line &line : lines) {
            if (line.name != change.name) continue;
            line = change;
            known = true;
        }
        // Without this a misspelt name would leave the default line standing, and the case would
        // test something other than what it says. It is an EXPECT because GoogleTest's ASSERT
        // macros return without a value and so do not compile in a function that returns one.
        EXPECT_TRUE(known) << "no check named " << change.name;
    }
    return lines;
}

// The path depends on the run's own world file, so "$RECORD" can be filled in only from an
// outcome, after the run. That is why the expected lines carry the marker and both helpers take
// the outcome.
std::string record_path(const Outcome &outcome) { return outcome.world_path + ".state"; }

// The text as a person reads it: each line within 80 columns, so a longer one keeps
// its start and its end around "...".
void expect_text(const Outcome &outcome, const std::vector<Line> &lines, const std::string &verdict) {
    const std::vector<std::string> shown = lines_of(outcome.out);
    // One line more than there are checks, for the verdict. A wrong count must stop here, or the
    // loop below would index past the end of what was printed; the return leaves this helper only,
    // and the caller goes on.
    ASSERT_EQ(shown.size(), lines.size() + 1) << outcome.out;
    for (size_t index = 0; index < lines.size(); ++index) {
        const Line &line = lines[index];
        std::string result = line.result;
        // Results are padded to four characters so that the names line up: "ok" becomes "ok  ",
        // while "warn" and "fail" already fill the width. With the separating space, the lid's
        // line reads "ok   lid: open".
        result.resize(4, ' ');
        // The marker is replaced before the length is taken, so the real path decides whether this
        // line fits in 80 or is expected cut. The same case can thus take either branch below,
        // depending on where the world file lies.
        const std::string whole = result + " " + line.name + ": " + replaced(line.found, "$RECORD", record_path(outcome));
        const std::string &actual = shown[index];
        EXPECT_LE(actual.size(), 80u) << actual;
        if (whole.size() <= 80) {
            EXPECT_EQ(actual, whole);
        } else {
            // The test does not fix where the cut falls, only that both sides of it are true
            // pieces of the whole line. For a whole line of 100 bytes shown with the cut at 38,
            // the first 38 bytes must agree, and the remaining 80 - 38 - 3 = 39 must be the last
            // 39 of the whole.
            const size_t cut = actual.find("...");
            ASSERT_NE(cut, std::string::npos) << actual;
            // A shortened line has to use all the room. This counts on plain ASCII around the cut:
            // beside a character of several bytes, print_fitted may come out a byte or more
            // shorter, as its own test below shows.
            EXPECT_EQ(actual.size(), 80u) << actual;
            EXPECT_EQ(whole.substr(0, cut), actual.substr(0, cut));
            EXPECT_EQ(whole.substr(whole.size() - (actual.size() - cut - 3)), actual.substr(cut + 3));
        }
    }
    EXPECT_EQ(shown.back(), verdict);
}

// The JSON, whole and in its keys' order, with every finding uncut.
void expect_json(const Outcome &outcome, const std::vector<Line> &lines, const std::string &verdict) {
    // ordered_json keeps keys as they are inserted, whereas the library's default type sorts them.
    // Since the comparison at the end is of text, the assignments below must stay in the order in
    // which the command writes its keys.
    nlohmann::ordered_json expected;
    expected["version"] = LIDGATE_PROJECT_VERSION;
    expected["checks"] = nlohmann::ordered_json::array();
    for (const Line &line : lines) {
        nlohmann::ordered_json check;
        check["name"] = line.name;
        check["result"] = line.result;
        check["found"] = replaced(line.found, "$RECORD", record_path(outcome));
        expected["checks"].push_back(check);
    }
    expected["verdict"] = verdict;
    // dump() without an indent gives one line, so this also fixes that the JSON comes without
    // extra spaces and ends in exactly one newline. Characters in the record's path that need
    // escaping are escaped by dump() on the expected side.
    EXPECT_EQ(outcome.out, expected.dump() + "\n");
}

// A row of a test's table: the world to run in, and what the doctor should make of it. The status
// and the text's verdict are given separately, so a row also checks that the two agree with its
// "fail" lines: none gives 0 and "ok", some give 1 and their number.
struct Case {
    const char *why;
    json world;
    std::vector<Line> changes;  // the lines that differ from the default world's
    int status;
    const char *verdict;  // the text's last line
    // No value means that no record exists, which is not the same as an empty string: the first is
    // reported as "none in" the path, the second, a record with no content, as "nothing kept in"
    // it. It stands last with a default so that most rows can leave it out.
    std::optional<std::string> record = std::nullopt;
};

// The JSON verdict has no count, unlike the text's last line: "1 problem" and "4 problems" both
// come with status 1 and are both "fail" here. A program reading the JSON finds the number by
// counting the checks.
std::string json_verdict(int status) { return status == 0 ? "ok" : "fail"; }

// Runs the same world twice, once for each form of output, against a single list of expected
// lines, so the text and the JSON cannot drift apart in a finding. The trace puts the row's
// description on failures raised inside the helpers too.
void check_case(const Case &c) {
    SCOPED_TRACE(c.why);
    RunOptions options;
    options.record = c.record;
    const std::vector<Line> lines = with_changes(c.changes);
    const Outcome as_text = run_entry(c.world, {"doctor"}, options);
    EXPECT_EQ(as_text.status, c.status);
    // Standard error stays empty even where the status is 1: a failed check is a finding and
    // belongs in the report on standard output.
    EXPECT_EQ(as_text.err, "");
    expect_text(as_text, lines, c.verdict);
    expect_nothing_left(as_text);
    const Outcome as_json = run_entry(c.world, {"doctor", "--json"}, options);
    EXPECT_EQ(as_json.status, c.status);
    EXPECT_EQ(as_json.err, "");
    expect_json(as_json, lines, json_verdict(c.status));
    expect_nothing_left(as_json);
}

// The text's last line whenever no check fails, however many of them warn. The JSON says just "ok"
// for the same result.
const char *const kOk = "lidgate doctor: ok";

// With no changes the expectation is default_lines() as it stands. The other tables are written as
// differences from it, so when this test fails together with them, look here first.
TEST(Doctor, ReportsEveryCheckInOrderOnTheDefaultWorld) {
    check_case({"the default world: a watch not running is no problem", default_world(), {}, 0, kOk});
}

TEST(Doctor, APrivateCallThatIsMissingFailsByName) {
    // In these worlds false stands for a library that does not load, and a list names the calls it
    // does offer. One cause can spread: without SkyLight its two calls fail, and so do the list
    // and the built-in display that depend on it, which makes "4 problems". The backlight that
    // could not be looked for is a fifth changed line but a warning, so it is not counted.
    const Case cases[] = {
        {"SkyLight does not load: nothing can be listed either",
         with(default_world(), {{"libraries", {{"skylight", false}}}}),
         {{"SLSGetDisplayList", "fail", "SkyLight does not load"},
          {"SLSConfigureDisplayEnabled", "fail", "SkyLight does not load"},
          {"displays", "fail", "not read: SLSGetDisplayList is missing"},
          {"built-in", "fail", "not looked for: the display list cannot be read"},
          {"backlight", "warn", "not looked for: no built-in display"}},
         1, "lidgate doctor: 4 problems"},
        {"SkyLight without its switch: the list is still read",
         with(default_world(), {{"libraries", {{"skylight", {"SLSGetDisplayList"}}}}}),
         {{"SLSConfigureDisplayEnabled", "fail", "missing from SkyLight"}}, 1, "lidgate doctor: 1 problem"},
        {"DisplayServices does not load: no level either",
         with(default_world(), {{"libraries", {{"display_services", false}}}}),
         {{"DisplayServicesGetBrightness", "fail", "DisplayServices does not load"},
          {"DisplayServicesSetBrightness", "fail", "DisplayServices does not load"},
          {"backlight", "warn", "service at power 4 of 4, level cannot be read"}},
         1, "lidgate doctor: 2 problems"},
        {"DisplayServices without its setter: the tool reads no level from such a library",
         with(default_world(), {{"libraries", {{"display_services", {"DisplayServicesGetBrightness"}}}}}),
         {{"DisplayServicesSetBrightness", "fail", "missing from DisplayServices"},
          {"backlight", "warn", "service at power 4 of 4, level cannot be read"}},
         1, "lidgate doctor: 1 problem"},
    };
    for (const Case &c : cases) check_case(c);
}

TEST(Doctor, TheDisplayListAndTheChoiceOfThePanel) {
    // IDs 1 to 64 make a list of exactly the size at which the doctor refuses. A list that fills
    // all its room looks the same as one that was cut off there, so the panel might be missing
    // from it, and 64 already counts as too many.
    json long_list = json::array();
    for (int id = 1; id <= 64; ++id) long_list.push_back(id);
    // The virtual display still counts as listed but not as an external display that is awake:
    // three listed, one left out, one awake external. The built-in line keeps its default, since
    // the panel is found as before.
    json with_virtual = world_of({panel(1), monitor(2, true), virtual_display(3)}, {backlight()});
    // Two panels, only the second with a backlight service: the service decides.
    const json second_panel = with(panel(3), {{"vendor", 1552}, {"model", 41241}});
    // The later rows pin how a panel is chosen. Among several candidates a backlight service
    // decides; where none has one, the ID in the record decides; with neither, displays 1 and 3
    // tie and the check fails instead of guessing. The record can also name a panel that has left
    // the list altogether, and that counts as found.
    const Case cases[] = {
        {"the list refused", with(default_world(), {{"list_error", 1002}}),
         {{"displays", "fail", "cannot be read (Core Graphics error 1002)"},
          {"built-in", "fail", "not looked for: the display list cannot be read"},
          {"backlight", "warn", "not looked for: no built-in display"}},
         1, "lidgate doctor: 2 problems"},
        {"a list that may have been cut short is no list to choose from",
         with(default_world(), {{"display_list", long_list}}),
         {{"displays", "fail", "64 or more listed: too many to find the built-in one safely"},
          {"built-in", "fail", "not looked for: the display list cannot be read"},
          {"backlight", "warn", "not looked for: no built-in display"}},
         1, "lidgate doctor: 2 problems"},
        {"a virtual display is left out and said so", with_virtual,
         {{"displays", "ok", "3 listed (1 virtual, left out); 1 awake external display"}}, 0, kOk},
        {"no display calls itself built-in", world_of({monitor(2, true)}),
         {{"displays", "ok", "1 listed; 1 awake external display"},
          {"built-in", "fail", "none found: no listed display calls itself built-in"},
          {"backlight", "warn", "not looked for: no built-in display"}},
         1, "lidgate doctor: 1 problem"},
        {"two panels alike, neither with a backlight service", world_of({panel(1), monitor(2, true), panel(3)}),
         {{"displays", "ok", "3 listed; 1 awake external display"},
          {"built-in", "fail", "displays 1 and 3 tie: the choice is ambiguous"},
          {"backlight", "warn", "not looked for: no built-in display"}},
         1, "lidgate doctor: 1 problem"},
        {"of two panels the one with a backlight service",
         world_of({panel(1), monitor(2, true), second_panel}, {backlight(1552, 41241)}),
         {{"displays", "ok", "3 listed; 1 awake external display"},
          {"built-in", "ok", "display 3 (of 2 candidates): backlight service, online, active"}},
         0, kOk},
        {"a panel without a backlight service, offline",
         world_of({with(panel(1), {{"online", 0}, {"active", 0}}), monitor(2, true)}),
         {{"built-in", "ok", "display 1: no backlight service, offline"},
          {"backlight", "warn", "no service for display 1, level cannot be read"}},
         0, kOk},
        {"a panel that left the list, found by the ID the record keeps",
         world_of({with(panel(1), {{"online", 0}, {"active", 0}, {"listed", false}}), monitor(2, true)}, {backlight()}),
         {{"displays", "ok", "1 listed; 1 awake external display"},
          {"built-in", "ok", "display 1, not listed: the ID the record keeps"},
          {"backlight", "warn", "service at power 4 of 4, level cannot be read"},
          {"record", "ok", "builtin 1 in $RECORD"}},
         0, kOk, "builtin 1\n"},
        {"the record's panel wins a tie, as for on",
         world_of({panel(1), monitor(2, true), panel(3)}),
         {{"displays", "ok", "3 listed; 1 awake external display"},
          {"built-in", "ok", "display 3 (of 2 candidates): no backlight service, online, active, as recorded"},
          {"backlight", "warn", "no service for display 3, level 0.75"},
          {"record", "ok", "builtin 3 in $RECORD"}},
         0, kOk, "builtin 3\n"},
    };
    for (const Case &c : cases) check_case(c);
}

TEST(Doctor, TheBacklightAndTheRecordAreWarningsAtMost) {
    // The record rows turn on small differences. "level 0.7" without its final newline does not
    // read, because nothing tells it from the front of a longer number such as 0.75. Where the
    // record does not read, the built-in line keeps its default wording, without "as recorded":
    // the panel is then chosen as if there were no record.
    const Case cases[] = {
        {"no backlight service", desktop_world({}, {}),
         {{"built-in", "ok", "display 1: no backlight service, online, active"},
          {"backlight", "warn", "no service for display 1, level 0.75"}},
         0, kOk},
        {"a level that cannot be read", desktop_world({{"brightness", nullptr}}, {backlight()}),
         {{"backlight", "warn", "service at power 4 of 4, level cannot be read"}}, 0, kOk},
        {"a record of every fact: its panel is preferred, as by on", default_world(),
         {{"built-in", "ok", "display 1: backlight service, online, active, as recorded"},
          {"record", "ok", "builtin 1, level 0.5, on 3 in $RECORD"}},
         0, kOk, "builtin 1\nlevel 0.5\non 3\n"},
        {"an empty record", default_world(), {{"record", "ok", "nothing kept in $RECORD"}}, 0, kOk, ""},
        {"a record cut short does not read", default_world(), {{"record", "warn", "does not read: $RECORD"}}, 0, kOk,
         "builtin 1\nlevel 0.7"},
        {"a record of a display ID 0 does not read", default_world(), {{"record", "warn", "does not read: $RECORD"}},
         0, kOk, "builtin 0\n"},
        {"a read that fails", with(default_world(), fault("read", -1)),
         {{"record", "warn", "does not read: $RECORD"}}, 0, kOk, "builtin 1\n"},
    };
    for (const Case &c : cases) check_case(c);
}

TEST(Doctor, RegistrationsThatCannotBeMadeAreWarnings) {
    // Each fault takes the form in which that call fails, an error code from the one and nothing
    // returned from the other. They are warnings because a watch can still poll, and the wording
    // tells which half is lost, so the row with both needs a text of its own.
    const Case cases[] = {
        {"display changes", with(default_world(), fault("CGDisplayRegisterReconfigurationCallback", 1000)),
         {{"notifications", "warn", "display changes cannot be announced: a watch polls"}}, 0, kOk},
        {"sleep and wake", with(default_world(), fault("IORegisterForSystemPower", nullptr)),
         {{"notifications", "warn", "sleep and wake cannot be announced: a watch polls"}}, 0, kOk},
        {"neither", with(default_world(), faults({fault_entry("CGDisplayRegisterReconfigurationCallback", 1000),
                                                   fault_entry("IORegisterForSystemPower", nullptr)})),
         {{"notifications", "warn", "nothing can be announced: a watch polls"}}, 0, kOk},
    };
    for (const Case &c : cases) check_case(c);
}

// The last two rows use the same displays and differ only in the lid. Behind a closed lid a
// missing panel is expected and gives a warning and status 0; with the lid open nothing explains
// it, and it is a failure.
TEST(Doctor, WhichMacAndItsLid) {
    // A merge patch's null removes a key: the lid's null is set after.
    json lidless = default_world();
    lidless["lid"] = nullptr;
    // The fault numbered 2 spares the first sysctlbyname and hits the second. The row therefore
    // rests on the version being read before the model: "14.2.1" is still known and the model is
    // not. Without a number the fault hits both reads.
    const Case cases[] = {
        {"a base M3 Air", with(default_world(), {{"model", "Mac15,12"}, {"os_version", "14.4"}}),
         {{"macOS", "ok", "14.4 on Mac15,12"}}, 0, kOk},
        {"neither the version nor the model can be told", with(default_world(), fault("sysctlbyname", -1)),
         {{"macOS", "warn", "unknown on an unknown model"}}, 0, kOk},
        {"the model alone cannot be told", with(default_world(), fault("sysctlbyname", -1, 2)),
         {{"macOS", "warn", "14.2.1 on an unknown model"}}, 0, kOk},
        {"the lid open with no monitor to keep the Mac awake", world_of({panel(1)}, {backlight()}),
         {{"lid", "ok", "open; closing it now sleeps the Mac"},
          {"displays", "ok", "1 listed; 0 awake external displays"}},
         0, kOk},
        {"a Mac without a lid", lidless, {{"lid", "ok", "none: this Mac has no lid"}}, 0, kOk},
        {"the root domain cannot be found", with(default_world(), fault("IOServiceGetMatchingService", nullptr)),
         {{"lid", "warn", "cannot be read"}}, 0, kOk},
        {"no panel behind a closed lid is no failure",
         with(world_of({with(panel(1), {{"builtin", 0}, {"online", 0}, {"active", 0}}), monitor(2, true)}),
              {{"lid", "closed"}}),
         {{"lid", "ok", "closed"},
          {"built-in", "warn", "none found: the lid is closed"},
          {"backlight", "warn", "not looked for: no built-in display"}},
         0, kOk},
        {"no panel with the lid open is one",
         world_of({with(panel(1), {{"builtin", 0}, {"online", 0}, {"active", 0}}), monitor(2, true)}),
         {{"built-in", "fail", "none found: no listed display calls itself built-in"},
          {"backlight", "warn", "not looked for: no built-in display"}},
         1, "lidgate doctor: 1 problem"},
    };
    for (const Case &c : cases) check_case(c);
}

TEST(Doctor, TheLoginAgentOrHomebrewsServiceAsLaunchctlTellsThem) {
    // Installed and loaded are two separate facts, and the agent is "ok" only with both, or with
    // Homebrew's service doing its work. Homebrew's service is optional, so having neither is fine
    // for it and having just the file is a warning. An exit status of 5 answers neither yes nor
    // no, so the finding quotes it instead of claiming "not loaded".
    const Case cases[] = {
        {"the agent installed and loaded",
         with(default_world(), {{"login_agents", {"io.lidgate.watch"}}, {"login_agent_loaded", true}}),
         {{"login agent", "ok", "io.lidgate.watch installed, loaded"}}, 0, kOk},
        {"the agent installed, not loaded", with(default_world(), {{"login_agents", {"io.lidgate.watch"}}}),
         {{"login agent", "warn", "io.lidgate.watch installed, not loaded"}}, 0, kOk},
        {"loaded, its property list gone", with(default_world(), {{"login_agent_loaded", true}}),
         {{"login agent", "warn", "io.lidgate.watch not installed, loaded"}}, 0, kOk},
        {"Homebrew's service in its place",
         with(default_world(), {{"login_agents", {"homebrew.mxcl.lidgate"}}, {"homebrew_service_loaded", true}}),
         {{"login agent", "ok", "not installed; Homebrew's service runs the watch"},
          {"homebrew", "ok", "homebrew.mxcl.lidgate installed, loaded"}},
         0, kOk},
        {"Homebrew's service written but not loaded", with(default_world(), {{"login_agents", {"homebrew.mxcl.lidgate"}}}),
         {{"homebrew", "warn", "homebrew.mxcl.lidgate installed, not loaded"}}, 0, kOk},
        {"launchctl answers neither way", with(default_world(), fault("launchctl", 5)),
         {{"login agent", "warn", "io.lidgate.watch not installed; launchctl print exits 5"},
          {"homebrew", "warn", "homebrew.mxcl.lidgate not installed; launchctl print exits 5"}},
         0, kOk},
    };
    for (const Case &c : cases) check_case(c);
    // launchctl is asked of the user's own GUI session, by label.
    const Outcome outcome = run_entry(default_world(), {"doctor"});
    const std::string session = "gui/" + std::to_string(getuid()) + "/";
    // The whole list is compared, which fixes one question for each label and the agent before
    // Homebrew's service. The status 113 is the answer that the default lines report as "not
    // loaded".
    EXPECT_EQ(calls_of(outcome, "launchctl"),
              (std::vector<std::string>{"launchctl(print, " + session + "io.lidgate.watch) -> 113",
                                        "launchctl(print, " + session + "homebrew.mxcl.lidgate) -> 113"}));
    // Whether something is installed is told by its property list alone: a stat that returns -1
    // becomes "not installed".
    EXPECT_EQ(calls_of(outcome, "stat"),
              (std::vector<std::string>{"stat(io.lidgate.watch.plist) -> -1", "stat(homebrew.mxcl.lidgate.plist) -> -1"}));
}

TEST(Doctor, TellsAWatchThatRunsByItsLockAndLetsGoAtOnce) {
    // The empty string stands for the plain text form. It must not be passed on as an argument, so
    // it is tested for before being added.
    for (const char *form : {"", "--json"}) {
        SCOPED_TRACE(form);
        std::vector<std::string> arguments{"doctor"};
        if (*form != '\0') arguments.push_back(form);
        // The lock has to be held while the command runs, so the child takes it and then calls the
        // command in the same process. That works because flock belongs to an open file and not to
        // a process: the command opens the lock file again and is refused just as it would be by
        // another process.
        const Outcome outcome = run_in_child(default_world(), [&] {
            // Held as a running watch holds it, by another open of the lock file.
            const HeldSessionLock watch(std::getenv("LIDGATE_SIM_WORLD"), "watch");
            // Built as main would receive it: pointers into `arguments`, which outlives the call,
            // and a closing null that is not counted. {"lidgate", "doctor", null} has size 3 and
            // gives an argument count of 2.
            std::vector<const char *> argv{"lidgate"};
            for (const std::string &argument : arguments) argv.push_back(argument.c_str());
            argv.push_back(nullptr);
            return run_lidgate(static_cast<int>(argv.size() - 1), argv.data());
        });
        const std::vector<Line> lines = with_changes({{"watch", "ok", "running: a watch holds its lock"}});
        EXPECT_EQ(outcome.status, 0);
        if (*form == '\0') {
            expect_text(outcome, lines, kOk);
        } else {
            expect_json(outcome, lines, "ok");
        }
        // One attempt and no second: being refused is the answer the doctor wants, so there is
        // nothing to wait or retry for.
        EXPECT_EQ(calls_of(outcome, "flock"), std::vector<std::string>{"flock(watch, 0) -> -1"});
        expect_nothing_left(outcome);
    }
    // Not running: the lock is taken without waiting and let go before anything else.
    const Outcome free = run_entry(default_world(), {"doctor"});
    EXPECT_EQ(calls_of(free, "flock"), std::vector<std::string>{"flock(watch, 0) -> 0"});
    // Closing the file is what drops the lock, as the flock calls above hold just the taking. A
    // lock kept longer could make a watch that starts meanwhile believe that another one is
    // running.
    EXPECT_EQ(calls_of(free, "close"), std::vector<std::string>{"close(watch) -> 0"});
}

TEST(Doctor, ChangesNothingAndWaitsForNothing) {
    const json world = with(default_world(), {{"display_list", {1, 2}}});
    // The displays to compare with come from the simulator's own output for this world, not from
    // the literal above, so both sides of the later comparison have been written out by it.
    const json before = json::parse(run_program(lidgate_sim_binary(), world, {"show"}).out);
    RunOptions options;
    // The record's level of 0.5 differs from the 0.75 the panel has, so a doctor that applied the
    // record would be caught by the calls and the displays checked below.
    options.record = "builtin 1\nlevel 0.5\n";
    const Outcome outcome = run_entry(world, {"doctor"}, options);
    EXPECT_EQ(outcome.status, 0);
    // Together these stand for a pause, a change to the desktop, a new brightness, a record
    // replaced by renaming, and a wait in the run loop.
    for (const char *call : {"usleep", "CGBeginDisplayConfiguration", "SLSConfigureDisplayEnabled",
                             "DisplayServicesSetBrightness", "rename", "CFRunLoopRunInMode"}) {
        EXPECT_FALSE(made_call(outcome, call)) << call;
    }
    // The clock is virtual and moves when the program waits, so zero at the end means that no time
    // was spent waiting.
    EXPECT_EQ(outcome.world.value("clock_us", 0), 0);
    EXPECT_EQ(outcome.world["displays"], before["displays"]);
    EXPECT_EQ(outcome.session_locks.count("display-changes"), 0u) << "the commands' lock is never taken";
    // Every registration made is undone at once.
    EXPECT_EQ(calls_of(outcome, "CGDisplayRegisterReconfigurationCallback").size(),
              calls_of(outcome, "CGDisplayRemoveReconfigurationCallback").size());
    EXPECT_EQ(calls_of(outcome, "IORegisterForSystemPower").size(), calls_of(outcome, "IODeregisterForSystemPower").size());
    expect_nothing_left(outcome);
}

// A found text in the room left on its line.
TEST(Doctor, FitsAFindingIntoItsColumns) {
    struct Fit {
        const char *why;
        std::string text;
        size_t room;
        std::string shown;
    };
    // A cut spends three bytes of the room on the dots and shares the rest, the odd byte going to
    // the tail. With room 12, nine are left: four for "none" and five for "/a/bc". With room 9,
    // three and three are left; where that would split a two-byte character, the side gives it up
    // whole, and the result has 8 bytes, not 9.
    const Fit cases[] = {
        {"what fits is whole", "none in /a/b", 12, "none in /a/b"},
        {"one byte over is cut around its middle, keeping its end", "none in /a/bc", 12, "none.../a/bc"},
        {"a long path keeps the file's name", "none in /Users/someone/Library/Application Support/lidgate/state", 30,
         "none in /User.../lidgate/state"},
        {"never inside a character: the head steps back",
         "ab\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xyz", 9, "ab...xyz"},
        {"never inside a character: the tail steps on", "abcdef\xc3\xa9xy", 9, "abc...xy"},
        {"a control character would break the line", "a\nb\tc", 10, "a?b?c"},
        {"no room for the cut: the start alone", "abcdef", 3, "abc"},
    };
    for (const Fit &fit : cases) {
        SCOPED_TRACE(fit.why);
        // print_fitted writes to standard output, so it runs in a child whose output is collected.
        // It needs nothing from the simulated machine, hence the null world.
        const Outcome outcome = run_in_child(json(), [&] {
            print_fitted(fit.text.c_str(), fit.room);
            return 0;
        });
        EXPECT_EQ(outcome.out, fit.shown);
        EXPECT_LE(outcome.out.size(), fit.room);
    }
}

}  // namespace
}  // namespace lidgate_test
