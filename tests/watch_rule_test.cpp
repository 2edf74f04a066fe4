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

struct Step {
    int64_t at_us;
    DisplayLook look;
    WatchAction expected;
    // The outcome of the action, when one runs: its command's exit status 0, and what
    // an assessment finds when the rule asks for one (not_assessed: a panel in the
    // desktop is lit).
    bool succeeds = true;
    PanelLight light = PanelLight::not_assessed;
    // What the look right after the command decides, as the watch makes it at once.
    WatchAction then = WatchAction::none;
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

RuleState fresh_state(CGDirectDisplayID recorded = 0, bool may_take_out = true) {
    return initial_rule_state({recorded, 0, true, kSettleMicroseconds, may_take_out});
}

// What an assessment finds at this look, when the rule asks for one.
PanelLight light_of(const RuleState &state, const DisplayLook &seen, PanelLight light) {
    if (!must_assess(state, seen)) return PanelLight::not_assessed;
    return light == PanelLight::not_assessed ? PanelLight::lit : light;
}

WatchPlan decide_at(RuleState &state, const DisplayLook &seen, int64_t at_us, PanelLight light = PanelLight::not_assessed,
                    const RecordSeen &record = kRecordNotRead) {
    return decide(state, seen, light_of(state, seen, light), record, at_us);
}

// The world right after a command: the panel where a command that did its work put it.
DisplayLook after_command(const DisplayLook &before, WatchAction action, bool succeeds) {
    DisplayLook after = before;
    if (succeeds && action == WatchAction::take_out) after.panel = PanelPlace::out;
    if (succeeds && action == WatchAction::bring_back) after.panel = PanelPlace::in_desktop;
    return after;
}

// Runs the plan's command as the loop does: its outcome into the rule, then the look
// made at once after it. Returns that look's action.
WatchAction run_command(RuleState &state, WatchAction action, const Step &step) {
    record_command(state, action, step.succeeds, kRecordNotRead, step.at_us);
    const DisplayLook after = after_command(step.look, action, step.succeeds);
    const PanelLight light = action == WatchAction::bring_back && step.succeeds ? PanelLight::lit : step.light;
    return decide_at(state, after, step.at_us, light).action;
}

void play(const char *why, const std::vector<Step> &steps, RuleState state = fresh_state()) {
    SCOPED_TRACE(why);
    for (size_t index = 0; index < steps.size(); ++index) {
        const Step &step = steps[index];
        const WatchPlan plan = decide_at(state, step.look, step.at_us, step.light);
        EXPECT_STREQ(name_of(plan.action), name_of(step.expected)) << "at look " << index << ", "
                                                                     << step.at_us / 1000 << " ms";
        if (plan.action == WatchAction::none) continue;
        EXPECT_STREQ(name_of(run_command(state, plan.action, step)), name_of(step.then))
            << "right after the command of look " << index;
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
    RuleState state = fresh_state();
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 0).action, WatchAction::none);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 2 * kSecond).action, WatchAction::take_out);
    record_command(state, WatchAction::take_out, false, kRecordNotRead, 2 * kSecond);
    record_command(state, WatchAction::take_out, false, kRecordNotRead, 4 * kSecond);  // the next wait is 8 s
    // The Mac slept an hour; the panel came back with the wake.
    start_afresh(state);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 3600 * kSecond).action, WatchAction::none);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 3601 * kSecond).action, WatchAction::none);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 3602 * kSecond).action, WatchAction::take_out);
    record_command(state, WatchAction::take_out, false, kRecordNotRead, 3602 * kSecond);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 3603 * kSecond).action, WatchAction::none);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 3604 * kSecond).action, WatchAction::take_out) << "2 s, not 8";
}

TEST(WatchRule, NamesThePanelByTheLatestLookElseByTheRecord) {
    RuleState state = fresh_state(4);
    // The panel out of the display list: no look names it, and no monitor is online.
    const DisplayLook unlisted = look(PanelPlace::out, 0, 0, 0);
    const WatchPlan first = decide_at(state, unlisted, 0);
    EXPECT_EQ(first.action, WatchAction::bring_back);
    EXPECT_EQ(first.knew_builtin, 4u) << "the first look says which panel the last watch knew";
    EXPECT_EQ(first.remember, 0u) << "the record names it already";
    EXPECT_EQ(state.builtin, 4u) << "the record's ID serves until a look finds the panel";
    record_command(state, WatchAction::bring_back, false, kRecordNotRead, 0);
    const WatchPlan found = decide_at(state, look(PanelPlace::in_desktop, 0, 0, 7), kSecond);
    EXPECT_TRUE(found.found_builtin);
    EXPECT_EQ(found.remember, 7u) << "kept for the commands and the next watch";
    EXPECT_EQ(state.builtin, 7u);
    // Enabled again, the panel may come back under another ID: the latest one counts.
    EXPECT_TRUE(decide_at(state, look(PanelPlace::in_desktop, 0, 0, 9), 2 * kSecond).found_builtin);
    EXPECT_EQ(state.builtin, 9u);
    const WatchPlan unlisted_again = decide_at(state, look(PanelPlace::out, 0, 0, 0), 3 * kSecond);
    EXPECT_EQ(unlisted_again.action, WatchAction::bring_back);
    EXPECT_EQ(unlisted_again.remember, 0u);
    EXPECT_EQ(state.builtin, 9u) << "a look without the panel keeps the latest ID";
}

TEST(WatchRule, TracksWhoTookThePanelOut) {
    RuleState state = fresh_state();
    decide_at(state, kPanelAndMonitor, 0);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 2 * kSecond).action, WatchAction::take_out);
    record_command(state, WatchAction::take_out, true, kRecordNotRead, 2 * kSecond);
    EXPECT_TRUE(state.took_out);
    decide_at(state, kOutWithMonitor, 3 * kSecond);
    EXPECT_TRUE(state.took_out);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 4 * kSecond).note, PlaceNote::came_back);
    EXPECT_FALSE(state.took_out) << "back in the desktop by someone else's doing";
}

TEST(WatchRule, BringsBackAPanelThatIsInTheDesktopButDarkWhenItIsTheOnlyScreen) {
    play("dark at the unplug: brought back as if it were out",
         {{0, kPanelAndMonitor, WatchAction::none},
          {1 * kSecond, kPanelAlone, WatchAction::bring_back, true, PanelLight::dark},
          {2 * kSecond, kPanelAlone, WatchAction::none, true, PanelLight::lit}});
    play("still dark after a bring-back: tried again after the back-off, not at every look",
         {{0, kPanelAlone, WatchAction::bring_back, false, PanelLight::dark},
          {1 * kSecond, kPanelAlone, WatchAction::none, true, PanelLight::dark},
          {2 * kSecond, kPanelAlone, WatchAction::bring_back, true, PanelLight::dark},
          {3 * kSecond, kPanelAlone, WatchAction::none, true, PanelLight::lit},
          {9 * kSecond, kPanelAlone, WatchAction::none}});
    play("dark with a monitor online is the monitor's business",
         {{0, look(PanelPlace::in_desktop, 0, 1), WatchAction::none, true, PanelLight::dark},
          {5 * kSecond, look(PanelPlace::in_desktop, 0, 1), WatchAction::none}});
}

RecordSeen counted(uint32_t bring_backs) { return {true, bring_backs, 0.0f}; }

TEST(WatchRule, LeavesAPanelInThatAHandBroughtBackUntilAMonitorNextArrives) {
    RuleState state = fresh_state();
    decide_at(state, kOutWithMonitor, 0);
    // A person's "on" counted a bring-back in the record.
    ASSERT_TRUE(must_read_record(state, kPanelAndMonitor));
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, kSecond, PanelLight::lit, counted(1)).note, PlaceNote::by_hand)
        << "said once, and never that it goes out again";
    EXPECT_FALSE(must_read_record(state, kPanelAndMonitor)) << "while it is left in, idle looks read nothing";
    for (int64_t second = 2; second < 60; ++second) {
        const WatchPlan plan = decide_at(state, kPanelAndMonitor, second * kSecond);
        EXPECT_EQ(plan.action, WatchAction::none);
        EXPECT_EQ(plan.note, PlaceNote::none);
    }
    // The monitor sleeps and wakes: still no arrival.
    decide_at(state, look(PanelPlace::in_desktop, 0, 1), 60 * kSecond);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 70 * kSecond).action, WatchAction::none);
    // Unplugged, then plugged in again: an arrival, and out it goes once settled; the
    // bring-back counted before it is no person's any more.
    decide_at(state, kPanelAlone, 80 * kSecond);
    EXPECT_TRUE(is_arrival(state, kPanelAndMonitor));
    ASSERT_TRUE(must_read_record(state, kPanelAndMonitor));
    decide_at(state, kPanelAndMonitor, 81 * kSecond, PanelLight::lit, counted(1));
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 83 * kSecond, PanelLight::lit, counted(1)).action, WatchAction::take_out);

    // The user's own "lidgate off" ends it too.
    state = fresh_state();
    decide_at(state, kPanelAndMonitor, 0, PanelLight::lit, counted(0));
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, kSecond / 2, PanelLight::lit, counted(1)).note, PlaceNote::by_hand);
    decide_at(state, kOutWithMonitor, kSecond);
    decide_at(state, kPanelAndMonitor, 2 * kSecond, PanelLight::lit, counted(1));
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 4 * kSecond, PanelLight::lit, counted(1)).action, WatchAction::take_out);
}

TEST(WatchRule, APersonsBringBackIsACountThatWentUpAndNothingElse) {
    struct Case {
        const char *why;
        uint32_t seen;       // the count the watch last saw
        RecordSeen record;   // what the record says now
        bool by_hand;
    };
    const Case cases[] = {
        {"a count one up", 3, counted(4), true},
        {"a count several up (several \"on\"s)", 3, counted(6), true},
        {"the first count ever", 0, counted(1), true},
        {"the count wrapped round", 4294967295u, counted(1), true},
        {"the same count", 3, counted(3), false},
        {"a record deleted: no count at all", 3, counted(0), false},
        {"a record rewritten with a smaller count", 9, counted(2), false},
        {"a record that could not be read", 3, {false, 7, 0.0f}, false},
        {"a record not read at this look", 3, kRecordNotRead, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        RuleState state = initial_rule_state({1, c.seen, true, kSettleMicroseconds, true});
        decide_at(state, kOutWithMonitor, 0);
        const WatchPlan plan = decide_at(state, kPanelAndMonitor, kSecond, PanelLight::lit, c.record);
        EXPECT_EQ(plan.note, c.by_hand ? PlaceNote::by_hand : PlaceNote::came_back);
        EXPECT_EQ(state.left_in_by_hand, c.by_hand);
        // Left in, or out again once the monitor has settled from the moment it came back.
        EXPECT_EQ(decide_at(state, kPanelAndMonitor, 3 * kSecond, PanelLight::lit, c.record).action,
                  c.by_hand ? WatchAction::none : WatchAction::take_out);
    }

    // A record deleted, then a person's "on": counted from the new start, it is one.
    RuleState state = initial_rule_state({1, 5, true, kSettleMicroseconds, true});
    decide_at(state, kPanelAndMonitor, 0, PanelLight::lit, counted(0));
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, kSecond, PanelLight::lit, counted(1)).note, PlaceNote::by_hand);

    // A record unreadable when the watch started: the first count it reads is where
    // counting starts, not a person's bring-back.
    state = initial_rule_state({1, 0, false, kSettleMicroseconds, true});
    decide_at(state, kOutWithMonitor, 0);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, kSecond, PanelLight::lit, counted(7)).note, PlaceNote::came_back);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 2 * kSecond, PanelLight::lit, counted(8)).note, PlaceNote::by_hand);

    // The watch's own bring-back counts in the record too, and is never a person's.
    state = fresh_state(1);
    decide_at(state, kOutAlone, 0);
    record_command(state, WatchAction::bring_back, true, counted(1), 0);
    decide_at(state, kPanelAlone, 0);
    decide_at(state, kPanelAndMonitor, 5 * kSecond, PanelLight::lit, counted(1));
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 7 * kSecond, PanelLight::lit, counted(1)).action, WatchAction::take_out);
}

TEST(WatchRule, NeverTakesThePanelOutWithoutItsLockButStillBringsItBack) {
    play("without the lock another watch may be acting too",
         {{0, kPanelAndMonitor, WatchAction::none},
          {2 * kSecond, kPanelAndMonitor, WatchAction::none},
          {60 * kSecond, kPanelAndMonitor, WatchAction::none},
          {61 * kSecond, kOutAlone, WatchAction::bring_back}},
         fresh_state(1, false));
    RuleState state = fresh_state(1, false);
    decide_at(state, kPanelAndMonitor, 0);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 2 * kSecond).next_look_us, kNoLookNeeded)
        << "nothing to wait for: the settle time leads to nothing";
}

TEST(WatchRule, HoldsTheSameActionASecondAfterItsCommand) {
    // "off" exits 0 but the panel stays in (its changes announced only afterwards).
    RuleState state = fresh_state();
    decide_at(state, kPanelAndMonitor, 0);
    ASSERT_EQ(decide_at(state, kPanelAndMonitor, 2 * kSecond).action, WatchAction::take_out);
    record_command(state, WatchAction::take_out, true, kRecordNotRead, 2500000);
    const WatchPlan held = decide_at(state, kPanelAndMonitor, 2600000);
    EXPECT_EQ(held.action, WatchAction::none) << "the same action within a second waits";
    EXPECT_EQ(held.next_look_us, 3500000) << "until the second is over";
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, 3500000).action, WatchAction::take_out);

    // The other action does not wait: the monitor went while "off" ran.
    state = fresh_state(1);
    decide_at(state, kPanelAndMonitor, 0);
    decide_at(state, kPanelAndMonitor, 2 * kSecond);
    record_command(state, WatchAction::take_out, true, kRecordNotRead, 2500000);
    EXPECT_EQ(decide_at(state, kOutAlone, 2600000).action, WatchAction::bring_back);
}

TEST(WatchRule, LightsTheOnlyScreenWhenItsBringBackLeftItDarkAtLevelZero) {
    struct Case {
        const char *why;
        DisplayLook after;   // the look right after the bring-back exited 0
        PanelLight light;
        RecordSeen record;
        WatchAction then;
        bool light_up;
    };
    const Case cases[] = {
        {"dark at level 0, alone, no level kept: at once, with a level", kPanelAlone, PanelLight::dark_at_level_zero,
         counted(1), WatchAction::bring_back, true},
        {"a level kept: the record's level is the remedy, after the back-off", kPanelAlone,
         PanelLight::dark_at_level_zero, {true, 1, 0.6f}, WatchAction::none, false},
        {"dark but not at level 0: after the back-off, without a level", kPanelAlone, PanelLight::dark, counted(1),
         WatchAction::none, false},
        {"a monitor online: the panel is not the only screen", look(PanelPlace::in_desktop, 0, 1),
         PanelLight::dark_at_level_zero, counted(1), WatchAction::none, false},
        {"lit: done", kPanelAlone, PanelLight::lit, counted(1), WatchAction::none, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        RuleState state = fresh_state(1);
        ASSERT_EQ(decide_at(state, kOutAlone, 0).action, WatchAction::bring_back);
        record_command(state, WatchAction::bring_back, true, c.record, 0);
        ASSERT_TRUE(must_assess(state, c.after));
        const WatchPlan plan = decide(state, c.after, c.light, c.record, 300000);
        EXPECT_EQ(plan.action, c.then);
        EXPECT_EQ(plan.light_up, c.light_up);
        EXPECT_EQ(plan.note, c.light == PanelLight::lit ? PlaceNote::none : PlaceNote::came_back_dark)
            << "one line for the failed try, and no second one that it is dark";
        EXPECT_EQ(plan.retry_told, c.light != PanelLight::lit && !c.light_up);
    }
}

TEST(WatchRule, AssessesThePanelAtTheFirstLookAfterAWakeAndWhenTheLastMonitorGoes) {
    RuleState state = fresh_state();
    EXPECT_TRUE(must_assess(state, kPanelAlone)) << "the first look: whatever ran before may have left it dark";
    EXPECT_FALSE(must_assess(state, kPanelAndMonitor));
    decide_at(state, kPanelAndMonitor, 0);
    EXPECT_TRUE(must_assess(state, kPanelAlone));
    EXPECT_FALSE(must_assess(state, kPanelAndMonitor));
    EXPECT_FALSE(must_assess(state, kOutAlone)) << "out is brought back without it";
    decide(state, kPanelAlone, PanelLight::lit, kRecordNotRead, kSecond);
    EXPECT_FALSE(must_assess(state, kPanelAlone)) << "idle looks stay lean";
    start_afresh(state);
    EXPECT_TRUE(must_assess(state, kPanelAlone)) << "the first look after a wake";
    EXPECT_FALSE(must_assess(state, kPanelAndMonitor));
    decide(state, kPanelAlone, PanelLight::lit, kRecordNotRead, 2 * kSecond);
    EXPECT_FALSE(must_assess(state, kPanelAlone)) << "and only the first";

    // A watch started with the only screen dark brings it back at its first look.
    play("dark at the start", {{0, kPanelAlone, WatchAction::bring_back, true, PanelLight::dark_at_level_zero}});
    const WatchPlan plan = decide_at(state = fresh_state(), kPanelAlone, 0, PanelLight::dark_at_level_zero);
    EXPECT_EQ(plan.note, PlaceNote::dark);
    EXPECT_FALSE(plan.light_up) << "the record's level or --recover's own is the first remedy";
}

TEST(WatchRule, TellsAMirrorOnlyOnceItHasStoodASecond) {
    RuleState state = fresh_state();
    decide_at(state, kPanelAndMonitor, 0);
    // "toggle" mirrors the panel on its way out: no line for that moment.
    const WatchPlan mirrored = decide_at(state, kMirrored, 500000);
    EXPECT_EQ(mirrored.note, PlaceNote::none);
    EXPECT_EQ(mirrored.next_look_us, 1500000) << "looked at again when it would be worth a line";
    EXPECT_EQ(decide_at(state, kOutWithMonitor, 900000).note, PlaceNote::none);
    // A hold's mirror stays: told once.
    decide_at(state, kMirrored, 2 * kSecond);
    EXPECT_EQ(decide_at(state, kMirrored, 3 * kSecond).note, PlaceNote::mirrored);
    EXPECT_EQ(decide_at(state, kMirrored, 4 * kSecond).note, PlaceNote::none);
    EXPECT_EQ(decide_at(state, kMirrored, 4 * kSecond).next_look_us, kNoLookNeeded);
}

TEST(WatchRule, NamesTheMonitorsThatArrive) {
    RuleState state = fresh_state();
    DisplayLook desk = kPanelAndMonitor;
    desk.first_chosen = 2;
    DisplayLook projector = kPanelAlone;
    projector.online_externals = 1;
    projector.online_passed_over = 1;
    projector.first_passed_over = 3;
    EXPECT_EQ(decide_at(state, kPanelAlone, 0).arrived, 0u);
    const WatchPlan passed = decide_at(state, projector, kSecond);
    EXPECT_EQ(passed.passed_over, 3u) << "named once when it arrives";
    EXPECT_EQ(passed.arrived, 0u);
    EXPECT_EQ(decide_at(state, projector, 2 * kSecond).passed_over, 0u);
    decide_at(state, kPanelAlone, 3 * kSecond);
    EXPECT_EQ(decide_at(state, desk, 4 * kSecond).arrived, 2u);
    EXPECT_EQ(decide_at(state, desk, 5 * kSecond).arrived, 0u);
}

// ---- When the rule needs a look ----

TEST(WatchRule, SaysWhenItNeedsTheNextLook) {
    struct Case {
        const char *why;
        std::vector<Step> before;  // played first
        DisplayLook look;          // then decided at `at_us`
        int64_t at_us;
        int64_t next_us;
    };
    const DisplayLook monitor_asleep = look(PanelPlace::in_desktop, 0, 1);
    const Case cases[] = {
        {"a monitor just arrived: when it has settled", {{0, kPanelAlone, WatchAction::none}}, kPanelAndMonitor,
         1500000, 3500000},
        {"the settle time counts from the first look that saw it", {{0, kPanelAndMonitor, WatchAction::none}},
         kPanelAndMonitor, 1500000, 2000000},
        {"the panel out with the monitor awake: nothing to wait for", {{0, kPanelAndMonitor, WatchAction::none},
                                                                        {2 * kSecond, kPanelAndMonitor, WatchAction::take_out}},
         kOutWithMonitor, 3 * kSecond, kNoLookNeeded},
        {"the panel alone: nothing", {}, kPanelAlone, 0, kNoLookNeeded},
        {"mirrored: once more a second on, when it is worth a line", {}, kMirrored, 0, kSecond},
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
        RuleState state = fresh_state();
        for (const Step &step : c.before) {
            const WatchPlan plan = decide_at(state, step.look, step.at_us, step.light);
            if (plan.action != WatchAction::none) run_command(state, plan.action, step);
        }
        EXPECT_EQ(decide_at(state, c.look, c.at_us).next_look_us, c.next_us);
    }

    // A panel a person brought back stays in whatever the monitors do: no settle time, and
    // no looks a second for a monitor asleep.
    RuleState state = fresh_state();
    decide_at(state, kOutWithMonitor, 0);
    EXPECT_EQ(decide_at(state, kPanelAndMonitor, kSecond, PanelLight::lit, counted(1)).next_look_us, kNoLookNeeded);
    EXPECT_EQ(decide_at(state, monitor_asleep, 2 * kSecond).next_look_us, kNoLookNeeded);
}

// A day of displays, played twice: once with a look every 10 ms, as a watch that asks
// all the time would see it, and once looking only when a change is announced (a sleep
// or a wake of a monitor never is) or when the rule asks. Each action must come in
// both, at the same moment give or take the 10 ms.
TEST(WatchRule, LookingOnlyWhenToldOrAskedMissesNothingALookEveryMomentWouldDo) {
    struct Change {
        int64_t at_us;
        uint32_t awake, online;
        bool announced;
    };
    struct Done {
        int64_t at_us;
        WatchAction action;
    };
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
        RuleState state = fresh_state();
        PanelPlace panel = PanelPlace::in_desktop;
        int offs = 0;
        size_t next_change = 0;
        int64_t next_look = 0;
        int64_t now = 0;
        while (now < end_us) {
            uint32_t awake = 0, online = 0;
            for (const Change &change : day) {
                if (change.at_us > now) break;
                awake = change.awake;
                online = change.online;
            }
            WatchPlan plan = decide_at(state, look(panel, awake, online), now);
            if (plan.action != WatchAction::none) {
                const bool succeeds = plan.action == WatchAction::bring_back || ++offs > 2;
                record_command(state, plan.action, succeeds, kRecordNotRead, now);
                if (succeeds) panel = plan.action == WatchAction::take_out ? PanelPlace::out : PanelPlace::in_desktop;
                done.push_back({now, plan.action});
                // The look right after the command, as the watch makes it at once.
                plan = decide_at(state, look(panel, awake, online), now);
                EXPECT_EQ(plan.action, WatchAction::none) << now;
            }
            if (every_moment) {
                now += 10000;
                continue;
            }
            // Told: the next announced change; asked: the rule's time.
            next_look = plan.next_look_us;
            while (next_change < day.size() && (day[next_change].at_us <= now || !day[next_change].announced)) {
                ++next_change;
            }
            if (next_change < day.size() && day[next_change].at_us < next_look) next_look = day[next_change].at_us;
            if (next_look == kNoLookNeeded) break;
            now = next_look;
        }
        return done;
    };
    const std::vector<Done> asking = play_day(true), told = play_day(false);
    ASSERT_EQ(told.size(), asking.size());
    ASSERT_GE(told.size(), 8u) << "the day takes the panel out and back several times";
    for (size_t index = 0; index < told.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(told[index].action, asking[index].action);
        EXPECT_LE(told[index].at_us, asking[index].at_us);
        EXPECT_GT(told[index].at_us + 10000, asking[index].at_us) << told[index].at_us;
    }
}

}  // namespace

// ---- The lid, the Macs that keep the panel out, and no screen lit ----

namespace lid {

DisplayLook closed(DisplayLook seen) {
    seen.lid = LidPosition::closed;
    return seen;
}

DisplayLook named(DisplayLook seen, CGDirectDisplayID monitor) {
    seen.first_chosen = monitor;
    return seen;
}

// Behind the closed lid beside an awake monitor the panel is offline and answers as
// no built-in display (clamshell mode).
const DisplayLook kClamshell = closed(look(PanelPlace::out, 1, 1, 0));

RuleState lid_cycle_mac(bool forced) {
    RuleStart start{1, 0, true, kSettleMicroseconds, true};
    start.lid_cycle_only = true;
    start.forced = forced;
    return initial_rule_state(start);
}

}  // namespace lid

TEST(WatchRule, OwnsNothingWhileTheLidIsClosed) {
    struct Case {
        const char *why;
        std::vector<Step> before;  // played with the lid open
        DisplayLook closed;        // then looked at with the lid closed, from 1 s on
    };
    const Case cases[] = {
        {"the panel out by the watch, the monitor awake: clamshell mode",
         {{0, kPanelAndMonitor, WatchAction::none}, {2 * kSecond, kPanelAndMonitor, WatchAction::take_out}},
         lid::kClamshell},
        {"the panel out and no monitor online (the Mac kept awake): never enabled behind the lid",
         {{0, kOutWithMonitor, WatchAction::none}}, lid::closed(kOutAlone)},
        {"a panel in the desktop behind the lid beside a settled monitor: not taken out either",
         {{0, kPanelAndMonitor, WatchAction::none}}, lid::closed(kPanelAndMonitor)},
        {"a bring-back that kept failing: its retries stop", {{0, kOutAlone, WatchAction::bring_back, false}},
         lid::closed(kOutAlone)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        RuleState state = fresh_state(1);
        for (const Step &step : c.before) {
            const WatchPlan plan = decide_at(state, step.look, step.at_us, step.light);
            if (plan.action != WatchAction::none) run_command(state, plan.action, step);
        }
        EXPECT_FALSE(must_assess(state, c.closed));
        const WatchPlan first = decide_at(state, c.closed, 3 * kSecond);
        EXPECT_TRUE(first.lid_closed) << "the look that finds it closed says so";
        EXPECT_EQ(first.action, WatchAction::none);
        EXPECT_FALSE(first.retry_told);
        EXPECT_EQ(first.next_look_us, kNoLookNeeded) << "nothing to do until the lid opens, which is told";
        for (int64_t second = 4; second < 200; second += 7) {
            const WatchPlan plan = decide_at(state, c.closed, second * kSecond);
            EXPECT_EQ(plan.action, WatchAction::none) << second << " s";
            EXPECT_FALSE(plan.lid_closed) << "said once";
            EXPECT_FALSE(plan.dark) << "the hint is for an open lid";
        }
        EXPECT_EQ(at_stop(state, LidPosition::closed), owes_bring_back(state) ? AtStop::lid_closed : AtStop::nothing_owed)
            << "a stop with the lid closed brings nothing back";
    }
}

TEST(WatchRule, ALidThatCannotBeReadStandsAsItWasLastRead) {
    DisplayLook unread = kOutAlone;
    unread.lid = LidPosition::unknown;
    // Last read closed: no opening, nothing brought back, and none at a stop either.
    RuleState state = fresh_state(1);
    decide_at(state, kPanelAndMonitor, 0);
    decide_at(state, kPanelAndMonitor, 2 * kSecond);
    record_command(state, WatchAction::take_out, true, kRecordNotRead, 2 * kSecond);
    decide_at(state, lid::kClamshell, 5 * kSecond);
    const WatchPlan plan = decide_at(state, unread, 6 * kSecond);
    EXPECT_FALSE(plan.lid_opened);
    EXPECT_EQ(plan.action, WatchAction::none);
    EXPECT_EQ(at_stop(state, LidPosition::unknown), AtStop::lid_closed);
    // Read open again: the opening it is.
    EXPECT_TRUE(decide_at(state, kOutAlone, 7 * kSecond).lid_opened);
    // Last read open (or never read): as the commands take it, open.
    RuleState open = fresh_state(1);
    decide_at(open, kOutWithMonitor, 0);
    EXPECT_EQ(decide_at(open, unread, kSecond).action, WatchAction::bring_back);
}

TEST(WatchRule, SaysWhetherTheLidClosedOnAPanelTheWatchHadOut) {
    RuleState state = fresh_state(1);
    decide_at(state, kPanelAndMonitor, 0);
    EXPECT_FALSE(decide_at(state, lid::closed(kPanelAndMonitor), kSecond).closed_with_panel_out) << "the panel was in";
    decide_at(state, kPanelAndMonitor, 2 * kSecond);
    ASSERT_EQ(decide_at(state, kPanelAndMonitor, 4 * kSecond).action, WatchAction::take_out);
    record_command(state, WatchAction::take_out, true, kRecordNotRead, 4 * kSecond);
    decide_at(state, kOutWithMonitor, 4 * kSecond);
    const WatchPlan closing = decide_at(state, lid::kClamshell, 10 * kSecond);
    EXPECT_TRUE(closing.lid_closed);
    EXPECT_TRUE(closing.closed_with_panel_out);
    EXPECT_EQ(at_stop(state, LidPosition::closed), AtStop::lid_closed) << "out by the watch, and the lid closed";
    EXPECT_EQ(at_stop(state, LidPosition::open), AtStop::bring_back);
    // A watch that starts with the lid closed says so at its first look.
    RuleState started = fresh_state(1);
    const WatchPlan first = decide_at(started, lid::kClamshell, 0);
    EXPECT_TRUE(first.lid_closed);
    EXPECT_FALSE(first.closed_with_panel_out) << "the watch never saw the panel before the lid closed";
}

TEST(WatchRule, WhenTheLidOpensTheWatchActsAtOnce) {
    struct Case {
        const char *why;
        DisplayLook opened;  // the look that finds the lid open
        PanelLight light;    // what an assessment finds, when one is made
        bool assessed;
        WatchAction action;
        CGDirectDisplayID arrived;
    };
    const Case cases[] = {
        {"no external display online, the panel not back: brought back", kOutAlone, PanelLight::not_assessed, false,
         WatchAction::bring_back, 0},
        {"no external display online, the panel back but dark: brought back", kPanelAlone, PanelLight::dark, true,
         WatchAction::bring_back, 0},
        {"no external display online, the panel back and lit: nothing", kPanelAlone, PanelLight::lit, true,
         WatchAction::none, 0},
        {"the monitor awake, the panel back: it arrives, and settles from now", lid::named(kPanelAndMonitor, 2),
         PanelLight::not_assessed, false, WatchAction::none, 2},
        {"the monitor awake, the panel still out: it arrives", lid::named(kOutWithMonitor, 2), PanelLight::not_assessed,
         false, WatchAction::none, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        RuleState state = fresh_state(1);
        decide_at(state, kPanelAndMonitor, 0);
        decide_at(state, lid::kClamshell, kSecond);
        EXPECT_EQ(must_assess(state, c.opened), c.assessed);
        const WatchPlan plan = decide(state, c.opened, c.assessed ? c.light : PanelLight::not_assessed, kRecordNotRead,
                                      100 * kSecond);
        EXPECT_TRUE(plan.lid_opened);
        EXPECT_FALSE(plan.lid_closed);
        EXPECT_EQ(plan.action, c.action);
        EXPECT_EQ(plan.arrived, c.arrived);
        EXPECT_EQ(plan.note, c.light == PanelLight::dark ? PlaceNote::dark : PlaceNote::none)
            << "the lid's own line says the panel came back";
        if (c.arrived != 0 && c.opened.panel == PanelPlace::in_desktop) {
            EXPECT_EQ(plan.next_look_us, 102 * kSecond) << "out once the monitor has settled from the opening";
            EXPECT_EQ(decide_at(state, c.opened, 102 * kSecond).action, WatchAction::take_out);
        }
        EXPECT_FALSE(decide_at(state, c.opened, 103 * kSecond).lid_opened) << "said once";
    }

    // A person's "on" before the lid closed is over once a monitor counts as arriving.
    RuleState state = fresh_state(1);
    decide_at(state, kOutWithMonitor, 0);
    decide_at(state, kPanelAndMonitor, kSecond, PanelLight::lit, counted(1));
    ASSERT_TRUE(state.left_in_by_hand);
    decide_at(state, lid::kClamshell, 5 * kSecond);
    const DisplayLook opened = lid::named(kPanelAndMonitor, 2);
    EXPECT_TRUE(is_arrival(state, opened));
    EXPECT_TRUE(must_read_record(state, opened));
    decide_at(state, opened, 10 * kSecond, PanelLight::lit, counted(1));
    EXPECT_EQ(decide_at(state, opened, 12 * kSecond, PanelLight::lit, counted(1)).action, WatchAction::take_out);
}

TEST(WatchRule, OnAMacThatGivesThePanelBackOnlyThroughTheLidItIsTakenOutOnlyWithForce) {
    RuleState state = lid::lid_cycle_mac(false);
    decide_at(state, kPanelAndMonitor, 0);
    const WatchPlan settled = decide_at(state, kPanelAndMonitor, 2 * kSecond);
    EXPECT_EQ(settled.action, WatchAction::none);
    EXPECT_TRUE(settled.kept_in) << "said when the panel would have gone out";
    EXPECT_EQ(settled.next_look_us, kNoLookNeeded) << "and nothing to wait for";
    for (int64_t second = 3; second < 100; second += 9) {
        const WatchPlan plan = decide_at(state, kPanelAndMonitor, second * kSecond);
        EXPECT_EQ(plan.action, WatchAction::none);
        EXPECT_FALSE(plan.kept_in) << "said once";
    }
    // A monitor asleep beside the panel in: no look a second, as nothing could follow it.
    EXPECT_EQ(decide_at(state, look(PanelPlace::in_desktop, 0, 1), 101 * kSecond).next_look_us, kNoLookNeeded);
    // Someone else's "off --force", then the unplug: brought back as ever.
    decide_at(state, kOutWithMonitor, 110 * kSecond);
    EXPECT_EQ(decide_at(state, kOutAlone, 120 * kSecond).action, WatchAction::bring_back);
    // Once more a monitor, once more the line? No: once a run.
    decide_at(state, kPanelAlone, 121 * kSecond, PanelLight::lit);
    decide_at(state, kPanelAndMonitor, 130 * kSecond);
    EXPECT_FALSE(decide_at(state, kPanelAndMonitor, 132 * kSecond).kept_in);

    play("with --force it goes out as on any Mac",
         {{0, kPanelAndMonitor, WatchAction::none}, {2 * kSecond, kPanelAndMonitor, WatchAction::take_out}},
         lid::lid_cycle_mac(true));
}

TEST(WatchRule, SaysAloudOnceWhenNoScreenHasBeenLitForThirtySeconds) {
    // The panel out by the watch; the monitor unplugged at 10 s; every bring-back fails
    // (a Mac that gives the panel back only through a lid cycle), each tried when the
    // rule asks for its next look. Returns the moments the hint was due from `from_us`
    // until `until_us`, and leaves the state there.
    const auto unlit_until = [](RuleState &state, int64_t from_us, int64_t until_us, const DisplayLook &alone) {
        std::vector<int64_t> dark;
        int64_t now = from_us;
        while (now < until_us) {
            const WatchPlan plan = decide_at(state, alone, now);
            if (plan.dark) dark.push_back(now);
            if (plan.action == WatchAction::bring_back) {
                record_command(state, WatchAction::bring_back, false, kRecordNotRead, now + 300000);
                now += 300000;
                continue;
            }
            if (plan.next_look_us == kNoLookNeeded) break;
            now = plan.next_look_us;
        }
        return dark;
    };
    RuleState state = fresh_state(1);
    decide_at(state, kPanelAndMonitor, 0);
    decide_at(state, kPanelAndMonitor, 2 * kSecond);
    record_command(state, WatchAction::take_out, true, kRecordNotRead, 2 * kSecond);
    decide_at(state, kOutWithMonitor, 2 * kSecond);
    EXPECT_EQ(unlit_until(state, 10 * kSecond, 300 * kSecond, kOutAlone), std::vector<int64_t>{40 * kSecond})
        << "30 s after the last monitor left, once, and never delaying a bring-back";

    // Lit again (the lid closed and opened; the Mac slept meanwhile), then lost again:
    // once more.
    start_afresh(state);
    EXPECT_FALSE(decide(state, kPanelAlone, PanelLight::lit, kRecordNotRead, 400 * kSecond).dark);
    decide_at(state, kPanelAndMonitor, 410 * kSecond);
    ASSERT_EQ(decide_at(state, kPanelAndMonitor, 412 * kSecond).action, WatchAction::take_out);
    record_command(state, WatchAction::take_out, true, kRecordNotRead, 412 * kSecond);
    decide_at(state, kOutWithMonitor, 412 * kSecond);
    EXPECT_EQ(unlit_until(state, 420 * kSecond, 600 * kSecond, kOutAlone), std::vector<int64_t>{450 * kSecond});

    struct Case {
        const char *why;
        std::vector<Step> after_unplug;  // from 10 s on, the monitor gone at 10 s
        DisplayLook at_40;               // the look at 40 s, and what it finds of the panel
        PanelLight light;
        bool dark;
    };
    const Case cases[] = {
        {"a bring-back that lit the panel", {{10 * kSecond, kOutAlone, WatchAction::bring_back, true}}, kPanelAlone,
         PanelLight::not_assessed, false},
        {"the monitor back within the 30 s",
         {{10 * kSecond, kOutAlone, WatchAction::bring_back, false}, {20 * kSecond, kOutWithMonitor, WatchAction::none}},
         kOutWithMonitor, PanelLight::not_assessed, false},
        {"the lid closed at 30 s (the Mac kept awake)",
         {{10 * kSecond, kOutAlone, WatchAction::bring_back, false},
          {30 * kSecond, lid::closed(kOutAlone), WatchAction::none}},
         lid::closed(kOutAlone), PanelLight::not_assessed, false},
        {"a panel in the desktop found dark, and its bring-backs leaving it dark",
         {{10 * kSecond, kPanelAlone, WatchAction::bring_back, false, PanelLight::dark}}, kPanelAlone, PanelLight::dark,
         true},
        {"bring-backs that fail", {{10 * kSecond, kOutAlone, WatchAction::bring_back, false}}, kOutAlone,
         PanelLight::not_assessed, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        RuleState seen = fresh_state(1);
        decide_at(seen, kOutWithMonitor, 0);
        for (const Step &step : c.after_unplug) {
            const WatchPlan plan = decide_at(seen, step.look, step.at_us, step.light);
            if (plan.action != WatchAction::none) run_command(seen, plan.action, step);
        }
        EXPECT_EQ(decide_at(seen, c.at_40, 40 * kSecond, c.light).dark, c.dark);
    }

    // The lid closed before the hint was due and opened later, the panel still out: the
    // opening was a remedy, and the hint waits its 30 s again from it.
    RuleState reopened = fresh_state(1);
    decide_at(reopened, kOutWithMonitor, 0);
    const Step failing{10 * kSecond, kOutAlone, WatchAction::bring_back, false};
    ASSERT_EQ(decide_at(reopened, kOutAlone, 10 * kSecond).action, WatchAction::bring_back);
    run_command(reopened, WatchAction::bring_back, failing);
    decide_at(reopened, lid::closed(kOutAlone), 30 * kSecond);
    const WatchPlan opening = decide_at(reopened, kOutAlone, 60 * kSecond);
    EXPECT_TRUE(opening.lid_opened);
    EXPECT_EQ(opening.action, WatchAction::bring_back) << "at once, whatever the back-off said before";
    EXPECT_FALSE(opening.dark);
    record_command(reopened, WatchAction::bring_back, false, kRecordNotRead, 60 * kSecond);
    EXPECT_FALSE(decide_at(reopened, kOutAlone, 89 * kSecond).dark);
    EXPECT_TRUE(decide_at(reopened, kOutAlone, 90 * kSecond).dark);
}

TEST(WatchRule, AStopBringsThePanelBackOnlyWhenItIsOwedAndTheLidIsOpen) {
    struct Case {
        const char *why;
        bool owed;
        LidPosition lid;
        AtStop stop;
    };
    const Case cases[] = {
        {"nothing owed, the lid open", false, LidPosition::open, AtStop::nothing_owed},
        {"nothing owed, the lid closed", false, LidPosition::closed, AtStop::nothing_owed},
        {"owed, the lid open", true, LidPosition::open, AtStop::bring_back},
        {"owed, the lid closed: opening it reconnects the panel", true, LidPosition::closed, AtStop::lid_closed},
        {"owed, a Mac without a lid", true, LidPosition::none, AtStop::bring_back},
        {"owed, a lid that cannot be read, last read open: as the commands take it, open", true,
         LidPosition::unknown, AtStop::bring_back},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        RuleState state = fresh_state(1);
        decide_at(state, kPanelAndMonitor, 0);
        if (c.owed) {
            decide_at(state, kPanelAndMonitor, 2 * kSecond);
            record_command(state, WatchAction::take_out, true, kRecordNotRead, 2 * kSecond);
        }
        ASSERT_EQ(owes_bring_back(state), c.owed);
        EXPECT_EQ(at_stop(state, c.lid), c.stop);
    }
}

TEST(WatchRule, AWakeGivesTheBringBackItsHalfMinuteAgainAndCountsAMonitorPluggedMeanwhile) {
    // The monitor unplugged at 10 s, the bring-backs failing; the Mac sleeps at 20 s
    // and wakes at 100 s, the panel still out: nothing said before 130 s.
    RuleState state = fresh_state(1);
    decide_at(state, kOutWithMonitor, 0);
    ASSERT_EQ(decide_at(state, kOutAlone, 10 * kSecond).action, WatchAction::bring_back);
    record_command(state, WatchAction::bring_back, false, kRecordNotRead, 10 * kSecond);
    decide_at(state, kOutAlone, 10 * kSecond);
    start_afresh(state);
    EXPECT_FALSE(decide_at(state, kOutAlone, 100 * kSecond).dark);
    EXPECT_FALSE(decide_at(state, kOutAlone, 129 * kSecond).dark);
    EXPECT_TRUE(decide_at(state, kOutAlone, 130 * kSecond).dark);

    // A person's "on" with the monitor here; it is unplugged, the Mac sleeps (the lid
    // closed on nothing), and the monitor is plugged in meanwhile: at the wake it has
    // arrived, and what the person asked for is over.
    RuleState hands = fresh_state(1);
    decide_at(hands, kOutWithMonitor, 0);
    decide_at(hands, kPanelAndMonitor, kSecond, PanelLight::lit, counted(1));
    ASSERT_TRUE(hands.left_in_by_hand);
    decide_at(hands, kPanelAlone, 5 * kSecond);
    start_afresh(hands);
    const DisplayLook back = lid::named(kPanelAndMonitor, 2);
    EXPECT_TRUE(is_arrival(hands, back));
    EXPECT_EQ(decide_at(hands, back, 100 * kSecond, PanelLight::lit, counted(1)).arrived, 2u);
    EXPECT_EQ(decide_at(hands, back, 102 * kSecond).action, WatchAction::take_out);
    // One that stayed plugged in through the sleep did not.
    RuleState stayed = fresh_state(1);
    decide_at(stayed, kOutWithMonitor, 0);
    decide_at(stayed, kPanelAndMonitor, kSecond, PanelLight::lit, counted(1));
    start_afresh(stayed);
    EXPECT_FALSE(is_arrival(stayed, back));
}

TEST(WatchRule, WhileNoScreenIsLitAPanelFoundInTheDesktopIsAssessed) {
    // Out, the monitor gone, the bring-back failed and no longer owed (the lid closed
    // and opened on nothing): whatever puts the panel back in the desktop now is
    // looked at closely, so that a lit panel is never told "no screen is lit".
    RuleState state = fresh_state(1);
    decide_at(state, kOutWithMonitor, 0);
    decide_at(state, kOutAlone, 10 * kSecond);
    record_command(state, WatchAction::bring_back, false, kRecordNotRead, 10 * kSecond);
    decide_at(state, kOutAlone, 10 * kSecond);
    decide_at(state, lid::closed(kOutAlone), 12 * kSecond);
    decide_at(state, kOutAlone, 13 * kSecond);
    ASSERT_NE(state.failed, WatchAction::bring_back) << "no bring-back owed that would assess it anyway";
    ASSERT_GE(state.unlit_since_us, 0);
    EXPECT_TRUE(must_assess(state, kPanelAlone));
    EXPECT_FALSE(decide(state, kPanelAlone, PanelLight::lit, kRecordNotRead, 20 * kSecond).dark);
    EXPECT_FALSE(decide_at(state, kPanelAlone, 50 * kSecond).dark) << "lit: nothing to say";
    EXPECT_FALSE(must_assess(state, kPanelAlone)) << "and idle looks stay lean again";
}
