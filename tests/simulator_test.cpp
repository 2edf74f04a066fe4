// The simulated platform itself: the strictness that stands in for a Mac's undefined
// behaviour, the accounting, faults, events and the display list. The tool's tests
// lean on all of it, so it is pinned down here.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/IOKitLib.h>

#include "cli/skylight_binding.h"
#include "harness.h"
#include "platform/change_record.h"
#include "platform/power_management.h"
#include "platform/skylight.h"
#include "platform/system.h"
#include "worlds.h"

#include "lidgate_sim/calls.h"
#include "lidgate_sim/trace_format.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

namespace lidgate_test {
namespace {

// One mistake with its label. The body runs in a child process and returns 0, so a body that gets
// through to its end without being stopped leaves status 0 and fails the test, which wants 3.
struct Misuse {
    const char *why;
    std::function<int()> body;
};

// Callbacks that do nothing, for calls that need a function of the right signature. They are named
// functions rather than lambdas so that the same pointer can be registered and then removed, as
// the case for CGDisplayRemoveReconfigurationCallback does.
void no_display_change(CGDirectDisplayID, CGDisplayChangeSummaryFlags, void *) {}
void no_power_message(void *, io_service_t, uint32_t, void *) {}
void no_descriptor_news(CFFileDescriptorRef, CFOptionFlags, void *) {}

// The caller owns the list, as with each Copy function, and should release it once. What
// CFArrayGetValueAtIndex takes out of it is only borrowed and lives no longer than the list. Many
// callers here leave the list unreleased, because what they check is not the tally at exit.
CFArrayRef window_list() { return CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID); }

// Each case runs in a child of its own, since a misuse ends the process that commits it. A new
// case must build what it misuses from scratch: nothing carries over from the case before.
TEST(Simulator, StopsWithStatusThreeOnMisuseThatIsUndefinedOnAMac) {
    const Misuse cases[] = {
        {"releasing null", [] { CFRelease(nullptr); return 0; }},
        {"releasing twice", [] { CFArrayRef list = window_list(); CFRelease(list); CFRelease(list); return 0; }},
        {"releasing what was borrowed",
         [] { CFArrayRef list = window_list(); CFRelease(CFArrayGetValueAtIndex(list, 0)); return 0; }},
        {"reading a string as a number",
         [] {
             // The owner's name is a string, yet the casts compile: the dictionary hands out an
             // untyped pointer, and the compiler cannot know what stands behind it. Only a check
             // of the object's real type while the program runs can notice the mix-up.
             CFArrayRef list = window_list();
             auto window = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, 0));
             int32_t value = 0;
             CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(window, kCGWindowOwnerName)),
                              kCFNumberSInt32Type, &value);
             return 0;
         }},
        {"looking a key up in an array",
         [] { CFDictionaryGetValue(reinterpret_cast<CFDictionaryRef>(window_list()), kCGWindowLayer); return 0; }},
        {"a rectangle from a number",
         [] {
             // A window's layer is a number here, passed where a dictionary is required. The
             // rectangle is zeroed first, but the process has to stop inside the call, before the
             // rectangle matters.
             CFArrayRef list = window_list();
             auto window = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, 0));
             CGRect rect{};
             CGRectMakeWithDictionaryRepresentation(
                 static_cast<CFDictionaryRef>(CFDictionaryGetValue(window, kCGWindowLayer)), &rect);
             return 0;
         }},
        {"an index past the end", [] { CFArrayGetValueAtIndex(window_list(), 9); return 0; }},
        {"completing a transaction twice",
         [] {
             // The first completion ends the transaction and with it the life of the handle. The
             // variable still holds the old, non-null value, so the second call is about a stale
             // handle and not about a null one.
             CGDisplayConfigRef config = nullptr;
             CGBeginDisplayConfiguration(&config);
             CGCompleteDisplayConfiguration(config, kCGConfigureForSession);
             CGCompleteDisplayConfiguration(config, kCGConfigureForSession);
             return 0;
         }},
        {"configuring after a cancel",
         [] {
             // A cancel ends a transaction just as a completion does. The mirror request that
             // follows is well formed in itself, with displays 1 and 2; the handle's state is what
             // makes it a misuse.
             CGDisplayConfigRef config = nullptr;
             CGBeginDisplayConfiguration(&config);
             CGCancelDisplayConfiguration(config);
             CGConfigureDisplayMirrorOfDisplay(config, 1, 2);
             return 0;
         }},
        {"releasing an IOKit object twice",
         [] {
             // The iterator comes back with one reference for the caller. The first release gives
             // that up, so the second one has nothing left to give.
             io_iterator_t services = 0;
             IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("AppleBacklightDisplay"), &services);
             IOObjectRelease(services);
             IOObjectRelease(services);
             return 0;
         }},
        {"releasing the dictionary the matching request consumed",
         [] {
             // IOServiceGetMatchingServices takes over the caller's reference to the matching
             // dictionary, so the CFRelease is one too many although the test created the
             // dictionary itself. It is also why the helpers further down pass IOServiceMatching
             // straight in and never release it.
             CFMutableDictionaryRef matching = IOServiceMatching("AppleBacklightDisplay");
             io_iterator_t services = 0;
             IOServiceGetMatchingServices(kIOMainPortDefault, matching, &services);
             CFRelease(matching);
             return 0;
         }},
        {"answering a power message on no connection",
         [] { IOAllowPowerChange(0x1234, 1); return 0; }},
        {"closing a power connection twice",
         [] {
             // The connection is what the registration returns, while the port and the notifier
             // come back through the pointers. Closing it once is correct and has to pass, so that
             // the stop is owed to the second close.
             IONotificationPortRef port = nullptr;
             io_object_t notifier = 0;
             const io_connect_t connection = IORegisterForSystemPower(nullptr, &port, no_power_message, &notifier);
             IOServiceClose(connection);
             IOServiceClose(connection);
             return 0;
         }},
        {"adding a destroyed port's source to the run loop",
         [] {
             // The run loop source belongs to its port: it is borrowed through the Get call, and
             // destroying the port takes it away too. Correct code removes the source from the run
             // loop before it destroys the port.
             IONotificationPortRef port = nullptr;
             io_object_t notifier = 0;
             IORegisterForSystemPower(nullptr, &port, no_power_message, &notifier);
             CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(port);
             IONotificationPortDestroy(port);
             CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
             return 0;
         }},
        {"waiting in a mode the process never added a source to",
         [] { CFRunLoopRunInMode(CFSTR("elsewhere"), 1, true); return 0; }},
    };
    // Status 3 alone would not say why the child stopped, so the message is held to the
    // simulator's own prefix as well. rfind with position 0 looks at the start of the text only
    // and gives 0 when the text begins that way. Exactly one newline means one line of explanation
    // and nothing after it.
    for (const Misuse &misuse : cases) {
        SCOPED_TRACE(misuse.why);
        const Outcome outcome = run_in_child(default_world(), misuse.body);
        EXPECT_EQ(outcome.status, 3);
        EXPECT_EQ(outcome.err.rfind("lidgate-sim: platform misuse: ", 0), 0u) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
    }
}

// The window list and the display mode are the 2 objects still held, and the configuration left
// open is the 1 transaction. Releasing a null mode must neither stop the process, as CFRelease of
// null does in the test above, nor lower the count to 1.
TEST(Simulator, CountsWhatTheToolStillHoldsAtExit) {
    const Outcome outcome = run_in_child(default_world(), [] {
        window_list();
        CGDisplayCopyDisplayMode(1);
        CGDisplayConfigRef config = nullptr;
        CGBeginDisplayConfiguration(&config);
        CGDisplayModeRelease(nullptr);  // allowed, and releases nothing
        return 0;
    });
    EXPECT_EQ(outcome.status, 0);
    // The tally is the last line of the trace, written when the process ends, so it is compared
    // with back().
    EXPECT_EQ(outcome.trace.back(), lidgate_sim::exit_line(2, 1));
}

// A fault with "nth" hits that one call and spares those before and after it; a fault without it
// hits each call of that name. The vendor fault answers 99 for display 1 and display 2 alike, as
// it goes by the name of the call and not by its argument.
TEST(Simulator, FaultsHitTheNthCallOrEveryCall) {
    const json world = with(default_world(), {{"faults",
                                                {{{"call", "CGDisplayIsOnline"}, {"nth", 2}, {"result", 7}},
                                                 {{"call", "CGDisplayVendorNumber"}, {"result", 99}}}}});
    const Outcome outcome = run_in_child(world, [] {
        // C++ leaves open in which order the arguments of one call are evaluated. The middle of
        // three equal calls is the second one from the left as well as from the right, so "1 7 1"
        // holds either way. An even number of calls, or another nth, would tie the test to one
        // compiler's order.
        std::printf("%u %u %u %u %u\n", CGDisplayIsOnline(1), CGDisplayIsOnline(1), CGDisplayIsOnline(1),
                    CGDisplayVendorNumber(1), CGDisplayVendorNumber(2));
        return 0;
    });
    EXPECT_EQ(outcome.out, "1 7 1 99 99\n");
}

// The later event is listed first on purpose: time decides the order, not the place in the file.
// The pointer /displays/1 counts entries from 0, so it means the second display, which the calls
// know by its ID 2.
TEST(Simulator, EventsApplyWhenVirtualTimeReachesThem) {
    const json world = with(default_world(), {{"events",
                                                {{{"at_us", 200000}, {"set", "/displays/1/asleep"}, {"value", 1}},
                                                 {{"at_us", 100000}, {"set", "/displays/1/asleep"}, {"value", 2}}}}});
    const Outcome outcome = run_in_child(world, [] {
        // The reads fall at 0, 100000, 199999 and 200000 microseconds and see 0, 2, 2 and 1. An
        // event thus applies at its exact microsecond and not one earlier. The pauses add up to
        // the final clock of 200000, so the reads between them take no virtual time.
        std::printf("%u", CGDisplayIsAsleep(2));
        pause_microseconds(100000);
        std::printf(" %u", CGDisplayIsAsleep(2));
        pause_microseconds(99999);
        std::printf(" %u", CGDisplayIsAsleep(2));
        pause_microseconds(1);
        std::printf(" %u\n", CGDisplayIsAsleep(2));
        return 0;
    });
    EXPECT_EQ(outcome.out, "0 2 2 1\n");
    EXPECT_EQ(outcome.world["clock_us"], 200000);
    EXPECT_EQ(outcome.world["events"], json::array()) << "applied events leave the file";
}

constexpr const char *kDisplayServicesPath = "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices";

// A function of a private library, looked up as the tool looks it up.
template <typename Function>
Function private_function(const char *library, const char *name) {
    // The lookup yields an untyped address and the cast believes whatever the caller names.
    // Function must therefore be a pointer type that matches the real signature exactly, because
    // neither the compiler nor the linker can compare the two.
    return reinterpret_cast<Function>(find_function(open_library(library), name));
}

// The world's own "display_list" has four entries, with 2 in it twice and 9 belonging to no
// display. The answer keeps the order, the duplicate and the unknown ID, and cuts off at the
// capacity of 3, so that the tool can be tested against such lists. Asked about 9,
// CGDisplayIsOnline answers 0.
TEST(Simulator, ListsDisplaysAsTheWorldSaysUpToTheCapacity) {
    const json world = with(world_of({panel(1), monitor(2)}), {{"display_list", {2, 9, 2, 1}}});
    const Outcome outcome = run_in_child(world, [] {
        const auto get_display_list = private_function<SLSGetDisplayListFunction>(kSkyLightPath, "SLSGetDisplayList");
        CGDirectDisplayID list[3] = {};
        uint32_t count = 0;
        // The capacity passed must not exceed the array's length. The count comes back as the 3
        // entries written and not as the 4 the world lists.
        get_display_list(3, list, &count);
        std::printf("%u: %u %u %u, unknown ID online=%u\n", count, list[0], list[1], list[2], CGDisplayIsOnline(9));
        return 0;
    });
    EXPECT_EQ(outcome.out, "3: 2 9 2, unknown ID online=0\n");
}

// The windows are irregular on purpose: one has its layer as a string and its onscreen flag as the
// number 1, another has no number at all. The simulator has to pass such values on without
// refusing or repairing them, so that the tool's handling of odd lists can be tested.
TEST(Simulator, WindowListsCarryTheWorldsValuesAsTheyStand) {
    json windows = {desktop_window(7, {0, 0, 1512, 982}),
                    {{"number", 8}, {"owner", "Finder"}, {"layer", "0"}, {"onscreen", 1}},
                    {{"owner", "Dock"}, {"onscreen", true}}};
    const Outcome outcome = run_in_child(world_of({panel(1)}, {}, windows), [] {
        CFArrayRef on_screen = window_list();
        // Asking for one window by its number gives a list of one entry, or an empty list when no
        // window has that number, as for 9. The empty list is still an object that the caller owns
        // and has to release.
        CFArrayRef seventh = CGWindowListCopyWindowInfo(kCGWindowListOptionIncludingWindow, 7);
        CFArrayRef eighth = CGWindowListCopyWindowInfo(kCGWindowListOptionIncludingWindow, 8);
        CFArrayRef missing = CGWindowListCopyWindowInfo(kCGWindowListOptionIncludingWindow, 9);
        auto window = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(seventh, 0));
        CGRect bounds{};
        CGRectMakeWithDictionaryRepresentation(static_cast<CFDictionaryRef>(CFDictionaryGetValue(window, kCGWindowBounds)),
                                               &bounds);
        // The two booleans are single shared objects, so comparing the pointers is enough to tell
        // a true boolean from a number 1. The width of 1512 comes from the rectangle given to
        // window 7 and shows that the bounds survive the way through the dictionary.
        std::printf("%ld %ld %ld %ld %g %d\n", CFArrayGetCount(on_screen), CFArrayGetCount(seventh),
                    CFArrayGetCount(eighth), CFArrayGetCount(missing), bounds.size.width,
                    CFDictionaryGetValue(window, kCGWindowIsOnscreen) == kCFBooleanTrue);
        // The window and its bounds are borrowed from the second list, so the lists go only after
        // the last use of them. With all four released the exit line is the clean one; a single
        // list left out would change it.
        for (CFArrayRef list : {on_screen, seventh, eighth, missing}) CFRelease(list);
        return 0;
    });
    EXPECT_EQ(outcome.out, "2 1 1 0 1512 1\n");
    EXPECT_EQ(outcome.trace.back(), clean_exit());
}

// One way to make each platform call, named as the platform names it. The list
// covers every call of the simulator's table that can fail.
struct CallCase {
    // The name has three uses in the test below: it finds the row in the simulator's table, it
    // selects the fault, and it picks the call's lines out of the trace. It must be spelt exactly
    // as the table spells it.
    const char *name;
    // Makes the named call, after whatever calls it needs first. It has to get through to its end
    // while the named call fails, because the test expects the child to exit with 0. Later steps
    // must therefore cope with the result of a failure.
    std::function<void()> make;
};

// The window is borrowed from the list. The list must not be empty, because an index past the end
// stops the process.
CFDictionaryRef first_window(CFArrayRef list) { return static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, 0)); }

// Opens a transaction that the caller has to complete or cancel; one left open is counted at exit.
// The handle starts as null, so that is what comes back if the begin call fails without setting
// it.
CGDisplayConfigRef begun() {
    CGDisplayConfigRef config = nullptr;
    CGBeginDisplayConfiguration(&config);
    return config;
}


// A descriptor to stand for, read end of a pipe that nothing writes.
int quiet_descriptor() {
    // Only the read end is returned, but the write end is deliberately not closed. With it open in
    // this process the reader sees neither data nor an end of file; closing it would make the
    // descriptor readable at once.
    int ends[2] = {-1, -1};
    if (pipe(ends) != 0) std::abort();
    return ends[0];
}

// The port and the notifier are dropped, since the cases that use this need the connection alone.
// Nothing is closed, which is fine only where the tally at exit is not checked.
io_connect_t power_connection() {
    IONotificationPortRef port = nullptr;
    io_object_t notifier = 0;
    return IORegisterForSystemPower(nullptr, &port, no_power_message, &notifier);
}

// The iterator starts as 0, the null object, so a request that fails without setting it does not
// hand out a stray value. The caller owns the iterator.
io_iterator_t backlight_services() {
    io_iterator_t services = 0;
    IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("AppleBacklightDisplay"), &services);
    return services;
}

io_service_t root_domain() {
    return IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOPMrootDomain"));
}

IONotificationPortRef notification_port() { return IONotificationPortCreate(kIOMainPortDefault); }

// The first argument becomes the name by stringizing, so the list can't misspell it apart from the
// function it is meant for. The rest is the body, variadic so that commas within the statements do
// not split it. The macro does not make the call itself: the body must contain it. The lambda
// captures nothing, so a body can use only its own variables and what has file scope.
#define CALL_CASE(function, ...) CallCase{#function, [] { __VA_ARGS__; }}

// Built once, on first use, and returned by reference. Only the named call is made to fail; the
// calls that lead up to it work as usual. Many bodies leave objects unreleased, which does no harm
// here because the test that runs them does not look at the exit line.
const std::vector<CallCase> &call_cases() {
    static const std::vector<CallCase> cases = {
        CALL_CASE(CGDisplayIsBuiltin, CGDisplayIsBuiltin(1)),
        CALL_CASE(CGDisplayIsOnline, CGDisplayIsOnline(1)),
        CALL_CASE(CGDisplayIsActive, CGDisplayIsActive(1)),
        CALL_CASE(CGDisplayIsAsleep, CGDisplayIsAsleep(1)),
        CALL_CASE(CGDisplayIsMain, CGDisplayIsMain(1)),
        CALL_CASE(CGDisplayIsInMirrorSet, CGDisplayIsInMirrorSet(1)),
        CALL_CASE(CGDisplayMirrorsDisplay, CGDisplayMirrorsDisplay(1)),
        CALL_CASE(CGDisplayVendorNumber, CGDisplayVendorNumber(1)),
        CALL_CASE(CGDisplayModelNumber, CGDisplayModelNumber(1)),
        CALL_CASE(CGDisplaySerialNumber, CGDisplaySerialNumber(1)),
        CALL_CASE(CGDisplayBounds, CGDisplayBounds(1)),
        CALL_CASE(CGDisplayCopyDisplayMode, CGDisplayCopyDisplayMode(1)),
        CALL_CASE(CGBeginDisplayConfiguration, begun()),
        CALL_CASE(CGConfigureDisplayMirrorOfDisplay, CGDisplayConfigRef config = begun();
                  CGConfigureDisplayMirrorOfDisplay(config, 1, 2); CGCancelDisplayConfiguration(config)),
        CALL_CASE(CGConfigureDisplayWithDisplayMode, CGDisplayConfigRef config = begun();
                  CGDisplayModeRef mode = CGDisplayCopyDisplayMode(1);
                  CGConfigureDisplayWithDisplayMode(config, 1, mode, nullptr); CGDisplayModeRelease(mode);
                  CGCancelDisplayConfiguration(config)),
        CALL_CASE(CGCompleteDisplayConfiguration, CGCompleteDisplayConfiguration(begun(), kCGConfigureForSession)),
        CALL_CASE(CGCancelDisplayConfiguration, CGCancelDisplayConfiguration(begun())),
        CALL_CASE(CGRectIsEmpty, CGRectIsEmpty(CGRect{})),
        CALL_CASE(CGRectEqualToRect, CGRectEqualToRect(CGRect{}, CGRect{})),
        CALL_CASE(CGRectMakeWithDictionaryRepresentation, CGRect rect{};
                  CGRectMakeWithDictionaryRepresentation(nullptr, &rect)),
        CALL_CASE(CGWindowLevelForKey, CGWindowLevelForKey(kCGDesktopWindowLevelKey)),
        CALL_CASE(CGWindowListCopyWindowInfo, window_list()),
        CALL_CASE(CGDisplayRegisterReconfigurationCallback,
                  CGDisplayRegisterReconfigurationCallback(no_display_change, nullptr)),
        CALL_CASE(CGDisplayRemoveReconfigurationCallback,
                  CGDisplayRegisterReconfigurationCallback(no_display_change, nullptr);
                  CGDisplayRemoveReconfigurationCallback(no_display_change, nullptr)),
        CALL_CASE(CFRunLoopRunInMode, CGDisplayRegisterReconfigurationCallback(no_display_change, nullptr);
                  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.5, true)),
        CALL_CASE(CFFileDescriptorCreate,
                  CFFileDescriptorCreate(kCFAllocatorDefault, quiet_descriptor(), false, no_descriptor_news, nullptr)),
        CALL_CASE(CFFileDescriptorCreateRunLoopSource,
                  CFFileDescriptorCreateRunLoopSource(
                      kCFAllocatorDefault,
                      CFFileDescriptorCreate(kCFAllocatorDefault, quiet_descriptor(), false, no_descriptor_news, nullptr),
                      0)),
        CALL_CASE(CFEqual, CFEqual(kCFBooleanTrue, kCFBooleanFalse)),
        CALL_CASE(CFGetTypeID, CFGetTypeID(kCFBooleanTrue)),
        CALL_CASE(CFStringGetTypeID, CFStringGetTypeID()),
        CALL_CASE(CFNumberGetTypeID, CFNumberGetTypeID()),
        CALL_CASE(CFBooleanGetTypeID, CFBooleanGetTypeID()),
        CALL_CASE(CFArrayGetTypeID, CFArrayGetTypeID()),
        CALL_CASE(CFDictionaryGetTypeID, CFDictionaryGetTypeID()),
        CALL_CASE(CFArrayGetCount, CFArrayGetCount(window_list())),
        CALL_CASE(CFArrayGetValueAtIndex, first_window(window_list())),
        CALL_CASE(CFDictionaryGetValue, CFDictionaryGetValue(first_window(window_list()), kCGWindowLayer)),
        CALL_CASE(CFNumberGetValue, int32_t layer = 0;
                  CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(first_window(window_list()), kCGWindowLayer)),
                                   kCFNumberSInt32Type, &layer)),
        CALL_CASE(CFBooleanGetValue, CFBooleanGetValue(kCFBooleanTrue)),
        CALL_CASE(IOServiceMatching, IOServiceMatching("AppleBacklightDisplay")),
        CALL_CASE(IOServiceGetMatchingServices, backlight_services()),
        CALL_CASE(IOIteratorNext, IOIteratorNext(backlight_services())),
        CALL_CASE(IORegistryEntryCreateCFProperty,
                  IORegistryEntryCreateCFProperty(IOIteratorNext(backlight_services()), CFSTR("DisplayVendorID"),
                                                  kCFAllocatorDefault, 0)),
        CALL_CASE(IOServiceGetMatchingService, root_domain()),
        CALL_CASE(IONotificationPortCreate, notification_port()),
        CALL_CASE(IOServiceAddInterestNotification, io_object_t notification = 0;
                  IOServiceAddInterestNotification(notification_port(), root_domain(), kIOGeneralInterest,
                                                   no_power_message, nullptr, &notification)),
        CALL_CASE(IORegisterForSystemPower, power_connection()),
        CALL_CASE(IOAllowPowerChange, IOAllowPowerChange(power_connection(), 1)),
        CALL_CASE(SLSGetDisplayList, CGDirectDisplayID list[4] = {}; uint32_t count = 0;
                  private_function<SLSGetDisplayListFunction>(kSkyLightPath, "SLSGetDisplayList")(4, list, &count)),
        CALL_CASE(SLSConfigureDisplayEnabled, CGDisplayConfigRef config = begun();
                  private_function<SLSConfigureDisplayEnabledFunction>(kSkyLightPath, "SLSConfigureDisplayEnabled")(
                      config, 1, false);
                  CGCancelDisplayConfiguration(config)),
        CALL_CASE(DisplayServicesGetBrightness, float level = 0; private_function<int (*)(CGDirectDisplayID, float *)>(
                      kDisplayServicesPath, "DisplayServicesGetBrightness")(1, &level)),
        CALL_CASE(DisplayServicesSetBrightness, private_function<int (*)(CGDirectDisplayID, float)>(
                      kDisplayServicesPath, "DisplayServicesSetBrightness")(1, 0.5f)),
        // The system services of the tool's seam, under the names of the C library's own
        CallCase{"dlopen", [] { open_library(kSkyLightPath); }},
        CallCase{"dlsym", [] { find_function(open_library(kSkyLightPath), "SLSGetDisplayList"); }},
        CallCase{"poll", [] { poll_standard_input(0); }},
        CallCase{"atexit", [] { register_exit_handler([] {}); }},
        CallCase{"posix_spawn",
                 [] {
                     // The words end with a null pointer, as in argv, and the callee gets no
                     // count, so leaving the null out would have it read past the array. The same
                     // goes for the other word lists below.
                     const char *const status[] = {"status", nullptr};
                     char output[64];
                     run_own_command(status, output, sizeof output);
                 }},
        CallCase{"flock", [] {
                     int lock = -1;
                     take_session_lock("display-changes", 0, &lock);
                 }},
        CallCase{"read", [] { read_change_record(); }},
        CallCase{"sysctlbyname", [] {
                     char model[kSystemTextSize];
                     read_model_identifier(model);
                 }},
        CallCase{"say", [] {
                     // This case and the next both go through run_system_program, yet each is
                     // listed under the program's name: the simulator's table has a row per
                     // program, so one can fail while the other works.
                     const char *const words[] = {"hello", nullptr};
                     char output[8];
                     run_system_program("/usr/bin/say", words, output, sizeof output);
                 }},
        CallCase{"launchctl", [] {
                     const char *const words[] = {"print", "gui/501/lidgate", nullptr};
                     char output[8];
                     run_system_program("/bin/launchctl", words, output, sizeof output);
                 }},
        CallCase{"rename", [] { write_change_record({1, 0.5f}); }},
        CallCase{"kill", [] {
                     const char *const none[] = {nullptr};
                     // With exec the shell turns into the sleep, so the process started is the
                     // sleeping one itself and no shell stays behind waiting for it. It must still
                     // be running when the signal is sent, and 5 seconds is ample for that.
                     const StartedCommand started = start_shell_command("exec sleep 5", none);
                     signal_command_group(started.process, SIGKILL);
                     // The fault kept the signal from it: ended here, and collected.
                     kill(-started.process, SIGKILL);
                     close_command_output(started.output);
                     OwnCommandExit exit{};
                     while (!command_ended(started.process, &exit)) pause_microseconds(1000);
                 }},
        CallCase{"stat", [] { login_agent_installed("io.lidgate.watch"); }},
    };
    return cases;
}

// Runs each case with its call failing, then compares the list with the simulator's table from
// both sides. A name missing from the table stops the test at once, because the row is needed to
// pick the usual failure for that call.
TEST(Simulator, EveryCallFailsByItsOwnNameAndCountsItsFaultAsFired) {
    std::set<std::string> covered;
    for (const CallCase &c : call_cases()) {
        SCOPED_TRACE(c.name);
        covered.insert(c.name);
        const lidgate_sim::PlatformCall *row = lidgate_sim::find_platform_call(c.name);
        ASSERT_NE(row, nullptr) << "the simulator's table lacks this call";
        // Every call of this name fails, each counted where the file shows it.
        const Outcome outcome = run_in_child(with(default_world(), fault(c.name, lidgate_sim::usual_failure(*row))),
                                             [&] { return c.make(), 0; });
        // A failed call has to come back to its caller as an ordinary result. Status 3 here would
        // mean that the failure, or what the body did after it, counted as misuse.
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        // A body may lead to more than one call of the name, so "fired" is compared with the
        // number of trace lines and not with 1. The key is absent until a fault has fired; the
        // default of 0 turns that into a failed comparison rather than an exception.
        const size_t made = calls_of(outcome, c.name).size();
        EXPECT_GE(made, 1u) << "no trace line names the call";
        EXPECT_EQ(outcome.world["faults"][0].value("fired", 0), static_cast<int>(made)) << "each call made fails";
    }
    // The other direction: a call added to the table that can fail needs a case above, or this
    // fails. A set holds a name at most once, so count gives 1 or 0, and 0 is required of the
    // calls that cannot fail.
    for (const lidgate_sim::PlatformCall &call : lidgate_sim::kPlatformCalls) {
        EXPECT_EQ(covered.count(std::string(call.name)), lidgate_sim::can_fail(call) ? 1u : 0u)
            << call.name << ": every call that can fail has a case here, and only those";
    }
}

// The three entries differ in how near they come to firing: one is reached, one waits for a call
// number that is not reached, one is for a call not made at all. For the last two the key stays
// out of the file altogether instead of standing at 0.
TEST(Simulator, AFaultCountsOnlyTheCallsItMadeFail) {
    const json world = with(default_world(), faults({fault_entry("CGDisplayIsOnline", 0, 2),
                                                      fault_entry("CGDisplayIsActive", 0, 5),
                                                      fault_entry("CGDisplayIsMain", 1)}));
    const Outcome outcome = run_in_child(world, [] {
        // The two calls alternate, so the second CGDisplayIsOnline is the third platform call of
        // the run. That it fires shows that nth counts calls of the same name only.
        for (int round = 0; round < 3; ++round) {
            CGDisplayIsOnline(1);
            CGDisplayIsActive(1);
        }
        return 0;
    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.world["faults"][0]["fired"], 1) << "the 2nd of three calls";
    EXPECT_FALSE(outcome.world["faults"][1].contains("fired")) << "a 5th call never came";
    EXPECT_FALSE(outcome.world["faults"][2].contains("fired")) << "never called";
}

// lidgate-sim as a new user meets it: every mistake answered with one line that
// names the actual problem, and the world left as it was.
TEST(LidgateSimMistakes, EachIsNamedForWhatItIs) {
    ScratchDirectory scratch;
    // Three files that fail at successive stages: this one is a JSON object with a value that is
    // not allowed, the next is valid JSON but no object, and the last does not parse. Each has to
    // be answered with the message for its own stage.
    write_text(scratch.path("bad-world.json"), R"({"clock_us": -1})");
    write_text(scratch.path("list.json"), "[1, 2]");
    write_text(scratch.path("not-json.json"), "{");
    struct Case {
        const char *why;
        std::vector<std::string> arguments;
        std::string err;
    };
    // The messages are compared in full, so the expected text depends on the world used below. It
    // has two displays, at indexes 0 and 1: /displays/2 would append, while /displays/5 would
    // leave a gap and is refused with the next free index named.
    const Case cases[] = {
        {"a pointer without its slash", {"set", "displays", "1"},
         "lidgate-sim: 'displays' is not a JSON pointer: it starts with / (such as /displays/0/brightness)\n"},
        {"a display the world lacks", {"set", "/displays/9/asleep", "1"},
         "lidgate-sim: cannot set /displays/9/asleep: the world has no /displays/9\n"},
        {"a gap in an array", {"set", "/displays/5", "{\"id\": 5}"},
         "lidgate-sim: cannot set /displays/5: /displays holds 2 entries; the next is /displays/2\n"},
        {"a name for an array's entry", {"set", "/displays/first", "{}"},
         "lidgate-sim: cannot set /displays/first: /displays is an array: first is not an index of it\n"},
        {"inside a number", {"set", "/clock_us/seconds", "1"},
         "lidgate-sim: cannot set /clock_us/seconds: /clock_us is a number, which holds no seconds\n"},
        {"a value of the wrong kind", {"set", "/displays/0/online", "\"yes\""},
         "lidgate-sim: cannot set /displays/0/online: /displays/0/online must be an integer or a boolean; the world "
         "is left as it was\n"},
        {"a file that is not there", {"load", scratch.path("missing.json")},
         "lidgate-sim: cannot read " + scratch.path("missing.json") + ": No such file or directory\n"},
        {"a folder to load", {"load", scratch.path("")},
         "lidgate-sim: cannot read " + scratch.path("") + ": Is a directory\n"},
        {"a file that is not JSON", {"load", scratch.path("not-json.json")},
         "lidgate-sim: " + scratch.path("not-json.json") + " is not valid JSON\n"},
        {"JSON that is no object", {"load", scratch.path("list.json")},
         "lidgate-sim: " + scratch.path("list.json") + " does not hold a JSON object\n"},
        {"a world that cannot be used", {"load", scratch.path("bad-world.json")},
         "lidgate-sim: " + scratch.path("bad-world.json") + " cannot be a world: /clock_us must be a non-negative "
         "integer\n"},
    };
    const json world = world_of({panel(1), monitor(2)});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_program(lidgate_sim_binary(), world, c.arguments);
        // A mistake of the user ends with 2, which keeps it apart from the 3 of platform misuse.
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.world, world) << "the world is left as it was";
    }
}

// An unknown key is only warned about, so the status stays 0. A guess at the intended key is
// offered when a known one is close, as for "brightnes", and left out for "nope". Setting a value
// warns about the key being set and not about strangers already in the file; show names them all.
TEST(LidgateSimMistakes, UnknownKeysAreKeptWithAWarningThatNamesThem) {
    struct Case {
        const char *why;
        json world;
        std::vector<std::string> arguments;
        std::string err;
    };
    const json plain = world_of({panel(1), monitor(2)});
    const Case cases[] = {
        {"a key of its own at the top", plain, {"set", "/nope", "1"},
         "lidgate-sim: warning: /nope is not a key the simulator knows; nothing reads it\n"},
        {"a misspelt display key", plain, {"set", "/displays/0/brightnes", "0.5"},
         "lidgate-sim: warning: /displays/0/brightnes is not a key the simulator knows; nothing reads it (did you "
         "mean /displays/0/brightness?)\n"},
        {"a known key set: no warning", plain, {"set", "/displays/0/brightness", "0.5"}, ""},
        {"an unknown key already there is not set again", with(plain, {{"note", "mine"}}),
         {"set", "/clock_us", "5"}, ""},
        {"shown: every unknown key",
         with(plain, {{"clok_us", 5}, {"displays", {with(panel(1), {{"onlin", 0}}), monitor(2)}}}), {"show"},
         "lidgate-sim: warning: /clok_us is not a key the simulator knows; nothing reads it (did you mean "
         "/clock_us?)\nlidgate-sim: warning: /displays/0/onlin is not a key the simulator knows; nothing reads it "
         "(did you mean /displays/0/online?)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_program(lidgate_sim_binary(), c.world, c.arguments);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, c.err);
    }
    // The loop checks the status and the messages only, so one case is run again to see that the
    // value really reached the file.
    const Outcome set = run_program(lidgate_sim_binary(), plain, {"set", "/nope", "1"});
    EXPECT_EQ(set.world["nope"], 1) << "the file may carry the key";
}

// The environment for a program run through env(1): no trace, this world file.
std::vector<std::string> with_world_file(const std::string &world, std::vector<std::string> command) {
    // env reads its options first, then the assignments, then the command, so the order of these
    // parts matters. This lets a test name a world file that it prepared itself, with its own mode
    // and folder.
    std::vector<std::string> arguments = {"-u", "LIDGATE_SIM_TRACE", "LIDGATE_SIM_WORLD=" + world};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

TEST(LidgateSimMistakes, AFolderAsTheWorldFileIsNamedSo) {
    ScratchDirectory scratch;
    const std::string folder = scratch.path("world.json");
    // The path has the name of a world file but is made a folder, so the name gives no hint and
    // the program has to find out when it tries to read.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const Outcome shown = run_program("/usr/bin/env", json(), with_world_file(folder, {lidgate_sim_binary(), "show"}));
    EXPECT_EQ(shown.status, 2);
    EXPECT_EQ(shown.err, "lidgate-sim: the world cannot be used: cannot read " + folder + ": Is a directory\n");
}

TEST(LidgateSimMistakes, AReadOnlyWorldIsReadButNeverReplaced) {
    ScratchDirectory scratch;
    const std::string world = scratch.path("world.json");
    // The exact text is kept so that the file can be compared byte for byte at the end. Even a
    // rewrite with the same meaning but another layout would show up.
    const std::string text = world_of({panel(1), monitor(2)}).dump();
    write_text(world, text);
    ASSERT_EQ(chmod(world.c_str(), 0444), 0);
    const auto run = [&](const std::string &program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program);
        return run_program("/usr/bin/env", json(), with_world_file(world, arguments));
    };

    // Looking needs no right to write: both programs have to work on the read-only file, and the
    // tool must do so without a word on the error stream.
    const Outcome status = run(lidgate_binary(), {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.err, "");
    const Outcome shown = run(lidgate_sim_binary(), {"show"});
    EXPECT_EQ(shown.status, 0) << shown.err;

    // Both programs refuse to write and leave with 2, but their messages differ: set names the
    // pointer it could not set, while the tool's run reports that its world cannot be used.
    const Outcome set = run(lidgate_sim_binary(), {"set", "/displays/0/brightness", "0.5"});
    EXPECT_EQ(set.status, 2);
    EXPECT_EQ(set.err, "lidgate-sim: cannot set /displays/0/brightness: " + world + " is read-only\n");
    const Outcome off = run(lidgate_binary(), {"off"});
    EXPECT_EQ(off.status, 2) << "a run that changes the world cannot go on";
    EXPECT_EQ(off.err, "lidgate-sim: the world cannot be used: " + world + " is read-only\n");

    EXPECT_EQ(read_text(world), text);
    // A file's mode does not prevent another file from being renamed over it, since that takes
    // write permission on the folder and not on the file. The content and the mode are therefore
    // both checked. The mask drops the file type from st_mode and leaves the permission bits.
    struct stat status_after {};
    ASSERT_EQ(stat(world.c_str(), &status_after), 0);
    EXPECT_EQ(status_after.st_mode & 07777, 0444u) << "the file is not swapped for a writable copy";
}

TEST(LidgateSimMistakes, AWorldInAFolderThatMayNotBeWrittenServesRunsThatOnlyLook) {
    ScratchDirectory scratch;
    const std::string folder = scratch.path("session");
    const std::string world = folder + "/world.json";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The file has to be written before the folder loses its write permission further down, as
    // nothing can be created in it afterwards.
    write_text(world, world_of({panel(1), monitor(2)}).dump());
    // Whoever runs it may not write in the folder: as root, that takes another user.
    ASSERT_EQ(chmod(scratch.path("").c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    std::vector<std::string> as_user;
    // Root is not held back by permission bits, so under root the 0555 folder would prove nothing.
    // The programs then run through setpriv with another user and group and no supplementary
    // groups. As the file is given to that user, a refusal can come only from the folder.
    if (geteuid() == 0) {
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        ASSERT_EQ(chown(world.c_str(), 65534, 65534), 0) << "the file is that user's own";
    }
    const auto run = [&](std::vector<std::string> command) {
        // The prefix goes in front of the program, so that env starts setpriv and setpriv starts
        // the program. For an ordinary user the prefix is empty and the command stays as it is.
        command.insert(command.begin(), as_user.begin(), as_user.end());
        return run_program("/usr/bin/env", json(), with_world_file(world, command));
    };
    const Outcome status = run({lidgate_binary(), "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.err, "");
    const Outcome shown = run({lidgate_sim_binary(), "show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    const Outcome set = run({lidgate_sim_binary(), "set", "/clock_us", "1"});
    EXPECT_EQ(set.status, 2);
    // Only the start of the message is compared, because the reason after the colon is left open.
    // The checks since the folder was closed are EXPECTs, which carry on after a failure, so the
    // step that opens it again is still reached.
    EXPECT_EQ(set.err.rfind("lidgate-sim: cannot set /clock_us: cannot write in " + folder + ": ", 0), 0u) << set.err;
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);  // so that the scratch folder can go
}

}  // namespace
}  // namespace lidgate_test
