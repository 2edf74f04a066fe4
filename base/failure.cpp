/*
 * Writes failures to standard error and ends the run with status 1, or settles the status of a run
 * that is finishing.
 */
#include "base/failure.h"

#include <cstdio>
#include <cstdlib>

void fail_with(const char *message) {
    std::fprintf(stderr, "%s\n", message);
    std::exit(1);
}

void exit_on_graphics_error(CGError error, const char *action) {
    if (error == kCGErrorSuccess) return;
    std::fprintf(stderr, "%s failed (Core Graphics error %d).\n", action, static_cast<int>(error));
    std::exit(1);
}

int status_after_output(int status) {
    // ferror also catches a write that failed before this flush.
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
    std::fprintf(stderr, "Could not write to standard output.\n");
    return 1;
}
