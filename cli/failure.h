// The two ways the tool ends a run on failure: one line on standard error and exit
// status 1. Both leave through exit(), so registered exit handlers run (the hold's
// brightness restore among them) and buffered standard output is flushed. Every
// layer may end the run through them; they depend on nothing of the tool.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

[[noreturn]] void fail_with(const char *message);

// Returns at once for kCGErrorSuccess; otherwise reports the action that failed with
// the platform's code and ends the run.
void exit_on_graphics_error(CGError error, const char *action);
