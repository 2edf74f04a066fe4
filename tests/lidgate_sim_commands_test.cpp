// lidgate-sim's commands as the README uses them: displays added, removed and changed
// by their ID, the derived display list set like any other key, its help, and the
// table of every key of the world; and the default world's monitor, which the
// README's watch examples name.
#include "harness.h"
#include "watch_scenes.h"
#include "worlds.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace lidgate_test {
namespace {

// Runs the real lidgate-sim program on the given world. The outcome carries the world as the
// program left it, which is how the scenes below see both a change and its absence.
Outcome sim_tool(const json &world, const std::vector<std::string> &arguments) {
    return run_program(lidgate_sim_binary(), world, arguments);
}

// The default world is what a new user meets: a Dell monitor beside the panel, so
// that the README's `--only DEL:16620` matches it.
TEST(DefaultWorld, ItsMonitorIsTheDellTheReadmeNames) {
    // The list shows the vendor as letters and then the model number, the same two parts that the
    // filter below joins with a colon.
    const Outcome listed = run_program(lidgate_binary(), default_world(), {"list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("DEL 16620 #7"), std::string::npos) << listed.out;

    // Times are in seconds here. With a settling time of 5 the panel goes out at 5, not at 0. The
    // monitor leaves at 10 and the panel is brought back in that same second, without settling,
    // because nothing else would be lit. The signal at 20 ends the watch.
    const Outcome watched =
        watch(with(default_world(), events({set_at(10, "/displays/1/online", 0), signal_at(20, "TERM")})),
              {"--only", "DEL:16620", "--settle", "5"});
    // Stopping on SIGTERM is a normal end, so the status is 0.
    EXPECT_EQ(watched.status, 0) << watched.err;
    std::vector<std::string> lines;
    // Each entry is cut down to its second and its text, so whatever else a log line carries does
    // not matter to this test.
    for (const LogLine &line : log_lines(watched.out)) lines.push_back(std::to_string(line.second) + " " + line.text);
    EXPECT_TRUE(same_lines(lines, {
                                      "0 Watching the displays: only DEL:16620; settling 5 s.",
                                      "0 The built-in display is display 1.",
                                      "5 An awake external display is here: taking the built-in display out.",
                                      "5 lidgate off --onto 2: Built-in display disconnected.",
                                      "10 No external display is online: bringing the built-in display back.",
                                      "10 lidgate --recover 1: Built-in display reconnected.",
                                      "20 Stopping on SIGTERM.",
                                      "20 Stopped.",
                                  }));
}

// Two displays in the order an ID would not give: the monitor first.
json monitor_first() { return world_of({monitor(2), panel(1)}); }

TEST(LidgateSimCommands, DisplaysAreAddedRemovedAndChangedByTheirId) {
    struct Case {
        const char *why;
        json world;
        std::vector<std::string> arguments;
        json expected_displays;
        json expected_list;  // null: the world holds no list of its own
    };
    // A world that holds its own list has to have it kept in step by "add" and "remove". A world
    // without one, such as monitor_first, must not gain one from either command.
    const json listed_explicitly = with(monitor_first(), {{"display_list", {2, 1}}});
    const Case cases[] = {
        {"a key of the display with that ID, wherever it stands", monitor_first(), {"display", "2", "online", "0"},
         {with(monitor(2), {{"online", 0}}), panel(1)}, nullptr},
        {"a value that is not JSON is a string", monitor_first(), {"display", "1", "never", "[\"enable\"]"},
         {monitor(2), with(panel(1), {{"never", {"enable"}}})}, nullptr},
        {"added at the end", monitor_first(), {"add", "{\"id\": 3, \"vendor\": 1552}"},
         {monitor(2), panel(1), {{"id", 3}, {"vendor", 1552}}}, nullptr},
        {"added to a list the world holds", listed_explicitly, {"add", "{\"id\": 3}"},
         {monitor(2), panel(1), {{"id", 3}}}, {2, 1, 3}},
        {"an unlisted display stays off that list", listed_explicitly, {"add", "{\"id\": 3, \"listed\": false}"},
         {monitor(2), panel(1), {{"id", 3}, {"listed", false}}}, {2, 1}},
        // One element in braces is that element itself to some compilers: said as arrays.
        {"removed by its ID", monitor_first(), {"remove", "1"}, json::array({monitor(2)}), nullptr},
        {"removed from the list too, every time it is named", with(monitor_first(), {{"display_list", {1, 2, 1}}}),
         {"remove", "1"}, json::array({monitor(2)}), json::array({2})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = sim_tool(c.world, c.arguments);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.out, "");
        // A copy that is not const: indexing it with a missing key yields null, so a key the
        // command failed to write shows as a plain mismatch below.
        json displays = outcome.world["displays"];
        // What the simulator filled in is not the point here: only the keys given.
        for (size_t index = 0; index < displays.size() && index < c.expected_displays.size(); ++index) {
            for (const auto &[key, value] : c.expected_displays[index].items()) {
                EXPECT_EQ(displays[index][key], value) << "displays[" << index << "]." << key;
            }
        }
        // The loop above stops at the shorter of the two arrays, so a display too many or too few
        // is caught only here.
        EXPECT_EQ(displays.size(), c.expected_displays.size()) << displays.dump();
        if (c.expected_list.is_null()) {
            // The text after the check is built only when the check fails, that is when the key
            // exists, so the const world is never indexed with a key it lacks.
            EXPECT_FALSE(outcome.world.contains("display_list")) << outcome.world["display_list"].dump();
        } else {
            EXPECT_EQ(outcome.world["display_list"], c.expected_list);
        }
    }
}

TEST(LidgateSimCommands, EachMistakeByIdIsNamedAndTheWorldLeftAsItWas) {
    struct Case {
        const char *why;
        std::vector<std::string> arguments;
        std::string err;
    };
    // Messages name a display by its ID but a faulty value by its place. Display 2 stands first in
    // this world, so its key is /displays/0/online, and a third display being added would be
    // /displays/2. The ID 4294967296 is 2^32, one more than 32 bits can hold.
    const Case cases[] = {
        {"a display the world lacks", {"display", "9", "online", "0"},
         "lidgate-sim: cannot set display 9 online: the world has no display 9 (its displays: 2, 1)\n"},
        {"an array position is no ID", {"remove", "0"},
         "lidgate-sim: cannot remove display 0: the world has no display 0 (its displays: 2, 1)\n"},
        {"not a number", {"remove", "two"},
         "lidgate-sim: 'two' is not a display ID: a number, as `lidgate-sim show` lists them\n"},
        {"past 32 bits", {"display", "4294967296", "online", "0"},
         "lidgate-sim: '4294967296' is not a display ID: a number, as `lidgate-sim show` lists them\n"},
        {"a pointer for a key", {"display", "2", "bounds/0", "5"},
         "lidgate-sim: cannot set display 2 bounds/0: 'bounds/0' is not a key of a display (lidgate-sim keys lists "
         "them)\n"},
        {"a value of the wrong kind", {"display", "2", "online", "yes"},
         "lidgate-sim: cannot set display 2 online: /displays/0/online must be an integer or a boolean; the world is "
         "left as it was\n"},
        {"an ID taken already", {"add", "{\"id\": 1, \"builtin\": 1}"},
         "lidgate-sim: cannot add display 1: the world has a display 1 already\n"},
        {"a display without an ID", {"add", "{\"vendor\": 1552}"},
         "lidgate-sim: cannot add {\"vendor\": 1552}: a display needs an \"id\"\n"},
        {"not an object", {"add", "3"},
         "lidgate-sim: cannot add '3': a display is a JSON object, such as '{\"id\": 3}'\n"},
        {"an ID that is no display ID", {"add", "{\"id\": -3}"},
         "lidgate-sim: cannot add display -3: /displays/2/id must be a display ID; the world is left as it was\n"},
        {"a wrong count of words", {"display", "2", "online"}, ""},
    };
    // The IDs are 2 and 1 at positions 0 and 1. That makes "remove 0" a real test: position 0
    // exists while ID 0 does not, so a command that took the number for a position would remove
    // the monitor.
    const json world = monitor_first();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = sim_tool(world, c.arguments);
        EXPECT_EQ(outcome.status, 2);
        // An empty text in the table stands for the usage message, of which only the beginning is
        // checked, so its wording can grow without touching this test.
        if (!c.err.empty()) {
            EXPECT_EQ(outcome.err, c.err);
        } else {
            EXPECT_EQ(outcome.err.rfind("Usage: lidgate-sim ", 0), 0u) << outcome.err;
        }
        // The whole world is compared, not just the keys given as on success: a refused command
        // may not even write back the values the simulator would fill in.
        EXPECT_EQ(outcome.world, world) << "the world is left as it was";
    }

    // A misspelt key is kept with the warning that names the one meant.
    const Outcome misspelt = sim_tool(world, {"display", "1", "onlin", "0"});
    // A warning is no refusal: the status stays 0 where the mistakes above end with 2.
    EXPECT_EQ(misspelt.status, 0);
    EXPECT_EQ(misspelt.err,
              "lidgate-sim: warning: /displays/1/onlin is not a key the simulator knows; nothing reads it (did you "
              "mean /displays/1/online?)\n");
}

TEST(LidgateSimCommands, TheDerivedDisplayListIsSetLikeAnyKey) {
    struct Case {
        const char *why;
        json world;
        std::vector<std::string> arguments;
        json list;
    };
    // Display 2 is marked as unlisted, so the list derived from this world is 1, 3. Setting entry
    // 0 to 2 then gives 2, 3, and adding 9 at the end gives 1, 3, 9.
    const json unlisted_monitor = world_of({panel(1), with(monitor(2), {{"listed", false}}), monitor(3)});
    const Case cases[] = {
        {"one more entry, after those derived", world_of({panel(1), monitor(2)}), {"set", "/display_list/2", "3"},
         {1, 2, 3}},
        {"an entry replaced, the unlisted display still left out", unlisted_monitor,
         {"set", "/display_list/0", "2"}, {2, 3}},
        {"at the end", unlisted_monitor, {"set", "/display_list/-", "9"}, {1, 3, 9}},
        {"the whole list", world_of({panel(1), monitor(2)}), {"set", "/display_list", "[2]"}, {2}},
    };
    // None of these worlds holds a list at the start. The command has to derive it first, apply
    // the pointer to the result, and store the whole list, not only the entry it was given.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = sim_tool(c.world, c.arguments);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.world["display_list"], c.list);
    }
    // Two displays give entries 0 and 1, so index 2 would append, as in the first case above, and
    // index 3 would leave a hole. It is refused, and the list derived for the check is not stored
    // either.
    const Outcome gap = sim_tool(world_of({panel(1), monitor(2)}), {"set", "/display_list/3", "3"});
    EXPECT_EQ(gap.status, 2);
    EXPECT_EQ(gap.err, "lidgate-sim: cannot set /display_list/3: /display_list holds 2 entries; the next is "
                       "/display_list/2\n");
    EXPECT_FALSE(gap.world.contains("display_list")) << "the world is left as it was";
}

TEST(LidgateSimCommands, HelpIsAskedForAndAMistakeIsNot) {
    const json world = world_of({panel(1), monitor(2)});
    // Help that was asked for is a result: it goes to standard output with status 0. The loop
    // further down holds the opposite for mistakes, which get the usage on standard error, nothing
    // on standard output, and status 2.
    for (const char *help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const Outcome outcome = sim_tool(world, {help});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix that does not scan the rest of the text.
        EXPECT_EQ(outcome.out.rfind("Usage: lidgate-sim show | reset | set POINTER VALUE | load FILE\n", 0), 0u)
            << outcome.out;
        // The leading line break and two spaces pin each name to the start of its own line in the
        // help, so a mention inside another command's description does not count.
        for (const char *command : {"\n  add DISPLAY ", "\n  remove ID ", "\n  display ID KEY VALUE ", "\n  keys "}) {
            EXPECT_NE(outcome.out.find(command), std::string::npos) << command;
        }
    }
    // The first entry is an empty list of words, that is the program run with no arguments. The
    // last shows that --help counts only when it stands alone.
    for (const std::vector<std::string> &wrong : std::vector<std::vector<std::string>>{{}, {"--hlep"}, {"--help", "x"}}) {
        const Outcome outcome = sim_tool(world, wrong);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err.rfind("Usage: lidgate-sim ", 0), 0u) << outcome.err;
    }
}

// The first column of `lidgate-sim keys`, each key as a JSON pointer with N for an
// entry of an array.
std::set<std::string> keys_in_table(const std::string &table) {
    std::set<std::string> keys;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        // Only a row whose first cell opens with a backtick and a slash names a key. The heading
        // and the ruler under it are passed over.
        if (line.rfind("| `/", 0) != 0) continue;
        // The key starts at offset 3, after the bar, the space and the backtick, and runs to the
        // next backtick. In a row that begins "| `/lid` |" that backtick is at 7, so 7 - 3 = 4
        // characters are taken: /lid.
        keys.insert(line.substr(3, line.find('`', 3) - 3));
    }
    return keys;
}

// Every key the simulator reads has a row, and every row names a key it reads: the
// keys of a world as `show` completes it, with the optional keys given.
TEST(LidgateSimCommands, TheKeysTableHasARowForEveryKeyOfTheWorld) {
    // The table does not depend on a world, so a null one is passed.
    const Outcome table = sim_tool(json(), {"keys"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.rfind("| key | kind | default | meaning |\n|---|---|---|---|\n", 0), 0u) << table.out;
    const std::set<std::string> rows = keys_in_table(table.out);

    // These keys are added by hand because a completed world need not hold them. A new optional
    // key with a row in the table has to be added here too, or its row is reported below as one
    // without a key.
    const json world =
        with(default_world(), {{"session_lock_limit_us", 1000000}, {"ran", json::array()}, {"slept_us", 0}});
    const Outcome shown = sim_tool(world, {"show"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "") << "every key given is one the simulator knows";
    const json completed = json::parse(shown.out);
    std::set<std::string> keys;
    for (const auto &[key, value] : completed.items()) {
        // The table gives these two objects a row for each inner key, so the outer name is not
        // counted. Other keys count once under their own name, even when they hold an array:
        // "displays" gives /displays here, besides the /displays/N keys added below.
        if (key == "libraries" || key == "delays_us") {
            for (const auto &[inner, ignored] : value.items()) keys.insert("/" + key + "/" + inner);
        } else {
            keys.insert("/" + key);
        }
    }
    // Only the first display is looked at, so it has to show the full set of a display's keys. The
    // N stands for its index, as it does in the table.
    for (const auto &[key, value] : completed["displays"][0].items()) keys.insert("/displays/N/" + key);
    std::vector<std::string> without_row;
    std::vector<std::string> without_key;
    // The sets are compared in both directions and the differences collected, so a failure prints
    // the missing names in one go instead of two long sets to compare by eye.
    for (const std::string &key : keys) {
        if (rows.count(key) == 0) without_row.push_back(key);
    }
    for (const std::string &row : rows) {
        if (keys.count(row) == 0) without_key.push_back(row);
    }
    EXPECT_EQ(without_row, std::vector<std::string>()) << "keys the table lacks";
    EXPECT_EQ(without_key, std::vector<std::string>()) << "rows for keys the simulator does not read";
}

}  // namespace
}  // namespace lidgate_test
