// The watch's log: one line for each thing it has to say, the local time first, flushed
// at once so that a log file shows what happens as it happens. For a person, text; with
// "--json", for a program, each line one compact JSON object with the same words in
// "message", and what the line is about: an outcome, a line a hook printed, or a note.
#pragma once

#include "watch/outcome.h"

#include <CoreGraphics/CoreGraphics.h>

#include <cstddef>
#include <cstdio>

// How every line from now on is written, and the panel the lines are about (0: none
// known yet), which the JSON lines name.
void start_log(bool json);
void set_log_panel(CGDirectDisplayID panel);

// A note: a line that is no outcome.
__attribute__((format(printf, 1, 2))) void log_line(const char *format, ...);

// A failure that ends a watch started by hand: its one line on standard error, timed
// like the rest.
__attribute__((format(printf, 1, 2))) void log_failure(const char *format, ...);

// The line that tells of `outcome`; its time is kept in the outcome, for its hook.
__attribute__((format(printf, 2, 3))) void log_outcome(Outcome &outcome, const char *format, ...);

// One line that the hook run for `outcome` printed (`length` bytes, no line end).
void log_hook_line(const Outcome &outcome, const char *text, size_t length);

// A signal's name as the log gives it ("SIGTERM"); null for one it does not name.
const char *signal_name(int signal);
