// What the IOKit registry shares with the rest of the simulated platform: the root
// power domain, and the notification objects that an interest in it hands out.
#pragma once

#include <IOKit/IOKitLib.h>

namespace sim {

// Whether `object` is a handle of the root power domain that the tool still holds.
bool is_root_domain(io_object_t object);

// A new notification object, released with IOObjectRelease like any other.
io_object_t hand_out_notifier();

// Whether the tool still holds this notification object.
bool notifier_stands(io_object_t object);

}  // namespace sim
