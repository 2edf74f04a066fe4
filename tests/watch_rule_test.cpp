// The watch's rule, look by look, without a window server: when the panel goes out,
// when it comes back, how failures wait and what a wake starts again.
#include "watch/rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Times throughout are in microseconds, the unit of `at_us`, so a step written as `3 * kSecond`
// happens 3,000,000 us after the start.
constexpr int64_t kSecond = 1'000'000;

// The two counts are of external displays, awake first and then online. Passing 0 as `builtin`
// makes a look that did not find the panel, which tests the ID the state remembers.
DisplayLook look(PanelPlace panel, uint32_t awake, uint32_t online, CGDirectDisplayID builtin = 1) {
    return {builtin, panel, awake, online, false, 0};
}

const DisplayLook kPanelAlone = look(PanelPlace::in_desktop, 0, 0);
const DisplayLook kPanelAndMonitor = look(PanelPlace::in_desktop, 1, 1);
const DisplayLook kOutWithMonitor = look(PanelPlace::out, 1, 1);
const DisplayLook kOutAlone = look(PanelPlace::out, 0, 0);
// One monitor online and none awake: this differs from `kOutAlone` only in the online count, and
// that count alone decides whether the panel is brought back.
const DisplayLook kOutMonitorAsleep = look(PanelPlace::out, 0, 1);
const DisplayLook kMirrored = look(PanelPlace::mirrored, 1, 1);

// One look and what must come of it. The members are filled by position, so a step that gives
// `light` has to spell out `succeeds` as well, even where no action runs.
struct Step {
    int64_t at_us;
    DisplayLook look;
    WatchAction expected;
    // The outcome of the action, when one runs.
    bool succeeds = true;
    PanelLight light = PanelLight::not_assessed;
};

// Turns an action into text so that a failed expectation prints names instead of numbers. The
// switch has no default, which lets the compiler warn when an action is added without a name here.
const char *name_of(WatchAction action) {
    switch (action) {
        case WatchAction::none: return "none";
        case WatchAction::take_out: return "take_out";
        case WatchAction::bring_back: return "bring_back";
    }
    return "?";
}

// Runs one scripted sequence on a state of its own, so nothing carries over from one call to the
// next. The state starts with ID 0, meaning no panel is remembered until a look supplies one.
void play(const char *why, const std::vector<Step> &steps) {
    SCOPED_TRACE(why);
    WatchState state = initial_watch_state(0);
    for (size_t index = 0; index < steps.size(); ++index) {
        const Step &step = steps[index];
        const WatchDecision decision = decide(state, step.look, step.light, step.at_us);
        // The index and the time tell which step failed, since the loop carries on after a
        // mismatch.
        EXPECT_STREQ(name_of(decision.action), name_of(step.expected)) << "at look " << index << ", "
                                                                       << step.at_us / 1000 << " ms";
        // What gets recorded is the action the rule chose, not the one expected, so the state
        // stays true to the rule after a mismatch. It is recorded at the time of the look, and the
        // retry wait counts from there.
        if (decision.action != WatchAction::none) record_action(state, decision.action, step.succeeds, step.at_us);
    }
}

TEST(WatchRule, TakesThePanelOutOnceAnAwakeMonitorHasSettled) {
    // The monitor is first seen at 1 s, so the 2 s settle time ends at 3 s. The look at 2 s is
    // only 1 s into it and must do nothing.
    play("arrival: out after 2 s, not before",
         {{0, kPanelAlone, WatchAction::none},
          {1 * kSecond, kPanelAndMonitor, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::none},
          {3 * kSecond, kPanelAndMonitor, WatchAction::take_out},
          {4 * kSecond, kOutWithMonitor, WatchAction::none},
          {5 * kSecond, kOutWithMonitor, WatchAction::none}});
    // Counted from the first sighting at 0 s, the look at 2 s would already act. The gap at 1 s
    // moves the start to 2 s and the action to 4 s.
    play("a monitor that leaves during the settle time starts it again",
         {{0, kPanelAndMonitor, WatchAction::none},
          {1 * kSecond, kPanelAlone, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::none},
          {3 * kSecond, kPanelAndMonitor, WatchAction::none},
          {4 * kSecond, kPanelAndMonitor, WatchAction::take_out}});
    play("a monitor already there at start settles from the first look",
         {{0, kPanelAndMonitor, WatchAction::none}, {2 * kSecond, kPanelAndMonitor, WatchAction::take_out}});
    // Five seconds is well past the settle time, so this fails if the rule counts online monitors
    // where it should count awake ones.
    play("an online monitor that is asleep is not awake",
         {{0, look(PanelPlace::in_desktop, 0, 1), WatchAction::none},
          {5 * kSecond, look(PanelPlace::in_desktop, 0, 1), WatchAction::none}});
}

TEST(WatchRule, BringsThePanelBackAsSoonAsNoExternalDisplayIsOnline) {
    // Bringing back has no settle time: the look at 4 s is the first with no monitor online, and
    // it acts at once. Waiting would leave the user without a screen.
    play("unplugged: back at the first look without one",
         {{0, kPanelAndMonitor, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::take_out},
          {3 * kSecond, kOutWithMonitor, WatchAction::none},
          {4 * kSecond, kOutAlone, WatchAction::bring_back},
          {5 * kSecond, kPanelAlone, WatchAction::none}});
    play("monitors asleep are no reason to bring it back",
         {{0, kOutWithMonitor, WatchAction::none}, {1 * kSecond, kOutMonitorAsleep, WatchAction::none},
          {60 * kSecond, kOutMonitorAsleep, WatchAction::none}});
    // Both sources of an ID are empty here: the look carries 0 and so does the fresh state. This
    // is the one case where the panel is out, no monitor is online and still nothing is done.
    play("a panel out that no look has ever listed cannot be named, so nothing runs",
         {{0, look(PanelPlace::out, 0, 0, 0), WatchAction::none}});
    // The look at 3 s carries ID 0, but the looks before it stored ID 1 in the state, and that is
    // enough to act on.
    play("a panel that left the list is brought back by the ID remembered",
         {{0, kPanelAndMonitor, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::take_out},
          {3 * kSecond, look(PanelPlace::out, 0, 0, 0), WatchAction::bring_back}});
}

TEST(WatchRule, LeavesAMirroredPanelAlone) {
    // Time spent mirrored does not count towards settling, though a monitor was awake all along.
    // The count starts at 6 s, when the panel is seen in the desktop, so the action comes at 8 s
    // and not at 6 s.
    play("a hold or the user's own mirroring",
         {{0, kMirrored, WatchAction::none},
          {5 * kSecond, kMirrored, WatchAction::none},
          {6 * kSecond, kPanelAndMonitor, WatchAction::none},
          {8 * kSecond, kPanelAndMonitor, WatchAction::take_out}});
}

TEST(WatchRule, KeepsTheRuleWhenSomethingElseBringsThePanelBack) {
    // The monitor has been awake since 0 s, yet the look at 10 s must not act: the panel's return
    // starts a new settle time, which ends at 12 s.
    play("back while the monitor stays: out again after the settle time from then",
         {{0, kPanelAndMonitor, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::take_out},
          {3 * kSecond, kOutWithMonitor, WatchAction::none},
          {10 * kSecond, kPanelAndMonitor, WatchAction::none},
          {11 * kSecond, kPanelAndMonitor, WatchAction::none},
          {12 * kSecond, kPanelAndMonitor, WatchAction::take_out}});
}

TEST(WatchRule, TriesAFailedActionAgainAfterDoublingWaits) {
    // The steps are generated, with a look every second between the failures, so that a retry that
    // comes too early is caught as well as one that comes too late.
    std::vector<Step> steps;
    steps.push_back({0, kPanelAndMonitor, WatchAction::none});
    // Failures at 2 s, then after 2, 4, 8, 16, 32, 60 and 60 s.
    const int64_t failures[] = {2, 4, 8, 16, 32, 64, 124, 184};
    int64_t second = 2;
    // `second` carries on from one failure to the next. Between the failures at 4 s and 8 s, for
    // example, the looks at 5, 6 and 7 s must all do nothing.
    for (int64_t failure : failures) {
        for (; second < failure; ++second) steps.push_back({second * kSecond, kPanelAndMonitor, WatchAction::none});
        steps.push_back({second * kSecond, kPanelAndMonitor, WatchAction::take_out, false});
        ++second;
    }
    // This look is at 185 s, one second after the last failure, and checks that the longest wait
    // is still being kept.
    steps.push_back({second * kSecond, kPanelAndMonitor, WatchAction::none});
    play("off keeps failing", steps);
    // The failed take-out may not be retried before 4 s. Each action keeps its own wait, so the
    // bring-back still runs at 3 s.
    play("the other action does not wait for the failed one's retry",
         {{0, kPanelAndMonitor, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::take_out, false},
          {3 * kSecond, kOutAlone, WatchAction::bring_back}});
    // The bring-back fails once and then succeeds. When the take-out fails at 5 s its retry comes
    // at 7 s, which is the first wait of 2 s and not a doubled one of 4 s.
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
    // Two failures in a row are recorded by hand, without looks in between, to push the back-off
    // beyond its first step before the wake.
    record_action(state, WatchAction::take_out, false, 2 * kSecond);
    record_action(state, WatchAction::take_out, false, 4 * kSecond);  // the next wait is 8 s
    // The Mac slept an hour; the panel came back with the wake.
    start_afresh(state);
    // Without the fresh start this look would act at once, as the old settle time and the old
    // retry time have both long passed. Now settling begins at 3600 s and ends at 3602 s.
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 3600 * kSecond).action, WatchAction::none);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 3601 * kSecond).action, WatchAction::none);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 3602 * kSecond).action, WatchAction::take_out);
    record_action(state, WatchAction::take_out, false, 3602 * kSecond);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 3603 * kSecond).action, WatchAction::none);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 3604 * kSecond).action, WatchAction::take_out) << "2 s, not 8";
}

TEST(WatchRule, NamesThePanelByTheLatestLookElseByTheRecord) {
    // The state begins with ID 4, as if an earlier record had named the panel, whereas the other
    // tests begin with 0.
    WatchState state = initial_watch_state(4);
    // The panel out of the display list: no look names it, and no monitor is online.
    const DisplayLook unlisted = look(PanelPlace::out, 0, 0, 0);
    EXPECT_EQ(decide(state, unlisted, PanelLight::not_assessed, 0).action, WatchAction::bring_back);
    EXPECT_EQ(state.builtin, 4u) << "the record's ID serves until a look finds the panel";
    record_action(state, WatchAction::bring_back, false, 0);
    // A look that lists the panel replaces the remembered ID, and the note reports the change. It
    // does so again for 9 below, so the note is not limited to the first discovery.
    EXPECT_EQ(decide(state, look(PanelPlace::in_desktop, 0, 0, 7), PanelLight::not_assessed, kSecond).note,
              WatchNote::found_builtin);
    EXPECT_EQ(state.builtin, 7u);
    // Enabled again, the panel may come back under another ID: the latest one counts.
    EXPECT_EQ(decide(state, look(PanelPlace::in_desktop, 0, 0, 9), PanelLight::not_assessed, 2 * kSecond).note,
              WatchNote::found_builtin);
    EXPECT_EQ(state.builtin, 9u);
    // The bring-back that failed at 0 s could be retried from 2 s, so at 3 s no wait stands in the
    // way and the result depends on the remembered ID alone.
    EXPECT_EQ(decide(state, look(PanelPlace::out, 0, 0, 0), PanelLight::not_assessed, 3 * kSecond).action,
              WatchAction::bring_back);
    EXPECT_EQ(state.builtin, 9u) << "a look without the panel keeps the latest ID";
}

TEST(WatchRule, TracksWhoTookThePanelOut) {
    WatchState state = initial_watch_state(0);
    // The result is dropped because the call is made for its effect on the state: it starts the
    // settle time that the next look needs.
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, 0);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 2 * kSecond).action, WatchAction::take_out);
    record_action(state, WatchAction::take_out, true, 2 * kSecond);
    EXPECT_TRUE(state.took_out);
    // A look that finds the panel still out must leave the flag set. Only finding it back in the
    // desktop clears it.
    decide(state, kOutWithMonitor, PanelLight::not_assessed, 3 * kSecond);
    EXPECT_TRUE(state.took_out);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 4 * kSecond).note, WatchNote::came_back);
    EXPECT_FALSE(state.took_out) << "back in the desktop by someone else's doing";
}

TEST(WatchRule, BringsBackAPanelThatIsInTheDesktopButDarkWhenItIsTheOnlyScreen) {
    // The panel counts as in the desktop, but with no monitor online and its light judged dark it
    // is treated like one that is out, with no settle time. Once it is judged lit, nothing more is
    // done.
    play("dark at the unplug: brought back as if it were out",
         {{0, kPanelAndMonitor, WatchAction::none},
          {1 * kSecond, kPanelAlone, WatchAction::bring_back, true, PanelLight::dark},
          {2 * kSecond, kPanelAlone, WatchAction::none, true, PanelLight::lit}});
    // The looks at 1 s and 2 s carry no assessment, yet the retry still comes at 2 s. The state
    // therefore has to remember that the panel was dark until a later look judges it lit.
    play("still dark after a bring-back: tried again after the back-off, not at every look",
         {{0, kPanelAlone, WatchAction::bring_back, false, PanelLight::dark},
          {1 * kSecond, kPanelAlone, WatchAction::none},
          {2 * kSecond, kPanelAlone, WatchAction::bring_back, true},
          {3 * kSecond, kPanelAlone, WatchAction::none, true, PanelLight::lit},
          {9 * kSecond, kPanelAlone, WatchAction::none}});
    // The monitor is asleep but online, so the panel is not the only screen and its darkness
    // starts nothing.
    play("dark with a monitor online is the monitor's business",
         {{0, look(PanelPlace::in_desktop, 0, 1), WatchAction::none, true, PanelLight::dark},
          {5 * kSecond, look(PanelPlace::in_desktop, 0, 1), WatchAction::none}});
}

TEST(WatchRule, LeavesAPanelInThatAHandBroughtBackUntilAMonitorNextArrives) {
    WatchState state = initial_watch_state(0);
    // The panel is seen out and then in, as when a person has brought it back. `leave_in_by_hand`
    // is called after the look that finds it there.
    decide(state, kOutWithMonitor, PanelLight::not_assessed, 0);
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, kSecond);
    leave_in_by_hand(state);
    // Without the mark the panel would go out 2 s after its return, at 3 s. Looking each second up
    // to 59 s shows that the mark does not lapse with time.
    for (int64_t second = 2; second < 60; ++second) {
        EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, second * kSecond).action, WatchAction::none);
    }
    // The monitor sleeps and wakes: still no arrival.
    decide(state, look(PanelPlace::in_desktop, 0, 1), PanelLight::not_assessed, 60 * kSecond);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 70 * kSecond).action, WatchAction::none);
    // Unplugged, then plugged in again: an arrival, and out it goes once settled.
    decide(state, kPanelAlone, PanelLight::not_assessed, 80 * kSecond);
    // `is_arrival` compares a new look with what the state holds from the one before, so it has to
    // be asked before `decide` takes that look in.
    EXPECT_TRUE(is_arrival(state, kPanelAndMonitor));
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, 81 * kSecond);
    // The arrival at 81 s ends the mark and starts a settle time of 2 s, which gives 83 s.
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 83 * kSecond).action, WatchAction::take_out);

    // The user's own "lidgate off" ends it too.
    state = initial_watch_state(0);
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, 0);
    leave_in_by_hand(state);
    // Seeing the panel out is what ends the mark here, with no new arrival of a monitor. When the
    // panel returns at 2 s the usual settle time applies, and it goes out at 4 s.
    decide(state, kOutWithMonitor, PanelLight::not_assessed, kSecond);
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, 2 * kSecond);
    EXPECT_EQ(decide(state, kPanelAndMonitor, PanelLight::not_assessed, 4 * kSecond).action, WatchAction::take_out);
}

TEST(WatchRule, AssessesThePanelAtTheLookThatFindsTheLastMonitorGone) {
    // `must_assess` judges a look against the state left by the previous one, so in this test it
    // is asked before the look is passed to `decide`. Asking does not use up the answer.
    WatchState state = initial_watch_state(0);
    EXPECT_FALSE(must_assess(state, kPanelAlone)) << "the first look has nothing to compare";
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, 0);
    // The state last saw a monitor online and this look has none: the panel may now be the only
    // screen, so its light matters.
    EXPECT_TRUE(must_assess(state, kPanelAlone));
    EXPECT_FALSE(must_assess(state, kPanelAndMonitor));
    EXPECT_FALSE(must_assess(state, kOutAlone)) << "out is brought back without it";
    decide(state, kPanelAlone, PanelLight::lit, kSecond);
    // The previous look had no monitor either, so nothing has changed and the light need not be
    // judged again.
    EXPECT_FALSE(must_assess(state, kPanelAlone)) << "idle looks stay lean";
    start_afresh(state);
    EXPECT_TRUE(must_assess(state, kPanelAlone)) << "the first look after a wake";
    // Even just after a wake, a monitor that is online makes the assessment unnecessary.
    EXPECT_FALSE(must_assess(state, kPanelAndMonitor));
    decide(state, kPanelAlone, PanelLight::lit, 2 * kSecond);
    EXPECT_FALSE(must_assess(state, kPanelAlone)) << "and only the first";
}


// ---- When the rule needs a look ----

TEST(WatchRule, SaysWhenItNeedsTheNextLook) {
    // `before` sets up the state, then one more look is decided and the rule is asked for its next
    // time. `next_us` is a moment on the same clock as `at_us`, not a delay.
    struct Case {
        const char *why;
        std::vector<Step> before;  // played first
        DisplayLook look;          // then decided at `at_us`
        int64_t at_us;
        int64_t next_us;
    };
    const DisplayLook monitor_asleep = look(PanelPlace::in_desktop, 0, 1);
    // The expected times follow from the waits: a monitor first seen at 1.5 s is settled at 3.5 s,
    // and an off that failed at 2 s is retried at 4 s. A bring-back that failed at 0 s and at 2 s
    // waits 4 s the second time, hence 6 s.
    const Case cases[] = {
        {"a monitor just arrived: when it has settled", {{0, kPanelAlone, WatchAction::none}}, kPanelAndMonitor,
         1500000, 3500000},
        {"the settle time counts from the first look that saw it", {{0, kPanelAndMonitor, WatchAction::none}},
         kPanelAndMonitor, 1500000, 2000000},
        {"the panel out with the monitor awake: nothing to wait for", {{0, kPanelAndMonitor, WatchAction::none},
                                                                        {2 * kSecond, kPanelAndMonitor, WatchAction::take_out}},
         kOutWithMonitor, 3 * kSecond, kNoLookNeeded},
        {"the panel alone: nothing", {}, kPanelAlone, 0, kNoLookNeeded},
        {"mirrored: nothing", {}, kMirrored, 0, kNoLookNeeded},
        {"the panel out and the monitors asleep: their waking changes nothing", {}, kOutMonitorAsleep, 0,
         kNoLookNeeded},
        {"the panel in and a monitor asleep: its waking is not announced, so a look a second", {}, monitor_asleep,
         5 * kSecond, 6 * kSecond},
        {"a failed off: its retry", {{0, kPanelAndMonitor, WatchAction::none},
                                     {2 * kSecond, kPanelAndMonitor, WatchAction::take_out, false}},
         kPanelAndMonitor, 2500000, 4 * kSecond},
        {"a failed bring-back: its retry, as the only screen is still out",
         {{0, kOutAlone, WatchAction::bring_back, false}, {2 * kSecond, kOutAlone, WatchAction::bring_back, false}},
         kOutAlone, 3 * kSecond, 6 * kSecond},
        {"a time already past is no reason to look again at once",
         {{0, kPanelAndMonitor, WatchAction::none}}, kPanelAndMonitor, 9 * kSecond, kNoLookNeeded},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        WatchState state = initial_watch_state(0);
        // The same sequence as in `play`, but without comparing: the `expected` values in `before`
        // only document the steps here.
        for (const Step &step : c.before) {
            const WatchDecision decision = decide(state, step.look, step.light, step.at_us);
            if (decision.action != WatchAction::none) record_action(state, decision.action, step.succeeds, step.at_us);
        }
        // `next_look_us` works from what `decide` has stored, so the look must be decided first.
        // An action that this look calls for is deliberately not recorded.
        decide(state, c.look, PanelLight::not_assessed, c.at_us);
        EXPECT_EQ(next_look_us(state, c.look, c.at_us), c.next_us);
    }

    // A panel a person brought back stays in whatever the monitors do: no settle time, and
    // no looks a second for a monitor asleep.
    WatchState state = initial_watch_state(0);
    decide(state, kOutWithMonitor, PanelLight::not_assessed, 0);
    decide(state, kPanelAndMonitor, PanelLight::not_assessed, kSecond);
    leave_in_by_hand(state);
    // Without the mark the answer would be 3 s, the end of the settle time that began at 1 s.
    EXPECT_EQ(next_look_us(state, kPanelAndMonitor, kSecond), kNoLookNeeded);
    decide(state, monitor_asleep, PanelLight::not_assessed, 2 * kSecond);
    EXPECT_EQ(next_look_us(state, monitor_asleep, 2 * kSecond), kNoLookNeeded);
}

// A day of displays, played twice: once with a look every 10 ms, as a watch that asks
// all the time would see it, and once looking only when a change is announced (a sleep
// or a wake of a monitor never is) or when the rule asks. Each action must come in
// both, at the same moment give or take the 10 ms.
TEST(WatchRule, LookingOnlyWhenToldOrAskedMissesNothingALookEveryMomentWouldDo) {
    // `awake` and `online` are the totals from this moment on, not differences, so the latest
    // change alone describes the monitors.
    struct Change {
        int64_t at_us;
        uint32_t awake, online;
        bool announced;
    };
    struct Done {
        int64_t at_us;
        WatchAction action;
    };
    // The entries must stay in order of time, since the loop below stops at the first one that
    // lies ahead. The wake at 12.1 s falls exactly 3 s after the plug-in at 9.1 s, on one of the
    // looks made each second. Between two looks it would be noticed late and break the 10 ms
    // comparison.
    const std::vector<Change> day = {
        {1234000, 1, 1, true},      // plugged in
        {7500000, 0, 0, true},      // unplugged
        {9100000, 0, 1, true},      // plugged in asleep
        {12100000, 1, 1, false},    // it wakes, untold, on the second of a look
        {20000000, 0, 0, true},     // unplugged
        {30000000, 1, 1, true},     // plugged in, gone within the settle time, back
        {31000000, 0, 0, true},
        {31500000, 1, 1, true},
        {40000000, 0, 1, false},    // asleep with the panel out, untold
        {41000000, 0, 0, true},     // and unplugged
        {50000000, 1, 1, true},     // plugged in: the first two offs fail
        {90000000, 0, 0, true},
    };
    const int64_t end_us = 120 * kSecond;
    // The world at a moment: the monitors from the day, the panel where the actions put it.
    const auto play_day = [&](bool every_moment) {
        std::vector<Done> done;
        WatchState state = initial_watch_state(0);
        PanelPlace panel = PanelPlace::in_desktop;
        int offs = 0;
        size_t next_change = 0;
        int64_t next_look = 0;
        int64_t now = 0;
        while (now < end_us) {
            uint32_t awake = 0, online = 0;
            // The last change at or before `now` wins. Unannounced changes count here too: the
            // world changes whether or not the watch is told.
            for (const Change &change : day) {
                if (change.at_us > now) break;
                awake = change.awake;
                online = change.online;
            }
            const DisplayLook seen = look(panel, awake, online);
            const WatchDecision decision = decide(state, seen, PanelLight::not_assessed, now);
            if (decision.action != WatchAction::none) {
                // Bring-backs always succeed and are not counted. `offs` runs over the whole day,
                // so the first two take-outs fail, at about 3.2 s and 5.2 s. The third, at 14.1 s,
                // is the first to work.
                const bool succeeds = decision.action == WatchAction::bring_back || ++offs > 2;
                record_action(state, decision.action, succeeds, now);
                // A failed action leaves the panel where it was, so the next look still shows the
                // reason to act.
                if (succeeds) panel = decision.action == WatchAction::take_out ? PanelPlace::out : PanelPlace::in_desktop;
                done.push_back({now, decision.action});
            }
            if (every_moment) {
                now += 10000;
                continue;
            }
            // Told: the next announced change; asked: the rule's time; the action's own
            // change announced at once.
            next_look = next_look_us(state, look(panel, awake, online), now);
            // An action is followed by a look 1 us later, in place of the announcement of its own
            // change. It overrides the rule's answer, which was worked out for the time before
            // that look.
            if (decision.action != WatchAction::none) next_look = now + 1;
            // Skips changes that have passed and those that are not announced, so that an
            // unannounced one can never cause a look. It is found only if the rule asks for a look
            // by itself.
            while (next_change < day.size() && (day[next_change].at_us <= now || !day[next_change].announced)) {
                ++next_change;
            }
            // The earlier of the two wins. This relies on `kNoLookNeeded` being later than the
            // times in the day, so that an announced change still gets its look when the rule
            // wants none.
            if (next_change < day.size() && day[next_change].at_us < next_look) next_look = day[next_change].at_us;
            // Nothing is left to be told and nothing is asked for, so no further action can come
            // and the day ends early.
            if (next_look == kNoLookNeeded) break;
            now = next_look;
        }
        return done;
    };
    const std::vector<Done> asking = play_day(true), told = play_day(false);
    // Stops the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(told.size(), asking.size());
    // Eight is exactly what the day gives: two failed offs, then three times out and back.
    ASSERT_GE(told.size(), 8u) << "the day takes the panel out and back several times";
    for (size_t index = 0; index < told.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(told[index].action, asking[index].action);
        // The told run looks at the very moment of a change and so is never the later one. The
        // plug-in at 1.234 s is seen at 1.240 s by the run that looks every 10 ms, so the first
        // offs come at 3.234 s and 3.240 s, 6 ms apart.
        EXPECT_LE(told[index].at_us, asking[index].at_us);
        EXPECT_GT(told[index].at_us + 10000, asking[index].at_us) << told[index].at_us;
    }
}

}  // namespace
