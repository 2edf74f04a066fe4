// The few system services the tool needs besides the display frameworks. On a Mac
// they are the C library's own (system_macos.cpp); the simulated platform serves
// them from its virtual world, so that no test ever sleeps or loads a real library.
#pragma once

#include <sys/types.h>

// The tool surveys the window server at this cadence whenever it waits for a change.
inline constexpr useconds_t kPollIntervalMicroseconds = 100000;

// Loads a library for lazy, local binding, as dlopen(path, RTLD_LAZY | RTLD_LOCAL)
// does; null when it cannot be loaded. A loaded library is never unloaded.
void *open_library(const char *path);

// The address of an exported function, as dlsym finds it; null when it is missing.
void *find_function(void *library, const char *name);

// Suspends the process for the given time, as usleep does.
void pause_microseconds(useconds_t microseconds);

// Registers a handler to run when the process exits normally, as atexit does:
// 0 on success.
int register_exit_handler(void (*handler)());

// Waits until standard input is readable, as poll does on descriptor 0 asking for
// POLLIN: 0 when the timeout passed with nothing to read, otherwise poll's result.
int poll_standard_input(int timeout_milliseconds);
