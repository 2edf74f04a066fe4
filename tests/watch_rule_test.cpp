// The watch's rule, look by look, without a window server: when the panel goes out,
// when it comes back, how failures wait and what a wake starts again.
#include "watch/rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kSecond = 1'000'000;

DisplayLook look(PanelPlace panel, uint32_t awake, uint32_t online, CGDirectDisplayID builtin = 1) {
    return {builtin, panel, awake, online, false};
}

const DisplayLook kPanelAlone = look(PanelPlace::in_desktop, 0, 0);
const DisplayLook kPanelAndMonitor = look(PanelPlace::in_desktop, 1, 1);
const DisplayLook kOutWithMonitor = look(PanelPlace::out, 1, 1);
const DisplayLook kOutAlone = look(PanelPlace::out, 0, 0);
const DisplayLook kOutMonitorAsleep = look(PanelPlace::out, 0, 1);
const DisplayLook kMirrored = look(PanelPlace::mirrored, 1, 1);

struct Step {
    int64_t at_us;
    DisplayLook look;
    WatchAction expected;
    // The outcome of the action, when one runs.
    bool succeeds = true;
    PanelLight light = PanelLight::not_assessed;
};

const char *name_of(WatchAction action) {
    switch (action) {
        case WatchAction::none: return "none";
        case WatchAction::take_out: return "take_out";
        case WatchAction::bring_back: return "bring_back";
    }
    return "?";
}

void play(const char *why, const std::vector<Step> &steps) {
    SCOPED_TRACE(why);
    WatchState state = initial_watch_state(0);
    for (size_t index = 0; index < steps.size(); ++index) {
        const Step &step = steps[index];
        const WatchDecision decision = decide(state, step.look, step.light, step.at_us);
        EXPECT_STREQ(name_of(decision.action), name_of(step.expected)) << "at look " << index << ", "
                                                                       << step.at_us / 1000 << " ms";
        if (decision.action != WatchAction::none) record_action(state, decision.action, step.succeeds, step.at_us);
    }
}

TEST(WatchRule, TakesThePanelOutOnceAnAwakeMonitorHasSettled) {
    play("arrival: out after 2 s, not before",
         {{0, kPanelAlone, WatchAction::none},
          {1 * kSecond, kPanelAndMonitor, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::none},
          {3 * kSecond, kPanelAndMonitor, WatchAction::take_out},
          {4 * kSecond, kOutWithMonitor, WatchAction::none},
          {5 * kSecond, kOutWithMonitor, WatchAction::none}});
    play("a monitor that leaves during the settle time starts it again",
         {{0, kPanelAndMonitor, WatchAction::none},
          {1 * kSecond, kPanelAlone, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::none},
          {3 * kSecond, kPanelAndMonitor, WatchAction::none},
          {4 * kSecond, kPanelAndMonitor, WatchAction::take_out}});
    play("a monitor already there at start settles from the first look",
         {{0, kPanelAndMonitor, WatchAction::none}, {2 * kSecond, kPanelAndMonitor, WatchAction::take_out}});
    play("an online monitor that is asleep is not awake",
         {{0, look(PanelPlace::in_desktop, 0, 1), WatchAction::none},
          {5 * kSecond, look(PanelPlace::in_desktop, 0, 1), WatchAction::none}});
}

TEST(WatchRule, BringsThePanelBackAsSoonAsNoExternalDisplayIsOnline) {
    play("unplugged: back at the first look without one",
         {{0, kPanelAndMonitor, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::take_out},
          {3 * kSecond, kOutWithMonitor, WatchAction::none},
          {4 * kSecond, kOutAlone, WatchAction::bring_back},
          {5 * kSecond, kPanelAlone, WatchAction::none}});
    play("monitors asleep are no reason to bring it back",
         {{0, kOutWithMonitor, WatchAction::none}, {1 * kSecond, kOutMonitorAsleep, WatchAction::none},
          {60 * kSecond, kOutMonitorAsleep, WatchAction::none}});
    play("a panel out that no look has ever listed cannot be named, so nothing runs",
         {{0, look(PanelPlace::out, 0, 0, 0), WatchAction::none}});
    play("a panel that left the list is brought back by the ID remembered",
         {{0, kPanelAndMonitor, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::take_out},
          {3 * kSecond, look(PanelPlace::out, 0, 0, 0), WatchAction::bring_back}});
}

TEST(WatchRule, LeavesAMirroredPanelAlone) {
    play("a hold or the user's own mirroring",
         {{0, kMirrored, WatchAction::none},
          {5 * kSecond, kMirrored, WatchAction::none},
          {6 * kSecond, kPanelAndMonitor, WatchAction::none},
          {8 * kSecond, kPanelAndMonitor, WatchAction::take_out}});
}

TEST(WatchRule, KeepsTheRuleWhenSomethingElseBringsThePanelBack) {
    play("back while the monitor stays: out again after the settle time from then",
         {{0, kPanelAndMonitor, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::take_out},
          {3 * kSecond, kOutWithMonitor, WatchAction::none},
          {10 * kSecond, kPanelAndMonitor, WatchAction::none},
          {11 * kSecond, kPanelAndMonitor, WatchAction::none},
          {12 * kSecond, kPanelAndMonitor, WatchAction::take_out}});
}

TEST(WatchRule, TriesAFailedActionAgainAfterDoublingWaits) {
    std::vector<Step> steps;
    steps.push_back({0, kPanelAndMonitor, WatchAction::none});
    // Failures at 2 s, then after 2, 4, 8, 16, 32, 60 and 60 s.
    const int64_t failures[] = {2, 4, 8, 16, 32, 64, 124, 184};
    int64_t second = 2;
    for (int64_t failure : failures) {
        for (; second < failure; ++second) steps.push_back({second * kSecond, kPanelAndMonitor, WatchAction::none});
        steps.push_back({second * kSecond, kPanelAndMonitor, WatchAction::take_out, false});
        ++second;
    }
    steps.push_back({second * kSecond, kPanelAndMonitor, WatchAction::none});
    play("off keeps failing", steps);
    play("the other action does not wait for the failed one's retry",
         {{0, kPanelAndMonitor, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::take_out, false},
          {3 * kSecond, kOutAlone, WatchAction::bring_back}});
    play("a success ends the back-off",
         {{0, kOutAlone, WatchAction::bring_back, false},
          {1 * kSecond, kOutAlone, WatchAction::none},
          {2 * kSecond, kOutAlone, WatchAction::bring_back, true},
          {3 * kSecond, kPanelAndMonitor, WatchAction::none},
          {5 * kSecond, kPanelAndMonitor, WatchAction::take_out, false},
          {6 * kSecond, kPanelAndMonitor, WatchAction::none},
          {7 * kSecond, kPanelAndMonitor, WatchAction::take_out}});
}

TEST(WatchRule, AWakeStartsTheSettleTimeAndTheBackOffAgain) {
    WatchState state = initial_watch_state(0);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 0).action, WatchAction::none);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 2 * kSecond).action, WatchAction::take_out);
    record_action(state, WatchAction::take_out, false, 2 * kSecond);
    record_action(state, WatchAction::take_out, false, 4 * kSecond);  // the next wait is 8 s
    // The Mac slept an hour; the panel came back with the wake.
    start_afresh(state);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 3600 * kSecond).action, WatchAction::none);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 3601 * kSecond).action, WatchAction::none);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 3602 * kSecond).action, WatchAction::take_out);
    record_action(state, WatchAction::take_out, false, 3602 * kSecond);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 3603 * kSecond).action, WatchAction::none);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 3604 * kSecond).action, WatchAction::take_out) << "2 s, not 8";
}

TEST(WatchRule, NamesThePanelByTheLatestLookElseByTheRecord) {
    WatchState state = initial_watch_state(4);
    // The panel out of the display list: no look names it, and no monitor is online.
    const DisplayLook unlisted = look(PanelPlace::out, 0, 0, 0);
    EXPECT_EQ(decide(state, unlisted, PanelLight::not_assessed, 0).action, WatchAction::bring_back);
    EXPECT_EQ(state.builtin, 4u) << "the record's ID serves until a look finds the panel";
    record_action(state, WatchAction::bring_back, false, 0);
    EXPECT_EQ(decide(state, look(PanelPlace::in_desktop, 0, 0, 7), PanelLight::not_assessed, kSecond).note,
              WatchNote::found_builtin);
    EXPECT_EQ(state.builtin, 7u);
    // Enabled again, the panel may come back under another ID: the latest one counts.
    EXPECT_EQ(decide(state, look(PanelPlace::in_desktop, 0, 0, 9), PanelLight::not_assessed, 2 * kSecond).note,
              WatchNote::found_builtin);
    EXPECT_EQ(state.builtin, 9u);
    EXPECT_EQ(decide(state, look(PanelPlace::out, 0, 0, 0), PanelLight::not_assessed, 3 * kSecond).action,
              WatchAction::bring_back);
    EXPECT_EQ(state.builtin, 9u) << "a look without the panel keeps the latest ID";
}

TEST(WatchRule, TracksWhoTookThePanelOut) {
    WatchState state = initial_watch_state(0);
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, 0);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 2 * kSecond).action, WatchAction::take_out);
    record_action(state, WatchAction::take_out, true, 2 * kSecond);
    EXPECT_TRUE(state.took_out);
    decide(state, kOutWithMonitor, PanelLight::not_assessed, 3 * kSecond);
    EXPECT_TRUE(state.took_out);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 4 * kSecond).note, WatchNote::came_back);
    EXPECT_FALSE(state.took_out) << "back in the desktop by someone else's doing";
}

TEST(WatchRule, BringsBackAPanelThatIsInTheDesktopButDarkWhenItIsTheOnlyScreen) {
    play("dark at the unplug: brought back as if it were out",
         {{0, kPanelAndMonitor, WatchAction::none},
          {1 * kSecond, kPanelAlone, WatchAction::bring_back, true, PanelLight::dark},
          {2 * kSecond, kPanelAlone, WatchAction::none, true, PanelLight::lit}});
    play("still dark after a bring-back: tried again after the back-off, not at every look",
         {{0, kPanelAlone, WatchAction::bring_back, false, PanelLight::dark},
          {1 * kSecond, kPanelAlone, WatchAction::none},
          {2 * kSecond, kPanelAlone, WatchAction::bring_back, true},
          {3 * kSecond, kPanelAlone, WatchAction::none, true, PanelLight::lit},
          {9 * kSecond, kPanelAlone, WatchAction::none}});
    play("dark with a monitor online is the monitor's business",
         {{0, look(PanelPlace::in_desktop, 0, 1), WatchAction::none, true, PanelLight::dark},
          {5 * kSecond, look(PanelPlace::in_desktop, 0, 1), WatchAction::none}});
}

TEST(WatchRule, LeavesAPanelInThatAHandBroughtBackUntilAMonitorNextArrives) {
    WatchState state = initial_watch_state(0);
    decide(state, kOutWithMonitor, PanelLight::not_assessed, 0);
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, kSecond);
    leave_in_by_hand(state);
    for (int64_t second = 2; second < 60; ++second) {
        EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, second * kSecond).action, WatchAction::none);
    }
    // The monitor sleeps and wakes: still no arrival.
    decide(state, look(PanelPlace::in_desktop, 0, 1), PanelLight::not_assessed, 60 * kSecond);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 70 * kSecond).action, WatchAction::none);
    // Unplugged, then plugged in again: an arrival, and out it goes once settled.
    decide(state, kPanelAlone, PanelLight::not_assessed, 80 * kSecond);
    EXPECT_TRUE(is_arrival(state, kPanelAndMonitor));
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, 81 * kSecond);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 83 * kSecond).action, WatchAction::take_out);

    // The user's own "lidgate off" ends it too.
    state = initial_watch_state(0);
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, 0);
    leave_in_by_hand(state);
    decide(state, kOutWithMonitor, PanelLight::not_assessed, kSecond);
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, 2 * kSecond);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 4 * kSecond).action, WatchAction::take_out);
}

TEST(WatchRule, AssessesThePanelAtTheLookThatFindsTheLastMonitorGone) {
    WatchState state = initial_watch_state(0);
    EXPECT_FALSE(must_assess(state, kPanelAlone)) << "the first look has nothing to compare";
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, 0);
    EXPECT_TRUE(must_assess(state, kPanelAlone));
    EXPECT_FALSE(must_assess(state, kPanelAndMonitor));
    EXPECT_FALSE(must_assess(state, kOutAlone)) << "out is brought back without it";
    decide(state, kPanelAlone, PanelLight::lit, kSecond);
    EXPECT_FALSE(must_assess(state, kPanelAlone)) << "idle looks stay lean";
}

}  // namespace
