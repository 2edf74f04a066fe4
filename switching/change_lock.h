// Commands that change the display configuration run one at a time within a login
// session, so that each decides on what the one before it left, not on a display
// caught halfway through another's change.
#pragma once

// The line a command ends with when it could not take the lock.
inline constexpr const char *kDisplaysBusy = "Another lidgate command is changing the displays.";

// Waits up to 10 seconds for another lidgate command that is changing the displays.
// True once the lock is held, until the process ends or release_display_change_lock;
// false when the other command did not finish in that time, or a termination signal
// cut the wait short (the caller answers it, then ends the run with kDisplaysBusy).
[[nodiscard]] bool take_display_change_lock();

// Lets the next command go on: the hold does, once its state stands, and it alone
// lets go of the lock before the process ends.
void release_display_change_lock();
