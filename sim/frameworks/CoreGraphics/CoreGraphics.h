// The simulated platform's CoreGraphics: display queries, configuration transactions,
// geometry helpers and the window list, declared with the real SDK's types.
#ifndef LIDGATE_SIM_COREGRAPHICS_H
#define LIDGATE_SIM_COREGRAPHICS_H

#include <CoreFoundation/CoreFoundation.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// boolean_t comes from the Mach headers: unsigned int on x86_64, int on arm64.
#if defined(__x86_64__)
typedef unsigned int boolean_t;
#else
typedef int boolean_t;
#endif

// Double on 64-bit Macs, so a coordinate stored in a float or an int loses precision unless the
// conversion is deliberate.
typedef double CGFloat;
#define CGFLOAT_IS_DOUBLE 1

struct CGPoint {
    CGFloat x;
    CGFloat y;
};
typedef struct CGPoint CGPoint;

struct CGSize {
    CGFloat width;
    CGFloat height;
};
typedef struct CGSize CGSize;

// Display rectangles use global coordinates: the main display's top-left corner is (0, 0) and y
// grows downwards, so a display to its left has a negative origin.x.
struct CGRect {
    CGPoint origin;
    CGSize size;
};
typedef struct CGRect CGRect;

// 0 is never a real display. It is also the answer of CGDisplayMirrorsDisplay for a display that
// mirrors nothing, and the master that ends mirroring.
typedef uint32_t CGDirectDisplayID;
#define kCGNullDirectDisplay ((CGDirectDisplayID)0)

typedef struct _CGDisplayConfigRef *CGDisplayConfigRef;
typedef struct CGDisplayMode *CGDisplayModeRef;

// The fixed int32_t base lets the type carry a code that has no enumerator here, so test against
// kCGErrorSuccess rather than listing failures.
enum CGError : int32_t {
    kCGErrorSuccess = 0,
    kCGErrorFailure = 1000,
    kCGErrorIllegalArgument = 1001,
    kCGErrorInvalidConnection = 1002,
    kCGErrorInvalidContext = 1003,
    kCGErrorCannotComplete = 1004,
    kCGErrorNotImplemented = 1006,
    kCGErrorRangeCheck = 1007,
    kCGErrorTypeCheck = 1008,
    kCGErrorInvalidOperation = 1010,
    kCGErrorNoneAvailable = 1011
};

typedef uint32_t CGConfigureOption;
// How long a completed configuration lasts: until the process ends, until logout, or beyond. These
// are alternatives, not bits to combine.
enum : uint32_t {
    kCGConfigureForAppOnly = 0,
    kCGConfigureForSession = 1,
    kCGConfigurePermanently = 2
};

boolean_t CGDisplayIsBuiltin(CGDirectDisplayID display);
boolean_t CGDisplayIsOnline(CGDirectDisplayID display);
boolean_t CGDisplayIsActive(CGDirectDisplayID display);
boolean_t CGDisplayIsAsleep(CGDirectDisplayID display);
boolean_t CGDisplayIsMain(CGDirectDisplayID display);
// True of the master as well as of the displays mirroring it; CGDisplayMirrorsDisplay tells the
// two apart.
boolean_t CGDisplayIsInMirrorSet(CGDirectDisplayID display);
CGDirectDisplayID CGDisplayMirrorsDisplay(CGDirectDisplayID display);
uint32_t CGDisplayVendorNumber(CGDirectDisplayID display);
uint32_t CGDisplayModelNumber(CGDirectDisplayID display);
uint32_t CGDisplaySerialNumber(CGDirectDisplayID display);
CGRect CGDisplayBounds(CGDirectDisplayID display);

// The caller owns the mode and gives it back with CGDisplayModeRelease. Null when there is no mode
// to give, so check before use.
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
void CGDisplayModeRelease(CGDisplayModeRef mode);

// Opens a transaction: the configure calls only queue changes on it, and nothing reaches the
// displays until CGCompleteDisplayConfiguration. Each successful begin needs one complete or one
// cancel, after which the reference is dead.
CGError CGBeginDisplayConfiguration(CGDisplayConfigRef *config);
CGError CGConfigureDisplayMirrorOfDisplay(CGDisplayConfigRef config, CGDirectDisplayID display,
                                          CGDirectDisplayID master);
CGError CGConfigureDisplayWithDisplayMode(CGDisplayConfigRef config, CGDirectDisplayID display,
                                          CGDisplayModeRef mode, CFDictionaryRef options);
CGError CGCompleteDisplayConfiguration(CGDisplayConfigRef config, CGConfigureOption option);
CGError CGCancelDisplayConfiguration(CGDisplayConfigRef config);

// Told of every change of the display configuration, by whoever made it: once for
// each online display before it (the begin flag), then once for each display it
// changed, with what changed. Delivered by the run loop of the registering thread.
typedef uint32_t CGDisplayChangeSummaryFlags;
// Bits, and one call can carry several: a display both removed and disabled arrives as 0x20 |
// 0x200 = 0x220, so test with & and not ==.
enum : uint32_t {
    kCGDisplayBeginConfigurationFlag = (1 << 0),
    kCGDisplayMovedFlag = (1 << 1),
    kCGDisplaySetMainFlag = (1 << 2),
    kCGDisplaySetModeFlag = (1 << 3),
    kCGDisplayAddFlag = (1 << 4),
    kCGDisplayRemoveFlag = (1 << 5),
    kCGDisplayEnabledFlag = (1 << 8),
    kCGDisplayDisabledFlag = (1 << 9),
    kCGDisplayMirrorFlag = (1 << 10),
    kCGDisplayUnMirrorFlag = (1 << 11),
    kCGDisplayDesktopShapeChangedFlag = (1 << 12)
};

typedef void (*CGDisplayReconfigurationCallBack)(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags,
                                                 void *userInfo);

CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack callback, void *userInfo);
// Finds the registration by the pair of callback and userInfo, so both must be the values it was
// registered with.
CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack callback, void *userInfo);

bool CGRectIsEmpty(CGRect rect);
bool CGRectEqualToRect(CGRect rect1, CGRect rect2);
// On false the rectangle holds nothing to rely on; check the result before reading it.
bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect *rect);

typedef uint32_t CGWindowID;
#define kCGNullWindowID ((CGWindowID)0)

typedef uint32_t CGWindowListOption;
// Bits to combine, as in on-screen windows without desktop elements: 1 | 16 = 17. The "all" option
// is 0, so & cannot detect it.
enum : uint32_t {
    kCGWindowListOptionAll = 0,
    kCGWindowListOptionOnScreenOnly = (1 << 0),
    kCGWindowListOptionOnScreenAboveWindow = (1 << 1),
    kCGWindowListOptionOnScreenBelowWindow = (1 << 2),
    kCGWindowListOptionIncludingWindow = (1 << 3),
    kCGWindowListExcludeDesktopElements = (1 << 4)
};

typedef int32_t CGWindowLevel;

// Keys, not levels: a window's layer must be compared with what CGWindowLevelForKey returns for
// the key, never with the key itself.
enum CGWindowLevelKey : int32_t {
    kCGBaseWindowLevelKey = 0,
    kCGMinimumWindowLevelKey = 1,
    kCGDesktopWindowLevelKey = 2,
    kCGBackstopMenuLevelKey = 3,
    kCGNormalWindowLevelKey = 4,
    kCGFloatingWindowLevelKey = 5,
    kCGTornOffMenuWindowLevelKey = 6,
    kCGDockWindowLevelKey = 7,
    kCGMainMenuWindowLevelKey = 8,
    kCGStatusWindowLevelKey = 9,
    kCGModalPanelWindowLevelKey = 10,
    kCGPopUpMenuWindowLevelKey = 11,
    kCGDraggingWindowLevelKey = 12,
    kCGScreenSaverWindowLevelKey = 13,
    kCGMaximumWindowLevelKey = 14,
    kCGOverlayWindowLevelKey = 15,
    kCGHelpWindowLevelKey = 16,
    kCGUtilityWindowLevelKey = 17,
    kCGDesktopIconWindowLevelKey = 18,
    kCGCursorWindowLevelKey = 19,
    kCGAssistiveTechHighWindowLevelKey = 20,
    // One past the last key, so 21: a count, not a key to look up.
    kCGNumberOfWindowLevelKeys
};

CGWindowLevel CGWindowLevelForKey(CGWindowLevelKey key);
// The caller releases the array, which may be null. Its dictionaries and their values belong to
// it, so retain or copy what must outlive it.
CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow);

// Keys into each window's dictionary. The bounds value is itself a dictionary, for
// CGRectMakeWithDictionaryRepresentation, and the on-screen key may be absent for a window that is
// off screen.
extern const CFStringRef kCGWindowNumber;
extern const CFStringRef kCGWindowLayer;
extern const CFStringRef kCGWindowBounds;
extern const CFStringRef kCGWindowOwnerName;
extern const CFStringRef kCGWindowIsOnscreen;
#define kCGWindowIDCFNumberType kCFNumberSInt32Type

#ifdef __cplusplus
}
#endif

#endif
