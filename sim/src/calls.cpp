#include "calls.h"

#include <map>

namespace sim {

const CallKind *call_kind(const std::string &name) {
    static const std::map<std::string, CallKind> kinds = {
        {"CGDisplayIsBuiltin", CallKind::answer},
        {"CGDisplayIsOnline", CallKind::answer},
        {"CGDisplayIsActive", CallKind::answer},
        {"CGDisplayIsAsleep", CallKind::answer},
        {"CGDisplayIsMain", CallKind::answer},
        {"CGDisplayIsInMirrorSet", CallKind::answer},
        {"CGDisplayMirrorsDisplay", CallKind::answer},
        {"CGDisplayVendorNumber", CallKind::answer},
        {"CGDisplayModelNumber", CallKind::answer},
        {"CGDisplayBounds", CallKind::rect},
        {"CGDisplayCopyDisplayMode", CallKind::object},
        {"CGDisplayModeRelease", CallKind::unfaultable},
        {"CGBeginDisplayConfiguration", CallKind::code},
        {"CGConfigureDisplayMirrorOfDisplay", CallKind::code},
        {"CGConfigureDisplayWithDisplayMode", CallKind::code},
        {"CGCompleteDisplayConfiguration", CallKind::code},
        {"CGCancelDisplayConfiguration", CallKind::code},
        {"CGRectIsEmpty", CallKind::answer},
        {"CGRectEqualToRect", CallKind::answer},
        {"CGRectMakeWithDictionaryRepresentation", CallKind::answer},
        {"CGWindowLevelForKey", CallKind::answer},
        {"CGWindowListCopyWindowInfo", CallKind::object},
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
        {"IOServiceMatching", CallKind::object},
        {"IOServiceGetMatchingServices", CallKind::code},
        {"IOIteratorNext", CallKind::object},
        {"IORegistryEntryCreateCFProperty", CallKind::object},
        {"IOObjectRelease", CallKind::unfaultable},
        {"SLSGetDisplayList", CallKind::code},
        {"SLSConfigureDisplayEnabled", CallKind::code},
        {"DisplayServicesGetBrightness", CallKind::code},
        {"DisplayServicesSetBrightness", CallKind::code},
        {"dlopen", CallKind::object},
        {"dlsym", CallKind::object},
        {"usleep", CallKind::unfaultable},
        {"poll", CallKind::code},
        {"atexit", CallKind::code},
    };
    const auto found = kinds.find(name);
    return found == kinds.end() ? nullptr : &found->second;
}

}  // namespace sim
