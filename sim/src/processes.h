// The commands of the user's that a tool process started and has not yet collected:
// real processes, beside the virtual world. While one runs, the run loop's wait and
// the wait for its output take real time and move the virtual clock by as much.
#pragma once

namespace sim {

bool commands_running();

}  // namespace sim
