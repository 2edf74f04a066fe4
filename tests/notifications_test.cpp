// Being told instead of asking: the simulated platform's display reconfiguration
// callbacks, power messages and run loop, and the seam's services over them (the
// registrations, the wait, the signal that wakes it), in virtual time.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/IOMessage.h>

#include "harness.h"
#include "platform/notifications.h"
#include "platform/power_management.h"
#include "platform/skylight.h"
#include "platform/system.h"
#include "worlds.h"

#include "lidgate_sim/trace_format.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lidgate_test {
namespace {

// Times are in virtual microseconds, as the events and the clock count them.
constexpr int64_t kSecond = 1000000;

json sleep_event(int64_t at_us, int64_t sleep_us) { return {{"at_us", at_us}, {"sleep_us", sleep_us}}; }
// The signal is named without its SIG prefix, as in TERM.
json signal_event(int64_t at_us, const char *signal) { return {{"at_us", at_us}, {"signal", signal}}; }

// What the callbacks of a run were told, a line each, with the virtual time.
void note_display_change(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags, void *) {
    // The time comes first, so comparing the output checks when a callback ran as well as what it
    // was told.
    std::printf("%lld display %u flags %u\n", static_cast<long long>(monotonic_microseconds()), display, flags);
}

void answer_power_message(void *refcon, io_service_t, uint32_t message, void *argument) {
    // The reference points at the variable that holds the connection, and is read when a message
    // arrives: the connection is not yet known when the callback is registered.
    const auto connection = *static_cast<io_connect_t *>(refcon);
    std::printf("%lld power %x\n", static_cast<long long>(monotonic_microseconds()), message);
    // These two messages expect an answer, and the argument is the identifier to hand back with
    // it. The wake message gets none.
    if (message == kIOMessageCanSystemSleep || message == kIOMessageSystemWillSleep) {
        IOAllowPowerChange(connection, reinterpret_cast<intptr_t>(argument));
    }
}

void ignore_power_message(void *, io_service_t, uint32_t message, void *) {
    // Prints the same text as the answering callback, so the two runs differ in their traces and
    // not in their output.
    std::printf("%lld power %x\n", static_cast<long long>(monotonic_microseconds()), message);
}

// Waits once in the run loop and says how it ended, and when.
int wait_and_say(double seconds) {
    // The true argument makes the run loop return after the first source it handles, so one call
    // covers one occurrence. The result is 1 when there is nothing to wait on, 3 at the timeout
    // and 4 when a source was handled.
    const CFRunLoopRunResult result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, true);
    std::printf("%lld wait %d\n", static_cast<long long>(monotonic_microseconds()), static_cast<int>(result));
    return 0;
}

// Builds expected output in the form the callbacks and the wait print it; a change in their
// formats must be made here too.
std::string line(int64_t at_us, const std::string &what) { return std::to_string(at_us) + " " + what + "\n"; }
std::string display_line(int64_t at_us, uint32_t display, uint32_t flags) {
    return line(at_us, "display " + std::to_string(display) + " flags " + std::to_string(flags));
}
// Before a change, a begin callback for each display then online: the panel and the
// monitor of the default world.
std::string begins(int64_t at_us) {
    // The order matters, since the output is compared as one string: display 1 before display 2,
    // both ahead of the line that says what changed.
    return display_line(at_us, 1, kCGDisplayBeginConfigurationFlag) +
           display_line(at_us, 2, kCGDisplayBeginConfigurationFlag);
}

// The callback is registered before anything changes. Each announced change then prints two begin
// lines, one line for the changed display and the end of the wait, all at the same virtual time.
TEST(Notifications, EveryChangeOfTheConfigurationIsAnnouncedInTheWaitWhoeverMadeIt) {
    struct Case {
        const char *why;
        json world_changes;
        // Runs in the child between the registration and the wait, to make a change or let time
        // pass there.
        std::function<void()> before_the_wait;
        std::string told;
    };
    // Disables display 1 through the SkyLight call inside an ordinary configuration transaction;
    // nothing takes effect until the transaction completes. The disable shows 200000 microseconds
    // later, which is when the callbacks are expected.
    const auto disable_the_panel = [] {
        void *skylight = open_library(kSkyLightPath);
        const SkyLightCalls calls = find_skylight_calls(skylight);
        CGDisplayConfigRef config = nullptr;
        CGBeginDisplayConfiguration(&config);
        calls.configure_display_enabled(config, 1, false);
        CGCompleteDisplayConfiguration(config, kCGConfigureForSession);
    };
    // A change is announced at the later of two moments: when it happens and when the wait begins.
    // Unplugged at 1 s, the monitor is reported at 1 s to a waiting process, but at 2 s to one
    // that was busy until then. Sleep of a monitor is not a configuration change, so that wait
    // runs its full 5 s and ends with 3.
    const Case cases[] = {
        {"an unplugged monitor, as it goes", event(kSecond, "/displays/1/online", 0), [] {},
         begins(kSecond) + display_line(kSecond, 2, kCGDisplayDisabledFlag) + line(kSecond, "wait 4")},
        {"a monitor moved", event(kSecond, "/displays/1/bounds", {0, -1440, 2560, 1440}), [] {},
         begins(kSecond) + display_line(kSecond, 2, kCGDisplayMovedFlag | kCGDisplayDesktopShapeChangedFlag) +
             line(kSecond, "wait 4")},
        {"a mode set", event(kSecond, "/displays/1/bounds", {1512, 0, 1920, 1080}), [] {},
         begins(kSecond) + display_line(kSecond, 2, kCGDisplaySetModeFlag | kCGDisplayDesktopShapeChangedFlag) +
             line(kSecond, "wait 4")},
        {"a display that leaves the list", event(kSecond, "/displays/1/listed", false), [] {},
         begins(kSecond) + display_line(kSecond, 2, kCGDisplayRemoveFlag) + line(kSecond, "wait 4")},
        {"a mirror", event(kSecond, "/displays/0/mirrors", 2), [] {},
         begins(kSecond) + display_line(kSecond, 1, kCGDisplayMirrorFlag) + line(kSecond, "wait 4")},
        {"a monitor asleep: never announced", event(kSecond, "/displays/1/asleep", 1), [] {},
         line(5 * kSecond, "wait 3")},
        {"the process's own disable, once it shows", json::object(), disable_the_panel,
         begins(200000) + display_line(200000, 1, kCGDisplayDisabledFlag) + line(200000, "wait 4")},
        {"a change while the process was busy: at the next wait, before it sleeps",
         event(kSecond, "/displays/1/online", 0), [] { pause_microseconds(2 * kSecond); },
         begins(2 * kSecond) + display_line(2 * kSecond, 2, kCGDisplayDisabledFlag) + line(2 * kSecond, "wait 4")},
        {"another process's change, at the next wait",
         json::object(),
         [] {
             // A separate simulator process edits the same world, and no virtual time passes, so
             // the announcement comes at 0.
             const std::string command = lidgate_sim_binary() + " set /displays/1/online 0";
             // Aborting makes a failed command show as a failed child and not as a missing
             // callback.
             if (std::system(command.c_str()) != 0) std::abort();
         },
         begins(0) + display_line(0, 2, kCGDisplayDisabledFlag) + line(0, "wait 4")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_in_child(with(default_world(), c.world_changes), [&] {
            CGDisplayRegisterReconfigurationCallback(note_display_change, nullptr);
            c.before_the_wait();
            return wait_and_say(5);
        });
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, c.told);
    }
}

// The change at 1 s falls into the pause and stays untold until the wait starts at 2 s, hence the
// line "paused" ahead of it.
TEST(Notifications, NothingIsToldOutsideTheWaitOrAfterTheRemoval) {
    // The second event, at 3 s, is never reached: once the callback is removed the next wait
    // returns at once, with the clock still at 2 s.
    const json world = with(default_world(), events({event_entry(kSecond, "/displays/1/online", 0),
                                                     event_entry(3 * kSecond, "/displays/1/online", 1)}));
    const Outcome outcome = run_in_child(world, [] {
        CGDisplayRegisterReconfigurationCallback(note_display_change, nullptr);
        pause_microseconds(2 * kSecond);
        std::printf("paused\n");
        wait_and_say(5);
        CGDisplayRemoveReconfigurationCallback(note_display_change, nullptr);
        return wait_and_say(5);
    });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "paused\n" + begins(2 * kSecond) + display_line(2 * kSecond, 2, kCGDisplayDisabledFlag) +
                               line(2 * kSecond, "wait 4") + line(2 * kSecond, "wait 1"))
        << "with nothing left to wait on, the run loop returns at once";
    expect_nothing_left(outcome);
}

// The power registration as the tool makes it, its connection where the callback
// finds it, then a wait of 10 s and the registration undone.
int wait_for_power(IOServiceInterestCallback callback) {
    // Static, so that it has a fixed address for the callback and can be captured by none. It is
    // filled by the registration's return value, after its address was passed in, and must hold
    // the connection before the run loop delivers a message.
    static io_connect_t connection = 0;
    IONotificationPortRef port = nullptr;
    io_object_t notifier = 0;
    connection = IORegisterForSystemPower(&connection, &port, callback, &notifier);
    // Messages arrive through the port's source; until that is added to this run loop, in the mode
    // the wait uses, the callback cannot run.
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
    wait_and_say(10);
    // Undone from the inside out: the notifier first, then the connection it came with, and the
    // port last.
    IODeregisterForSystemPower(&notifier);
    IOServiceClose(connection);
    IONotificationPortDestroy(port);
    return 0;
}

TEST(Notifications, ASystemSleepIsAskedToldAndWokenFrom) {
    // Asleep from 2 s for an hour, so awake at 3602 s. The wait of 10 s spans the whole sleep and
    // still ends with 4, because it handled messages, and not with a timeout.
    const int64_t wake = 2 * kSecond + 3600 * kSecond;
    const json world = with(default_world(), events({sleep_event(2 * kSecond, 3600 * kSecond)}));
    const std::string told = line(2 * kSecond, "power e0000270") + line(2 * kSecond, "power e0000280") +
                             line(wake, "power e0000300") + line(wake, "wait 4");

    const Outcome answered = run_in_child(world, [] { return wait_for_power(answer_power_message); });
    EXPECT_EQ(answered.status, 0) << answered.err;
    EXPECT_EQ(answered.out, told);
    // One answer for the question and one for the announcement, in that order, with the
    // identifiers 1 and 2.
    EXPECT_EQ(calls_of(answered, "IOAllowPowerChange"),
              (std::vector<std::string>{"IOAllowPowerChange(1) -> 0", "IOAllowPowerChange(2) -> 0"}));
    expect_nothing_left(answered);

    const Outcome unanswered = run_in_child(world, [] { return wait_for_power(ignore_power_message); });
    EXPECT_EQ(unanswered.out, told);
    ASSERT_FALSE(unanswered.trace.empty());
    // What was left unanswered appears only at the end of the trace; the output is the same as
    // with answers.
    EXPECT_EQ(unanswered.trace.back(), clean_exit() + " unanswered_power_changes=2")
        << "a Mac would have waited 30 s for each";
}

TEST(Notifications, APlatformThatNeverCallsBackStillAcceptsRegistrations) {
    // Registrations report success here, so a program cannot learn from them that no callback will
    // come. The sleep from 2 s to 12 s carries the clock beyond the 10 s limit, so the timeout is
    // noticed at 12 s, and the unplugging at 1 s goes unmentioned.
    const json world = with(default_world(), {{"notifications", false},
                                              {"events",
                                               {event_entry(kSecond, "/displays/1/online", 0),
                                                sleep_event(2 * kSecond, 10 * kSecond)}}});
    const Outcome outcome = run_in_child(world, [] {
        std::printf("%d\n", CGDisplayRegisterReconfigurationCallback(note_display_change, nullptr));
        return wait_for_power(answer_power_message);
    });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "0\n" + line(12 * kSecond, "wait 3")) << "the sleep ran past the wait's end";
}

// The seam's wait, as the watch uses it: what it was told, and when.
void say(const Notices &notices) {
    // The word signal can appear twice: first as a notice, then before the number of the caught
    // signal, which is 0 when there was none. A TERM at 3 s therefore reads "3000000 signal signal
    // 15".
    std::printf("%lld%s%s%s%s signal %d\n", static_cast<long long>(monotonic_microseconds()),
                notices.displays ? " displays" : "", notices.sleep ? " sleep" : "", notices.wake ? " wake" : "",
                notices.signal ? " signal" : "", caught_termination_signal());
}

TEST(Notifications, TheSeamsWaitEndsAtWhatItIsToldOrItsTimeout) {
    struct Case {
        const char *why;
        json world_changes;
        std::string told;
    };
    // The sleep starts at 1 s and lasts 60 s, so the wait returns at 61 s, past its own timeout,
    // and reports sleep and wake together in one answer.
    const Case cases[] = {
        {"nothing happens", json::object(), "60000000 signal 0\n"},
        {"a monitor unplugged", event(kSecond, "/displays/1/online", 0), "1000000 displays signal 0\n"},
        {"a signal during a long wait, through the pipe", events({signal_event(3 * kSecond, "TERM")}),
         "3000000 signal signal 15\n"},
        {"a system sleep, allowed", events({sleep_event(kSecond, 60 * kSecond)}), "61000000 sleep wake signal 0\n"},
        {"notifications that never come: the wait runs out", with(event(kSecond, "/displays/1/online", 0),
                                                                   {{"notifications", false}}),
         "60000000 signal 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_in_child(with(default_world(), c.world_changes), [] {
            // Caught first, since an uncaught TERM would end the child before the wait could
            // report it.
            catch_termination_signals();
            const NotificationsStarted started = start_notifications();
            // A registration that failed must not pass for a quiet wait, so the child exits with
            // 1. The case without notifications gets through, as its registrations are still
            // accepted.
            if (!started.displays || !started.power || !started.signals) return 1;
            say(wait_for_notices(60 * kSecond));
            stop_notifications();
            return 0;
        });
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, c.told);
        expect_nothing_left(outcome);
    }
}

TEST(Notifications, ASignalBeforeTheWaitIsNotLost) {
    const Outcome outcome = run_in_child(default_world(), [] {
        catch_termination_signals();
        start_notifications();
        // Raised after the setup but before the wait, the moment at which a signal could be missed
        // by a wait that just watched for new ones.
        raise(SIGHUP);
        say(wait_for_notices(60 * kSecond));
        stop_notifications();
        return 0;
    });
    EXPECT_EQ(outcome.out, "0 signal signal 1\n");
    // A single run with the full 60 s allowed returns 4 at time 0, so the signal was found waiting
    // and not by polling in short steps.
    EXPECT_EQ(calls_of(outcome, "CFRunLoopRunInMode"),
              std::vector<std::string>{"CFRunLoopRunInMode(60000000) -> 4"})
        << "the byte in the pipe ends the wait before it sleeps";
}

TEST(Notifications, WithNoRegistrationTheWaitIsAPlainPauseOfASecondAtMost) {
    // All three ways of being told fail: the display callback with an error code, the power
    // registration and the pipe's descriptor with null.
    const json world = with(default_world(), faults({fault_entry("CGDisplayRegisterReconfigurationCallback", 1000),
                                                     fault_entry("IORegisterForSystemPower", nullptr),
                                                     fault_entry("CFFileDescriptorCreate", nullptr)}));
    const Outcome outcome = run_in_child(world, [] {
        const NotificationsStarted started = start_notifications();
        std::printf("%d %d %d\n", started.displays, started.power, started.signals);
        // Asked for 60 s, the wait comes back after 1 s with no notices, so a caller has to look
        // for changes itself after such a return. A run loop with nothing to wait on would return
        // at once, which is why a real pause is needed to keep a caller's loop from spinning.
        say(wait_for_notices(60 * kSecond));
        stop_notifications();
        return 0;
    });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "0 0 0\n1000000 signal 0\n");
    EXPECT_EQ(calls_of(outcome, "usleep"), std::vector<std::string>{"usleep(1000000) -> 0"});
    expect_nothing_left(outcome);
}

TEST(Notifications, AtARealPaceTheWaitStillEndsAtTheFirstChange) {
    // The change is due after 0.1 s and the limit is 0.3 s, so the test stays short at a real
    // pace. The times printed must still be exactly 100000, the event's own time.
    const json world = with(default_world(), with(event(100000, "/displays/1/online", 0), {{"pace", "real"}}));
    const Outcome outcome = run_in_child(world, [] {
        CGDisplayRegisterReconfigurationCallback(note_display_change, nullptr);
        return wait_and_say(0.3);
    });
    EXPECT_EQ(outcome.out, begins(100000) + display_line(100000, 2, kCGDisplayDisabledFlag) + line(100000, "wait 4"));
}

}  // namespace
}  // namespace lidgate_test
