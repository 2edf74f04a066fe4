// Compile-only checks of the platform declarations the tool relies on and the stand-in
// provides: built against the simulated platform in every build, and against the SDK
// on a Mac, so the two cannot drift apart without a build failing. Nothing here runs.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/IOMessage.h>

#include "platform/power_management.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#if defined(__APPLE__)
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/sysctl.h>
#include <unistd.h>
#endif

// Compares for exact identity, so even an implicit conversion between parameter types fails the
// check. `decltype(&Call)` yields a pointer to function, so the expected type is written as
// `(*)(...)`. The operand is not evaluated, so naming a call here needs no library to link
// against.
template <typename Function, typename Expected>
constexpr bool has_signature = std::is_same_v<Function, Expected>;

// True when no two of the types in the list convert into one another, in either
// direction (so no two are the same type either).
template <typename First, typename... Rest>
constexpr bool mutually_inconvertible() {
    // Ends the recursion at a list of one type. `if constexpr` discards the other branch there, so
    // the template is never asked for with an empty list, which its `First` parameter could not
    // match.
    if constexpr (sizeof...(Rest) == 0) {
        return true;
    } else {
        // The fold compares `First` with each later type in both directions, then the recursion
        // drops `First` and repeats. Each pair is thus met once: a list of 4 types gives 3 + 2 + 1
        // = 6 pairs.
        return ((!std::is_convertible_v<First, Rest> && !std::is_convertible_v<Rest, First>) &&
                ...) &&
               mutually_inconvertible<Rest...>();
    }
}

// An opaque reference: a pointer to a class that the headers only name.
template <typename Reference, bool points_to_const>
constexpr bool opaque_reference =
    std::is_pointer_v<Reference> && std::is_class_v<std::remove_pointer_t<Reference>> &&
    std::is_const_v<std::remove_pointer_t<Reference>> == points_to_const;

// Accepted where only a constant may stand; the SDK's global keys and objects are
// variables resolved at load time, so nothing may treat them as constants.
template <auto Value>
struct ConstantProbe {};
// `*Variable` is a valid template argument only when the compiler can read its value. When it
// cannot, the requirement is simply unmet and the concept is false instead of stopping the build.
// An integer declared `const` with its initializer in view would already count as a constant; a
// pointer would have to be `constexpr`.
template <typename Type, const Type *Variable>
concept usable_as_constant = requires { typename ConstantProbe<*Variable>; };

// Whether the text, with its blanks removed, holds the pattern.
constexpr bool holds_ignoring_blanks(std::string_view text, std::string_view pattern) {
    // Text beyond 256 characters without blanks is dropped, so a pattern lying past that point
    // would not be found. Spaces and tabs go, newlines stay.
    char compact[256] = {};
    std::size_t length = 0;
    for (char c : text) {
        if (c != ' ' && c != '\t' && length < sizeof compact) compact[length++] = c;
    }
    // The view is built from `length`, not from a terminating null, since a full buffer has none.
    // The pattern is searched as given, so it must itself be written without blanks.
    return std::string_view(compact, length).find(pattern) != std::string_view::npos;
}
// `#` turns its argument into text before any macro in it is expanded: used directly on
// `CFSTR(argument)`, this would give just those characters.
#define LIDGATE_TEXT_OF(...) #__VA_ARGS__
// The extra step makes the preprocessor expand the argument first and hand the result on to be
// turned into text. Both macros are variadic so that a comma in the expansion does not split it
// into two arguments.
#define LIDGATE_EXPANSION_OF(...) LIDGATE_TEXT_OF(__VA_ARGS__)

// Types and widths.
static_assert(std::is_same_v<CFTypeRef, const void *>);
// Spelled as `long` and not as `int64_t`, because `long` and `long long` are different types even
// at equal width, and platforms differ in which one `int64_t` names.
static_assert(std::is_same_v<CFIndex, signed long>);
static_assert(std::is_same_v<CFTypeID, unsigned long>);
static_assert(std::is_same_v<Boolean, unsigned char>);
static_assert(std::is_same_v<CGFloat, double>);
static_assert(std::is_same_v<CGDirectDisplayID, uint32_t>);
static_assert(std::is_same_v<CGWindowID, uint32_t>);
// Signed, unlike the window ID above: a window level may be negative, and an unsigned type would
// turn it into a very large one.
static_assert(std::is_same_v<CGWindowLevel, int32_t>);
static_assert(std::is_same_v<CGConfigureOption, uint32_t>);
static_assert(std::is_same_v<CGWindowListOption, uint32_t>);
static_assert(std::is_same_v<IOOptionBits, uint32_t>);
static_assert(std::is_same_v<kern_return_t, int>);
static_assert(std::is_same_v<mach_port_t, unsigned int>);
// The IOKit handles from here to `io_registry_entry_t` are one integer type under several names.
// The compiler therefore accepts an iterator where a service is wanted, and callers have to keep
// them apart themselves.
static_assert(std::is_same_v<io_object_t, mach_port_t>);
static_assert(std::is_same_v<io_iterator_t, io_object_t>);
static_assert(std::is_same_v<io_service_t, io_object_t>);
static_assert(std::is_same_v<io_registry_entry_t, io_object_t>);
#if defined(__x86_64__)
// Mach picks the signedness of `boolean_t` by architecture, so the signatures below name the alias
// and hold on both.
static_assert(std::is_same_v<boolean_t, unsigned int>);
#else
static_assert(std::is_same_v<boolean_t, int>);
#endif
// Restricts the build to 64-bit targets: where `long` has 4 bytes, the type checks above would
// still pass and this one would fail.
static_assert(sizeof(CFIndex) == 8 && sizeof(CFTypeID) == 8);
static_assert(CGFLOAT_IS_DOUBLE == 1);

// Geometry records are plain C structs of CGFloat, in this order.
static_assert(std::is_standard_layout_v<CGRect> && std::is_trivially_copyable_v<CGRect>);
// `decltype` on a member names its declared type without needing an object.
static_assert(std::is_same_v<decltype(CGPoint::x), CGFloat> &&
              std::is_same_v<decltype(CGPoint::y), CGFloat>);
static_assert(std::is_same_v<decltype(CGSize::width), CGFloat> &&
              std::is_same_v<decltype(CGSize::height), CGFloat>);
static_assert(std::is_same_v<decltype(CGRect::origin), CGPoint> &&
              std::is_same_v<decltype(CGRect::size), CGSize>);
// With 8-byte doubles, `y` and `height` both sit at offset 8, which rules out swapped members or
// padding between them.
static_assert(offsetof(CGPoint, y) == sizeof(CGFloat) && offsetof(CGSize, height) == sizeof(CGFloat));
// In numbers: `size` starts at offset 16, after the origin, and the whole rectangle takes 32 bytes
// with no padding at its end.
static_assert(offsetof(CGRect, size) == sizeof(CGPoint) && sizeof(CGRect) == 4 * sizeof(CGFloat));

// Opaque references are distinct pointers, to const for the immutable kinds; a mutable
// reference converts to its immutable one and not back.
static_assert(opaque_reference<CFAllocatorRef, true> && opaque_reference<CFStringRef, true> &&
              opaque_reference<CFArrayRef, true> && opaque_reference<CFDictionaryRef, true> &&
              opaque_reference<CFNumberRef, true> && opaque_reference<CFBooleanRef, true>);
static_assert(opaque_reference<CFMutableStringRef, false> &&
              opaque_reference<CFMutableArrayRef, false> &&
              opaque_reference<CFMutableDictionaryRef, false>);
// These two are pointers to non-const although their names do not say "Mutable", so they are
// checked apart from the immutable kinds.
static_assert(opaque_reference<CGDisplayConfigRef, false> &&
              opaque_reference<CGDisplayModeRef, false>);
// Eight types make 28 pairs. The mutable kinds are left out on purpose, since each converts to its
// immutable counterpart and would fail here.
static_assert(mutually_inconvertible<CFAllocatorRef, CFStringRef, CFArrayRef, CFDictionaryRef,
                                     CFNumberRef, CFBooleanRef, CGDisplayConfigRef,
                                     CGDisplayModeRef>());
// Both references must point to the same class, differing in const alone. With two separate
// classes the conversions checked below would not exist.
static_assert(std::is_same_v<std::remove_const_t<std::remove_pointer_t<CFStringRef>>,
                             std::remove_pointer_t<CFMutableStringRef>>);
static_assert(std::is_same_v<std::remove_const_t<std::remove_pointer_t<CFArrayRef>>,
                             std::remove_pointer_t<CFMutableArrayRef>>);
// Adding const to the pointee is implicit in C++; taking it away needs a `const_cast`, which the
// next check relies on.
static_assert(std::is_convertible_v<CFMutableDictionaryRef, CFDictionaryRef>);
static_assert(!std::is_convertible_v<CFDictionaryRef, CFMutableDictionaryRef>);
static_assert(std::is_convertible_v<CFMutableArrayRef, CFArrayRef>);
static_assert(std::is_convertible_v<CFMutableStringRef, CFStringRef>);
// Get results are `const void *` and need an explicit cast; every reference passes
// to a CFTypeRef parameter without one.
static_assert(!std::is_convertible_v<const void *, CFDictionaryRef> &&
              !std::is_convertible_v<const void *, CFNumberRef> &&
              !std::is_convertible_v<const void *, CFArrayRef> &&
              !std::is_convertible_v<const void *, CFBooleanRef>);
// Any object pointer converts to `const void *`, which lets one `CFRelease` serve all these kinds.
// The display mode is included to show that a pointer to non-const passes as well.
static_assert(std::is_convertible_v<CFNumberRef, CFTypeRef> &&
              std::is_convertible_v<CFMutableDictionaryRef, CFTypeRef> &&
              std::is_convertible_v<CGDisplayModeRef, CFTypeRef>);

// Enumerations: named unscoped enums with fixed underlying types, and plain option
// integers.
static_assert(std::is_enum_v<CGError> && std::is_same_v<std::underlying_type_t<CGError>, int32_t>);
// The underlying type is as wide as `CFIndex`, 8 bytes here, not the 4 bytes of the other named
// enums checked in this group.
static_assert(std::is_enum_v<CFNumberType> &&
              std::is_same_v<std::underlying_type_t<CFNumberType>, CFIndex>);
static_assert(std::is_enum_v<CGWindowLevelKey> &&
              std::is_same_v<std::underlying_type_t<CGWindowLevelKey>, int32_t>);
// An integer needs a `static_cast` to become one of these enums, so a raw number passed by
// mistake, or two swapped arguments, can be caught at the call.
static_assert(!std::is_convertible_v<int, CGError> && !std::is_convertible_v<int, CFNumberType> &&
              !std::is_convertible_v<int, CGWindowLevelKey>);
// The other direction is implicit, so an error code can be printed or stored as a number without a
// cast.
static_assert(std::is_convertible_v<CGError, int32_t>);
static_assert(std::is_same_v<decltype(kCGErrorFailure), CGError> &&
              std::is_same_v<decltype(kCFNumberSInt32Type), CFNumberType> &&
              std::is_same_v<decltype(kCGDesktopWindowLevelKey), CGWindowLevelKey>);
// Option constants belong to unnamed enums over uint32_t, not to the option type, so
// that OR-ing them gives an integer the option type accepts.
static_assert(std::is_enum_v<decltype(kCGConfigureForSession)> &&
              std::is_same_v<std::underlying_type_t<decltype(kCGConfigureForSession)>, uint32_t>);
static_assert(std::is_enum_v<decltype(kCGWindowListOptionOnScreenOnly)> &&
              std::is_same_v<std::underlying_type_t<decltype(kCGWindowListOptionOnScreenOnly)>,
                             uint32_t>);
// Unscoped enumerators promote to an integer when OR-ed, and that result would not convert back to
// a named enum. This is why the option parameter has to be a plain integer type.
static_assert(std::is_convertible_v<decltype(kCGWindowListOptionOnScreenOnly |
                                             kCGWindowListExcludeDesktopElements),
                                    CGWindowListOption>);

// Constant values.
static_assert(kCGErrorSuccess == 0 && kCGErrorFailure == 1000 && kCGErrorIllegalArgument == 1001 &&
              kCGErrorInvalidConnection == 1002 && kCGErrorInvalidContext == 1003 &&
              kCGErrorCannotComplete == 1004 && kCGErrorNotImplemented == 1006 &&
              kCGErrorRangeCheck == 1007 && kCGErrorTypeCheck == 1008 &&
              kCGErrorInvalidOperation == 1010 && kCGErrorNoneAvailable == 1011);
// These are alternatives, not bits to combine: 1 | 2 gives 3, which is none of the three.
static_assert(kCGConfigureForAppOnly == 0 && kCGConfigureForSession == 1 &&
              kCGConfigurePermanently == 2);
// These are bits and may be OR-ed: on-screen windows without desktop elements is 1 | 16 = 17. The
// "all" option is 0 and so adds nothing to a combination.
static_assert(kCGWindowListOptionAll == 0 && kCGWindowListOptionOnScreenOnly == 1 &&
              kCGWindowListOptionOnScreenAboveWindow == 2 &&
              kCGWindowListOptionOnScreenBelowWindow == 4 &&
              kCGWindowListOptionIncludingWindow == 8 && kCGWindowListExcludeDesktopElements == 16);
static_assert(kCGNullWindowID == 0 && kCGNullDirectDisplay == 0);
// `remove_cv_t` lets the constant be either a const variable or a macro holding a cast, as both
// give the same type once const is removed. A bare `0` would be an `int` and fail.
static_assert(std::is_same_v<std::remove_cv_t<decltype(kCGNullWindowID)>, CGWindowID> &&
              std::is_same_v<std::remove_cv_t<decltype(kCGNullDirectDisplay)>, CGDirectDisplayID>);
// A key is an index, not a level: `CGWindowLevelForKey` turns one into the other. The keys run
// from 0 to 20 without a gap, so one enumerator left out or inserted would shift those after it
// and quietly ask for a different level.
static_assert(kCGBaseWindowLevelKey == 0 && kCGMinimumWindowLevelKey == 1 &&
              kCGDesktopWindowLevelKey == 2 && kCGBackstopMenuLevelKey == 3 &&
              kCGNormalWindowLevelKey == 4 && kCGFloatingWindowLevelKey == 5 &&
              kCGTornOffMenuWindowLevelKey == 6 && kCGDockWindowLevelKey == 7 &&
              kCGMainMenuWindowLevelKey == 8 && kCGStatusWindowLevelKey == 9 &&
              kCGModalPanelWindowLevelKey == 10 && kCGPopUpMenuWindowLevelKey == 11 &&
              kCGDraggingWindowLevelKey == 12 && kCGScreenSaverWindowLevelKey == 13 &&
              kCGMaximumWindowLevelKey == 14 && kCGOverlayWindowLevelKey == 15 &&
              kCGHelpWindowLevelKey == 16 && kCGUtilityWindowLevelKey == 17 &&
              kCGDesktopIconWindowLevelKey == 18 && kCGCursorWindowLevelKey == 19 &&
              kCGAssistiveTechHighWindowLevelKey == 20);
// The number type decides how many bytes `CFNumberGetValue` writes. If 3 and 4 were exchanged, a
// read meant for a 4-byte integer would write 8 bytes and run past the variable.
static_assert(kCFNumberSInt8Type == 1 && kCFNumberSInt16Type == 2 && kCFNumberSInt32Type == 3 &&
              kCFNumberSInt64Type == 4 && kCFNumberFloat32Type == 5 &&
              kCFNumberFloat64Type == 6 && kCFNumberCharType == 7 && kCFNumberShortType == 8 &&
              kCFNumberIntType == 9 && kCFNumberLongType == 10 && kCFNumberLongLongType == 11 &&
              kCFNumberFloatType == 12 && kCFNumberDoubleType == 13 &&
              kCFNumberCFIndexType == 14 && kCFNumberNSIntegerType == 15 &&
              kCFNumberCGFloatType == 16);
// Window numbers are read as 32-bit values, which matches the width of `CGWindowID`, though that
// type is unsigned.
static_assert(kCGWindowIDCFNumberType == kCFNumberSInt32Type);
static_assert(KERN_SUCCESS == 0 && IO_OBJECT_NULL == 0);
// Typed as an object handle, so comparing it with the result of `IOIteratorNext` mixes no signed
// and unsigned integers.
static_assert(std::is_same_v<std::remove_cv_t<decltype(IO_OBJECT_NULL)>, io_object_t>);

// Macros where the SDK has macros, variables where it has variables.
#if !defined(CFSTR) || !defined(kCGWindowIDCFNumberType) || !defined(KERN_SUCCESS) || \
    !defined(IO_OBJECT_NULL)
#error "CFSTR, kCGWindowIDCFNumberType, KERN_SUCCESS and IO_OBJECT_NULL are macros in the SDK"
#endif
#if defined(kCFBooleanTrue) || defined(kCFBooleanFalse) || defined(kCFAllocatorDefault) || \
    defined(kIOMainPortDefault) || defined(kCGWindowLayer) || defined(kCGWindowOwnerName) || \
    defined(kCGWindowBounds) || defined(kCGWindowNumber) || defined(kCGWindowIsOnscreen)
#error "the SDK's global objects and keys are variables, not macros"
#endif

// Globals are variables, not compile-time constants.
static_assert(!usable_as_constant<CFBooleanRef, &kCFBooleanTrue> &&
              !usable_as_constant<CFBooleanRef, &kCFBooleanFalse> &&
              !usable_as_constant<CFAllocatorRef, &kCFAllocatorDefault> &&
              !usable_as_constant<mach_port_t, &kIOMainPortDefault> &&
              !usable_as_constant<CFStringRef, &kCGWindowLayer> &&
              !usable_as_constant<CFStringRef, &kCGWindowOwnerName> &&
              !usable_as_constant<CFStringRef, &kCGWindowBounds> &&
              !usable_as_constant<CFStringRef, &kCGWindowNumber> &&
              !usable_as_constant<CFStringRef, &kCGWindowIsOnscreen>);
// The const here belongs to the variable and not to the object it points to: the reference cannot
// be reassigned. `decltype` keeps that outer const, so a declaration that lost it would fail.
static_assert(std::is_same_v<decltype(kCFBooleanTrue), const CFBooleanRef>);
static_assert(std::is_same_v<decltype(kCFBooleanFalse), const CFBooleanRef>);
static_assert(std::is_same_v<decltype(kCFAllocatorDefault), const CFAllocatorRef>);
// This one is a port number and not a reference, so a plain `const` with a visible value would be
// enough to make it a constant, which the check above excludes.
static_assert(std::is_same_v<decltype(kIOMainPortDefault), const mach_port_t>);
static_assert(std::is_same_v<decltype(kCGWindowLayer), const CFStringRef>);
static_assert(std::is_same_v<decltype(kCGWindowOwnerName), const CFStringRef>);
static_assert(std::is_same_v<decltype(kCGWindowBounds), const CFStringRef>);
static_assert(std::is_same_v<decltype(kCGWindowNumber), const CFStringRef>);
static_assert(std::is_same_v<decltype(kCGWindowIsOnscreen), const CFStringRef>);

// CFSTR gives a CFStringRef from a literal, and takes nothing but a literal: its
// argument is pasted between two empty literals, so a variable does not compile.
static_assert(std::is_same_v<decltype(CFSTR("Dock")), CFStringRef>);
// `argument` is never looked up as a name; it just travels through the expansion as text. An
// expansion containing `("" argument "")` becomes `(""argument"")` without its blanks and so holds
// the pattern.
static_assert(holds_ignoring_blanks(LIDGATE_EXPANSION_OF(CFSTR(argument)), "\"\"argument\"\""));

// Signatures of every call the tool makes or the stand-in declares.
static_assert(has_signature<decltype(&CGDisplayIsBuiltin), boolean_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayIsOnline), boolean_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayIsActive), boolean_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayIsAsleep), boolean_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayIsMain), boolean_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayIsInMirrorSet), boolean_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayMirrorsDisplay),
                            CGDirectDisplayID (*)(CGDirectDisplayID)>);
// The vendor, model and serial calls share one signature, so these checks cannot tell if two of
// them were mixed up at a call.
static_assert(has_signature<decltype(&CGDisplayVendorNumber), uint32_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayModelNumber), uint32_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplaySerialNumber), uint32_t (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayBounds), CGRect (*)(CGDirectDisplayID)>);
// "Copy" in the name means that the caller owns the mode and gives it back with
// `CGDisplayModeRelease`.
static_assert(has_signature<decltype(&CGDisplayCopyDisplayMode),
                            CGDisplayModeRef (*)(CGDirectDisplayID)>);
static_assert(has_signature<decltype(&CGDisplayModeRelease), void (*)(CGDisplayModeRef)>);
// Begin hands out the configuration through its parameter. It then ends in exactly one of complete
// or cancel, and the reference must not be used after either.
static_assert(has_signature<decltype(&CGBeginDisplayConfiguration),
                            CGError (*)(CGDisplayConfigRef *)>);
// Both displays are plain 32-bit IDs, so swapping them compiles. The first is the display that
// will mirror, the second the one it mirrors.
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
// Takes a typed dictionary, while array and dictionary lookups give `const void *`. The cast in
// between is unchecked, so the type ID has to be compared first.
static_assert(has_signature<decltype(&CGRectMakeWithDictionaryRepresentation),
                            bool (*)(CFDictionaryRef, CGRect *)>);
static_assert(has_signature<decltype(&CGWindowLevelForKey), CGWindowLevel (*)(CGWindowLevelKey)>);
// The returned array belongs to the caller, who releases it. Values taken out of it are borrowed
// and last no longer than the array unless retained.
static_assert(has_signature<decltype(&CGWindowListCopyWindowInfo),
                            CFArrayRef (*)(CGWindowListOption, CGWindowID)>);
static_assert(has_signature<decltype(&CFRelease), void (*)(CFTypeRef)>);
static_assert(has_signature<decltype(&CFRetain), CFTypeRef (*)(CFTypeRef)>);
static_assert(has_signature<decltype(&CFEqual), Boolean (*)(CFTypeRef, CFTypeRef)>);
// Reads the object it is given and so must not receive null, which is why `has_type` tests for
// null first.
static_assert(has_signature<decltype(&CFGetTypeID), CFTypeID (*)(CFTypeRef)>);
static_assert(has_signature<decltype(&CFNumberGetTypeID), CFTypeID (*)()>);
static_assert(has_signature<decltype(&CFDictionaryGetTypeID), CFTypeID (*)()>);
static_assert(has_signature<decltype(&CFStringGetTypeID), CFTypeID (*)()>);
static_assert(has_signature<decltype(&CFBooleanGetTypeID), CFTypeID (*)()>);
static_assert(has_signature<decltype(&CFArrayGetTypeID), CFTypeID (*)()>);
static_assert(has_signature<decltype(&CFArrayGetCount), CFIndex (*)(CFArrayRef)>);
static_assert(has_signature<decltype(&CFArrayGetValueAtIndex),
                            const void *(*)(CFArrayRef, CFIndex)>);
// The key is `const void *` too, so the compiler accepts any pointer here and a wrong kind of key
// shows up only as a failed lookup.
static_assert(has_signature<decltype(&CFDictionaryGetValue),
                            const void *(*)(CFDictionaryRef, const void *)>);
// The destination is `void *`, so nothing ties its size to the number type: the caller must pass a
// variable as wide as the type it names.
static_assert(has_signature<decltype(&CFNumberGetValue),
                            Boolean (*)(CFNumberRef, CFNumberType, void *)>);
static_assert(has_signature<decltype(&CFBooleanGetValue), Boolean (*)(CFBooleanRef)>);
static_assert(has_signature<decltype(&IOServiceMatching), CFMutableDictionaryRef (*)(const char *)>);
// Takes over one reference to the matching dictionary, the one `IOServiceMatching` returned, so
// the caller must not release it again. Passing that mutable dictionary works through the
// conversion checked above.
static_assert(has_signature<decltype(&IOServiceGetMatchingServices),
                            kern_return_t (*)(mach_port_t, CFDictionaryRef, io_iterator_t *)>);
// Each object it returns is owned by the caller and needs its own `IOObjectRelease`, as does the
// iterator itself.
static_assert(has_signature<decltype(&IOIteratorNext), io_object_t (*)(io_iterator_t)>);
// "Create" again means an owned result, released with `CFRelease`. It comes back as a bare
// `CFTypeRef` because a registry property can be of any property-list type.
static_assert(has_signature<decltype(&IORegistryEntryCreateCFProperty),
                            CFTypeRef (*)(io_registry_entry_t, CFStringRef, CFAllocatorRef,
                                          IOOptionBits)>);
static_assert(has_signature<decltype(&IOObjectRelease), kern_return_t (*)(io_object_t)>);

// Being told instead of asking: display reconfiguration, the run loop and its
// file-descriptor source, and system power.
static_assert(std::is_same_v<CFOptionFlags, unsigned long> && std::is_same_v<CFTimeInterval, double>);
static_assert(std::is_same_v<CGDisplayChangeSummaryFlags, uint32_t>);
static_assert(std::is_enum_v<decltype(kCGDisplayBeginConfigurationFlag)> &&
              std::is_same_v<std::underlying_type_t<decltype(kCGDisplayBeginConfigurationFlag)>, uint32_t>);
static_assert(kCGDisplayBeginConfigurationFlag == 1 << 0 && kCGDisplayMovedFlag == 1 << 1 &&
              kCGDisplaySetMainFlag == 1 << 2 && kCGDisplaySetModeFlag == 1 << 3 &&
              kCGDisplayAddFlag == 1 << 4 && kCGDisplayRemoveFlag == 1 << 5 &&
              kCGDisplayEnabledFlag == 1 << 8 && kCGDisplayDisabledFlag == 1 << 9 &&
              kCGDisplayMirrorFlag == 1 << 10 && kCGDisplayUnMirrorFlag == 1 << 11 &&
              kCGDisplayDesktopShapeChangedFlag == 1 << 12);
static_assert(has_signature<CGDisplayReconfigurationCallBack,
                            void (*)(CGDirectDisplayID, CGDisplayChangeSummaryFlags, void *)>);
static_assert(has_signature<decltype(&CGDisplayRegisterReconfigurationCallback),
                            CGError (*)(CGDisplayReconfigurationCallBack, void *)>);
static_assert(has_signature<decltype(&CGDisplayRemoveReconfigurationCallback),
                            CGError (*)(CGDisplayReconfigurationCallBack, void *)>);
static_assert(opaque_reference<CFRunLoopRef, false> && opaque_reference<CFRunLoopSourceRef, false> &&
              opaque_reference<CFFileDescriptorRef, false>);
static_assert(mutually_inconvertible<CFRunLoopRef, CFRunLoopSourceRef, CFFileDescriptorRef, CFStringRef>());
static_assert(std::is_same_v<CFRunLoopMode, CFStringRef>);
static_assert(std::is_enum_v<CFRunLoopRunResult> &&
              std::is_same_v<std::underlying_type_t<CFRunLoopRunResult>, int32_t> &&
              !std::is_convertible_v<int, CFRunLoopRunResult>);
static_assert(kCFRunLoopRunFinished == 1 && kCFRunLoopRunStopped == 2 && kCFRunLoopRunTimedOut == 3 &&
              kCFRunLoopRunHandledSource == 4);
static_assert(std::is_same_v<decltype(kCFRunLoopDefaultMode), const CFRunLoopMode>);
static_assert(!usable_as_constant<CFRunLoopMode, &kCFRunLoopDefaultMode>);
static_assert(std::is_same_v<CFFileDescriptorNativeDescriptor, int>);
static_assert(std::is_enum_v<decltype(kCFFileDescriptorReadCallBack)> &&
              std::is_same_v<std::underlying_type_t<decltype(kCFFileDescriptorReadCallBack)>, CFOptionFlags>);
static_assert(kCFFileDescriptorReadCallBack == 1 && kCFFileDescriptorWriteCallBack == 2);
static_assert(has_signature<CFFileDescriptorCallBack, void (*)(CFFileDescriptorRef, CFOptionFlags, void *)>);
static_assert(std::is_standard_layout_v<CFFileDescriptorContext> &&
              std::is_same_v<decltype(CFFileDescriptorContext::version), CFIndex> &&
              std::is_same_v<decltype(CFFileDescriptorContext::info), void *> &&
              offsetof(CFFileDescriptorContext, info) == sizeof(CFIndex) &&
              sizeof(CFFileDescriptorContext) == sizeof(CFIndex) + 4 * sizeof(void *));
static_assert(has_signature<decltype(&CFRunLoopGetCurrent), CFRunLoopRef (*)()>);
static_assert(has_signature<decltype(&CFRunLoopAddSource),
                            void (*)(CFRunLoopRef, CFRunLoopSourceRef, CFRunLoopMode)>);
static_assert(has_signature<decltype(&CFRunLoopRemoveSource),
                            void (*)(CFRunLoopRef, CFRunLoopSourceRef, CFRunLoopMode)>);
static_assert(has_signature<decltype(&CFRunLoopRunInMode),
                            CFRunLoopRunResult (*)(CFRunLoopMode, CFTimeInterval, Boolean)>);
static_assert(has_signature<decltype(&CFFileDescriptorCreate),
                            CFFileDescriptorRef (*)(CFAllocatorRef, CFFileDescriptorNativeDescriptor, Boolean,
                                                    CFFileDescriptorCallBack, const CFFileDescriptorContext *)>);
static_assert(has_signature<decltype(&CFFileDescriptorEnableCallBacks),
                            void (*)(CFFileDescriptorRef, CFOptionFlags)>);
static_assert(has_signature<decltype(&CFFileDescriptorInvalidate), void (*)(CFFileDescriptorRef)>);
static_assert(has_signature<decltype(&CFFileDescriptorCreateRunLoopSource),
                            CFRunLoopSourceRef (*)(CFAllocatorRef, CFFileDescriptorRef, CFIndex)>);
static_assert(std::is_same_v<io_connect_t, io_object_t> && std::is_same_v<IOReturn, kern_return_t>);
static_assert(kIOReturnSuccess == 0);
static_assert(opaque_reference<IONotificationPortRef, false>);
static_assert(has_signature<IOServiceInterestCallback, void (*)(void *, io_service_t, uint32_t, void *)>);
static_assert(has_signature<decltype(&IONotificationPortGetRunLoopSource),
                            CFRunLoopSourceRef (*)(IONotificationPortRef)>);
static_assert(has_signature<decltype(&IONotificationPortDestroy), void (*)(IONotificationPortRef)>);
static_assert(has_signature<decltype(&IOServiceClose), kern_return_t (*)(io_connect_t)>);
static_assert(has_signature<decltype(&IORegisterForSystemPower),
                            io_connect_t (*)(void *, IONotificationPortRef *, IOServiceInterestCallback,
                                             io_object_t *)>);
static_assert(has_signature<decltype(&IOAllowPowerChange), IOReturn (*)(io_connect_t, intptr_t)>);
static_assert(has_signature<decltype(&IODeregisterForSystemPower), IOReturn (*)(io_object_t *)>);
static_assert(kIOMessageCanSystemSleep == 0xE0000270u && kIOMessageSystemWillSleep == 0xE0000280u &&
              kIOMessageSystemWillPowerOn == 0xE0000320u && kIOMessageSystemHasPoweredOn == 0xE0000300u);
static_assert(std::is_same_v<decltype(kIOMessageSystemWillSleep), uint32_t>);

// The lid: the root power domain, found by class, read as a registry entry and told of
// through a general interest in it.
static_assert(has_signature<decltype(&IOServiceGetMatchingService), io_service_t (*)(mach_port_t, CFDictionaryRef)>);
static_assert(has_signature<decltype(&IONotificationPortCreate), IONotificationPortRef (*)(mach_port_t)>);
static_assert(std::is_same_v<io_name_t, char[128]>);
static_assert(has_signature<decltype(&IOServiceAddInterestNotification),
                            kern_return_t (*)(IONotificationPortRef, io_service_t, const char *,
                                              IOServiceInterestCallback, void *, io_object_t *)>);
static_assert(std::string_view(kIOGeneralInterest) == "IOGeneralInterest");
static_assert(kIOPMMessageClamshellStateChange == 0xE0034100u);
static_assert(std::is_same_v<decltype(kIOPMMessageClamshellStateChange), uint32_t>);
static_assert(kClamshellStateBit == 1 && kClamshellSleepBit == 2);
static_assert(std::string_view(kAppleClamshellStateKey) == "AppleClamshellState" &&
              std::string_view(kAppleClamshellCausesSleepKey) == "AppleClamshellCausesSleep");

#if defined(__APPLE__)
// The C library's side on a Mac. glibc gives other values (RTLD_LAZY | RTLD_LOCAL is
// 1 there, nfds_t is unsigned long), which is why the tool names the macros and types
// and never writes the numbers.
static_assert((RTLD_LAZY | RTLD_LOCAL) == 5);
static_assert(std::is_same_v<nfds_t, unsigned int> && POLLIN == 0x0001);
static_assert(std::is_same_v<useconds_t, uint32_t>);
static_assert(SIGPIPE == 13);
// Which Mac this is: the model and the system's version.
static_assert(has_signature<decltype(&sysctlbyname), int (*)(const char *, void *, size_t *, void *, size_t)>);
#endif
