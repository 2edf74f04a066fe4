// "lidgate watch": keeps the built-in panel out of the desktop while an awake external
// display is there and brings it back, lit, the moment none is, until it is stopped.
#pragma once

#include "base/watch_options.h"

// Runs until a termination signal and returns the status to exit with: 0 once it
// stopped with the panel back (or never out by its doing), 1 when it could not bring
// the panel back, so that launchd starts another watch, which finds the panel through
// the record of what lidgate changed. Started by hand, it returns 1 at once when
// SkyLight cannot be bound or another watch runs in the login session; as the login
// agent (`as_service`), it logs such a condition and checks it again every minute.
// `options` say which monitors count and how long one settles.
int run_watch(bool as_service, const WatchOptions &options);

// Whether a watch runs in this login session, told by its lock.
enum class WatchPresence { running, not_running, unknown };

// Tries the watch's lock without waiting and lets go of it at once: running when
// another process holds it, unknown when the lock cannot be made at all.
WatchPresence find_running_watch();
