// The simulated platform's IOKit messages: the system power messages, built as the
// SDK builds them (the IOKit system, its common subsystem, the message number), and
// the macro a family's messages are built with (the power manager's, for the lid).
#ifndef LIDGATE_SIM_IOMESSAGE_H
#define LIDGATE_SIM_IOMESSAGE_H

#include <IOKit/IOKitLib.h>

#define err_system(x) ((signed)((((unsigned)(x)) & 0x3f) << 26))
#define err_sub(x) (((x) & 0xfff) << 14)
#define sys_iokit err_system(0x38)
#define sub_iokit_common err_sub(0)
#define sub_iokit_powermanagement err_sub(13)
#define iokit_common_msg(message) (UInt32)(sys_iokit | sub_iokit_common | message)
#define iokit_family_msg(sub, message) (UInt32)(sys_iokit | sub | message)

typedef uint32_t UInt32;

#define kIOMessageCanSystemSleep iokit_common_msg(0x270)
#define kIOMessageSystemWillSleep iokit_common_msg(0x280)
#define kIOMessageSystemWillPowerOn iokit_common_msg(0x320)
#define kIOMessageSystemHasPoweredOn iokit_common_msg(0x300)

#endif
