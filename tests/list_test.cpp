// "list", the JSON reports of "list", "status" and "verify", and "--version": forms for
// people looking for a display ID and for programs that drive the tool.
#include "cli/command_line.h"
#include "observe/display_maker.h"

#include "harness.h"
#include "worlds.h"

#include <gtest/gtest.h>

namespace lidgate_test {
namespace {

// The vendor number packs three letters of five bits each, A being 1 and Z 26, with the first
// letter in bits 10 to 14. Any number that does not split into three such letters is shown whole,
// as eight hexadecimal digits.
TEST(DisplayMaker, DecodesTheThreeLettersOfTheVendorNumberOrShowsTheNumber) {
    struct Case {
        const char *why;
        uint32_t vendor;
        const char *maker;
    };
    // 0x0610 splits into 1, 16 and 16, which is APP; 0x6B5B splits into 26, 26 and 27, and the 27
    // alone sends it to the hexadecimal form. 0x8610 and 0x10610 hold the same low 15 bits as
    // 0x0610, so they would read APP if the higher bits were masked off or cut away instead of
    // checked.
    const Case cases[] = {
        {"Apple's panels", 0x0610, "APP"},
        {"LG (Goldstar)", 0x1E6D, "GSM"},
        {"Dell", 0x10AC, "DEL"},
        {"Samsung", 0x4C2D, "SAM"},
        {"the first letters", 0x0421, "AAA"},
        {"the last letters", 0x6B5A, "ZZZ"},
        {"0: no letters at all", 0, "0x00000000"},
        {"the virtual display's \"unkn\"", 0x756E6B6E, "0x756E6B6E"},
        {"a first letter of 0", 0x0021, "0x00000021"},
        {"a middle letter of 0", 0x0401, "0x00000401"},
        {"a last letter of 0", 0x0420, "0x00000420"},
        {"a last letter of 27, past Z", 0x6B5B, "0x00006B5B"},
        {"every letter 31", 0x7FFF, "0x00007FFF"},
        {"the reserved top bit of 16 set", 0x8610, "0x00008610"},
        {"a bit above the 16", 0x10610, "0x00010610"},
        {"the largest number", 0xFFFFFFFF, "0xFFFFFFFF"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(display_maker(c.vendor).text, c.maker) << c.why;
    }
}

// The panel (1), the main monitor (2), a virtual display (3), a monitor asleep (4), a
// monitor mirroring the main one (5); the list repeats 2 and names 9, which no display
// answers to. Two monitors give their serial numbers, one of them the largest.
json crowded_world() {
    json mirroring = with(monitor(5), {{"mirrors", 2}, {"in_mirror_set", 1}, {"serial", 16843009}});
    // The largest 32-bit value: a serial number handled as signed anywhere on its way to the
    // output would come out as -1.
    json asleep = with(monitor(4), {{"asleep", 1}, {"serial", 4294967295U}});
    // The virtual display gets a serial number that is not 0, so that its absence from the text
    // line is a choice about virtual displays and not the rule for 0. The JSON form still reports
    // the 77.
    json world = world_of({panel(1), monitor(2, true), with(virtual_display(3), {{"serial", 77}}), asleep, mirroring},
                          {backlight()});
    // Set by hand because the list need not match the displays of the world: seven entries, of
    // which six are distinct, and 9 has no display behind it.
    world["display_list"] = {1, 2, 3, 4, 2, 5, 9};
    return world;
}

// A virtual display names no maker, and a serial of 0 is no serial.
const char *const kCrowdedList =
    "1: built-in, online, active, awake, APP 41240, 1512x982 at (0, 0)\n"
    "2: external, online, active, awake, main, GSM 30002, 2560x1440 at (1512, 0)\n"
    "3: external (virtual), online, active, awake, 1920x1080 at (0, 0)\n"
    "4: external, online, active, asleep, GSM 30004 #4294967295, 2560x1440 at (1512, 0)\n"
    "5: external, online, active, awake, mirrors 2, GSM 30005 #16843009, 2560x1440 at (1512, 0)\n"
    "9: external, offline, inactive, awake, 0x00000000 0, 0x0 at (0, 0)\n";

// One display as "list --json" should report it. "active" is filled from `online`, since the two
// agree in the displays compared here; a case where they differ needs a parameter of its own.
// `bounds` is x, y, width, height in that order.
json listed(uint32_t id, bool builtin, bool is_virtual, bool online, bool asleep, bool main, uint32_t mirrors,
            const json &bounds, uint32_t vendor, uint32_t model, const char *maker, uint32_t serial = 0) {
    return {{"id", id},
            {"builtin", builtin},
            {"virtual", is_virtual},
            {"online", online},
            {"active", online},
            {"asleep", asleep},
            {"main", main},
            {"mirrors", mirrors},
            {"bounds", {{"x", bounds[0]}, {"y", bounds[1]}, {"width", bounds[2]}, {"height", bounds[3]}}},
            {"vendor", vendor},
            {"model", model},
            {"maker", maker},
            {"serial", serial}};
}

// Seven list entries give six lines: the second 2 is dropped, the first keeps its place, and 9
// still gets a line, with zeros for what nobody answers.
TEST(List, ShowsEveryListedDisplayOnceInTheListsOrder) {
    const Outcome outcome = run_entry(crowded_world(), {"list"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, kCrowdedList);
    EXPECT_EQ(outcome.err, "");
    expect_nothing_left(outcome);
}

TEST(List, JsonCarriesTheSameFactsAndTheRawNumbers) {
    const Outcome outcome = run_entry(crowded_world(), {"list", "--json"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    ASSERT_FALSE(outcome.out.empty());
    EXPECT_EQ(outcome.out.back(), '\n');
    // The first newline is also the last character, so there is exactly one, and a program can
    // read the report as a single line.
    EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << "one line";
    // This holds for the whole output because no string value in the report contains a space
    // either.
    EXPECT_EQ(outcome.out.find(' '), std::string::npos) << "compact";
    // Unlike the text form, the JSON names a maker for the virtual display too, as the hexadecimal
    // fallback, and gives a serial of 0 where the text leaves it out. 7789 is 0x1E6D, which splits
    // into 7, 19 and 13: GSM.
    const json expected = json::array({
        listed(1, true, false, true, false, false, 0, {0, 0, 1512, 982}, kPanelVendor, kPanelModel, "APP"),
        listed(2, false, false, true, false, true, 0, {1512, 0, 2560, 1440}, 7789, 30002, "GSM"),
        listed(3, false, true, true, false, false, 0, {0, 0, 1920, 1080}, 0x756E6B6E, 0x76697274, "0x756E6B6E", 77),
        listed(4, false, false, true, true, false, 0, {1512, 0, 2560, 1440}, 7789, 30004, "GSM", 4294967295U),
        listed(5, false, false, true, false, false, 2, {1512, 0, 2560, 1440}, 7789, 30005, "GSM", 16843009),
        listed(9, false, false, false, false, false, 0, {0, 0, 0, 0}, 0, 0, "0x00000000"),
    });
    EXPECT_EQ(json::parse(outcome.out), expected);
    // The keys in their stated order, which a parse into an object does not show.
    const std::string first =
        "[{\"id\":1,\"builtin\":true,\"virtual\":false,\"online\":true,\"active\":true,\"asleep\":false,"
        "\"main\":false,\"mirrors\":0,\"bounds\":{\"x\":0,\"y\":0,\"width\":1512,\"height\":982},"
        "\"vendor\":1552,\"model\":41240,\"maker\":\"APP\",\"serial\":0},";
    // Only the first object is compared as text; the comma at the end of `first` shows that
    // another object follows it.
    EXPECT_EQ(outcome.out.substr(0, first.size()), first);
    expect_nothing_left(outcome);
}

TEST(List, ReadsAnswersAsTheStatusReportDoes) {
    // Online and active only for exactly 1; asleep and main for anything but 0.
    const json odd = with(monitor(2), {{"online", 2}, {"active", 2}, {"asleep", 2}, {"main", 7}, {"builtin", 2}});
    // "builtin" follows the strict rule as well: 2 is not 1, so the display is listed as external.
    const Outcome outcome = run_entry(world_of({odd}), {"list"});
    EXPECT_EQ(outcome.out, "2: external, offline, inactive, asleep, main, GSM 30002, 2560x1440 at (1512, 0)\n");
    // The JSON gives the verdicts as booleans, not the raw 2 and 7, so both forms must interpret
    // the answers alike.
    const Outcome as_json = run_entry(world_of({odd}), {"list", "--json"});
    EXPECT_EQ(json::parse(as_json.out),
              json::array({listed(2, false, false, false, true, true, 0, {1512, 0, 2560, 1440}, 7789, 30002, "GSM")}));
}

TEST(List, PrintsBoundsAsTheyStand) {
    const json odd = with(monitor(2), {{"bounds", {-1920.5, -0.25, 1920.75, 1080}}});
    // The text rounds to whole numbers, halves to the even neighbour: -1920.5 becomes -1920,
    // 1920.75 becomes 1921, and -0.25 keeps its sign as -0.
    EXPECT_EQ(run_entry(world_of({odd}), {"list"}).out, "2: external, online, active, awake, GSM 30002, 1921x1080 at (-1920, -0)\n");
    const json shown = json::parse(run_entry(world_of({odd}), {"list", "--json"}).out);
    // The JSON keeps the fractions. All four values are exact in binary, so comparing them for
    // equality is sound.
    EXPECT_EQ(shown[0]["bounds"], json({{"x", -1920.5}, {"y", -0.25}, {"width", 1920.75}, {"height", 1080}}));
}

TEST(List, NeverChangesAnythingAndNeverWaits) {
    for (const char *form : {"", "--json"}) {
        SCOPED_TRACE(form);
        std::vector<std::string> arguments{"list"};
        // The plain form is the absence of an argument; passing "" along would hand the tool an
        // empty extra argument.
        if (*form != '\0') arguments.push_back(form);
        const json world = crowded_world();
        // The starting point is the world as the simulator prints it, not the JSON built above, so
        // that a difference in how the simulator writes a world is not taken for a change made by
        // the tool.
        const json before = json::parse(run_program(lidgate_sim_binary(), world, {"show"}).out);
        const Outcome outcome = run_entry(world, arguments);
        EXPECT_EQ(outcome.status, 0);
        // Beyond the calls that wait or change something, the backlight service is not even looked
        // up: the list has no use for it, whereas "status" reports its power.
        for (const char *call : {"usleep", "CGBeginDisplayConfiguration", "SLSConfigureDisplayEnabled",
                                 "DisplayServicesSetBrightness", "IOServiceMatching"}) {
            EXPECT_FALSE(made_call(outcome, call)) << call;
        }
        // A world without a clock entry counts as one where no time has passed.
        EXPECT_EQ(outcome.world.value("clock_us", 0), 0);
        EXPECT_EQ(outcome.world["displays"], before["displays"]);
    }
}

// Having no displays is an answer, not a failure: the status is 0, and the JSON form still prints
// something that parses.
TEST(List, AnEmptyListPrintsNothingOrAnEmptyArray) {
    const json empty = with(default_world(), {{"display_list", json::array()}});
    const Outcome plain = run_entry(empty, {"list"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, "");
    const Outcome as_json = run_entry(empty, {"list", "--json"});
    EXPECT_EQ(as_json.status, 0);
    EXPECT_EQ(as_json.out, "[]\n");
}

TEST(List, AFullListIsShownNotRefused) {
    json list = json::array();
    // These 64 IDs fill the list exactly; the six added below must be cut off without an error. No
    // display answers to any of them, which does not keep them from being listed.
    for (int id = 100; id < 164; ++id) list.push_back(id);
    for (int id = 164; id < 170; ++id) list.push_back(id);  // beyond what the tool asks for
    const Outcome outcome = run_entry(with(default_world(), {{"display_list", list}}), {"list"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    // One question per display shown, so the number of these calls is the number of displays the
    // tool took from the list.
    const std::vector<std::string> lines = calls_of(outcome, "CGDisplayIsBuiltin");
    EXPECT_EQ(lines.size(), 64u);
    EXPECT_NE(outcome.out.find("163: external"), std::string::npos);
    // The colon and space tie the match to an ID at the head of a line, not to digits elsewhere in
    // the output.
    EXPECT_EQ(outcome.out.find("164: "), std::string::npos);
}

TEST(List, FailsWithTheLinesOfEveryOtherSurvey) {
    struct Case {
        const char *why;
        json world;
        const char *err;
    };
    // Under "libraries", false makes the whole framework fail to load, while a list of names makes
    // it load without those functions. The two failures have different messages.
    const Case cases[] = {
        {"the list cannot be read", with(default_world(), {{"list_error", 1002}}),
         "Listing displays failed (Core Graphics error 1002).\n"},
        {"SkyLight does not load", with(default_world(), {{"libraries", {{"skylight", false}}}}),
         "Could not load the macOS SkyLight framework.\n"},
        {"a function is missing", with(default_world(), {{"libraries", {{"skylight", {"SLSGetDisplayList"}}}}}),
         "This macOS version does not expose the required display controls.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        for (const char *form : {"", "--json"}) {
            std::vector<std::string> arguments{"list"};
            if (*form != '\0') arguments.push_back(form);
            const Outcome outcome = run_entry(c.world, arguments);
            EXPECT_EQ(outcome.status, 1);
            // Standard output stays empty with "--json" as well, so a caller has to look at the
            // exit status before it parses.
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, c.err);
            expect_nothing_left(outcome);
        }
    }
}

TEST(List, NeedsNoBuiltInDisplay) {
    // A closed lid, or two panels that both claim to be built in: "list" shows them.
    const json two_panels = world_of({panel(1), panel(7), monitor(2, true)});
    // "status" and "verify" refuse this same world, because they must settle on one panel; "list"
    // has nothing to choose. The lines follow the order of the world, 7 before 2, and are not
    // sorted by ID.
    const Outcome outcome = run_entry(two_panels, {"list"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out,
              "1: built-in, online, active, awake, APP 41240, 1512x982 at (0, 0)\n"
              "7: built-in, online, active, awake, APP 41240, 1512x982 at (0, 0)\n"
              "2: external, online, active, awake, main, GSM 30002, 2560x1440 at (1512, 0)\n");
}

struct StatusCase {
    const char *why;
    json world;
    json builtin;  // the "builtin" object expected
    unsigned awake_externals;
};

// The "builtin" object of the report. `power` is JSON so that it can be either null, when there is
// no backlight service, or an object with the current and maximum steps.
json builtin_status(uint32_t id, bool online, bool active, bool asleep, bool mode, const json &bounds,
                    const json &power, bool lit) {
    return {{"id", id},
            {"online", online},
            {"active", active},
            {"asleep", asleep},
            {"mode", mode},
            {"bounds", {{"x", bounds[0]}, {"y", bounds[1]}, {"width", bounds[2]}, {"height", bounds[3]}}},
            {"backlight_power", power},
            {"lit", lit}};
}

TEST(StatusJson, ReportsTheFactsOfTheThreeLinesWithTheSameCallsAndVerdict) {
    const json bounds = {0, 0, 1512, 982};
    const json full = {{"current", 4}, {"maximum", 4}};
    // Each row after the first takes away something the verdict may depend on. Power at 2 of 4 is
    // dark, so being partly powered is not enough; in the last row full power does not help a
    // panel that has no mode and answers 2 for online.
    const StatusCase cases[] = {
        {"the default world: lit", default_world(), builtin_status(1, true, true, false, true, bounds, full, true), 1},
        {"no backlight service: null, lit by its level", world_of({panel(1), monitor(2, true)}),
         builtin_status(1, true, true, false, true, bounds, nullptr, true), 1},
        {"no service and asleep: dark without a read", world_of({with(panel(1), {{"asleep", 1}}), monitor(2, true)}),
         builtin_status(1, true, true, true, true, bounds, nullptr, false), 1},
        {"a service at 2 of 4: dark", world_of({panel(1), monitor(2, true)}, {backlight(kPanelVendor, kPanelModel, 2, 4)}),
         builtin_status(1, true, true, false, true, bounds, {{"current", 2}, {"maximum", 4}}, false), 1},
        {"no mode, online 2, no monitor", world_of({with(panel(1), {{"mode", false}, {"online", 2}})}, {backlight()}),
         builtin_status(1, false, true, false, false, bounds, full, false), 0},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.why);
        for (const char *command : {"status", "verify"}) {
            SCOPED_TRACE(command);
            const Outcome as_json = run_entry(c.world, {command, "--json"});
            const Outcome as_text = run_entry(c.world, {command});
            const bool lit = c.builtin["lit"].get<bool>();
            // A dark panel is a failure for "verify" alone; "status" has done its work once it has
            // reported. The comparison goes through std::string because two `const char *` would
            // be compared by address.
            EXPECT_EQ(as_json.status, std::string(command) == "verify" && !lit ? 1 : 0);
            EXPECT_EQ(as_json.status, as_text.status);
            EXPECT_EQ(as_json.err, "");
            EXPECT_EQ(json::parse(as_json.out), json({{"builtin", c.builtin}, {"awake_externals", c.awake_externals}}));
            EXPECT_EQ(as_json.out.find('\n'), as_json.out.size() - 1) << "one line";
            // Both runs start from the same world, so equal traces mean that "--json" changes only
            // how the facts are printed, not how they are gathered.
            EXPECT_EQ(as_json.trace, as_text.trace) << "the same queries in the same order";
        }
    }
}

TEST(StatusJson, WritesItsKeysInTheStatedOrder) {
    const Outcome outcome = run_entry(default_world(), {"status", "--json"});
    // Compared as text, since parsing would lose the order of the keys.
    EXPECT_EQ(outcome.out,
              "{\"builtin\":{\"id\":1,\"online\":true,\"active\":true,\"asleep\":false,\"mode\":true,"
              "\"bounds\":{\"x\":0,\"y\":0,\"width\":1512,\"height\":982},"
              "\"backlight_power\":{\"current\":4,\"maximum\":4},\"lit\":true},\"awake_externals\":1}\n");
}

TEST(StatusJson, SelectionFailuresAreTheSameLines) {
    const json two_panels = world_of({panel(1), panel(7), monitor(2, true)});
    const json no_panel = world_of({monitor(2, true)});
    for (const char *command : {"status", "verify"}) {
        SCOPED_TRACE(command);
        // No panel is selected, so there is nothing to report: not even an object with null in it
        // is printed.
        Outcome outcome = run_entry(two_panels, {command, "--json"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "More than one built-in display was reported.\n");
        outcome = run_entry(no_panel, {command, "--json"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err,
                  "No built-in display was found. Open the MacBook lid and run this in a local desktop session.\n");
    }
}

TEST(Version, PrintsTheProjectsVersionWithoutTouchingThePlatform) {
    // With a framework that cannot load, any attempt to use the platform before answering would
    // end in an error instead of the version.
    const json without_skylight = with(default_world(), {{"libraries", {{"skylight", false}}}});
    const Outcome outcome = run_entry(without_skylight, {"--version"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, std::string("lidgate ") + LIDGATE_PROJECT_VERSION + "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.trace.empty());
}

TEST(NewForms, AnythingElseAfterThemIsTheUsageError) {
    // The refused forms are a repeated option, an option before its command or with a command that
    // does not take it, an extra word, and a different letter case. "--json" alone is not a
    // command.
    const std::vector<std::vector<std::string>> refused = {
        {"list", "--json", "--json"}, {"status", "--json", "--json"}, {"list", "extra"},
        {"list", "--dim"},            {"verify", "--json", "x"},      {"--json"},
        {"--json", "list"},           {"brightness", "--json"},       {"on", "--json"},
        {"off", "--json"},            {"--version", "x"},             {"--version", "--json"},
        {"status", "--JSON"},         {"List"},                        {"--help", "--json"},
        {"list", "--brightness", "0.7"},
    };
    for (const std::vector<std::string> &arguments : refused) {
        // The label shows the first two words at most; the check on the size is there for the row
        // that has only one.
        SCOPED_TRACE(arguments.front() + " " + (arguments.size() > 1 ? arguments[1] : ""));
        const Outcome outcome = run_entry(default_world(), arguments);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, std::string(kUsage) + "\n");
        // An empty trace shows that the arguments are judged before the first platform call, so a
        // mistyped command cannot touch a display.
        EXPECT_TRUE(outcome.trace.empty());
    }
}

TEST(NewForms, LeaveTheUsageLineAsItIs) {
    const Outcome outcome = run_entry(default_world(), {"--help"});
    // Only the first line is pinned, and it names neither "list" nor "--json" nor "--version"; the
    // help text below it may change freely.
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')),
              "Usage: lidgate status | verify | brightness | dim | off [--dim] | on [--brightness <level>]");
}

}  // namespace
}  // namespace lidgate_test
