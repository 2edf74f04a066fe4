// Compile-only checks of the platform declarations the tool relies on: built against
// the simulated platform in every build, and against the SDK on a Mac, so the two
// cannot drift apart without a build failing. Nothing here runs.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/IOKitLib.h>

#include <cstdint>
#include <type_traits>

template <typename Function, typename Expected>
constexpr bool has_signature = std::is_same_v<Function, Expected>;

// Types and widths.
static_assert(std::is_same_v<CFTypeRef, const void *>);
static_assert(std::is_same_v<CFIndex, signed long>);
static_assert(std::is_same_v<CFTypeID, unsigned long>);
static_assert(std::is_same_v<Boolean, unsigned char>);
static_assert(std::is_same_v<CGFloat, double>);
static_assert(std::is_same_v<CGDirectDisplayID, uint32_t>);
static_assert(std::is_same_v<CGWindowID, uint32_t>);
static_assert(std::is_same_v<CGWindowLevel, int32_t>);
static_assert(std::is_same_v<CGConfigureOption, uint32_t>);
static_assert(std::is_same_v<CGWindowListOption, uint32_t>);
static_assert(std::is_same_v<IOOptionBits, uint32_t>);
static_assert(std::is_same_v<kern_return_t, int>);
static_assert(std::is_same_v<io_object_t, unsigned int>);
static_assert(std::is_same_v<io_iterator_t, io_object_t>);
static_assert(std::is_same_v<io_service_t, io_object_t>);
static_assert(std::is_same_v<io_registry_entry_t, io_object_t>);
#if defined(__x86_64__)
static_assert(std::is_same_v<boolean_t, unsigned int>);
#else
static_assert(std::is_same_v<boolean_t, int>);
#endif

// Opaque references are distinct pointers; the mutable dictionary converts to the
// immutable one and not back.
static_assert(std::is_pointer_v<CFStringRef> && std::is_pointer_v<CFArrayRef>);
static_assert(!std::is_same_v<CFArrayRef, CFDictionaryRef>);
static_assert(!std::is_same_v<CFNumberRef, CFBooleanRef>);
static_assert(!std::is_convertible_v<CFArrayRef, CFDictionaryRef>);
static_assert(std::is_convertible_v<CFMutableDictionaryRef, CFDictionaryRef>);
static_assert(!std::is_convertible_v<CFDictionaryRef, CFMutableDictionaryRef>);
static_assert(!std::is_convertible_v<const void *, CFDictionaryRef>);
static_assert(std::is_convertible_v<CFNumberRef, CFTypeRef>);
static_assert(std::is_pointer_v<CGDisplayConfigRef> && std::is_pointer_v<CGDisplayModeRef>);
static_assert(!std::is_same_v<CGDisplayConfigRef, CGDisplayModeRef>);

// Enumerations: named unscoped enums with fixed underlying types, and plain option
// integers.
static_assert(std::is_enum_v<CGError> && std::is_same_v<std::underlying_type_t<CGError>, int32_t>);
static_assert(!std::is_convertible_v<int, CGError>);
static_assert(std::is_enum_v<CFNumberType> &&
              std::is_same_v<std::underlying_type_t<CFNumberType>, CFIndex>);
static_assert(std::is_enum_v<CGWindowLevelKey> &&
              std::is_same_v<std::underlying_type_t<CGWindowLevelKey>, int32_t>);
static_assert(std::is_convertible_v<decltype(kCGWindowListOptionOnScreenOnly |
                                             kCGWindowListExcludeDesktopElements),
                                    CGWindowListOption>);

// Constant values.
static_assert(kCGErrorSuccess == 0);
static_assert(kCGConfigureForAppOnly == 0 && kCGConfigureForSession == 1);
static_assert(kCGWindowListOptionOnScreenOnly == 1 && kCGWindowListOptionIncludingWindow == 8);
static_assert(kCGNullWindowID == 0 && kCGNullDirectDisplay == 0);
static_assert(kCGDesktopWindowLevelKey == 2);
static_assert(kCFNumberSInt32Type == 3 && kCFNumberIntType == 9);
static_assert(kCGWindowIDCFNumberType == kCFNumberSInt32Type);
static_assert(KERN_SUCCESS == 0 && IO_OBJECT_NULL == 0);

// Globals are variables, not compile-time constants.
static_assert(std::is_same_v<decltype(kCFBooleanTrue), const CFBooleanRef>);
static_assert(std::is_same_v<decltype(kCFAllocatorDefault), const CFAllocatorRef>);
static_assert(std::is_same_v<decltype(kIOMainPortDefault), const mach_port_t>);
static_assert(std::is_same_v<decltype(kCGWindowLayer), const CFStringRef>);
static_assert(std::is_same_v<decltype(kCGWindowOwnerName), const CFStringRef>);
static_assert(std::is_same_v<decltype(kCGWindowBounds), const CFStringRef>);
static_assert(std::is_same_v<decltype(kCGWindowNumber), const CFStringRef>);
static_assert(std::is_same_v<decltype(kCGWindowIsOnscreen), const CFStringRef>);

// CFSTR gives a CFStringRef from a literal.
static_assert(std::is_same_v<decltype(CFSTR("Dock")), CFStringRef>);

// Signatures of every call the tool makes.
static_assert(has_signature<decltype(&CGDisplayIsBuiltin), boolean_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayIsOnline), boolean_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayIsActive), boolean_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayIsAsleep), boolean_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayIsMain), boolean_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayIsInMirrorSet), boolean_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayMirrorsDisplay),
                            CGDirectDisplayID (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayVendorNumber), uint32_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayModelNumber), uint32_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayBounds), CGRect (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayCopyDisplayMode),
                            CGDisplayModeRef (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayModeRelease), void (*)(CGDisplayModeRef)>);
static_assert(has_signature<decltype(&CGBeginDisplayConfiguration),
                            CGError (*)(CGDisplayConfigRef *)>);
static_assert(has_signature<decltype(&CGConfigureDisplayMirrorOfDisplay),
                            CGError (*)(CGDisplayConfigRef, CGDirectDisplayID, CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGConfigureDisplayWithDisplayMode),
                            CGError (*)(CGDisplayConfigRef, CGDirectDisplayID, CGDisplayModeRef,
                                        CFDictionaryRef)>);
static_assert(has_signature<decltype(&CGCompleteDisplayConfiguration),
                            CGError (*)(CGDisplayConfigRef, CGConfigureOption)>);
static_assert(has_signature<decltype(&CGCancelDisplayConfiguration),
                            CGError (*)(CGDisplayConfigRef)>);
static_assert(has_signature<decltype(&CGRectIsEmpty), bool (*)(CGRect)>);
static_assert(has_signature<decltype(&CGRectEqualToRect), bool (*)(CGRect, CGRect)>);
static_assert(has_signature<decltype(&CGRectMakeWithDictionaryRepresentation),
                            bool (*)(CFDictionaryRef, CGRect *)>);
static_assert(has_signature<decltype(&CGWindowLevelForKey), CGWindowLevel (*)(CGWindowLevelKey)>);
static_assert(has_signature<decltype(&CGWindowListCopyWindowInfo),
                            CFArrayRef (*)(CGWindowListOption, CGWindowID)>);
static_assert(has_signature<decltype(&CFRelease), void (*)(CFTypeRef)>);
static_assert(has_signature<decltype(&CFEqual), Boolean (*)(CFTypeRef, CFTypeRef)>);
static_assert(has_signature<decltype(&CFGetTypeID), CFTypeID (*)(CFTypeRef)>);
static_assert(has_signature<decltype(&CFNumberGetTypeID), CFTypeID (*)()>);
static_assert(has_signature<decltype(&CFDictionaryGetTypeID), CFTypeID (*)()>);
static_assert(has_signature<decltype(&CFArrayGetCount), CFIndex (*)(CFArrayRef)>);
static_assert(has_signature<decltype(&CFArrayGetValueAtIndex),
                            const void *(*)(CFArrayRef, CFIndex)>);
static_assert(has_signature<decltype(&CFDictionaryGetValue),
                            const void *(*)(CFDictionaryRef, const void *)>);
static_assert(has_signature<decltype(&CFNumberGetValue),
                            Boolean (*)(CFNumberRef, CFNumberType, void *)>);
static_assert(has_signature<decltype(&IOServiceMatching), CFMutableDictionaryRef (*)(const char *)>);
static_assert(has_signature<decltype(&IOServiceGetMatchingServices),
                            kern_return_t (*)(mach_port_t, CFDictionaryRef, io_iterator_t *)>);
static_assert(has_signature<decltype(&IOIteratorNext), io_object_t (*)(io_iterator_t)>);
static_assert(has_signature<decltype(&IORegistryEntryCreateCFProperty),
                            CFTypeRef (*)(io_registry_entry_t, CFStringRef, CFAllocatorRef,
                                          IOOptionBits)>);
static_assert(has_signature<decltype(&IOObjectRelease), kern_return_t (*)(io_object_t)>);
