// The system power functions of IOKit (IOKit/pwr_mgt/IOPMLib.h on a Mac) and the
// root power domain's lid names (IOKit/pwr_mgt/IOPM.h), declared here as those
// headers declare them: the SDK the tool is built against leaves the folder out,
// though IOKit exports the functions (the cross build links them by name). The
// simulated platform serves the same names.
#pragma once

#include <IOKit/IOKitLib.h>
#include <IOKit/IOMessage.h>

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

// The root power domain's two properties of the lid: both booleans, absent on a Mac
// without a lid.
#define kAppleClamshellStateKey "AppleClamshellState"
#define kAppleClamshellCausesSleepKey "AppleClamshellCausesSleep"

// Sent, to a general interest in the root domain, whenever either property changes;
// its argument, as an integer, holds the two bits below.
#define kIOPMMessageClamshellStateChange iokit_family_msg(sub_iokit_powermanagement, 0x100)

enum {
    kClamshellStateBit = (1 << 0),  // the lid is closed
    kClamshellSleepBit = (1 << 1)   // closing it would sleep the Mac
};
