#include "platform/system.h"

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

void *open_library(const char *path) { return dlopen(path, RTLD_LAZY | RTLD_LOCAL); }

void *find_function(void *library, const char *name) { return dlsym(library, name); }

void pause_microseconds(useconds_t microseconds) { usleep(microseconds); }

int register_exit_handler(void (*handler)()) { return std::atexit(handler); }

int poll_standard_input(int timeout_milliseconds) {
    struct pollfd standard_input = {STDIN_FILENO, POLLIN, 0};
    return poll(&standard_input, 1, timeout_milliseconds);
}
