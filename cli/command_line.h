// The command line, parsed whole before the platform is touched.
#pragma once

#include "base/request.h"

inline constexpr const char *kUsage =
    "Usage: lidgate status | verify | brightness | dim | off [--dim] | on [--brightness <level>]";

// Ends the process on a malformed command line (status 1) and after answering
// "--help", "-h" or "--version" (status 0).
CommandRequest parse_command_line(int argc, const char *const argv[]);
