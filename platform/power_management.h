// The system power functions of IOKit (IOKit/pwr_mgt/IOPMLib.h on a Mac), declared
// here as that header declares them: the SDK the tool is built against leaves the
// header out, though IOKit exports the functions (the cross build links them by
// name). The simulated platform serves the same names.
#pragma once

#include <IOKit/IOKitLib.h>

#include <cstdint>

extern "C" {

// Connects to the root power domain: `callback` is told, through `*thePortRef`'s
// run-loop source, that the system can sleep, will sleep and has powered on. The
// connection (0 when it could not be made) goes with IOServiceClose, the notifier
// with IODeregisterForSystemPower, the port with IONotificationPortDestroy.
io_connect_t IORegisterForSystemPower(void *refcon, IONotificationPortRef *thePortRef,
                                      IOServiceInterestCallback callback, io_object_t *notifier);

// Answers a can-sleep or will-sleep message, whose argument is `notificationID`:
// the system waits for every answer, up to 30 seconds, before it sleeps.
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);

IOReturn IODeregisterForSystemPower(io_object_t *notifier);

}  // extern "C"
