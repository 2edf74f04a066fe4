// Reading and writing the backlight level through DisplayServices, and the
// "brightness" command.
#include "observe/brightness.h"

#include "harness.h"
#include "worlds.h"

#include "lidgate_sim/trace_format.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace lidgate_test {
namespace {

using lidgate_sim::trace_line;

// Runs the brightness functions in a child process on a JSON world of displays, libraries and
// faults, and judges them from outside by exit status, printed text, the trace of platform calls
// and the world afterwards. The table tests pair each world with the expected answer and with
// whether DisplayServices was reached, which tells a refusal made up front from one made on the
// library's reply. The parent cannot see the child's variables, so read_level sends the answer
// back as text, with the level only after a successful read.
Outcome read_level(const json &world) {
    return run_in_child(world, [] {
        float level = -1.0f;
        const bool read = read_builtin_brightness(1, &level);
        std::printf("read=%d", read);
        if (read) std::printf(" level=%.9g", static_cast<double>(level));
        std::printf("\n");
        return 0;
    });
}

// The panel's world with DisplayServices absent (false) or exporting only these functions.
json with_display_services(const json &library) {
    return with(panel_world(), {{"libraries", {{"display_services", library}}}});
}

struct Read {
    const char *why;
    json world;
    const char *result;
    bool library_called;
};

TEST(Brightness, ReadsOnlyALevelFromZeroToOneOfAnOnlineBuiltInDisplay) {
    // A reply of -0.01, 1.01 or NaN is rejected after the getter was called, so those rows expect
    // true in the last column. An offline or external display and an incomplete library are turned
    // down first and expect false.
    const Read cases[] = {
        {"a level inside the range", panel_world({{"brightness", 0.75}}), "read=1 level=0.75", true},
        {"exactly 0 is accepted", panel_world({{"brightness", 0}}), "read=1 level=0", true},
        {"exactly 1 is accepted", panel_world({{"brightness", 1}}), "read=1 level=1", true},
        {"below 0 is refused", panel_world({{"brightness", -0.01}}), "read=0", true},
        {"above 1 is refused", panel_world({{"brightness", 1.01}}), "read=0", true},
        {"NaN is refused", panel_world({{"brightness", "nan"}}), "read=0", true},
        {"a level the library cannot read", panel_world({{"brightness", nullptr}}), "read=0", true},
        {"the library's own failure", with(panel_world({}), fault("DisplayServicesGetBrightness", 5)), "read=0", true},
        {"an offline panel is not asked", panel_world({{"online", 0}}), "read=0", false},
        {"an online answer of 2 is not online", panel_world({{"online", 2}}), "read=0", false},
        {"a display that is not built-in is not asked", panel_world({{"builtin", 0}}), "read=0", false},
        {"the library absent", with_display_services(false), "read=0", false},
        {"a getter without a setter is refused too", with_display_services({"DisplayServicesGetBrightness"}), "read=0",
         false},
        {"a setter without a getter", with_display_services({"DisplayServicesSetBrightness"}), "read=0", false},
    };
    for (const Read &read : cases) {
        SCOPED_TRACE(read.why);
        const Outcome outcome = read_level(read.world);
        // A refused read still returns 0 from the child, so the refusal shows only in the text
        // below; another status means the child did not finish normally.
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, std::string(read.result) + "\n");
        EXPECT_EQ(made_call(outcome, "DisplayServicesGetBrightness"), read.library_called);
        expect_nothing_left(outcome);
    }
}

TEST(Brightness, LoadsTheLibraryOnceButTriesAgainAfterAFailedLoad) {
    // Three calls in one process, because a loaded library is remembered per process; each run
    // below starts a new child and so begins with nothing loaded.
    const auto read_twice_and_set = [] {
        float level = 0.0f;
        read_builtin_brightness(1, &level);
        read_builtin_brightness(1, &level);
        set_builtin_brightness(1, 0.5f);
        return 0;
    };
    const Outcome absent = run_in_child(with_display_services(false), read_twice_and_set);
    // A failed load is not remembered: each of the three calls tries again and gets null.
    EXPECT_EQ(calls_of(absent, "dlopen"), std::vector<std::string>(3, trace_line("dlopen", {"DisplayServices"}, "null")));

    const Outcome present = run_in_child(panel_world({}), read_twice_and_set);
    EXPECT_EQ(calls_of(present, "dlopen"), std::vector<std::string>{trace_line("dlopen", {"DisplayServices"}, "ok")});
    EXPECT_EQ(calls_of(present, "dlsym").size(), 5u) << "both functions on every read, the setter on the set";

    // The first load fails by fault; the second call loads it.
    const Outcome recovered = run_in_child(
        with(panel_world({}), fault("dlopen", nullptr, 1)),
        read_twice_and_set);
    EXPECT_EQ(calls_of(recovered, "dlopen"),
              (std::vector<std::string>{trace_line("dlopen", {"DisplayServices"}, "null"),
                                        trace_line("dlopen", {"DisplayServices"}, "ok")}));
    // The first read ended at the failed load, so only the second reached the getter; the third
    // call uses the setter.
    EXPECT_EQ(calls_of(recovered, "DisplayServicesGetBrightness").size(), 1u);
}

// written stands for two things at once: the setter's return value and whether the new level
// appears in the world afterwards.
struct Write {
    const char *why;
    json world;
    bool written;
    bool library_called;
};

TEST(Brightness, WritesToABuiltInDisplayOnlineOrNot) {
    const Write cases[] = {
        {"an online panel", panel_world({}), true, true},
        {"an offline panel takes the level", panel_world({{"online", 0}}), true, true},
        {"a display that is not built-in is not asked", panel_world({{"builtin", 0}}), false, false},
        {"the library absent", with_display_services(false), false, false},
        {"the setter missing", with_display_services({"DisplayServicesGetBrightness"}), false, false},
        {"the library refuses", with(panel_world({}), fault("DisplayServicesSetBrightness", 1)), false, true},
    };
    for (const Write &write : cases) {
        SCOPED_TRACE(write.why);
        const Outcome outcome = run_in_child(write.world, [] { return set_builtin_brightness(1, 0.5f) ? 0 : 1; });
        EXPECT_EQ(outcome.status, write.written ? 0 : 1) << outcome.err;
        EXPECT_EQ(made_call(outcome, "DisplayServicesSetBrightness"), write.library_called);
        // 0.5 has an exact float form, so it can be compared without a tolerance. After a failed
        // write the level must equal the one the world started with.
        EXPECT_EQ(outcome.world["displays"][0]["brightness"], write.written ? json(0.5) : write.world["displays"][0]["brightness"]);
    }
}

TEST(BrightnessCommand, PrintsTheLevelWithNineSignificantDigits) {
    struct Case {
        json level;
        const char *printed;
    };
    // Nine significant digits are enough to tell any two floats apart. 0.75 and 0.5 are exact in
    // binary and stay short, whereas the float nearest 0.1 is about 0.10000000149 and prints as
    // 0.100000001.
    const Case cases[] = {{0.75, "0.75"}, {0.5, "0.5"}, {1, "1"}, {0, "0"}, {0.1, "0.100000001"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printed);
        const Outcome outcome = run_entry(panel_world({{"brightness", c.level}}), {"brightness"});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, std::string(c.printed) + "\n");
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(BrightnessCommand, FailsWithOneLineWhenTheLevelCannotBeRead) {
    for (const json &world :
         {panel_world({{"brightness", nullptr}}), with_display_services(false), panel_world({{"brightness", 1.5}})}) {
        // No reading, no library and an out-of-range 1.5 give the same message, and standard
        // output stays empty so that a script does not take an error for a level.
        const Outcome outcome = run_entry(world, {"brightness"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "Could not read the built-in display brightness.\n");
        expect_nothing_left(outcome);
    }
}

TEST(Brightness, AWriteThatShowsSetsTheBacklightPowerState) {
    const Outcome dark = run_in_child(panel_world({}), [] { return set_builtin_brightness(1, 0.0f) ? 0 : 1; });
    EXPECT_EQ(dark.world["backlight_services"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"], 0);
    const Outcome lit = run_in_child(
        with(panel_world({{"brightness", 0}}),
             {{"backlight_services", json::array({backlight(kPanelVendor, kPanelModel, 0, 4)})}}),
        [] { return set_builtin_brightness(1, 0.8f) ? 0 : 1; });
    EXPECT_EQ(lit.world["backlight_services"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"], 4);
    // The float nearest 0.8 widens to about 0.800000012, so equality here means the world keeps
    // the level as the decimal 0.8, not as the widened float.
    EXPECT_EQ(lit.world["displays"][0]["brightness"], 0.8);
}

}  // namespace
}  // namespace lidgate_test
