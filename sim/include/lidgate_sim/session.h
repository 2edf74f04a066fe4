// What tests and benchmarks may ask of the simulated platform directly. The tool's
// own code never includes this.
#pragma once

#include <nlohmann/json.hpp>

namespace lidgate_sim {

// Serves the platform calls of this process from `world`, held in memory only: no
// file, no trace. For benchmarks, which must not measure file access.
void use_in_memory_world(const nlohmann::json &world);

}  // namespace lidgate_sim

namespace lidgate_sim {

// The world a missing world file is created with.
nlohmann::json default_world();

}  // namespace lidgate_sim
