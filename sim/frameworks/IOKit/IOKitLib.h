// The simulated platform's IOKit: the registry calls the tool uses. Object handles are
// Mach port names, plain unsigned integers with 0 as the null object, as on a Mac.
#ifndef LIDGATE_SIM_IOKITLIB_H
#define LIDGATE_SIM_IOKITLIB_H

#include <CoreFoundation/CoreFoundation.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
#define KERN_SUCCESS 0

typedef unsigned int mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_service_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_connect_t;
typedef kern_return_t IOReturn;
#define kIOReturnSuccess KERN_SUCCESS
typedef uint32_t IOOptionBits;
#define IO_OBJECT_NULL ((io_object_t)0)

extern const mach_port_t kIOMainPortDefault;

// A name in the registry, such as an interest type; a parameter of this type is a
// pointer to its first character.
typedef char io_name_t[128];
#define kIOGeneralInterest "IOGeneralInterest"

CFMutableDictionaryRef IOServiceMatching(const char *name);
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching);
kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, CFDictionaryRef matching,
                                           io_iterator_t *existing);
io_object_t IOIteratorNext(io_iterator_t iterator);
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef allocator, IOOptionBits options);
kern_return_t IOObjectRelease(io_object_t object);
kern_return_t IOServiceClose(io_connect_t connect);

// Where a process's IOKit notifications arrive; its run-loop source belongs to it
// and goes with it.
typedef struct IONotificationPort *IONotificationPortRef;
typedef void (*IOServiceInterestCallback)(void *refcon, io_service_t service, uint32_t messageType,
                                          void *messageArgument);
IONotificationPortRef IONotificationPortCreate(mach_port_t mainPort);
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
void IONotificationPortDestroy(IONotificationPortRef notify);
// Tells `callback`, through the port's run-loop source, the messages `service` sends
// its clients of this interest; the notification goes with IOObjectRelease.
kern_return_t IOServiceAddInterestNotification(IONotificationPortRef notifyPort, io_service_t service,
                                               const io_name_t interestType, IOServiceInterestCallback callback,
                                               void *refCon, io_object_t *notification);

#ifdef __cplusplus
}
#endif

#endif
