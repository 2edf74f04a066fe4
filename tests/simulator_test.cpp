// The simulated platform itself: the strictness that stands in for a Mac's undefined
// behaviour, the accounting, faults, events and the display list. The tool's tests
// lean on all of it, so it is pinned down here.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/IOKitLib.h>

#include "cli/skylight_binding.h"
#include "harness.h"
#include "platform/skylight.h"
#include "platform/system.h"
#include "worlds.h"

#include "lidgate_sim/trace_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace lidgate_test {
namespace {

struct Misuse {
    const char *why;
    std::function<int()> body;
};

CFArrayRef window_list() { return CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID); }

TEST(Simulator, StopsWithStatusThreeOnMisuseThatIsUndefinedOnAMac) {
    const Misuse cases[] = {
        {"releasing null", [] { CFRelease(nullptr); return 0; }},
        {"releasing twice", [] { CFArrayRef list = window_list(); CFRelease(list); CFRelease(list); return 0; }},
        {"releasing what was borrowed",
         [] { CFArrayRef list = window_list(); CFRelease(CFArrayGetValueAtIndex(list, 0)); return 0; }},
        {"reading a string as a number",
         [] {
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
             CGDisplayConfigRef config = nullptr;
             CGBeginDisplayConfiguration(&config);
             CGCompleteDisplayConfiguration(config, kCGConfigureForSession);
             CGCompleteDisplayConfiguration(config, kCGConfigureForSession);
             return 0;
         }},
        {"configuring after a cancel",
         [] {
             CGDisplayConfigRef config = nullptr;
             CGBeginDisplayConfiguration(&config);
             CGCancelDisplayConfiguration(config);
             CGConfigureDisplayMirrorOfDisplay(config, 1, 2);
             return 0;
         }},
        {"releasing an IOKit object twice",
         [] {
             io_iterator_t services = 0;
             IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("AppleBacklightDisplay"), &services);
             IOObjectRelease(services);
             IOObjectRelease(services);
             return 0;
         }},
        {"releasing the dictionary the matching request consumed",
         [] {
             CFMutableDictionaryRef matching = IOServiceMatching("AppleBacklightDisplay");
             io_iterator_t services = 0;
             IOServiceGetMatchingServices(kIOMainPortDefault, matching, &services);
             CFRelease(matching);
             return 0;
         }},
    };
    for (const Misuse &misuse : cases) {
        SCOPED_TRACE(misuse.why);
        const Outcome outcome = run_in_child(default_world(), misuse.body);
        EXPECT_EQ(outcome.status, 3);
        EXPECT_EQ(outcome.err.rfind("lidgate-sim: platform misuse: ", 0), 0u) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
    }
}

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
    EXPECT_EQ(outcome.trace.back(), lidgate_sim::exit_line(2, 1));
}

TEST(Simulator, FaultsHitTheNthCallOrEveryCall) {
    const json world = with(default_world(), {{"faults",
                                                {{{"call", "CGDisplayIsOnline"}, {"nth", 2}, {"result", 7}},
                                                 {{"call", "CGDisplayVendorNumber"}, {"result", 99}}}}});
    const Outcome outcome = run_in_child(world, [] {
        std::printf("%u %u %u %u %u\n", CGDisplayIsOnline(1), CGDisplayIsOnline(1), CGDisplayIsOnline(1),
                    CGDisplayVendorNumber(1), CGDisplayVendorNumber(2));
        return 0;
    });
    EXPECT_EQ(outcome.out, "1 7 1 99 99\n");
}

TEST(Simulator, EventsApplyWhenVirtualTimeReachesThem) {
    const json world = with(default_world(), {{"events",
                                                {{{"at_us", 200000}, {"set", "/displays/1/asleep"}, {"value", 1}},
                                                 {{"at_us", 100000}, {"set", "/displays/1/asleep"}, {"value", 2}}}}});
    const Outcome outcome = run_in_child(world, [] {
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

TEST(Simulator, ListsDisplaysAsTheWorldSaysUpToTheCapacity) {
    const json world = with(world_of({panel(1), monitor(2)}), {{"display_list", {2, 9, 2, 1}}});
    const Outcome outcome = run_in_child(world, [] {
        const SkyLightCalls calls = bind_skylight_calls();
        CGDirectDisplayID list[3] = {};
        uint32_t count = 0;
        calls.get_display_list(3, list, &count);
        std::printf("%u: %u %u %u, unknown ID online=%u\n", count, list[0], list[1], list[2], CGDisplayIsOnline(9));
        return 0;
    });
    EXPECT_EQ(outcome.out, "3: 2 9 2, unknown ID online=0\n");
}

TEST(Simulator, WindowListsCarryTheWorldsValuesAsTheyStand) {
    json windows = {desktop_window(7, {0, 0, 1512, 982}),
                    {{"number", 8}, {"owner", "Finder"}, {"layer", "0"}, {"onscreen", 1}},
                    {{"owner", "Dock"}, {"onscreen", true}}};
    const Outcome outcome = run_in_child(world_of({panel(1)}, {}, windows), [] {
        CFArrayRef on_screen = window_list();
        CFArrayRef seventh = CGWindowListCopyWindowInfo(kCGWindowListOptionIncludingWindow, 7);
        CFArrayRef eighth = CGWindowListCopyWindowInfo(kCGWindowListOptionIncludingWindow, 8);
        CFArrayRef missing = CGWindowListCopyWindowInfo(kCGWindowListOptionIncludingWindow, 9);
        auto window = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(seventh, 0));
        CGRect bounds{};
        CGRectMakeWithDictionaryRepresentation(static_cast<CFDictionaryRef>(CFDictionaryGetValue(window, kCGWindowBounds)),
                                               &bounds);
        std::printf("%ld %ld %ld %ld %g %d\n", CFArrayGetCount(on_screen), CFArrayGetCount(seventh),
                    CFArrayGetCount(eighth), CFArrayGetCount(missing), bounds.size.width,
                    CFDictionaryGetValue(window, kCGWindowIsOnscreen) == kCFBooleanTrue);
        for (CFArrayRef list : {on_screen, seventh, eighth, missing}) CFRelease(list);
        return 0;
    });
    EXPECT_EQ(outcome.out, "2 1 1 0 1512 1\n");
    EXPECT_EQ(outcome.trace.back(), clean_exit());
}

}  // namespace
}  // namespace lidgate_test
