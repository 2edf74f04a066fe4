// The two ways the tool ends a run on failure: one line on standard error and exit
// status 1. Both leave through exit(), so registered exit handlers run (the hold's
// brightness restore among them) and buffered standard output is flushed. Every
// layer may end the run through them; they depend on nothing of the tool.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

// The failure lines that more than one layer ends a run with.
inline constexpr const char *kMissingDisplayControls =
    "This macOS version does not expose the required display controls.";
// Why a hold is refused before anything changes: it needs a level to give back and a
// panel in the desktop to hold dark (the command line and the hold both check).
inline constexpr const char *kHoldNeedsActivePanelAndLevel =
    "The built-in display must be on and have a known brightness before turning it off.";

// Behind a closed lid the system owns the panel: enabling it there would put a desktop
// where no one can see it, and opening the lid brings the panel back by itself.
inline constexpr const char *kLidClosed = "The lid is closed: open it to bring the built-in display back.";

[[noreturn]] void fail_with(const char *message);

// Returns at once for kCGErrorSuccess; otherwise reports the action that failed with
// the platform's code and ends the run.
void exit_on_graphics_error(CGError error, const char *action);

// The way out of a run that has said all it had to say (every command but the hold,
// whose parent may have gone): standard output is flushed, and output that could not
// be written, then or earlier, turns the status into a failure, with its line.
// Returns the status to exit with.
int status_after_output(int status);
