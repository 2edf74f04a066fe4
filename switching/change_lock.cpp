/*
 * Keeps the held display-change lock in one process-wide variable: taking passes its address to
 * the session lock call, releasing hands it back and resets it to -1.
 */
#include "switching/change_lock.h"

#include "platform/system.h"

namespace {

constexpr const char *kDisplayChangeLock = "display-changes";
constexpr int kDisplayChangeWaitMilliseconds = 10000;

int display_change_lock = -1;

}  // namespace

bool take_display_change_lock() {
    return take_session_lock(kDisplayChangeLock, kDisplayChangeWaitMilliseconds, &display_change_lock);
}

void release_display_change_lock() {
    release_session_lock(display_change_lock);
    display_change_lock = -1;
}
