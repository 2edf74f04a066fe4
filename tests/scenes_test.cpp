// The simulator's scenes for a command that runs a long time: the system sleeping
// and waking, signals at virtual times, a real pace, the wall clock, the tool's own
// commands run as children that share the session, and the journal of every state a
// session went through.
#include <CoreGraphics/CoreGraphics.h>

#include "harness.h"
#include "platform/system.h"
#include "worlds.h"

#include "lidgate_sim/trace_format.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace lidgate_test {
namespace {

// `sleep_us` is how long the sleep lasts, not when it ends: an event at 1'000'000 with 10'000'000
// wakes the system at 11'000'000 on the virtual clock.
json sleep_event(int64_t at_us, int64_t sleep_us) { return {{"at_us", at_us}, {"sleep_us", sleep_us}}; }
// `signal` is the name without its SIG prefix, "TERM", "INT" or "HUP". Another name makes the
// world file invalid, as the SceneWorlds test checks with "KILL".
json signal_event(int64_t at_us, const char *signal) { return {{"at_us", at_us}, {"signal", signal}}; }

// The cast gives the type that `%lld` needs in the printf calls below. Each call also adds a clock
// line to the trace, so tests that compare the whole trace have to count it.
long long monotonic() { return static_cast<long long>(monotonic_microseconds()); }

// Tests count in microseconds while the traced call reports nanoseconds, hence the factor: a clock
// at 1'500'000 gives a line whose result is 1500000000.
std::string clock_line(int64_t microseconds) {
    return lidgate_sim::trace_line("clock_gettime_nsec_np", {}, std::to_string(microseconds * 1000));
}

bool has_line(const Outcome &outcome, const std::string &line) {
    return std::find(outcome.trace.begin(), outcome.trace.end(), line) != outcome.trace.end();
}

// The signal the handler below caught last, for a process to report.
volatile sig_atomic_t caught = 0;

// It does nothing but store to a `volatile sig_atomic_t`, which is what a handler may do at
// whatever point it interrupts. The handlers are installed inside the child bodies, so each run
// starts with `caught` at 0.
void catch_signal(int signal) { caught = signal; }

// Catches these signals as a long-running command would: without SA_RESTART, so
// that a signal cuts a pause short.
void catch_signals(std::initializer_list<int> signals) {
    // The braces zero the whole struct, `sa_flags` included, and that is what leaves SA_RESTART
    // off.
    struct sigaction action {};
    action.sa_handler = catch_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : signals) sigaction(signal, &action, nullptr);
}

// The lines of a journal file, each its JSON object.
std::vector<json> journal_of(const std::string &path) {
    std::vector<json> lines;
    // A line that is not complete JSON makes the parse throw, so a half-written journal fails the
    // test instead of being skipped.
    for (const std::string &line : lines_of(read_text(path))) lines.push_back(json::parse(line));
    return lines;
}

// One display's value in a journal line.
json journaled(const json &line, uint32_t display, const char *key) {
    // The search goes by the display's id, not its place in the array. The two differ: events in
    // these tests change `/displays/1`, the second entry, and the checks then ask for display 2.
    for (const json &entry : line["displays"]) {
        if (entry["id"] == display) return entry[key];
    }
    // This becomes a JSON null, which equals no number, so a display missing from the line fails
    // the caller's comparison.
    return nullptr;
}

// A pause whose span holds the start of a sleep ends at the later of two times, the wake and its
// own end. From 0 for 1.5 s, a sleep at 1 s for an hour gives 3'601'000'000, while one of 0.2 s
// wakes at 1.2 s and leaves the end at 1.5 s.
TEST(SystemSleep, APauseThatReachesASleepEndsAtTheWakeOrAtItsOwnEnd) {
    struct Case {
        const char *why;
        int64_t sleep_at;
        int64_t sleep_for;
        int64_t clock_after;  // after a pause of 1.5 s from 0
        // Whether the pause takes the sleep event out of the world; one that was not reached must
        // still be there when the process ends.
        bool reached;
    };
    // Both ends of the pause count as inside it. A sleep at 1'500'000 is taken and moves the clock
    // to 11.5 s; one a single microsecond later is left alone.
    const Case cases[] = {
        {"reached in the pause: it ends at the wake", 1'000'000, 3'600'000'000, 3'601'000'000, true},
        {"a short sleep inside the pause: it ends at its own end", 1'000'000, 200'000, 1'500'000, true},
        {"a sleep at the pause's last instant", 1'500'000, 10'000'000, 11'500'000, true},
        {"a sleep from the pause's first instant", 0, 2'000'000, 2'000'000, true},
        {"a sleep after the pause is left for later", 1'500'001, 10'000'000, 1'500'000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_in_child(with(default_world(), {{"events", {sleep_event(c.sleep_at, c.sleep_for)}}}), [] {
            const long long before = monotonic();
            pause_microseconds(1'500'000);
            std::printf("%lld\n", monotonic() - before);
            return 0;
        });
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, std::to_string(c.clock_after) + "\n") << "the monotonic clock shows the whole pause";
        EXPECT_EQ(outcome.world["clock_us"], c.clock_after);
        EXPECT_EQ(outcome.world["events"].size(), c.reached ? 0u : 1u);
        // Comparing the whole trace also shows that a system sleep adds no line of its own and
        // does not count as an interruption: `usleep` still returns 0, even when it ended an hour
        // late.
        EXPECT_TRUE(same_lines(outcome.trace, {clock_line(0), "usleep(1500000) -> 0", clock_line(c.clock_after),
                                               clean_exit()}));
    }
}

TEST(SystemSleep, WhatFallsInsideASleepHappensAtTheWakeInOrder) {
    ScratchDirectory scratch;
    const std::string journal = scratch.path("journal");
    // The events are deliberately not in time order, so the expected result depends on their
    // `at_us` and not on their place in the file. The values 1, 2 and 3 tell which of them was
    // applied last.
    const json world =
        with(default_world(), {{"events",
                                {event_entry(30'000'000, "/displays/1/asleep", 2), sleep_event(1'000'000, 60'000'000),
                                 event_entry(10'000'000, "/displays/1/asleep", 1),
                                 event_entry(61'500'000, "/displays/1/asleep", 3)}}});
    const Outcome outcome = run_in_child(world, [&] {
        // Set in the child, so the journal variable does not reach the test process or the runs
        // that follow.
        setenv("LIDGATE_SIM_JOURNAL", journal.c_str(), 1);
        const long long before = monotonic();
        // The pause would end at 1.5 s, but the sleep from 1 s carries it to the wake at 61 s,
        // past the events due at 10 s and 30 s.
        pause_microseconds(1'500'000);
        std::printf("%lld %u", monotonic() - before, CGDisplayIsAsleep(2));
        // This ends at 61.4 s, just short of the event at 61.5 s, so the display still reads 2.
        // The next 0.1 s lands exactly on the event and the reading becomes 3.
        pause_microseconds(400'000);
        std::printf(" %u", CGDisplayIsAsleep(2));
        pause_microseconds(100'000);
        std::printf(" %u\n", CGDisplayIsAsleep(2));
        return 0;
    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "61000000 2 2 3\n") << "both events inside the sleep applied at the wake, the later last";

    struct Step {
        int64_t clock_us;
        bool system_asleep;
        int monitor_asleep;
    };
    // Falling asleep and waking are states of their own, each with a line. The events due at 10 s
    // and 30 s are stamped 61 s, when they took effect, and come after the wake; the one due at 30
    // s is the later, so it ends with 2.
    const Step expected[] = {{0, false, 0},          {1'000'000, true, 0},  {61'000'000, false, 0},
                             {61'000'000, false, 1}, {61'000'000, false, 2}, {61'500'000, false, 3}};
    const std::vector<json> lines = journal_of(journal);
    // Fatal, because the loop below uses the journal's line count to index `expected`.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t index = 0; index < lines.size(); ++index) {
        SCOPED_TRACE("journal line " + std::to_string(index + 1) + ": " + lines[index].dump());
        EXPECT_EQ(lines[index]["clock_us"], expected[index].clock_us);
        EXPECT_EQ(lines[index]["system_asleep"], expected[index].system_asleep);
        EXPECT_EQ(journaled(lines[index], 2, "asleep"), expected[index].monitor_asleep);
    }
}

TEST(SystemSleep, ASleepThatFallsInsideASleepStartsAtTheWake) {
    // The second sleep is due at 5 s, well after the one-second pause should have ended. It still
    // takes effect, because the first sleep, met at the pause's last instant, carries the clock
    // over it: 1 + 10 = 11 s, then 3 s more.
    const json world = with(default_world(), {{"events", {sleep_event(1'000'000, 10'000'000), sleep_event(5'000'000, 3'000'000)}}});
    const Outcome outcome = run_in_child(world, [] {
        pause_microseconds(1'000'000);
        return 0;
    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.world["clock_us"], 14'000'000) << "woken at 11 s, asleep again until 14 s";
}

// How the process stands towards the signal when the event reaches its pause.
enum class Disposition { caught, ignored, blocked_then_caught, default_action };

// The pause is cut short only when the signal would really interrupt a system call: caught or left
// at its default, it returns -1 at 2 s; ignored or blocked, it returns 0 at 5 s. In both of the
// latter cases the event is still used up.
TEST(SignalEvents, ASignalEventReachesTheProcessAndEndsItsPauseAsARealSignalWould) {
    struct Case {
        const char *why;
        const char *signal;
        Disposition disposition;
        std::string out;
        int64_t clock_after;
        // The text after the arrow in the trace line for the pause.
        const char *pause_result;
        int ended_by;  // the signal that ended the process, or 0
    };
    const Case cases[] = {
        {"TERM, caught: the pause ends at the event", "TERM", Disposition::caught, "caught 15 at 2000000\n", 2'000'000,
         "-1", 0},
        {"INT, caught", "INT", Disposition::caught, "caught 2 at 2000000\n", 2'000'000, "-1", 0},
        {"HUP, caught", "HUP", Disposition::caught, "caught 1 at 2000000\n", 2'000'000, "-1", 0},
        {"ignored: the pause runs to its end", "TERM", Disposition::ignored, "caught 0 at 5000000\n", 5'000'000, "0", 0},
        {"blocked: the pause runs to its end and the signal waits", "TERM", Disposition::blocked_then_caught,
         "caught 0 at 5000000, then 15\n", 5'000'000, "0", 0},
        {"not handled: the signal ends the process", "TERM", Disposition::default_action, "", 2'000'000, "-1", SIGTERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const json world = with(default_world(), {{"events", {signal_event(2'000'000, c.signal)}}});
        const Outcome outcome = run_in_child(world, [&] {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            switch (c.disposition) {
                // All three are caught in each of these cases, so the number printed shows which
                // signal arrived and not merely that one did.
                case Disposition::caught: catch_signals({SIGTERM, SIGINT, SIGHUP}); break;
                case Disposition::ignored: signal(SIGTERM, SIG_IGN); break;
                case Disposition::blocked_then_caught:
                    // The handler has to be in place before the signal is unblocked further down;
                    // with the default action still set, the waiting TERM would end the process
                    // there.
                    catch_signals({SIGTERM});
                    sigprocmask(SIG_BLOCK, &term, nullptr);
                    break;
                case Disposition::default_action: break;
            }
            pause_microseconds(5'000'000);
            // Not reached under the default action, since the process dies inside the pause; that
            // is why that case expects empty output.
            std::printf("caught %d at %lld", static_cast<int>(caught), monotonic());
            if (c.disposition == Disposition::blocked_then_caught) {
                // POSIX has a pending signal delivered before `sigprocmask` returns, so the
                // handler has already run when the next line reads `caught`: first 0, then 15.
                sigprocmask(SIG_UNBLOCK, &term, nullptr);
                std::printf(", then %d", static_cast<int>(caught));
            }
            std::printf("\n");
            return 0;
        });
        EXPECT_EQ(outcome.signal, c.ended_by);
        // A process ended by a signal has no exit status, which the outcome shows as -1 beside the
        // signal's number.
        EXPECT_EQ(outcome.status, c.ended_by == 0 ? 0 : -1) << outcome.err;
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.world["clock_us"], c.clock_after) << "the world is written before the signal is sent";
        EXPECT_EQ(outcome.world["events"], json::array()) << "a delivered signal event leaves the file";
        // Guards `front()` below, which must not be called on an empty vector.
        ASSERT_GE(outcome.trace.size(), 1u);
        const std::string paused = "usleep(5000000) -> " + std::string(c.pause_result);
        EXPECT_EQ(outcome.trace.front(), paused) << "the trace is written out before the signal may end the process";
    }
}

// Both events are due at 1 s. The first pause takes HUP, the earlier in the file, and stops there.
// INT is then already due, so the second pause ends without moving the clock, which gives "1 at
// 1000000, 2 at 1000000".
TEST(SignalEvents, OneSignalPerPauseAndOneDueEarlierEndsTheNextPauseAtOnce) {
    const json world = with(default_world(), {{"events", {signal_event(1'000'000, "HUP"), signal_event(1'000'000, "INT")}}});
    const Outcome outcome = run_in_child(world, [] {
        catch_signals({SIGHUP, SIGINT});
        pause_microseconds(3'000'000);
        std::printf("%d at %lld, ", static_cast<int>(caught), monotonic());
        pause_microseconds(3'000'000);
        std::printf("%d at %lld\n", static_cast<int>(caught), monotonic());
        return 0;
    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "1 at 1000000, 2 at 1000000\n");
}

TEST(SignalEvents, AWaitForStandardInputIsInterruptedLikeAPause) {
    // Due at 0 and met by a wait with a timeout of 0, so the signal has to be delivered even when
    // the wait takes no time at all.
    const json world = with(default_world(), {{"events", {signal_event(0, "TERM")}}});
    const Outcome outcome = run_in_child(
        world,
        [] {
            catch_signals({SIGTERM});
            const int result = poll_standard_input(0);
            // `errno` is read while the arguments are evaluated, before printf itself runs and
            // could change it.
            std::printf("%d %d %d\n", result, result < 0 && errno == EINTR ? 1 : 0, static_cast<int>(caught));
            return 0;
        });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "-1 1 15\n");
    EXPECT_TRUE(has_line(outcome, "poll(0) -> -1"));
}

// The environment of a child run as the service runs it: the signal event stays in
// the file for the parent, which gets it at its next pause, where the child left the
// clock.
TEST(SignalEvents, AChildOfTheToolLeavesSignalEventsToItsParent) {
    const json world = with(default_world(), {{"events", {signal_event(100'000, "TERM")}}});
    const Outcome outcome = run_in_child(world, [] {
        catch_signals({SIGTERM});
        // The argument list ends with a null pointer, as an argv does, since no count is passed
        // with it.
        const char *const off[] = {"off", nullptr};
        char output[128];
        const OwnCommandExit exit = run_own_command(off, output, sizeof output);
        // Taken after the child has ended, so that the difference printed below covers the
        // parent's pause alone. The event at 100 ms is overdue by then, so the pause ends at once
        // and the difference is 0.
        const long long after_child = monotonic();
        std::printf("child: status %d signal %d: %s", exit.exit_status, exit.signal, output);
        pause_microseconds(1'000'000);
        std::printf("parent: caught %d, %lld later\n", static_cast<int>(caught), monotonic() - after_child);
        return 0;
    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "child: status 0 signal 0: Built-in display disconnected.\n"
              "parent: caught 15, 0 later\n");
    // Without this the test could pass for the wrong reason: a child that never paused past 100 ms
    // would have had no signal event to leave behind.
    EXPECT_GT(outcome.world["clock_us"].get<int64_t>(), 100'000) << "the child paused past the event";
    EXPECT_TRUE(has_line(outcome, "usleep(1000000) -> -1"));
}

TEST(Pace, AVirtualPaceTakesNoRealTime) {
    // An hour's pause: the run ends well before the harness would stop it.
    const Outcome outcome = run_in_child(default_world(), [] {
        // In microseconds an hour is too large for a signed 32-bit integer but fits an unsigned
        // one, whose limit is 4'294'967'295.
        pause_microseconds(3'600'000'000u);
        return 0;
    });
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.world["clock_us"], 3'600'000'000);
}

// Whether the process is in the kernel's sleep call now.
bool sleeping_for_real(pid_t process) {
    // Linux begins this file with the number of the system call the process is blocked in. For a
    // process that is running it holds the word "running", which `strtol` turns into 0, a number
    // that matches neither sleep call.
    const std::string syscall = read_text("/proc/" + std::to_string(process) + "/syscall");
    const long number = std::strtol(syscall.c_str(), nullptr, 10);
    bool asleep = number == SYS_clock_nanosleep;
#ifdef SYS_nanosleep
    // A C library may sleep through either call, and some architectures do not define the older
    // one, hence the check at compile time.
    asleep = asleep || number == SYS_nanosleep;
#endif
    return asleep;
}

TEST(Pace, ARealPaceSleepsForRealAndStillMovesTheClockExactly) {
    ScratchDirectory scratch;
    const std::string world = scratch.path("world.json");
    write_text(world, with(default_world(), {{"pace", "real"}}).dump());
    const std::string out = scratch.path("out");
    const int out_descriptor = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out_descriptor, 0);
    // Started without waiting for its end, unlike `run_in_child`, because the test has to watch
    // the process and signal it while it is still sleeping.
    const pid_t child = start_child(world, "", {-1, out_descriptor, STDERR_FILENO}, [] {
        // Without a handler SIGUSR1 would end the process instead of waking it, and the clock
        // would never be printed.
        catch_signals({SIGUSR1});
        pause_microseconds(3'600'000'000u);
        std::printf("%lld\n", monotonic());
        return 0;
    });
    close(out_descriptor);
    // Found in the real sleep of an hour's pause, it is woken there by a signal.
    const bool slept = wait_until(scratch.root(), [&] { return sleeping_for_real(child); });
    // If the sleep was never seen, SIGKILL ends the child, so that the wait on the next line
    // cannot last for the hour of the pause.
    kill(child, slept ? SIGUSR1 : SIGKILL);
    const Exit exit = wait_for_exit(child);
    EXPECT_TRUE(slept) << "the pause never slept for real";
    EXPECT_EQ(exit.status, 0);
    // The signal here is a real one from outside, not an event of the world, so it shortens only
    // the real waiting. The virtual clock still moves the full hour.
    EXPECT_EQ(read_text(out), "3600000000\n") << "the clock moves by the whole pause, as at a virtual pace";
}

TEST(WallClock, LocalTimeIsTheWorldsStartPlusTheVirtualClockWhateverTheTimeZone) {
    struct Case {
        const char *why;
        json start;  // null: the default
        int64_t clock_us;
        std::string text;  // empty: the time cannot be told
    };
    // Fractions of a second are dropped, not rounded: 90'061'999'999 is one day, one hour, one
    // minute and 1.999999 s, so 09:00:00 on the 5th becomes 10:01:01 on the 6th. One second past
    // the end of 9999 needs a five-digit year, which cannot be told.
    const Case cases[] = {
        {"the default start", nullptr, 0, "2026-01-05 09:00:00"},
        {"whole seconds only", nullptr, 90'061'999'999, "2026-01-06 10:01:01"},
        {"into a leap day", "2024-02-28 23:59:59", 1'000'000, "2024-02-29 00:00:00"},
        {"from a leap day", "2024-02-29 23:59:59", 1'000'000, "2024-03-01 00:00:00"},
        {"over a year's end", "2026-12-31 23:59:59", 1'000'000, "2027-01-01 00:00:00"},
        {"past the year 9999", "9999-12-31 23:59:59", 1'000'000, ""},
    };
    // Kiritimati is 14 hours ahead of UTC and St. John's is behind it by hours and a half, so a
    // conversion that used the process's time zone would change the printed text.
    for (const char *zone : {"UTC", "Pacific/Kiritimati", "America/St_Johns"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.why) + " in " + zone);
            json world = with(default_world(), {{"clock_us", c.clock_us}});
            // The key is left out when the case has no start, so that the simulator's own default
            // is what gets tested.
            if (!c.start.is_null()) world["wall_clock_start"] = c.start;
            const Outcome outcome = run_in_child(world, [&] {
                setenv("TZ", zone, 1);
                // Makes the C library take up the zone just set; it may already have read the
                // environment.
                tzset();
                // The starting text shows whether a failed call writes to the buffer: it must
                // leave an empty string there, and "unwritten" would appear between the brackets
                // if it did not.
                char text[kLocalTimeTextSize] = "unwritten";
                const bool told = format_local_time(text);
                std::printf("%d [%s]\n", told ? 1 : 0, text);
                return 0;
            });
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(outcome.out, std::string(c.text.empty() ? "0" : "1") + " [" + c.text + "]\n");
            EXPECT_TRUE(has_line(outcome, "localtime_r() -> " + (c.text.empty() ? std::string("null") : c.text)));
        }
    }
}

TEST(SceneWorlds, MistakesInTheNewKeysAreNamed) {
    ScratchDirectory scratch;
    struct Case {
        const char *why;
        json changes;
        std::string problem;
    };
    // Each case makes one change to a world that is otherwise good, so the problem reported must
    // come from that change. 2026 is not a leap year, which is why its 29 February is refused. The
    // message gives the path of the wrong value, counting events from 0.
    const Case cases[] = {
        {"an unknown pace", {{"pace", "fast"}}, "/pace must be \"virtual\" or \"real\""},
        {"a day that does not exist", {{"wall_clock_start", "2026-02-29 09:00:00"}},
         "/wall_clock_start must be a time as \"YYYY-MM-DD HH:MM:SS\""},
        {"another form of time", {{"wall_clock_start", "2026-01-05T09:00:00"}},
         "/wall_clock_start must be a time as \"YYYY-MM-DD HH:MM:SS\""},
        {"a negative sleep", {{"events", {sleep_event(0, -1)}}}, "/events/0/sleep_us must be a non-negative integer"},
        {"a signal the events do not send", {{"events", {signal_event(0, "KILL")}}},
         "/events/0/signal must be \"TERM\", \"INT\" or \"HUP\""},
        {"two forms in one event", {{"events", {{{"at_us", 0}, {"signal", "TERM"}, {"sleep_us", 5}}}}},
         "/events/0 needs exactly one of \"set\", \"sleep_us\", \"signal\", \"run\" and \"record\""},
        {"a record event with a number", {{"events", {{{"at_us", 0}, {"record", 7}}}}},
         "/events/0/record must be the record's text, or null to delete it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string file = scratch.path("scene.json");
        write_text(file, with(default_world(), c.changes).dump());
        // The default world is the session the program runs in; the faulty file is only the
        // argument to `load`. The refusal is exit status 2 with one line on standard error.
        const Outcome outcome = run_program(lidgate_sim_binary(), default_world(), {"load", file});
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, "lidgate-sim: " + file + " cannot be a world: " + c.problem + "\n");
    }
}

// The lines of `trace` from the one after `first` up to the one before `last`.
std::vector<std::string> lines_between(const std::vector<std::string> &trace, const std::string &first,
                                       const std::string &last) {
    const auto begin = std::find(trace.begin(), trace.end(), first);
    const auto end = std::find(trace.begin(), trace.end(), last);
    // A marker that is missing, or a pair in the wrong order, gives an empty list instead of an
    // invalid range, and the caller's comparison with a real trace then fails.
    if (begin == trace.end() || end == trace.end() || end < begin) return {};
    // Starting one past `begin` drops the first marker; `end` is exclusive, which drops the last.
    return {begin + 1, end};
}

TEST(OwnCommands, AChildSharesTheWorldTheClockAndTheTraceInCallOrder) {
    const Outcome outcome = run_in_child(default_world(), [] {
        // Moves the clock off 0 before the child starts, so that a child beginning from a fresh
        // clock would be noticed.
        pause_microseconds(1'000'000);
        const long long before = monotonic();
        const char *const off[] = {"off", nullptr};
        char output[128];
        const OwnCommandExit exit = run_own_command(off, output, sizeof output);
        const long long after = monotonic();
        std::printf("error %d status %d signal %d [%s] %lld %lld online %u\n", exit.error, exit.exit_status,
                    exit.signal, output, before, after, CGDisplayIsOnline(1));
        return 0;
    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    // The same command run alone, from where the parent stood.
    const Outcome alone = run_program(lidgate_binary(), with(default_world(), {{"clock_us", 1'000'000}}), {"off"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    const int64_t child_end = alone.world["clock_us"].get<int64_t>();
    // If the command took no virtual time, the later comparison of clocks would hold even for a
    // parent that ignored the child's clock.
    ASSERT_GT(child_end, 1'000'000);

    EXPECT_EQ(outcome.out, "error 0 status 0 signal 0 [Built-in display disconnected.\n] 1000000 " +
                               std::to_string(child_end) + " online 0\n")
        << "the parent goes on where the child left the clock and the world";
    EXPECT_EQ(outcome.world["clock_us"], child_end);
    const std::vector<std::string> parent_before = {"usleep(1000000) -> 0", clock_line(1'000'000),
                                                    "posix_spawn(off) -> 0"};
    ASSERT_GE(outcome.trace.size(), parent_before.size());
    EXPECT_TRUE(same_lines({outcome.trace.begin(), outcome.trace.begin() + 3}, parent_before));
    // The trace of the lone run includes its exit line, so the child's exit line must also come
    // before the parent's `waitpid`.
    EXPECT_TRUE(same_lines(lines_between(outcome.trace, "posix_spawn(off) -> 0", "waitpid() -> exit 0"), alone.trace))
        << "the child's calls come between its start and its end, exactly as when it runs alone";
    const std::vector<std::string> parent_after = {"waitpid() -> exit 0", clock_line(child_end),
                                                   "CGDisplayIsOnline(1) -> 0", clean_exit()};
    ASSERT_GE(outcome.trace.size(), parent_after.size());
    EXPECT_TRUE(same_lines({outcome.trace.end() - 4, outcome.trace.end()}, parent_after));
}

TEST(OwnCommands, TheChildsStatusAndOutputComeBackWhateverHappened) {
    struct Case {
        const char *why;
        json world;
        std::vector<const char *> arguments;
        // The size passed for the buffer, with the ending null counted in it: 8 leaves room for
        // the seven characters "Built-i". With 0 the test passes a null pointer as well.
        size_t capacity;
        // In the order error, exit status, signal. When no child could be started, the error is an
        // errno value and the status is -1, as in {EAGAIN, -1, 0}.
        OwnCommandExit exit;
        std::string output;
        std::vector<std::string> parent_trace;  // the parent's own lines, in order
        long exit_lines;                         // the parent's, and the child's if it ran
    };
    const json no_monitor = world_of({panel(1)}, {backlight()});
    const Case cases[] = {
        {"a failure: its one line comes back, from standard error", no_monitor, {"off"}, 128, {0, 1, 0},
         "Connect an awake external monitor and set it to an extended desktop before running off.\n",
         {"posix_spawn(off) -> 0", "waitpid() -> exit 1"}, 2},
        {"more output than room: the rest is dropped, the child not held up", default_world(), {"off"}, 8, {0, 0, 0},
         "Built-i", {"posix_spawn(off) -> 0", "waitpid() -> exit 0"}, 2},
        {"no room at all", default_world(), {"status"}, 0, {0, 0, 0}, "",
         {"posix_spawn(status) -> 0", "waitpid() -> exit 0"}, 2},
        {"several arguments", default_world(), {"on", "--brightness", "0.8"}, 128, {0, 0, 0},
         "Built-in display reconnected.\n", {"posix_spawn(on, --brightness, 0.8) -> 0", "waitpid() -> exit 0"}, 2},
        {"starting it fails: no child, no wait", with(default_world(), fault("posix_spawn", EAGAIN)), {"off"}, 128,
         {EAGAIN, -1, 0}, "", {"posix_spawn(off) -> " + std::to_string(EAGAIN)}, 1},
        {"more arguments than a command takes: nothing is started", default_world(),
         {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, 128, {E2BIG, -1, 0}, "", {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_in_child(c.world, [&] {
            std::vector<const char *> arguments = c.arguments;
            arguments.push_back(nullptr);
            char output[128];
            // Filled so that a call leaving the buffer untouched is noticed: the cases that start
            // no child expect empty text between the brackets.
            std::fill(std::begin(output), std::end(output), 'x');
            const OwnCommandExit exit = run_own_command(arguments.data(), c.capacity == 0 ? nullptr : output, c.capacity);
            std::printf("%d %d %d [%s]", exit.error, exit.exit_status, exit.signal, c.capacity == 0 ? "" : output);
            return 0;
        });
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, std::to_string(c.exit.error) + " " + std::to_string(c.exit.exit_status) + " " +
                                   std::to_string(c.exit.signal) + " [" + c.output + "]");
        // The parent's lines: the start and the wait; the child's own end with its exit line.
        std::vector<std::string> parent;
        for (const std::string &line : outcome.trace) {
            // `rfind` with position 0 tests for a prefix. The filter is needed because the child
            // writes its calls into the same trace, between these two lines.
            if (line.rfind("posix_spawn(", 0) == 0 || line.rfind("waitpid(", 0) == 0) parent.push_back(line);
        }
        EXPECT_TRUE(same_lines(parent, c.parent_trace));
        // Two exit lines when the child ran, one when only the parent made a simulated call, and
        // none with nine arguments, where the refusal comes before any traced call.
        const long exits = std::count(outcome.trace.begin(), outcome.trace.end(), clean_exit());
        EXPECT_EQ(exits, c.exit_lines) << "a child that ran ends the trace it shares, as its parent does";
    }
}

TEST(Journal, RecordsEveryStateTheSessionWentThroughWithItsVirtualTime) {
    ScratchDirectory scratch;
    const std::string journal = scratch.path("journal");
    const json world = with(default_world(), {{"events",
                                               {event_entry(250'000, "/displays/1/online", 0),
                                                event_entry(500'000, "/displays/1/online", 1)}}});
    const Outcome outcome = run_in_child(world, [&] {
        setenv("LIDGATE_SIM_JOURNAL", journal.c_str(), 1);
        pause_microseconds(1'000'000);  // both events in one pause
        pause_microseconds(1'000'000);  // nothing happens
        const char *const off[] = {"off", nullptr};
        char output[128];
        run_own_command(off, output, sizeof output);
        return 0;
    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<json> lines = journal_of(journal);
    ASSERT_GE(lines.size(), 3u);
    struct Step {
        int64_t clock_us;
        int monitor_online;
    };
    // The start, then the monitor going offline and coming back. One pause covers both changes,
    // yet each has a line with its own time rather than the time the pause ended.
    const Step first[] = {{0, 1}, {250'000, 0}, {500'000, 1}};
    for (size_t index = 0; index < std::size(first); ++index) {
        SCOPED_TRACE(lines[index].dump());
        EXPECT_EQ(lines[index]["clock_us"], first[index].clock_us);
        EXPECT_EQ(journaled(lines[index], 2, "online"), first[index].monitor_online);
        EXPECT_EQ(journaled(lines[index], 1, "online"), 1);
    }
    // Then the child's "off": the panel mirrors the monitor, then leaves the desktop,
    // then the mirror ends with the child; each at its time, the clock never going back.
    std::vector<std::string> panel_states;
    for (size_t index = 3; index < lines.size(); ++index) {
        EXPECT_GE(lines[index]["clock_us"].get<int64_t>(), lines[index - 1]["clock_us"].get<int64_t>());
        const std::string state = "online " + journaled(lines[index], 1, "online").dump() + " mirrors " +
                                  journaled(lines[index], 1, "mirrors").dump() + " backlight " +
                                  journaled(lines[index], 1, "backlight").dump();
        // Keeps a state only when it differs from the one before, since several journal lines can
        // show the panel unchanged while the clock or something else moved.
        if (panel_states.empty() || panel_states.back() != state) panel_states.push_back(state);
    }
    // Display 2 is the monitor, so "mirrors 2" is the panel mirroring it and "mirrors 0" is no
    // mirroring.
    EXPECT_TRUE(same_lines(panel_states, {"online 1 mirrors 0 backlight 4", "online 1 mirrors 2 backlight 4",
                                          "online 0 mirrors 0 backlight 0"}));
    EXPECT_EQ(lines.back()["clock_us"], outcome.world["clock_us"]);
}

// A day of looks, one a second, as a watch makes them: every pause with nothing due
// stays in memory, and the day's events still apply each at its time.
TEST(Journal, ADayOfLooksAppliesEachEventAtItsTime) {
    ScratchDirectory scratch;
    const std::string journal = scratch.path("journal");
    std::vector<json> hourly;
    for (int64_t hour = 1; hour <= 24; ++hour) {
        // Half a second before each full hour, so an event falls in the middle of a one-second
        // pause and not on its edge: the first is at 3'599'500'000. Odd hours take the monitor
        // offline and even ones bring it back, so each event is a real change.
        hourly.push_back(event_entry(hour * 3'600'000'000 - 500'000, "/displays/1/online", hour % 2 == 0 ? 1 : 0));
    }
    const Outcome outcome = run_in_child(with(default_world(), {{"events", hourly}}), [&] {
        setenv("LIDGATE_SIM_JOURNAL", journal.c_str(), 1);
        for (int look = 0; look < 86'400; ++look) {
            // The result is not needed; reading the clock stands for the look itself, so that each
            // pause is preceded by another simulated call.
            monotonic_microseconds();
            pause_microseconds(1'000'000);
        }
        return 0;
    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.world["clock_us"], 86'400'000'000);
    const std::vector<json> lines = journal_of(journal);
    ASSERT_EQ(lines.size(), 25u) << "the start, then one line per change";
    for (int64_t hour = 1; hour <= 24; ++hour) {
        EXPECT_EQ(lines[static_cast<size_t>(hour)]["clock_us"], hour * 3'600'000'000 - 500'000);
        EXPECT_EQ(journaled(lines[static_cast<size_t>(hour)], 2, "online"), hour % 2 == 0 ? 1 : 0);
    }
}

}  // namespace
}  // namespace lidgate_test
