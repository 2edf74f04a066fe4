// The platform calls the simulator serves, one row each: the name the trace writes
// and a fault names, the kind of result a fault replaces, and what the call returns
// when it fails as it usually would. The simulator's entry points, its check of the
// world's faults and the tests' fault sweep all read this one table.
#pragma once

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>

namespace lidgate_sim {

enum class CallKind {
    code,        // returns an error code: a fault returns the given integer
    answer,      // returns a number or a truth value: a fault answers the given one
    object,      // returns an object: a fault returns none (null)
    rect,        // returns a rectangle: a fault returns the given [x, y, width, height]
    unfaultable  // releases, pauses, clocks, the wait for a child, signal dispositions: cannot fail
};

struct PlatformCall {
    std::string_view name;
    CallKind kind;
    // What a failing call of kind code or answer returns when nothing else is asked:
    // its usual error, or the answer that misleads the caller most. (An object call
    // fails with none, a rectangle call with the empty rectangle at the origin.)
    int64_t failure = 0;
};

inline constexpr int64_t kLowestWindowLevel = std::numeric_limits<int32_t>::min();
// IOKit's general error, kIOReturnError, as the signed kern_return_t it is.
inline constexpr int64_t kIOKitGeneralError = static_cast<int32_t>(0xe00002bcu);

inline constexpr PlatformCall kPlatformCalls[] = {
    // CoreGraphics: displays
    {"CGDisplayIsBuiltin", CallKind::answer},
    {"CGDisplayIsOnline", CallKind::answer},
    {"CGDisplayIsActive", CallKind::answer},
    {"CGDisplayIsAsleep", CallKind::answer, 1},
    {"CGDisplayIsMain", CallKind::answer},
    {"CGDisplayIsInMirrorSet", CallKind::answer, 1},
    {"CGDisplayMirrorsDisplay", CallKind::answer},
    {"CGDisplayVendorNumber", CallKind::answer},
    {"CGDisplayModelNumber", CallKind::answer},
    {"CGDisplaySerialNumber", CallKind::answer},
    {"CGDisplayBounds", CallKind::rect},
    {"CGDisplayCopyDisplayMode", CallKind::object},
    {"CGDisplayModeRelease", CallKind::unfaultable},
    // CoreGraphics: configuration transactions
    {"CGBeginDisplayConfiguration", CallKind::code, 1001},
    {"CGConfigureDisplayMirrorOfDisplay", CallKind::code, 1001},
    {"CGConfigureDisplayWithDisplayMode", CallKind::code, 1001},
    {"CGCompleteDisplayConfiguration", CallKind::code, 1004},
    {"CGCancelDisplayConfiguration", CallKind::code, 1004},
    // CoreGraphics: geometry and windows
    {"CGRectIsEmpty", CallKind::answer, 1},
    {"CGRectEqualToRect", CallKind::answer},
    {"CGRectMakeWithDictionaryRepresentation", CallKind::answer},
    {"CGWindowLevelForKey", CallKind::answer, kLowestWindowLevel},
    {"CGWindowListCopyWindowInfo", CallKind::object},
    // CoreGraphics: being told of reconfigurations
    {"CGDisplayRegisterReconfigurationCallback", CallKind::code, 1000},
    {"CGDisplayRemoveReconfigurationCallback", CallKind::code, 1000},
    // CoreFoundation
    {"CFRelease", CallKind::unfaultable},
    {"CFRetain", CallKind::unfaultable},
    {"CFEqual", CallKind::answer},
    {"CFGetTypeID", CallKind::answer},
    {"CFStringGetTypeID", CallKind::answer},
    {"CFNumberGetTypeID", CallKind::answer},
    {"CFBooleanGetTypeID", CallKind::answer},
    {"CFArrayGetTypeID", CallKind::answer},
    {"CFDictionaryGetTypeID", CallKind::answer},
    {"CFArrayGetCount", CallKind::answer},
    {"CFArrayGetValueAtIndex", CallKind::object},
    {"CFDictionaryGetValue", CallKind::object},
    {"CFNumberGetValue", CallKind::answer},
    {"CFBooleanGetValue", CallKind::answer},
    // CoreFoundation: the run loop and a descriptor as its source. A failed wait
    // returns at once, as one with no source to wait for does.
    {"CFRunLoopGetCurrent", CallKind::unfaultable},
    {"CFRunLoopAddSource", CallKind::unfaultable},
    {"CFRunLoopRemoveSource", CallKind::unfaultable},
    {"CFRunLoopRunInMode", CallKind::answer, 1},
    {"CFFileDescriptorCreate", CallKind::object},
    {"CFFileDescriptorCreateRunLoopSource", CallKind::object},
    {"CFFileDescriptorEnableCallBacks", CallKind::unfaultable},
    {"CFFileDescriptorInvalidate", CallKind::unfaultable},
    // IOKit
    {"IOServiceMatching", CallKind::object},
    {"IOServiceGetMatchingServices", CallKind::code, 5},
    {"IOIteratorNext", CallKind::object},
    {"IORegistryEntryCreateCFProperty", CallKind::object},
    {"IOObjectRelease", CallKind::unfaultable},
    // IOKit: the root power domain, whose properties and messages tell the lid
    {"IOServiceGetMatchingService", CallKind::object},
    {"IONotificationPortCreate", CallKind::object},
    {"IOServiceAddInterestNotification", CallKind::code, kIOKitGeneralError},
    // IOKit: system power. Letting go of a registration cannot fail.
    {"IORegisterForSystemPower", CallKind::object},
    {"IONotificationPortGetRunLoopSource", CallKind::unfaultable},
    {"IOAllowPowerChange", CallKind::code, kIOKitGeneralError},
    {"IODeregisterForSystemPower", CallKind::unfaultable},
    {"IOServiceClose", CallKind::unfaultable},
    {"IONotificationPortDestroy", CallKind::unfaultable},
    // The private frameworks, found by name at run time
    {"SLSGetDisplayList", CallKind::code, 1002},
    {"SLSConfigureDisplayEnabled", CallKind::code, 1001},
    {"DisplayServicesGetBrightness", CallKind::code, 1},
    {"DisplayServicesSetBrightness", CallKind::code, 1},
    // The system services of the tool's seam
    {"dlopen", CallKind::object},
    {"dlsym", CallKind::object},
    {"usleep", CallKind::unfaultable},
    {"poll", CallKind::code, -1},
    {"atexit", CallKind::code, -1},
    // Time and the tool's own commands. The clocks cannot fail on a Mac, nor can the
    // wait for a child this process started; starting one can, when the system is
    // out of processes.
    {"clock_gettime_nsec_np", CallKind::unfaultable},
    {"localtime_r", CallKind::unfaultable},
    {"posix_spawn", CallKind::code, EAGAIN},
    {"waitpid", CallKind::unfaultable},
    {"sigaction", CallKind::unfaultable},
    {"raise", CallKind::unfaultable},
    // A command of the user's (the watch's hook): its process group signalled, which
    // fails only where the group has gone or may not be signalled.
    {"kill", CallKind::code, ESRCH},
    {"flock", CallKind::code, -1},  // a session lock, taken within the limit asked
    {"read", CallKind::code, -1},    // the record of what lidgate changed: unreadable
    {"rename", CallKind::code, -1},  // the record, not written
    {"close", CallKind::unfaultable},
    // Which Mac this is (the model, the system's version): unknown to a failed call.
    {"sysctlbyname", CallKind::code, -1},
    // The Mac's own programs the tool may start, which the simulator stands in for: a
    // fault gives the program's exit status.
    {"say", CallKind::code, 1},
    {"launchctl", CallKind::code, 113},
    {"stat", CallKind::code, -1},  // a login agent's property list: not there
};

// The row of `name`; null for a name the simulator does not serve.
constexpr const PlatformCall *find_platform_call(std::string_view name) {
    for (const PlatformCall &call : kPlatformCalls) {
        if (call.name == name) return &call;
    }
    return nullptr;
}

constexpr bool can_fail(const PlatformCall &call) { return call.kind != CallKind::unfaultable; }

// The "result" of a fault that makes `call`, one that can fail, fail as it usually
// would.
nlohmann::json usual_failure(const PlatformCall &call);

}  // namespace lidgate_sim
