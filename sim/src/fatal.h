// The two ways the simulator ends a process itself, each with one line on standard
// error (what it had traced so far is written out first).
#pragma once

#include <string>

namespace sim {

// The world cannot be used: status 2.
[[noreturn]] void unusable_world(const std::string &why);

// The tool misused the platform in a way that is undefined on a Mac: status 3.
[[noreturn]] void misuse(const std::string &what);

}  // namespace sim
