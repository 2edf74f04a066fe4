// The commands and the lid, in scenes of virtual time under both ways a panel a tool
// took out can come back (on an enable, or only through a lid cycle as on the base M3
// laptops): nothing is ever enabled behind a closed lid, a closed lid is said as such,
// and a Mac that cannot take the panel back keeps it unless told otherwise.
#include "harness.h"
#include "worlds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lidgate_test {
namespace {

const char *const kLidClosed = "The lid is closed: open it to bring the built-in display back.\n";
const char *const kNoBuiltin =
    "No built-in display was found. Open the MacBook lid and run this in a local desktop session.\n";
const char *const kRefusedOff =
    "On this Mac a built-in display taken out comes back only when the lid is closed and opened; run lidgate off "
    "--force to take it out anyway.\n";
const char *const kCloseAndOpen = "On this Mac, close the lid and open it again to bring the built-in display back.\n";
const char *const kReconnected = "Built-in display reconnected.\n";
const char *const kDisconnected = "Built-in display disconnected.\n";
const char *const kBaseM3 = "Mac15,12";

// The two values of the world's disabled_panel_returns: every scene runs under both.
const char *const kPanelReturns[] = {"on_enable", "on_lid_cycle"};

// One step of a scene: a person's change through lidgate-sim, or a lidgate command and
// how it must end.
struct Step {
    std::vector<std::string> words;  // lidgate-sim's, when `by_person`; else lidgate's
    bool by_person = false;
    int status = 0;
    std::string out;
    std::string err;
};

Step person(const std::string &pointer, const std::string &value) { return {{"set", pointer, value}, true, 0, "", ""}; }
Step command(std::vector<std::string> words, int status, std::string out, std::string err = "") {
    return {std::move(words), false, status, std::move(out), std::move(err)};
}

// Runs the steps in order on one world, each process taking the world where the last
// one left it (the record names the panel, as an earlier "off" left it), and returns
// the world at the end.
json play(json world, const std::vector<Step> &steps) {
    RunOptions options;
    options.record = "builtin 1\n";
    for (size_t index = 0; index < steps.size(); ++index) {
        const Step &step = steps[index];
        SCOPED_TRACE("step " + std::to_string(index + 1) + ": " + (step.by_person ? "lidgate-sim" : "lidgate") + " " +
                     step.words[0] + (step.words.size() > 1 ? " " + step.words[1] : ""));
        const Outcome outcome = run_program(step.by_person ? lidgate_sim_binary() : lidgate_binary(), world,
                                            step.words, options);
        if (!step.by_person) {
            EXPECT_EQ(outcome.status, step.status);
            EXPECT_EQ(outcome.out, step.out);
            EXPECT_EQ(outcome.err, step.err);
            expect_nothing_left(outcome);
        } else {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
        }
        world = outcome.world;
        EXPECT_EQ(world["enabled_behind_lid"], json::array()) << "nothing was enabled behind the closed lid";
    }
    return world;
}

int64_t panel_online(const json &world) { return world["displays"][0]["online"].get<int64_t>(); }

TEST(LidScenes, ThePanelOutAndTheLidClosedBesideAMonitorComesBackWhenItOpens) {
    for (const char *returns : kPanelReturns) {
        SCOPED_TRACE(returns);
        const json end = play(with(default_world(), {{"disabled_panel_returns", returns}}),
                              {
                                  command({"off"}, 0, kDisconnected),
                                  person("/lid", "closed"),
                                  // A person's "on", and every other way to bring the panel
                                  // back, is told why instead of enabling it behind the lid.
                                  command({"on"}, 1, "", kLidClosed),
                                  command({"--recover", "1"}, 1, "", kLidClosed),
                                  command({"toggle"}, 1, "", kLidClosed),
                                  command({"enable", "1"}, 1, "", kLidClosed),
                                  command({"status"}, 1, "", kNoBuiltin),
                                  person("/lid", "open"),
                                  command({"verify"}, 0,
                                          "Built-in display 1: online, active, awake, mode set, bounds 1512x982, "
                                          "backlight power 4/4.\nBuilt-in display appears lit.\nAwake external "
                                          "displays: 1.\n"),
                                  command({"on"}, 0, kReconnected),
                              });
        EXPECT_EQ(end["lid"], "open");
    }
}

TEST(LidScenes, TheMonitorUnpluggedBehindTheClosedLidSleepsTheMacUntilTheLidOpens) {
    for (const char *returns : kPanelReturns) {
        SCOPED_TRACE(returns);
        json world = play(with(default_world(), {{"disabled_panel_returns", returns}}),
                          {command({"off"}, 0, kDisconnected), person("/lid", "closed"),
                           person("/displays/1/online", "0")});
        EXPECT_EQ(world["asleep_for_lid"], true) << "nothing keeps the Mac awake";
        world = play(world, {person("/lid", "open"), command({"on"}, 0, kReconnected)});
        EXPECT_EQ(panel_online(world), 1) << "the lid cycle reconnected the panel";
    }
}

TEST(LidScenes, TheLidClosedWithThePanelInLeavesItToTheSystem) {
    for (const char *returns : kPanelReturns) {
        SCOPED_TRACE(returns);
        const json world = play(with(default_world(), {{"disabled_panel_returns", returns}}),
                                {
                                    person("/lid", "closed"),
                                    command({"off"}, 1, "", kNoBuiltin),
                                    command({"on"}, 1, "", kLidClosed),
                                    person("/lid", "open"),
                                    command({"on"}, 0, kReconnected),
                                });
        EXPECT_EQ(panel_online(world), 1);
    }
}

// The lid closes while "on" waits for a panel that stays dark: the enable that would
// follow is never made behind it.
TEST(LidScenes, OnReadsTheLidAgainJustBeforeItEnablesThePanel) {
    for (const char *returns : kPanelReturns) {
        SCOPED_TRACE(returns);
        const json world = with(desktop_world({}, {backlight(kPanelVendor, kPanelModel, 0, 4)}),
                                {{"disabled_panel_returns", returns},
                                 {"events", {{{"at_us", 100000}, {"set", "/lid"}, {"value", "closed"}}}}});
        const Outcome outcome = run_entry(world, {"on"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, kLidClosed);
        EXPECT_FALSE(made_call(outcome, "SLSConfigureDisplayEnabled")) << "no enable behind the lid";
        EXPECT_EQ(outcome.world["enabled_behind_lid"], json::array());
        expect_nothing_left(outcome);
    }
}

TEST(LidScenes, ABaseM3MacKeepsItsPanelUnlessForcedAndThenOnlyALidCycleBringsItBack) {
    for (const char *returns : kPanelReturns) {
        SCOPED_TRACE(returns);
        const bool only_lid_cycle = std::string(returns) == "on_lid_cycle";
        json world = play(with(default_world(), {{"disabled_panel_returns", returns}, {"model", kBaseM3}}),
                          {
                              command({"off"}, 1, "", kRefusedOff),
                              command({"off", "--dim"}, 1, "", kRefusedOff),
                          });
        EXPECT_EQ(panel_online(world), 1) << "refused before any change";
        EXPECT_EQ(world["displays"][0]["brightness"], 0.75) << "not even dimmed";
        world = play(world, {command({"off", "--force"}, 0, kDisconnected), person("/displays/1/online", "0")});
        // With the monitor gone the lid is open and nothing is lit: "on" brings the panel
        // back where an enable can, and says what will where it cannot.
        world = play(world, {only_lid_cycle ? command({"on"}, 1, "", kCloseAndOpen) : command({"on"}, 0, kReconnected)});
        EXPECT_EQ(panel_online(world), only_lid_cycle ? 0 : 1);
        world = play(world, {person("/lid", "closed"), person("/lid", "open"), command({"on"}, 0, kReconnected)});
        EXPECT_EQ(panel_online(world), 1);
    }
}

}  // namespace
}  // namespace lidgate_test
