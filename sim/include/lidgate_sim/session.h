// What tests and benchmarks may ask of the simulated platform directly. The tool's
// own code never includes this.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace lidgate_sim {

// Serves the platform calls of this process from `world`, held in memory only: no
// file, no trace. For benchmarks, which must not measure file access.
void use_in_memory_world(const nlohmann::json &world);

// How many platform calls are running on this thread: 0 while the tool's own code
// runs, more while the simulator answers (and while it does its work at exit). Tests
// count the tool's heap allocations as those made at depth 0.
int platform_call_depth();

}  // namespace lidgate_sim

namespace lidgate_sim {

// The world a missing world file is created with.
nlohmann::json default_world();

}  // namespace lidgate_sim

namespace lidgate_sim {

// The file that stands for the login session's lock of this name: one per world file,
// beside it, so that processes of different worlds never wait for each other.
std::string session_lock_path(const std::string &world_path, std::string_view name);

// The record of what lidgate changed, for a world file: its path with ".state"
// appended, so that worlds never share one.
std::string change_record_path(const std::string &world_path);

}  // namespace lidgate_sim
