// Every key of the world file in one table, for `lidgate-sim keys` and the README.
#pragma once

#include <string>

namespace sim {

// The table as Markdown: a header, then one row per key, each line ending in a newline.
std::string world_keys_table();

}  // namespace sim
