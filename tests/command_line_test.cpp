// The command line: what is accepted and how it is read, what is refused and with
// which line, and that nothing refused ever loads the window server's library.
#include "cli/command_line.h"

#include "harness.h"
#include "worlds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>

namespace lidgate_test {
namespace {

// Checks the command line at two depths. parse calls parse_command_line alone in a child and
// flattens the request into one line, so an accepted form is compared in all its printed fields at
// once. Refusals, help and failed bindings go through run_entry, which takes the whole command
// from arguments to exit status, output and platform trace. An empty trace is the proof that a
// command ended before it called the platform. The refusal table also fixes the order of the
// checks, since some rows are wrong in two ways and a single line is expected.
const std::string kUsageLine = std::string(kUsage) + "\n";

// Parses in a child and prints the request, so that a parse that ends the process
// shows up as its exit.
Outcome parse(const std::vector<std::string> &arguments) {
    return run_in_child(json(), [&] {
        // The pointers lead into arguments, which outlives the call. The program name comes first,
        // as in a real argv, so one argument gives a count of 2.
        std::vector<const char *> argv{"lidgate"};
        for (const std::string &argument : arguments) argv.push_back(argument.c_str());
        const CommandRequest request = parse_command_line(static_cast<int>(argv.size()), argv.data());
        // The command is printed by pointer and length, so it need not end in a zero byte. %g
        // keeps six digits, which turns the float nearest 0.7, about 0.69999999, back into 0.7 to
        // match the table.
        std::printf("command=%.*s recover=%u dim=%d level=%g off_family=%d hold=%d on=%d\n",
                    static_cast<int>(request.command.size()), request.command.data(), request.recover_id,
                    request.dim, static_cast<double>(request.restore_brightness), request.is_off_family,
                    request.is_hold, request.is_on);
        return 0;
    });
}

struct Accepted {
    const char *why;
    std::vector<std::string> arguments;
    const char *request;
};

TEST(CommandLine, ReadsEveryAcceptedForm) {
    const Accepted cases[] = {
        {"status takes no option", {"status"}, "command=status recover=0 dim=0 level=-1 off_family=0 hold=0 on=0"},
        {"verify", {"verify"}, "command=verify recover=0 dim=0 level=-1 off_family=0 hold=0 on=0"},
        {"events", {"events"}, "command=events recover=0 dim=0 level=-1 off_family=0 hold=0 on=0"},
        {"events as JSON", {"events", "--json"}, "command=events recover=0 dim=0 level=-1 off_family=0 hold=0 on=0"},
        {"brightness", {"brightness"}, "command=brightness recover=0 dim=0 level=-1 off_family=0 hold=0 on=0"},
        {"dim is dimmed and of the off family", {"dim"}, "command=dim recover=0 dim=1 level=-1 off_family=1 hold=0 on=0"},
        {"off alone", {"off"}, "command=off recover=0 dim=0 level=-1 off_family=1 hold=0 on=0"},
        {"off --dim sets dim", {"off", "--dim"}, "command=off recover=0 dim=1 level=-1 off_family=1 hold=0 on=0"},
        {"on alone has no level", {"on"}, "command=on recover=0 dim=0 level=-1 off_family=0 hold=0 on=1"},
        {"the lowest level", {"on", "--brightness", "0.5"}, "command=on recover=0 dim=0 level=0.5 off_family=0 hold=0 on=1"},
        {"the highest level", {"on", "--brightness", "1"}, "command=on recover=0 dim=0 level=1 off_family=0 hold=0 on=1"},
        {"hold options in one order", {"--hold-off", "--dim", "--brightness", "0.7"},
         "command=--hold-off recover=0 dim=1 level=0.7 off_family=1 hold=1 on=0"},
        {"hold options in the other order", {"--hold-off", "--brightness", "0.7", "--dim"},
         "command=--hold-off recover=0 dim=1 level=0.7 off_family=1 hold=1 on=0"},
        {"recover becomes on with its ID and level", {"--recover", "7", "--brightness", "0.8"},
         "command=on recover=7 dim=0 level=0.8 off_family=0 hold=0 on=1"},
        {"the largest display ID", {"--recover", "4294967295"},
         "command=on recover=4294967295 dim=0 level=-1 off_family=0 hold=0 on=1"},
        {"a sign, as strtoul takes it", {"--recover", "+7"}, "command=on recover=7 dim=0 level=-1 off_family=0 hold=0 on=1"},
        {"leading blanks, as strtoul takes them", {"--recover", "  12"},
         "command=on recover=12 dim=0 level=-1 off_family=0 hold=0 on=1"},
    };
    for (const Accepted &accepted : cases) {
        SCOPED_TRACE(accepted.why);
        const Outcome outcome = parse(accepted.arguments);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, std::string(accepted.request) + "\n");
        EXPECT_EQ(outcome.err, "");
    }
}

// "--force" after "off", once, among its other option in either order.
TEST(CommandLine, TakesForceOnceAfterOffInAnyOrder) {
    struct Case {
        std::vector<std::string> arguments;
        const char *request;
    };
    const Case cases[] = {
        {{"off"}, "dim=0 force=0"},
        {{"off", "--force"}, "dim=0 force=1"},
        {{"off", "--force", "--dim"}, "dim=1 force=1"},
        {{"off", "--dim", "--force"}, "dim=1 force=1"},
    };
    for (const Case &c : cases) {
        const Outcome outcome = run_in_child(json(), [&] {
            std::vector<const char *> argv{"lidgate"};
            for (const std::string &argument : c.arguments) argv.push_back(argument.c_str());
            const CommandRequest request = parse_command_line(static_cast<int>(argv.size()), argv.data());
            std::printf("dim=%d force=%d\n", request.dim, request.force);
            return 0;
        });
        EXPECT_EQ(outcome.out, std::string(c.request) + "\n") << c.arguments.size();
    }
}

struct Refused {
    const char *why;
    std::vector<std::string> arguments;
    const char *line;  // on standard error
};

// These lines are spelled out here, so a change to the tool's wording fails the test. kUsage comes
// from the tool itself, and the help test further down pins its text.
const char *const kInvalidID = "Invalid built-in display ID.";
const char *const kBadLevel = "Restore brightness must be between 0.5 and 1.";
const char *const kHoldNeedsLevel = "The built-in display must be on and have a known brightness before turning it off.";

TEST(CommandLine, RefusesWithOneLineBeforeTouchingThePlatform) {
    const Refused cases[] = {
        {"no arguments", {}, kUsage},
        {"one empty argument", {""}, kUsage},
        {"help followed by a word", {"--help", "x"}, kUsage},
        {"-h followed by a command", {"-h", "status"}, kUsage},
        {"help as an option of on", {"on", "--help"}, kUsage},
        {"help as an option of the hold", {"--hold-off", "--help"}, kUsage},
        {"-help names no command", {"-help"}, kUsage},
        {"case matters for help", {"--HELP"}, kUsage},
        {"enable alone is no switch", {"enable"}, kUsage},
        {"enable with two IDs", {"enable", "5", "6"}, kUsage},
        {"disable with an option", {"disable", "5", "--dim"}, kUsage},
        {"a lone --recover", {"--recover"}, kUsage},
        {"recover 0", {"--recover", "0"}, kInvalidID},
        {"recover above 32 bits", {"--recover", "4294967296"}, kInvalidID},
        {"recover with trailing letters", {"--recover", "12abc"}, kInvalidID},
        {"recover with a trailing blank", {"--recover", "7 "}, kInvalidID},
        {"recover with an empty ID", {"--recover", ""}, kInvalidID},
        {"recover -1 wraps to the top of the range", {"--recover", "-1"}, kInvalidID},
        {"the ID is checked before the options", {"--recover", "abc", "--bogus"}, kInvalidID},
        {"recover takes no --dim", {"--recover", "7", "--dim"}, kUsage},
        {"recover takes no second command", {"--recover", "7", "on"}, kUsage},
        {"--dim only once", {"off", "--dim", "--dim"}, kUsage},
        {"--force only once", {"off", "--force", "--force"}, kUsage},
        {"--force only after off", {"dim", "--force"}, kUsage},
        {"on takes no --force", {"on", "--force"}, kUsage},
        {"the hold takes no --force", {"--hold-off", "--brightness", "0.7", "--force"}, kUsage},
        {"dim is dimmed already", {"dim", "--dim"}, kUsage},
        {"off takes no level", {"off", "--brightness", "0.7"}, kUsage},
        {"status takes no option", {"status", "--dim"}, kUsage},
        {"the doctor takes --json once", {"doctor", "--json", "--json"}, kUsage},
        {"the doctor takes no other option", {"doctor", "--dim"}, kUsage},
        {"events takes --json once", {"events", "--json", "--json"}, kUsage},
        {"events takes none of the watch's options", {"events", "--only", "DEL"}, kUsage},
        {"nor a level", {"events", "--brightness", "0.5"}, kUsage},
        {"brightness takes no value", {"brightness", "1"}, kUsage},
        {"on takes no --dim", {"on", "--dim"}, kUsage},
        {"a level below the range", {"on", "--brightness", "0.49"}, kBadLevel},
        {"a level above the range", {"on", "--brightness", "1.01"}, kBadLevel},
        {"NaN is out of range", {"on", "--brightness", "nan"}, kBadLevel},
        {"infinity is out of range", {"on", "--brightness", "inf"}, kBadLevel},
        {"a level with trailing letters", {"on", "--brightness", "0.7x"}, kBadLevel},
        {"an empty level", {"on", "--brightness", ""}, kBadLevel},
        {"--brightness without a level", {"on", "--brightness"}, kUsage},
        {"a second level is a usage error, not a range error", {"on", "--brightness", "0.7", "--brightness", "0.8"}, kUsage},
        {"also when the second is out of range", {"on", "--brightness", "0.7", "--brightness", "5"}, kUsage},
        {"options must follow the command", {"--brightness", "0.7", "on"}, kUsage},
        {"--dim before off", {"--dim", "off"}, kUsage},
        {"a hold with no level to give back would leave the panel dark", {"--hold-off"}, kHoldNeedsLevel},
        {"also with --dim: nothing is dimmed, and no D line", {"--hold-off", "--dim"}, kHoldNeedsLevel},
        {"a bad level is named before a missing one would be", {"--hold-off", "--brightness", "2"}, kBadLevel},
        {"On is not on", {"On"}, kUsage},
        {"OFF is not off", {"OFF"}, kUsage},
    };
    for (const Refused &refused : cases) {
        SCOPED_TRACE(refused.why);
        const Outcome outcome = run_entry(default_world(), refused.arguments);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, std::string(refused.line) + "\n");
        EXPECT_TRUE(outcome.trace.empty()) << "the platform was called: " << outcome.trace.front();
    }
}

TEST(CommandLine, AnswersHelpEvenWithoutTheWindowServerLibrary) {
    // With SkyLight absent a command such as status stops at the load, so help has to answer
    // before that point.
    const json without_skylight = with(default_world(), {{"libraries", {{"skylight", false}}}});
    for (const char *help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const Outcome outcome = run_entry(without_skylight, {help});
        EXPECT_EQ(outcome.status, 0);
        // Taking one character more than the usage line brings in the second newline, which makes
        // the blank line.
        EXPECT_EQ(outcome.out.substr(0, kUsageLine.size() + 1), kUsageLine + "\n") << "the usage line, then a blank line";
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(outcome.trace.empty());
    }
}

TEST(CommandLine, HelpShowsEveryCommandAfterTheUnchangedUsageLine) {
    const Outcome outcome = run_entry(default_world(), {"--help"});
    const std::vector<std::string> lines = lines_of(outcome.out);
    ASSERT_GE(lines.size(), 2u);
    // Written out here, not taken from the tool: the line people and scripts know.
    EXPECT_EQ(lines[0], "Usage: lidgate status | verify | brightness | dim | off [--dim] | on [--brightness <level>]");
    EXPECT_EQ(lines[1], "");
    // Each command and option the tool takes begins a line of its own, with what it does.
    const char *const forms[] = {"status [--json]", "verify [--json]", "list [--json]", "doctor [--json]",
                                 "events [--json]", "watch",
                                 // the watch's own options, indented beneath it
                                 "  --only <monitor>", "  --ignore <monitor>", "  --settle <seconds>", "  --exec <command>",
                                 "  --json", "  --service",
                                 "  --force", "  --quiet",
                                 "brightness", "dim",
                                 "off [--dim] [--force] [--onto <id>]", "  --force", "  --onto <id>", "on [--brightness <level>]", "toggle", "enable <id>", "disable <id>",
                                 "--hold-off --brightness <level> [--dim]", "--recover <id> [--brightness <level>]",
                                 "--help, -h", "--version"};
    ASSERT_EQ(lines.size(), 2 + std::size(forms));
    for (size_t index = 0; index < std::size(forms); ++index) {
        const std::string &line = lines[2 + index];
        const std::string form = std::string("  ") + forms[index] + "  ";
        EXPECT_EQ(line.substr(0, form.size()), form) << line;
        EXPECT_NE(line.find_first_not_of(' ', form.size()), std::string::npos) << "no description: " << line;
    }
}

TEST(CommandLine, BindingFailuresNameWhatIsMissing) {
    struct Case {
        const char *why;
        json libraries;
        const char *line;
        std::vector<std::string> trace;
    };
    // A failed load leaves nothing to look up, so its trace has the dlopen line alone. A missing
    // function is reported only after both lookups, whichever of the two is absent.
    const Case cases[] = {
        {"SkyLight does not load", {{"skylight", false}}, "Could not load the macOS SkyLight framework.",
         {"dlopen(SkyLight) -> null"}},
        {"the list function is missing; both are looked up",
         {{"skylight", {"SLSConfigureDisplayEnabled"}}},
         "This macOS version does not expose the required display controls.",
         {"dlopen(SkyLight) -> ok", "dlsym(SLSGetDisplayList) -> null", "dlsym(SLSConfigureDisplayEnabled) -> ok"}},
        {"the enable function is missing", {{"skylight", {"SLSGetDisplayList"}}},
         "This macOS version does not expose the required display controls.",
         {"dlopen(SkyLight) -> ok", "dlsym(SLSGetDisplayList) -> ok", "dlsym(SLSConfigureDisplayEnabled) -> null"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // status serves here because it needs the library bound and yet changes no display.
        const Outcome outcome = run_entry(with(default_world(), {{"libraries", c.libraries}}), {"status"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, std::string(c.line) + "\n");
        std::vector<std::string> expected = c.trace;
        // Added to each case, so a failed binding must still leave by the clean exit, with no
        // platform call between the last lookup and the end.
        expected.push_back(clean_exit());
        EXPECT_EQ(outcome.trace, expected);
    }
}

}  // namespace
}  // namespace lidgate_test
