#include "switching/change_lock.h"

#include "cli/failure.h"
#include "platform/system.h"
#include "switching/hold.h"

namespace {

constexpr const char *kDisplayChangeLock = "display-changes";
constexpr int kDisplayChangeWaitMilliseconds = 10000;

int display_change_lock = -1;

}  // namespace

void take_display_change_lock() {
    if (take_session_lock(kDisplayChangeLock, kDisplayChangeWaitMilliseconds, &display_change_lock)) return;
    // A termination signal cuts the wait short; the hold answers it before anything else.
    end_hold_if_signalled();
    fail_with("Another lidgate command is changing the displays.");
}

void release_display_change_lock() {
    release_session_lock(display_change_lock);
    display_change_lock = -1;
}
