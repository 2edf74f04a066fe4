// Where this build tree put the programs that the tests run.
#include "harness.h"

namespace lidgate_test {

std::string lidgate_binary() { return LIDGATE_BINARY; }
std::string lidgate_sim_binary() { return LIDGATE_SIM_BINARY; }

}  // namespace lidgate_test
