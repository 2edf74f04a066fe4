/*
 * Both endings share one path that leaves through _exit, so neither exit handlers nor static
 * destructors run, and standard error is flushed by hand first.
 */
#include "fatal.h"

#include "session.h"

#include <unistd.h>

#include <cstdio>

namespace sim {

namespace {

[[noreturn]] void end_with(int status, const char *what, const std::string &why) {
    Session::instance().flush_trace();
    std::fprintf(stderr, "lidgate-sim: %s: %s\n", what, why.c_str());
    std::fflush(stderr);
    _exit(status);
}

}  // namespace

void unusable_world(const std::string &why) { end_with(2, "the world cannot be used", why); }

void misuse(const std::string &what) { end_with(3, "platform misuse", what); }

}  // namespace sim
