// "lidgate watch --only/--ignore/--settle": which monitors count at a desk, and how long
// one settles. The command line first (every bad form a usage error before anything is
// looked at), then scenes in virtual time with a desk monitor and a projector, what a
// look costs with patterns, and a person's own "on" or "toggle" beside a running watch.
#include "harness.h"
#include "watch_scenes.h"
#include "worlds.h"

#include "base/failure.h"
#include "cli/command_line.h"
#include "watch/rule.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace lidgate_test {
namespace {

// ---- The command line ----

// Parses in a child and prints what the watch was asked, so that a parse that ends
// the process shows up as its exit.
Outcome parse(const std::vector<std::string> &arguments) {
    return run_in_child(json(), [&] {
        std::vector<const char *> argv{"lidgate"};
        for (const std::string &argument : arguments) argv.push_back(argument.c_str());
        const CommandRequest request = parse_command_line(static_cast<int>(argv.size()), argv.data());
        const auto print = [](const char *name, const MonitorPatterns &patterns) {
            std::printf("%s=", name);
            for (uint32_t index = 0; index < patterns.count; ++index) {
                const MonitorPattern &pattern = patterns.patterns[index];
                std::printf("%s%u", index == 0 ? "" : ",", pattern.vendor);
                if (pattern.parts >= 2) std::printf(":%u", pattern.model);
                if (pattern.parts >= 3) std::printf(":%u", pattern.serial);
            }
            std::printf(" ");
        };
        print("only", request.watch.choice.only);
        print("ignore", request.watch.choice.ignore);
        std::printf("settle_us=%lld service=%d force=%d quiet=%d\n", static_cast<long long>(request.watch.settle_us),
                    request.service, request.watch.force, request.watch.quiet);
        return 0;
    });
}

std::vector<std::string> watch_with(std::initializer_list<std::string> options) {
    std::vector<std::string> arguments{"watch"};
    arguments.insert(arguments.end(), options);
    return arguments;
}

// DEL: D=4, E=5, L=12, five bits each, the first highest.
constexpr uint32_t kDell = (4u << 10) | (5u << 5) | 12u;
constexpr uint32_t kEpson = (5u << 10) | (16u << 5) | 19u;  // EPS

TEST(WatchOptions, ReadsEachFormOfAMonitorAndTheSettleTime) {
    struct Case {
        const char *why;
        std::vector<std::string> arguments;
        std::string request;
    };
    const std::string dell = std::to_string(kDell);
    const Case cases[] = {
        {"no options: every monitor, two seconds", watch_with({}), "only= ignore= settle_us=2000000 service=0 force=0 quiet=0"},
        {"a maker", watch_with({"--only", "DEL"}), "only=" + dell + " ignore= settle_us=2000000 service=0 force=0 quiet=0"},
        {"a maker and a model", watch_with({"--only", "DEL:16620"}),
         "only=" + dell + ":16620 ignore= settle_us=2000000 service=0 force=0 quiet=0"},
        {"a maker, a model and a serial", watch_with({"--ignore", "DEL:16620:7"}),
         "only= ignore=" + dell + ":16620:7 settle_us=2000000 service=0 force=0 quiet=0"},
        {"the lowest and highest letters", watch_with({"--only", "AZZ"}),
         "only=" + std::to_string((1u << 10) | (26u << 5) | 26u) + " ignore= settle_us=2000000 service=0 force=0 quiet=0"},
        {"a maker shown as its number", watch_with({"--only", "0x756E6B6E"}),
         "only=1970170734 ignore= settle_us=2000000 service=0 force=0 quiet=0"},
        {"its digits in either case", watch_with({"--only", "0xabcdef01"}),
         "only=2882400001 ignore= settle_us=2000000 service=0 force=0 quiet=0"},
        {"a number that packs letters matches as the same maker", watch_with({"--only", "0x000010AC"}),
         "only=" + dell + " ignore= settle_us=2000000 service=0 force=0 quiet=0"},
        {"model and serial at their bounds", watch_with({"--only", "DEL:0:4294967295"}),
         "only=" + dell + ":0:4294967295 ignore= settle_us=2000000 service=0 force=0 quiet=0"},
        {"leading zeros are the same number", watch_with({"--only", "DEL:007"}),
         "only=" + dell + ":7 ignore= settle_us=2000000 service=0 force=0 quiet=0"},
        {"every option, in any order, with --service among them",
         watch_with({"--settle", "5", "--only", "GSM", "--service", "--ignore", "EPS:2", "--only", "DEL:16620"}),
         "only=7789," + dell + ":16620 ignore=" + std::to_string(kEpson) + ":2 settle_us=5000000 service=1 force=0 quiet=0"},
        {"--force and --quiet, in any order among the others",
         watch_with({"--quiet", "--only", "DEL", "--force", "--service"}),
         "only=" + dell + " ignore= settle_us=2000000 service=1 force=1 quiet=1"},
        {"--force alone", watch_with({"--force"}), "only= ignore= settle_us=2000000 service=0 force=1 quiet=0"},
        {"eight of each, the most the watch keeps",
         watch_with({"--only", "AAA", "--only", "AAB", "--only", "AAC", "--only", "AAD", "--only", "AAE", "--only", "AAF",
                     "--only", "AAG", "--only", "AAH", "--ignore", "BBA", "--ignore", "BBB", "--ignore", "BBC",
                     "--ignore", "BBD", "--ignore", "BBE", "--ignore", "BBF", "--ignore", "BBG", "--ignore", "BBH"}),
         "only=1057,1058,1059,1060,1061,1062,1063,1064 ignore=2113,2114,2115,2116,2117,2118,2119,2120 "
         "settle_us=2000000 service=0 force=0 quiet=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = parse(c.arguments);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, c.request + "\n");
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(WatchOptions, RefusesEveryBadFormWithTheUsageLineBeforeTouchingThePlatform) {
    struct Case {
        const char *why;
        std::vector<std::string> arguments;
    };
    std::vector<std::string> nine_only{"watch"}, nine_ignored{"watch"};
    for (const char *maker : {"AAA", "AAB", "AAC", "AAD", "AAE", "AAF", "AAG", "AAH", "AAI"}) {
        nine_only.insert(nine_only.end(), {"--only", maker});
        nine_ignored.insert(nine_ignored.end(), {"--ignore", maker});
    }
    const Case cases[] = {
        {"a display ID: IDs change between sessions", watch_with({"--only", "2"})},
        {"a large display ID", watch_with({"--ignore", "724246789"})},
        {"--only without a monitor", watch_with({"--only"})},
        {"--ignore without a monitor", watch_with({"--ignore"})},
        {"an option where the monitor should be", watch_with({"--only", "--service"})},
        {"an empty monitor", watch_with({"--only", ""})},
        {"lower-case letters: list shows capitals", watch_with({"--only", "del"})},
        {"two letters", watch_with({"--only", "DE"})},
        {"four letters", watch_with({"--only", "DELL"})},
        {"a digit among the letters", watch_with({"--only", "D3L"})},
        {"the character before A", watch_with({"--only", "@AA"})},
        {"the character after Z", watch_with({"--only", "AA["})},
        {"a number with seven digits", watch_with({"--only", "0x10ACABC"})},
        {"a number with nine digits", watch_with({"--only", "0x000010ACA"})},
        {"a capital X", watch_with({"--only", "0X000010AC"})},
        {"a digit that is not hexadecimal", watch_with({"--only", "0x000010AG"})},
        {"an empty model", watch_with({"--only", "DEL:"})},
        {"an empty model before a serial", watch_with({"--only", "DEL::7"})},
        {"no maker", watch_with({"--only", ":16620"})},
        {"an empty serial", watch_with({"--only", "DEL:16620:"})},
        {"a fourth part", watch_with({"--only", "DEL:16620:7:1"})},
        {"a signed model", watch_with({"--only", "DEL:-1"})},
        {"a plus sign", watch_with({"--only", "DEL:+1"})},
        {"a blank before the model", watch_with({"--only", "DEL: 1"})},
        {"a model beyond 32 bits", watch_with({"--only", "DEL:4294967296"})},
        {"a serial beyond 32 bits", watch_with({"--only", "DEL:1:99999999999"})},
        {"letters after the model", watch_with({"--only", "DEL:1x"})},
        {"a hexadecimal model", watch_with({"--only", "DEL:0x10"})},
        {"nine --only", nine_only},
        {"nine --ignore", nine_ignored},
        {"--settle without seconds", watch_with({"--settle"})},
        {"--settle twice, even with the same value", watch_with({"--settle", "5", "--settle", "5"})},
        {"a bad settle time after good options", watch_with({"--only", "DEL", "--service", "--settle", "99"})},
        {"--service twice", watch_with({"--service", "--service"})},
        {"--force twice", watch_with({"--force", "--only", "DEL", "--force"})},
        {"--quiet twice", watch_with({"--quiet", "--quiet"})},
        {"--quiet is the watch's alone", {"off", "--quiet"}},
        {"--force where a monitor should be", watch_with({"--only", "--force"})},
        {"a monitor without its option", watch_with({"DEL"})},
        {"options of another command", watch_with({"--dim"})},
        {"--exec without its command", watch_with({"--exec"})},
        {"--exec twice, even with the same command", watch_with({"--exec", "true", "--exec", "true"})},
        {"--json twice", watch_with({"--json", "--json"})},
        {"case matters for the option", watch_with({"--Only", "DEL"})},
        {"the options before watch", {"--only", "DEL", "watch"}},
        {"the options belong to watch alone", {"status", "--only", "DEL"}},
        {"nor does on take a settle time", {"on", "--settle", "5"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The library is not even there: a usage error never gets as far as loading it.
        const Outcome outcome = run_entry(default_world(), c.arguments);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, std::string(kUsage) + "\n");
        EXPECT_TRUE(outcome.trace.empty()) << "the platform was called: " << outcome.trace.front();
    }
}

// The settle time's one rule, from the table that the login agent's script is held to
// as well (packaging/tests/check_login_agent.py): a word one takes, the other takes.
TEST(WatchOptions, TheSettleTimeIsPlainDecimalSecondsAsTheLoginAgentTakesThem) {
    std::ifstream file(LIDGATE_SETTLE_CASES);
    ASSERT_TRUE(file) << "cannot read " << LIDGATE_SETTLE_CASES;
    const json table = json::parse(file);
    ASSERT_FALSE(table.at("cases").empty());
    for (const json &row : table.at("cases")) {
        const std::string word = row.at("word");
        SCOPED_TRACE("--settle '" + word + "': " + row.value("why", row.value("refused", std::string())));
        if (row.contains("us")) {
            const Outcome outcome = parse(watch_with({"--settle", word}));
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(outcome.out, "only= ignore= settle_us=" + std::to_string(row.at("us").get<int64_t>()) +
                                       " service=0 force=0 quiet=0\n");
        } else {
            const Outcome outcome = run_entry(default_world(), watch_with({"--settle", word}));
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, std::string(kUsage) + "\n");
            EXPECT_TRUE(outcome.trace.empty()) << "the platform was called: " << outcome.trace.front();
        }
    }
}

// ---- Scenes in virtual time ----

// The panel (1), a desk monitor DEL 16620 #7 (2) and a projector EPS 2 (3), the two
// unplugged unless said otherwise.
json desk(bool desk_online, bool projector_online, const std::vector<json> &scripted) {
    json desk_monitor = monitor(2, true);
    desk_monitor.update({{"vendor", kDell}, {"model", 16620}, {"serial", 7}, {"online", desk_online ? 1 : 0}});
    json projector = monitor(3);
    projector.update({{"vendor", kEpson}, {"model", 2}, {"online", projector_online ? 1 : 0}});
    json world = world_of({panel(1), desk_monitor, projector}, {backlight()},
                          {desktop_window(41, {0, 0, 1512, 982}), desktop_window(42, {1512, 0, 2560, 1440})});
    world["events"] = json(scripted);
    return world;
}

const std::string kDeskOnline = "/displays/1/online";
const std::string kProjectorOnline = "/displays/2/online";

const std::string kOut = "An awake external display is here: taking the built-in display out.";
const std::string kOffDone = "lidgate off: Built-in display disconnected.";
// With options, "off" is told which monitor takes over: the desk monitor.
const std::string kOffOntoDeskDone = "lidgate off --onto 2: Built-in display disconnected.";
const std::string kBack = "No external display is online: bringing the built-in display back.";
const std::string kBackDone = "lidgate --recover 1: Built-in display reconnected.";

json panel_of(const Outcome &outcome) { return outcome.world["displays"][0]; }

std::vector<std::string> timed(const Outcome &outcome) {
    std::vector<std::string> lines;
    for (const LogLine &line : log_lines(outcome.out)) lines.push_back(std::to_string(line.second) + " " + line.text);
    return lines;
}

TEST(WatchOptions, OnlyTheDeskMonitorTakesThePanelOutAndAnyMonitorKeepsItOut) {
    // The projector comes at 5 s, the desk monitor at 15; the desk monitor goes at 30,
    // the projector at 40.
    const json world = desk(false, false,
                            {set_at(5, kProjectorOnline, 1), set_at(15, kDeskOnline, 1), set_at(30, kDeskOnline, 0),
                             set_at(40, kProjectorOnline, 0), signal_at(50, "TERM")});
    const Outcome outcome = watch(world, {"--only", "DEL"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(same_lines(timed(outcome), {
                                               "0 Watching the displays: only DEL; settling 2 s.",
                                               "0 The built-in display is display 1.",
                                               // Named, and nothing more for the projector: out 2 s
                                               // after the desk monitor.
                                               "5 EPS 2 arrived; the watch's options leave it out.",
                                               "15 DEL 16620 #7 arrived.",
                                               "17 " + kOut,
                                               "17 " + kOffOntoDeskDone,
                                               // The projector still shows a desktop at 30: the
                                               // panel comes back only when it goes too.
                                               "40 " + kBack,
                                               "40 " + kBackDone,
                                               "50 Stopping on SIGTERM.",
                                               "50 Stopped.",
                                           }));
    EXPECT_TRUE(lit_in_desktop(panel_of(outcome), outcome.world));
}

TEST(WatchOptions, AnIgnoredMonitorNeverTakesThePanelOutButKeepsAScreenLit) {
    // The projector is there from the start, with the panel in; the desk monitor comes
    // at 20 and goes at 30, the projector at 40.
    const json world = desk(false, true,
                            {set_at(20, kDeskOnline, 1), set_at(30, kDeskOnline, 0), set_at(40, kProjectorOnline, 0),
                             signal_at(45, "TERM")});
    const Outcome outcome = watch(world, {"--ignore", "EPS:2"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(same_lines(timed(outcome), {
                                               "0 Watching the displays: ignoring EPS:2; settling 2 s.",
                                               "0 The built-in display is display 1.",
                                               "20 DEL 16620 #7 arrived.",
                                               "22 " + kOut,
                                               "22 " + kOffOntoDeskDone,
                                               "40 " + kBack,
                                               "40 " + kBackDone,
                                               "45 Stopping on SIGTERM.",
                                               "45 Stopped.",
                                           }));
}

TEST(WatchOptions, ThePatternsDecideWhichArrivalTakesThePanelOut) {
    struct Case {
        const char *why;
        std::vector<std::string> options;
        int out_at;  // the second the panel goes out; -1: never
    };
    const Case cases[] = {
        {"without options the projector counts", {}, 7},
        {"the desk monitor's maker", {"--only", "DEL"}, 17},
        {"its maker and model", {"--only", "DEL:16620"}, 17},
        {"its maker, model and serial", {"--only", "DEL:16620:7"}, 17},
        {"another serial of the same model", {"--only", "DEL:16620:8"}, -1},
        {"another model of the same maker", {"--only", "DEL:1"}, -1},
        {"the maker as its number", {"--only", "0x000010AC"}, 17},
        {"either of two", {"--only", "GSM", "--only", "EPS"}, 7},
        {"the projector ignored", {"--ignore", "EPS"}, 17},
        {"the projector ignored by model", {"--ignore", "EPS:2"}, 17},
        {"another model of the projector's maker ignored", {"--ignore", "EPS:3"}, 7},
        {"an ignore beats an only", {"--only", "DEL", "--ignore", "DEL:16620:7"}, -1},
        {"both ignored", {"--ignore", "EPS", "--ignore", "DEL"}, -1},
    };
    const json world =
        desk(false, false, {set_at(5, kProjectorOnline, 1), set_at(15, kDeskOnline, 1), signal_at(25, "TERM")});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = watch(world, c.options);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const std::vector<std::string> log = log_texts(outcome.out);
        EXPECT_EQ(std::count(log.begin(), log.end(), kOut), c.out_at < 0 ? 0 : 1) << outcome.out;
        EXPECT_EQ(second_of(outcome.out, kOut), c.out_at) << outcome.out;
        if (c.out_at < 0) {
            EXPECT_FALSE(made_call(outcome, "posix_spawn")) << "nothing ran";
            EXPECT_TRUE(lit_in_desktop(panel_of(outcome), outcome.world));
        }
    }
}

TEST(WatchOptions, TheSettleTimeIsHowLongTheMonitorIsAwakeFirst) {
    struct Case {
        const char *why;
        std::vector<std::string> options;
        int out_at;
        const char *first_line;
    };
    // The desk monitor comes at 10 s; the watch is told at once and looks again when
    // the monitor has settled. (The log shows whole seconds.)
    const Case cases[] = {
        {"the usual two seconds", {}, 12, "Watching the displays."},
        {"two seconds, said", {"--settle", "2"}, 12, "Watching the displays."},
        {"half a second", {"--settle", "0.5"}, 10, "Watching the displays: settling 0.5 s."},
        {"five seconds", {"--settle", "5"}, 15, "Watching the displays: settling 5 s."},
        {"two and a half", {"--settle", "2.5"}, 12, "Watching the displays: settling 2.5 s."},
        {"a minute", {"--settle", "60"}, 70, "Watching the displays: settling 60 s."},
        {"with a pattern and --service", {"--service", "--only", "DEL:16620", "--settle", "5"}, 15,
         "Watching the displays: only DEL:16620; settling 5 s."},
    };
    const json world = desk(false, false, {set_at(10, kDeskOnline, 1), signal_at(75, "TERM")});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = watch(world, c.options);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const std::vector<std::string> log = log_texts(outcome.out);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0], c.first_line);
        EXPECT_EQ(second_of(outcome.out, kOut), c.out_at) << outcome.out;
    }
}

TEST(WatchOptions, ASleepingDeskMonitorIsNoReasonAndItsWakeNoArrival) {
    // Out at 2 s; the desk monitor sleeps from 10 to 20 (the panel stays out: it is
    // online), and the projector comes and goes meanwhile.
    const json world = desk(true, false,
                            {set_at(10, "/displays/1/asleep", 1), set_at(12, kProjectorOnline, 1),
                             set_at(16, kProjectorOnline, 0), set_at(20, "/displays/1/asleep", 0), signal_at(30, "TERM")});
    const Outcome outcome = watch(world, {"--only", "DEL"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<std::string> log = log_texts(outcome.out);
    EXPECT_EQ(std::count(log.begin(), log.end(), kOffOntoDeskDone), 1) << outcome.out;
    EXPECT_EQ(std::count(log.begin(), log.end(), kBack), 0) << outcome.out;
    EXPECT_EQ(std::count(log.begin(), log.end(), kBackDone), 1) << "only at the stop: " << outcome.out;
}

// ---- The rule: which comings are arrivals ----

TEST(WatchOptions, OnlyAMonitorThatWouldTakeThePanelOutArrives) {
    struct Case {
        const char *why;
        DisplayLook before, now;
        bool arrival;
    };
    // {builtin, panel, awake chosen, online, cut short, shape, online passed over}
    const Case cases[] = {
        {"a passed-over projector comes where nothing was", {1, PanelPlace::in_desktop, 0, 0, false, 0, 0},
         {1, PanelPlace::in_desktop, 0, 1, false, 0, 1}, false},
        {"the desk monitor comes where the projector is", {1, PanelPlace::in_desktop, 0, 1, false, 0, 1},
         {1, PanelPlace::in_desktop, 1, 2, false, 0, 1}, true},
        {"the projector comes where the desk monitor is", {1, PanelPlace::in_desktop, 1, 1, false, 0, 0},
         {1, PanelPlace::in_desktop, 1, 2, false, 0, 1}, false},
        {"the desk monitor comes where nothing was", {1, PanelPlace::in_desktop, 0, 0, false, 0, 0},
         {1, PanelPlace::in_desktop, 1, 1, false, 0, 0}, true},
        {"a chosen monitor online but asleep is there already", {1, PanelPlace::in_desktop, 0, 1, false, 0, 0},
         {1, PanelPlace::in_desktop, 1, 1, false, 0, 0}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        RuleState state = initial_rule_state({1, 0, true, kSettleMicroseconds, true});
        decide(state, c.before, PanelLight::not_assessed, kRecordNotRead, 0);
        EXPECT_EQ(is_arrival(state, c.now), c.arrival);
        // What a hand's "on" asked for ends exactly at an arrival.
        state.left_in_by_hand = true;
        decide(state, c.now, PanelLight::not_assessed, kRecordNotRead, 1'000'000);
        EXPECT_EQ(state.left_in_by_hand, !c.arrival);
    }
}

// ---- What a look costs ----

// The watch's own looks of a run, each the calls from one listing to the next.
std::vector<std::vector<std::string>> own_looks(const Outcome &outcome) {
    std::vector<std::vector<std::string>> looks;
    for (const std::string &line : own_lines(outcome.trace)) {
        if (line.rfind("SLSGetDisplayList(", 0) == 0) looks.emplace_back();
        if (!looks.empty()) looks.back().push_back(line);
    }
    return looks;
}

size_t questions_in(const std::vector<std::string> &look) {
    return std::count_if(look.begin(), look.end(), [](const std::string &call) { return call.rfind("CG", 0) == 0 || call.rfind("SLS", 0) == 0; });
}

TEST(WatchOptions, MatchingCostsAtMostTwoQuestionsAMonitorAndNoneWithoutPatterns) {
    // Both monitors online for ten idle minutes (a look a minute), the panel out.
    const json world = desk(true, true, {signal_at(600.5, "TERM")});
    const Outcome plain = watch(world, {});
    // The desk monitor matches its first pattern; the projector none, each asked its
    // model and serial once, the serial to find that it is not 1.
    const Outcome matched = watch(world, {"--only", "DEL:16620:7", "--only", "EPS:2:1", "--ignore", "DEL:16620:8"});
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(matched.status, 0);
    const std::vector<std::vector<std::string>> plain_looks = own_looks(plain), matched_looks = own_looks(matched);
    ASSERT_GE(matched_looks.size(), 10u);
    for (const std::string &call : own_lines(plain.trace)) {
        EXPECT_EQ(call.rfind("CGDisplaySerialNumber", 0), std::string::npos) << "without patterns: " << call;
        EXPECT_EQ(call.rfind("CGDisplayModelNumber(2)", 0), std::string::npos) << "without patterns: " << call;
    }
    // From the fifth look on nothing changes until the stop: idle looks, two online monitors.
    for (size_t index = 5; index + 2 < matched_looks.size() && index + 2 < plain_looks.size(); ++index) {
        // Each look begins with the list here; the next one's reading of the lid ends it.
        std::vector<std::string> look = matched_looks[index];
        EXPECT_EQ(take_out_lid_readings(look), 1u) << testing::PrintToString(matched_looks[index]);
        EXPECT_LE(questions_in(look), questions_in(plain_looks[index]) + 2 * 2) << testing::PrintToString(look);
        for (const std::string &call : look) {
            EXPECT_EQ(call.rfind("IO", 0), std::string::npos) << "no walk of the registry: " << call;
            EXPECT_EQ(call.rfind("posix_spawn", 0), std::string::npos) << call;
        }
    }
    // The patterns were asked about: each monitor's model and serial, once a look.
    const std::vector<std::string> &idle = matched_looks[6];
    for (const char *call : {"CGDisplayModelNumber(2) -> 16620", "CGDisplaySerialNumber(2) -> 7",
                             "CGDisplayModelNumber(3) -> 2", "CGDisplaySerialNumber(3) -> 0"}) {
        EXPECT_EQ(std::count(idle.begin(), idle.end(), call), 1) << call << " in " << testing::PrintToString(idle);
    }
}

TEST(WatchOptions, AMonitorLeftOutIsNoReasonToLookMoreOften) {
    // The panel in beside an ignored projector for ten idle minutes: the watch waits as
    // it does with no monitor, where one online that could take the panel out would be
    // looked at every second.
    const Outcome outcome = watch(desk(false, true, {signal_at(600.5, "TERM")}), {"--ignore", "EPS"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_LE(own_looks(outcome).size(), 15u) << "about a look a minute";
    EXPECT_FALSE(made_call(outcome, "posix_spawn"));
}

// ---- A person's own commands beside a running watch ----

json run_at(double seconds, const std::vector<std::string> &words) {
    return {{"at_us", static_cast<int64_t>(seconds * kSecond)}, {"run", words}};
}

const std::string kByHand = "The built-in display was brought back by hand: leaving it in until a monitor next arrives.";

// The lines of the log with this text, by the second each was written.
std::vector<int64_t> seconds_of(const Outcome &outcome, const std::string &text) {
    std::vector<int64_t> seconds;
    for (const LogLine &line : log_lines(outcome.out)) {
        if (line.text == text) seconds.push_back(line.second);
    }
    return seconds;
}

TEST(WatchOptions, AProjectorAfterAHandsOnIsNoArrivalButTheDeskMonitorIs) {
    // Out at once; the person's "on" at 5 s; the projector comes at 10; the desk
    // monitor goes at 20 (the projector keeps a screen lit) and comes again at 25.
    const json world = desk(true, false,
                            {run_at(5, {"on"}), set_at(10, kProjectorOnline, 1), set_at(20, kDeskOnline, 0),
                             set_at(25, kDeskOnline, 1), signal_at(35, "TERM")});
    const Outcome outcome = watch(world, {"--only", "DEL"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_EQ(outcome.world["ran"].size(), 1u) << outcome.world["ran"];
    EXPECT_EQ(outcome.world["ran"][0]["status"], 0) << outcome.world["ran"];
    EXPECT_EQ(seconds_of(outcome, kByHand).size(), 1u) << outcome.out;
    // Nothing for the projector; the desk monitor's return is an arrival, though a
    // projector was online all along.
    EXPECT_EQ(seconds_of(outcome, kOffOntoDeskDone), (std::vector<int64_t>{2, 27})) << outcome.out;
}

TEST(WatchOptions, TheMonitorTheOptionsChoseTakesOverThePanelsDesktop) {
    // Both monitors online from the start, the projector the main display: without the
    // watch's word, "off" would hand the panel's desktop to it, and the panel would
    // depend on a monitor the options leave out.
    json world = desk(true, true, {signal_at(10, "TERM")});
    world["displays"][1]["main"] = 0;
    world["displays"][2]["main"] = 1;
    const Outcome outcome = watch(world, {"--only", "DEL"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(seconds_of(outcome, kOffOntoDeskDone), (std::vector<int64_t>{2})) << outcome.out;
    const std::vector<std::string> mirrors = calls_of(outcome, "CGConfigureDisplayMirrorOfDisplay");
    ASSERT_EQ(mirrors.size(), 1u) << outcome.out;
    EXPECT_EQ(mirrors[0].rfind("CGConfigureDisplayMirrorOfDisplay(1, 2)", 0), 0u) << "onto the desk monitor: " << mirrors[0];
}

TEST(WatchOptions, AToggleBesideTheWatchCountsAsAHandsCommand) {
    // Out at once; the person toggles at 5 s (on) and at 15 (off).
    const json world = desk(true, false, {run_at(5, {"toggle"}), run_at(15, {"toggle"}), signal_at(25, "TERM")});
    const Outcome outcome = watch(world, {});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const json &ran = outcome.world["ran"];
    ASSERT_EQ(ran.size(), 2u) << ran;
    EXPECT_EQ(ran[0]["output"], "Built-in display reconnected.") << ran;
    EXPECT_EQ(ran[1]["output"], "Built-in display disconnected.") << ran;
    // The toggle's "on" left in until the person's own "off": the watch took the
    // panel out once, at the start, and leaves out what the person took out.
    EXPECT_EQ(seconds_of(outcome, kByHand).size(), 1u) << outcome.out;
    EXPECT_EQ(seconds_of(outcome, kOffDone), (std::vector<int64_t>{2})) << outcome.out;
    EXPECT_EQ(seconds_of(outcome, kBack).size(), 0u) << outcome.out;
    EXPECT_FALSE(in_desktop(panel_of(outcome))) << outcome.out;
}

}  // namespace
}  // namespace lidgate_test
