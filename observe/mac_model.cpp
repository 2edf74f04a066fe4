#include "observe/mac_model.h"

#include "platform/system.h"

#include <string_view>

namespace {

// The laptops with the base M3 chip. That chip drives a second external display
// through the built-in display's own connection, so a panel taken out does not come
// back when the external display leaves: only a lid cycle reconnects it.
constexpr std::string_view kLidCycleModels[] = {
    "Mac15,3",   // MacBook Pro 14-inch, M3, 2023
    "Mac15,12",  // MacBook Air 13-inch, M3, 2024
    "Mac15,13",  // MacBook Air 15-inch, M3, 2024
};

}  // namespace

bool panel_returns_only_through_lid_cycle() {
    char model[kSystemTextSize];
    if (!read_model_identifier(model)) return false;
    for (const std::string_view listed : kLidCycleModels) {
        if (listed == model) return true;
    }
    return false;
}
