// Commands that change the display configuration run one at a time within a login
// session, so that each decides on what the one before it left, not on a display
// caught halfway through another's change.
#pragma once

// Waits up to 10 seconds for another lidgate command that is changing the displays;
// ends the run when it does not finish in that time. Held until the process ends or
// release_display_change_lock.
void take_display_change_lock();

// Lets the next command go on (the hold does, once its state stands).
void release_display_change_lock();
