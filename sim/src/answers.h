// Small helpers shared by the simulated calls.
#pragma once

#include "session.h"

#include "lidgate_sim/trace_format.h"

#include <cstdint>
#include <string>

namespace sim {

// The integer a fault answers with; true and false read as 1 and 0.
inline int64_t fault_answer(const json &fault) {
    const json &result = fault["result"];
    if (result.is_boolean()) return result.get<bool>() ? 1 : 0;
    if (result.is_number_unsigned()) return static_cast<int64_t>(result.get<uint64_t>());
    return result.get<int64_t>();
}

inline std::string number_text(int64_t value) { return std::to_string(value); }

}  // namespace sim
