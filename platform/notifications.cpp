#include "platform/notifications.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/IOMessage.h>

#include "platform/posix_services.h"
#include "platform/power_management.h"
#include "platform/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr int64_t kLongestPause = 1000000;

// A descriptor the run loop watches, as its source.
struct DescriptorSource {
    CFFileDescriptorRef descriptor = nullptr;
    CFRunLoopSourceRef source = nullptr;
};

// Takes the watched descriptor out of the run loop and lets go of both.
void remove_descriptor_source(DescriptorSource &watched) {
    if (watched.source != nullptr) {
        CFRunLoopRemoveSource(CFRunLoopGetCurrent(), watched.source, kCFRunLoopDefaultMode);
        CFRelease(watched.source);
        watched.source = nullptr;
    }
    if (watched.descriptor != nullptr) {
        CFFileDescriptorInvalidate(watched.descriptor);
        CFRelease(watched.descriptor);
        watched.descriptor = nullptr;
    }
}

// Makes `descriptor` a source of this thread's run loop whose reads call `callout`;
// false, with nothing made, when it cannot be.
bool add_descriptor_source(DescriptorSource &watched, int descriptor, CFFileDescriptorCallBack callout) {
    watched.descriptor = CFFileDescriptorCreate(kCFAllocatorDefault, descriptor, false, callout, nullptr);
    if (watched.descriptor != nullptr) {
        watched.source = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, watched.descriptor, 0);
    }
    if (watched.source == nullptr) {
        remove_descriptor_source(watched);
        return false;
    }
    CFFileDescriptorEnableCallBacks(watched.descriptor, kCFFileDescriptorReadCallBack);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), watched.source, kCFRunLoopDefaultMode);
    return true;
}

// The registrations of this process; one set at a time. Callbacks run on this
// thread, inside the run loop's wait, so plain variables suffice.
struct Registrations {
    NotificationsStarted started;
    Notices noted;
    io_connect_t power_connection = 0;
    IONotificationPortRef power_port = nullptr;
    io_object_t power_notifier = 0;
    int wake_pipe[2] = {-1, -1};  // read end, write end
    DescriptorSource wake;
    IONotificationPortRef lid_port = nullptr;
    io_object_t lid_notifier = 0;
    DescriptorSource output;  // a command's output, while watched
};

Registrations registrations;

void on_display_change(CGDirectDisplayID, CGDisplayChangeSummaryFlags flags, void *) {
    // Told once before a reconfiguration and again once it is done: only the
    // second is worth a look.
    if ((flags & kCGDisplayBeginConfigurationFlag) != 0) return;
    registrations.noted.displays = true;
}

void on_power_message(void *, io_service_t, uint32_t message, void *argument) {
    switch (message) {
        case kIOMessageCanSystemSleep:
            IOAllowPowerChange(registrations.power_connection, reinterpret_cast<intptr_t>(argument));
            break;
        case kIOMessageSystemWillSleep:
            IOAllowPowerChange(registrations.power_connection, reinterpret_cast<intptr_t>(argument));
            registrations.noted.sleep = true;
            break;
        case kIOMessageSystemHasPoweredOn: registrations.noted.wake = true; break;
        default: break;
    }
}

// The root domain sends other messages through the same interest: only the lid's count.
void on_root_domain_message(void *, io_service_t, uint32_t message, void *) {
    if (message == kIOPMMessageClamshellStateChange) registrations.noted.lid = true;
}

// A signal handler wrote to the pipe: empty it, and listen again (each callout
// disables the descriptor's callbacks). A termination signal's byte is 1, a child's
// end's 0.
void on_wake_byte(CFFileDescriptorRef descriptor, CFOptionFlags, void *) {
    char drained[16];
    for (ssize_t got = 0; (got = read(registrations.wake_pipe[0], drained, sizeof drained)) > 0;) {
        for (ssize_t index = 0; index < got; ++index) {
            if (drained[index] == 0) {
                registrations.noted.child = true;
            } else {
                registrations.noted.signal = true;
            }
        }
    }
    CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
}

// The command's output can be read: its reader reads it after the wait, and the next
// wait listens again.
void on_output(CFFileDescriptorRef descriptor, CFOptionFlags, void *) {
    CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
    registrations.noted.output = true;
}

// A descriptor above the standard streams, closed on exec and never blocking, in
// place of `descriptor`; -1 (with `descriptor` closed) when it cannot be made so.
int wake_pipe_end(int descriptor) {
    const int moved = posix::above_standard_streams(descriptor);
    if (moved < 0) return -1;
    const int flags = fcntl(moved, F_GETFL);
    if (flags < 0 || fcntl(moved, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(moved);
        return -1;
    }
    return moved;
}

void close_wake_pipe() {
    for (int &end : registrations.wake_pipe) {
        if (end >= 0) close(end);
        end = -1;
    }
}

bool start_power() {
    Registrations &r = registrations;
    r.power_connection = IORegisterForSystemPower(nullptr, &r.power_port, on_power_message, &r.power_notifier);
    if (r.power_connection == 0) return false;
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(r.power_port),
                       kCFRunLoopDefaultMode);
    return true;
}

void stop_power() {
    Registrations &r = registrations;
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(r.power_port),
                          kCFRunLoopDefaultMode);
    IODeregisterForSystemPower(&r.power_notifier);
    IOServiceClose(r.power_connection);
    IONotificationPortDestroy(r.power_port);
    r.power_connection = 0;
    r.power_port = nullptr;
    r.power_notifier = 0;
}

// The root domain, found by class; 0 when it cannot be.
io_service_t find_root_domain() {
    const CFMutableDictionaryRef matching = IOServiceMatching("IOPMrootDomain");
    if (matching == nullptr) return IO_OBJECT_NULL;
    return IOServiceGetMatchingService(kIOMainPortDefault, matching);  // consumes the dictionary
}

void stop_lid() {
    Registrations &r = registrations;
    if (r.lid_notifier != IO_OBJECT_NULL) IOObjectRelease(r.lid_notifier);
    if (r.lid_port != nullptr) {
        CFRunLoopRemoveSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(r.lid_port),
                              kCFRunLoopDefaultMode);
        IONotificationPortDestroy(r.lid_port);
    }
    r.lid_notifier = IO_OBJECT_NULL;
    r.lid_port = nullptr;
}

void stop_signals() {
    Registrations &r = registrations;
    set_termination_wake_descriptor(-1);
    remove_descriptor_source(r.wake);
    close_wake_pipe();
}

bool start_signals() {
    Registrations &r = registrations;
    int ends[2];
    if (pipe(ends) != 0) return false;
    r.wake_pipe[0] = wake_pipe_end(ends[0]);
    r.wake_pipe[1] = wake_pipe_end(ends[1]);
    if (r.wake_pipe[0] < 0 || r.wake_pipe[1] < 0) {
        close_wake_pipe();
        return false;
    }
    if (!add_descriptor_source(r.wake, r.wake_pipe[0], on_wake_byte)) {
        close_wake_pipe();
        return false;
    }
    set_termination_wake_descriptor(r.wake_pipe[1]);
    return true;
}

}  // namespace

NotificationsStarted start_notifications() {
    Registrations &r = registrations;
    r.noted = {};
    r.started.displays = CGDisplayRegisterReconfigurationCallback(on_display_change, nullptr) == kCGErrorSuccess;
    r.started.power = start_power();
    r.started.signals = start_signals();
    return r.started;
}

NotificationsStarted try_notifications() {
    NotificationsStarted made;
    made.displays = CGDisplayRegisterReconfigurationCallback(on_display_change, nullptr) == kCGErrorSuccess;
    if (made.displays) CGDisplayRemoveReconfigurationCallback(on_display_change, nullptr);
    made.power = start_power();
    if (made.power) stop_power();
    return made;
}

bool start_lid_notifications() {
    Registrations &r = registrations;
    if (r.started.lid) return true;
    const io_service_t root_domain = find_root_domain();
    if (root_domain == IO_OBJECT_NULL) return false;
    r.lid_port = IONotificationPortCreate(kIOMainPortDefault);
    if (r.lid_port != nullptr) {
        CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(r.lid_port),
                           kCFRunLoopDefaultMode);
        r.started.lid = IOServiceAddInterestNotification(r.lid_port, root_domain, kIOGeneralInterest,
                                                         on_root_domain_message, nullptr,
                                                         &r.lid_notifier) == kIOReturnSuccess;
    }
    // The notification holds the root domain as long as it stands.
    IOObjectRelease(root_domain);
    if (!r.started.lid) {
        r.lid_notifier = IO_OBJECT_NULL;
        stop_lid();
    }
    return r.started.lid;
}

void stop_notifications() {
    Registrations &r = registrations;
    stop_watching_output();
    if (r.started.lid) stop_lid();
    if (r.started.signals) stop_signals();
    if (r.started.power) stop_power();
    if (r.started.displays) CGDisplayRemoveReconfigurationCallback(on_display_change, nullptr);
    r.started = {};
}

bool watch_output(int descriptor) {
    stop_watching_output();
    return add_descriptor_source(registrations.output, descriptor, on_output);
}

void stop_watching_output() {
    remove_descriptor_source(registrations.output);
    registrations.noted.output = false;
}

Notices wait_for_notices(int64_t timeout_microseconds) {
    Registrations &r = registrations;
    const bool noted_already = r.noted.displays || r.noted.sleep || r.noted.wake || r.noted.signal || r.noted.lid ||
                               r.noted.output || r.noted.child;
    if (!noted_already && timeout_microseconds > 0) {
        const CFTimeInterval seconds = static_cast<CFTimeInterval>(timeout_microseconds) / 1e6;
        // Finished: nothing to wait on, and the run loop returned at once (as it may
        // when stopped). A plain pause then, of at most a second (usleep takes no
        // more), which the caller takes for a wait that timed out: a caller that
        // waits again must never spin.
        const CFRunLoopRunResult result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, true);
        if (result == kCFRunLoopRunFinished || result == kCFRunLoopRunStopped) {
            pause_microseconds(static_cast<useconds_t>(timeout_microseconds < kLongestPause ? timeout_microseconds : kLongestPause));
        }
        if (result == kCFRunLoopRunFinished) r.noted.deaf = true;
    }
    const Notices noted = r.noted;
    r.noted = {};
    return noted;
}
