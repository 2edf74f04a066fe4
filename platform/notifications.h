// Being told instead of asking: the window server's display reconfiguration
// callbacks, the system's power messages and the termination signals, all served by
// the run loop, so that a command that runs a long time can sleep until something
// happens. The same source on a Mac and in the simulated platform, which answers the
// platform's own names.
#pragma once

#include <cstdint>

// What the platform said since the last wait. Each callback only notes; the caller
// looks and acts.
struct Notices {
    bool displays = false;  // a reconfiguration of the displays was done
    bool sleep = false;     // the system is about to sleep (already allowed)
    bool wake = false;      // the system has powered on
    bool lid = false;       // the lid's state changed (read_lid tells how it stands)
    bool signal = false;    // a termination signal came (caught_termination_signal says which)
    bool deaf = false;      // the run loop had nothing to wait on: no registration holds any more
    bool output = false;    // the watched output (watch_output) can be read, or has ended
    bool child = false;     // a child process ended (after wake_at_child_ends)
};

// Which registrations stand; a part that failed is left out, and its news must be
// found by looking.
struct NotificationsStarted {
    bool displays = false;
    bool power = false;
    bool signals = false;
    bool lid = false;  // by start_lid_notifications
};

// Registers for display reconfigurations and system power messages on this thread's
// run loop, and makes a termination signal wake it (after catch_termination_signals,
// whose handler then also writes a byte to a pipe that the run loop watches). Can-
// sleep and will-sleep messages are allowed at once, since the system waits up to
// 30 s for every registered process's answer.
NotificationsStarted start_notifications();

// Registers for display reconfigurations and for system power messages, and undoes
// each at once: which of the two the platform lets this process make (the others are
// never tried). Nothing is noted and nothing is left registered.
NotificationsStarted try_notifications();

// Registers for the root power domain's messages, so that a wait is told when the
// lid opens or closes (or when closing it would now sleep the Mac); false when it
// cannot, and the lid must be found by reading it. Undone by stop_notifications.
bool start_lid_notifications();

// Undoes every registration that stands.
void stop_notifications();

// From now on a wait also ends when `descriptor` (a command's output) can be read or
// has ended, noted as `output`; one descriptor at a time. False when it cannot be
// watched, and the caller must look at it by itself. The caller reads it.
bool watch_output(int descriptor);

// Stops watching the output, before its descriptor is closed.
void stop_watching_output();

// Runs the run loop until something is noted or `timeout_microseconds` pass, and
// returns what was noted since the last call (then forgets it). With nothing to wait
// on (no registration stands, or the run loop lost them), it pauses for the timeout,
// a second at most, instead, and says so (`deaf`).
Notices wait_for_notices(int64_t timeout_microseconds);
