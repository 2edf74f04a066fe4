// The tool allocates nothing on the heap. Every command runs, on its success path and
// on its main failure paths, in a child whose allocations are counted from just before
// the tool's entry until after the tool's last exit handler; those made inside platform
// calls are the simulator's (it stands in for the operating system, which may
// allocate) and are left out. The child reports through memory it shares with the
// test, so the count outlives the child's exit.
#include "allocation_count.h"
#include "harness.h"
#include "worlds.h"

#include "cli/command_line.h"
#include "cli/entry.h"

#include <CoreGraphics/CoreGraphics.h>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lidgate_test {
namespace {

struct SharedReport {
    AllocationCounts live;
    AllocationCounts at_exit;  // as the last exit handler found them
    bool finished = false;
};

// One page shared between the test and its child.
class SharedPage {
public:
    SharedPage() {
        void *page = mmap(nullptr, sizeof(SharedReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) throw std::bad_alloc();
        report_ = new (page) SharedReport{};
    }
    ~SharedPage() { munmap(report_, sizeof(SharedReport)); }
    SharedPage(const SharedPage &) = delete;
    SharedPage &operator=(const SharedPage &) = delete;
    SharedReport *report() const { return report_; }

private:
    SharedReport *report_;
};

// The child's report; registered with atexit before the tool runs, it runs after
// every exit handler the tool or the simulator registers.
SharedReport *child_report = nullptr;

void report_at_exit() {
    count_allocations_into(nullptr);
    child_report->at_exit = child_report->live;
    child_report->finished = true;
}

// The C library allocates a stream's buffer on its first use. That is the library's
// doing, not the tool's, so both streams are given theirs before the run, as a file
// or a pipe would have them: standard output fully buffered, standard error not.
void give_the_streams_their_buffers() {
    static char output_buffer[BUFSIZ];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// In the child: everything the test itself needs is made first, then counting starts.
template <typename Run>
int count_while(SharedReport *report, Run run) {
    give_the_streams_their_buffers();
    child_report = report;
    std::atexit(report_at_exit);
    count_allocations_into(&report->live);
    return run();
}

struct Counted {
    Outcome outcome;
    SharedReport report;
};

Counted run_counted(const json &world, const std::vector<std::string> &arguments, const RunOptions &options = {}) {
    SharedPage page;
    Outcome outcome = run_in_child(
        world,
        [&] {
            std::vector<const char *> argv{"lidgate"};
            for (const std::string &argument : arguments) argv.push_back(argument.c_str());
            argv.push_back(nullptr);
            return count_while(page.report(),
                               [&] { return run_lidgate(static_cast<int>(argv.size() - 1), argv.data()); });
        },
        options);
    return {outcome, *page.report()};
}

struct Case {
    const char *path;
    json world;
    std::vector<std::string> arguments;
    int status;
    std::string line;  // a line the path prints (standard output or error), proving it was taken
};

void expect_no_allocation_by_the_tool(const Case &row) {
    SCOPED_TRACE(std::string(row.path) + ": lidgate " + testing::PrintToString(row.arguments));
    const Counted counted = run_counted(row.world, row.arguments);
    const Outcome &outcome = counted.outcome;
    ASSERT_EQ(outcome.status, row.status) << outcome.out << outcome.err;
    if (row.line.empty()) {
        EXPECT_EQ(outcome.out + outcome.err, "");
    } else {
        // The hold's marker ends its output without a newline.
        EXPECT_NE((outcome.out + outcome.err + "\n").find(row.line + "\n"), std::string::npos)
            << outcome.out << outcome.err;
    }
    ASSERT_TRUE(counted.report.finished) << "the child never reached its last exit handler";
    EXPECT_EQ(counted.report.at_exit.outside_platform, 0);
    // A run that reached the platform was seen doing so: the simulator allocates.
    if (!outcome.trace.empty()) {
        EXPECT_GT(counted.report.at_exit.inside_platform, 0);
    }
}

json panel_with(const json &changes, const std::vector<json> &services) {
    return world_of({with(panel(1), changes), monitor(2, true)}, services,
                    {desktop_window(41, {0, 0, 1512, 982}), desktop_window(42, {1512, 0, 2560, 1440})});
}

json three_displays(const json &third_changes) {
    return world_of({panel(1), monitor(2, true), with(monitor(5), third_changes)}, {backlight()});
}

const json kOffline = {{"online", 0}, {"active", 0}};

TEST(NoHeapAllocation, OnEverySuccessPath) {
    const json standard = default_world();
    const Case cases[] = {
        {"status", standard, {"status"}, 0, "Awake external displays: 1."},
        {"verify, lit", standard, {"verify"}, 0, "Built-in display appears lit."},
        {"brightness", standard, {"brightness"}, 0, "0.75"},
        {"dim", standard, {"dim"}, 0, "D"},
        {"off", standard, {"off"}, 0, "Built-in display disconnected."},
        {"off --dim", standard, {"off", "--dim"}, 0, "Built-in display disconnected."},
        {"off, already offline", panel_with(kOffline, {backlight()}), {"off"}, 0,
         "Built-in display is already offline."},
        {"on, already lit", standard, {"on"}, 0, "Built-in display reconnected."},
        {"on with a level", standard, {"on", "--brightness", "0.8"}, 0, "Built-in display reconnected."},
        {"on, offline: enabled first", panel_with(kOffline, {backlight()}), {"on"}, 0,
         "Built-in display reconnected."},
        {"on, dark until its mode is applied again",
         panel_with({{"dark_until_mode_reapplied", true}}, {backlight(kPanelVendor, kPanelModel, 0, 4)}), {"on"}, 0,
         "Built-in display reconnected."},
        {"--recover, the panel missing from the list",
         panel_with({{"online", 0}, {"active", 0}, {"listed", false}, {"unlisted_when_disabled", true}}, {}),
         {"--recover", "1", "--brightness", "0.9"}, 0, "Built-in display reconnected."},
        {"--hold-off, released at once", standard, {"--hold-off", "--brightness", "0.8"}, 0, "M"},
        {"--hold-off --dim", standard, {"--hold-off", "--dim", "--brightness", "0.9"}, 0, "D\nM"},
        {"enable another display", three_displays(kOffline), {"enable", "5"}, 0, ""},
        {"disable another display", three_displays({}), {"disable", "5"}, 0, ""},
        {"disable a display already off", three_displays(kOffline), {"disable", "5"}, 0, ""},
        {"--help", standard, {"--help"}, 0, kUsage},
    };
    for (const Case &row : cases) expect_no_allocation_by_the_tool(row);
}

TEST(NoHeapAllocation, OnTheMainFailurePaths) {
    const json standard = default_world();
    json long_list = json::array();
    for (int id = 1; id <= 64; ++id) long_list.push_back(id);
    const Case cases[] = {
        {"a command line it does not know", standard, {"sleep"}, 1, kUsage},
        {"a restore level out of range", standard, {"on", "--brightness", "2"}, 1,
         "Restore brightness must be between 0.5 and 1."},
        {"an invalid display ID", standard, {"enable", "x"}, 1, "Invalid display ID."},
        {"SkyLight missing", with(standard, {{"libraries", {{"skylight", false}}}}), {"status"}, 1,
         "Could not load the macOS SkyLight framework."},
        {"a SkyLight function missing", with(standard, {{"libraries", {{"skylight", {"SLSGetDisplayList"}}}}}),
         {"off"}, 1, "This macOS version does not expose the required display controls."},
        {"the list unreadable", with(standard, {{"list_error", 1002}}), {"status"}, 1,
         "Listing displays failed (Core Graphics error 1002)."},
        {"a list too long", with(standard, {{"display_list", long_list}}), {"status"}, 1,
         "Too many displays to identify the built-in display safely."},
        {"no built-in display", world_of({monitor(2)}), {"status"}, 1,
         "No built-in display was found. Open the MacBook lid and run this in a local desktop session."},
        {"no built-in display after five looks", world_of({monitor(2)}), {"on"}, 1,
         "No built-in display was found. Open the MacBook lid and run this in a local desktop session."},
        {"two built-in displays", world_of({panel(1), panel(3), monitor(2)}), {"off"}, 1,
         "More than one built-in display was reported."},
        {"verify, dark", panel_with({}, {backlight(kPanelVendor, kPanelModel, 0, 4)}), {"verify"}, 1,
         "Built-in display appears dark."},
        {"brightness unreadable", panel_with({{"brightness", nullptr}}, {backlight()}), {"brightness"}, 1,
         "Could not read the built-in display brightness."},
        {"off without an awake external display",
         world_of({panel(1), with(monitor(2, true), {{"asleep", 1}})}, {backlight()}), {"off"}, 1,
         "Connect an awake external monitor and set it to an extended desktop before running off."},
        {"dim, the write refused", with(standard, fault("DisplayServicesSetBrightness", 1)), {"dim"}, 1,
         "Could not dim the built-in display."},
        {"off, the mirroring refused", with(standard, fault("CGConfigureDisplayMirrorOfDisplay", 1001)), {"off"}, 1,
         "Temporarily mirroring the built-in display failed (Core Graphics error 1001)."},
        {"off, the desktop never clearing", panel_with({{"never", {"desktop_clear"}}}, {backlight()}), {"off"}, 1,
         "The built-in desktop did not clear before disconnecting."},
        {"off, the disable never showing", panel_with({{"never", {"disable"}}}, {backlight()}), {"off"}, 1,
         "Could not verify the new display state. Try lidgate on with the lid open."},
        {"off, the external display falling asleep: the panel enabled again",
         with(standard, event(250000, "/displays/1/asleep", 1)), {"off"}, 1,
         "Could not verify the new display state. Try lidgate on with the lid open."},
        {"on, staying dark", panel_with({{"brightness", 0}}, {}), {"on"}, 1,
         "The built-in display is online but appears to be dark."},
        {"on, the level not restorable", with(panel_with({}, {}), fault("DisplayServicesSetBrightness", 1)),
         {"on", "--brightness", "0.8"}, 1, "The built-in display is online, but its brightness could not be restored."},
        {"on, the enable refused and never showing",
         with(panel_with(kOffline, {}), fault("CGCompleteDisplayConfiguration", 1004)), {"on"}, 1,
         "Reconnecting the built-in display failed (Core Graphics error 1004)."},
        {"--hold-off without a level", standard, {"--hold-off"}, 1,
         "The built-in display must be on and have a known brightness before turning it off."},
        {"--hold-off, the backlight not turning off", with(standard, fault("DisplayServicesSetBrightness", 1, 1)),
         {"--hold-off", "--brightness", "0.7"}, 1, "Could not turn off the built-in backlight."},
        {"--hold-off, the desktop never clearing: the level written back at exit",
         panel_with({{"never", {"desktop_clear"}}}, {backlight()}), {"--hold-off", "--brightness", "0.7"}, 1,
         "The built-in desktop did not clear before disconnecting."},
        {"enable of a display that is gone", three_displays({}), {"enable", "9"}, 1,
         "That display is no longer connected."},
        {"enable of the built-in display by ID", standard, {"enable", "1"}, 1, "Use off/on for the built-in display."},
        {"disable of the last awake display", world_of({with(panel(1), {{"online", 0}}), monitor(5)}),
         {"disable", "5"}, 1, "Keep at least one other display on before turning this one off."},
        {"disable, never showing", three_displays({{"never", {"disable"}}}), {"disable", "5"}, 1,
         "Could not verify that the display turned off."},
    };
    for (const Case &row : cases) expect_no_allocation_by_the_tool(row);
}

// The instrument itself: a count of zero means something only if the count sees
// allocations where they are made.
void *volatile kept;  // keeps the compiler from eliding an allocation and its release

void allocate_at_exit() {
    kept = std::malloc(8);
    std::free(kept);
}

TEST(AllocationCount, SeesEveryKindOfAllocationOutsidePlatformCalls) {
    SharedPage page;
    const Outcome outcome = run_in_child(json(nullptr), [&] {
        return count_while(page.report(), [] {
            std::atexit(allocate_at_exit);  // registered after counting began: part of the run
            kept = std::malloc(16);
            std::free(kept);
            kept = std::calloc(2, 8);
            std::free(kept);
            kept = std::realloc(nullptr, 16);
            std::free(kept);
            void *aligned = nullptr;
            if (posix_memalign(&aligned, 64, 16) == 0) std::free(aligned);
            kept = aligned;
            int *number = new int(7);
            kept = number;
            delete number;
            return 0;
        });
    });
    ASSERT_EQ(outcome.status, 0);
    ASSERT_TRUE(page.report()->finished);
    EXPECT_EQ(page.report()->at_exit.outside_platform, 6);
    EXPECT_EQ(page.report()->at_exit.inside_platform, 0);
}

TEST(AllocationCount, LeavesOutWhatPlatformCallsAllocate) {
    SharedPage page;
    const Outcome outcome = run_in_child(default_world(), [&] {
        return count_while(page.report(), [] { return CGDisplayIsOnline(1) == 1 ? 0 : 2; });
    });
    ASSERT_EQ(outcome.status, 0);
    ASSERT_TRUE(page.report()->finished);
    EXPECT_EQ(page.report()->at_exit.outside_platform, 0);
    EXPECT_GT(page.report()->at_exit.inside_platform, 0);  // the session starting, the trace
}

// Why the streams get their buffers first: left to itself, the C library allocates a
// stream's buffer at its first write. (A stream of its own, since the test's standard
// output may have its buffer already.)
TEST(AllocationCount, SeesTheCLibraryAllocateAStreamBufferOnFirstUse) {
    SharedPage page;
    const Outcome outcome = run_in_child(json(nullptr), [&] {
        FILE *stream = fdopen(dup(STDOUT_FILENO), "w");
        if (stream == nullptr) return 2;
        child_report = page.report();
        std::atexit(report_at_exit);
        count_allocations_into(&page.report()->live);
        std::fprintf(stream, "first line\n");
        return 0;
    });
    ASSERT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "first line\n");
    ASSERT_TRUE(page.report()->finished);
    EXPECT_EQ(page.report()->at_exit.outside_platform, 1);
}

}  // namespace
}  // namespace lidgate_test
