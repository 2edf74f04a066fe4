// The pipe that carries one of the tool's own commands' output back, as both
// run_own_command's read it: the Mac's and the simulator's, which starts real
// children too. Plain POSIX.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// A pipe's end kept above the standard descriptors, where handing the child its
// standard streams cannot overwrite it, and closed in the child.
inline int above_standard_streams(int descriptor) {
    if (descriptor > STDERR_FILENO) {
        fcntl(descriptor, F_SETFD, FD_CLOEXEC);
        return descriptor;
    }
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(descriptor);
    return moved;
}

// Reads the child's output to its end: what fits into `output`, followed by a null,
// the rest dropped, so that the child never blocks on a full pipe.
inline void read_to_end(int descriptor, char *output, size_t capacity) {
    size_t kept = 0;
    char dropped[512];
    for (;;) {
        const bool room_left = kept + 1 < capacity;
        char *into = room_left ? output + kept : dropped;
        const size_t wanted = room_left ? capacity - 1 - kept : sizeof dropped;
        const ssize_t got = read(descriptor, into, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (room_left) kept += static_cast<size_t>(got);
    }
    if (capacity > 0) output[kept] = '\0';
}
