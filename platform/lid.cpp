/*
 * Finds the root power domain in the I/O registry and turns two of its boolean properties into a
 * LidState. Both go through one helper, whose third answer keeps a missing property apart from a
 * false one. Nothing is kept between calls, so each call looks the service up again.
 */
#include "platform/lid.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include "platform/power_management.h"

namespace {

enum class Truth { yes, no, absent };

// One boolean property of the root domain; absent when it has none, or one of
// another type.
Truth read_root_domain_flag(io_service_t root_domain, CFStringRef key) {
    const CFTypeRef value = IORegistryEntryCreateCFProperty(root_domain, key, kCFAllocatorDefault, 0);
    if (value == nullptr) return Truth::absent;
    Truth truth = Truth::absent;
    // The cast below checks nothing, so the type must be known first.
    if (CFGetTypeID(value) == CFBooleanGetTypeID()) {
        truth = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0 ? Truth::yes : Truth::no;
    }
    CFRelease(value);
    return truth;
}

}  // namespace

LidState read_lid() {
    // Both early returns hand this back unchanged.
    LidState lid{LidPosition::unknown, false};
    // The lookup consumes the matching dictionary, found or not.
    const CFMutableDictionaryRef matching = IOServiceMatching("IOPMrootDomain");
    if (matching == nullptr) return lid;
    const io_service_t root_domain = IOServiceGetMatchingService(kIOMainPortDefault, matching);
    if (root_domain == IO_OBJECT_NULL) return lid;
    switch (read_root_domain_flag(root_domain, CFSTR(kAppleClamshellStateKey))) {
        case Truth::yes: lid.position = LidPosition::closed; break;
        case Truth::no: lid.position = LidPosition::open; break;
        case Truth::absent: lid.position = LidPosition::none; break;
    }
    // Absent becomes false here: with neither property present, the result is {none, false}.
    lid.closing_sleeps = read_root_domain_flag(root_domain, CFSTR(kAppleClamshellCausesSleepKey)) == Truth::yes;
    IOObjectRelease(root_domain);
    return lid;
}
