// The tool allocates nothing on the heap. Every command runs, on its success path and
// on its main failure paths, in a child whose allocations are counted from just before
// the tool's entry until after the tool's last exit handler; those made inside platform
// calls are the simulator's (it stands in for the operating system, which may
// allocate) and are left out. The child reports through memory it shares with the
// test, so the count outlives the child's exit.
#include "allocation_count.h"
#include "harness.h"
#include "scenarios.h"

#include "cli/command_line.h"
#include "cli/entry.h"
#include "platform/system.h"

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

void expect_no_allocation_by_the_tool(const Scenario &scenario) {
    SCOPED_TRACE(std::string(scenario.name) + ": lidgate " + testing::PrintToString(scenario.arguments));
    const Counted counted = run_counted(scenario.world, scenario.arguments);
    const Outcome &outcome = counted.outcome;
    ASSERT_EQ(outcome.status, scenario.status) << outcome.out << outcome.err;
    if (scenario.line.empty()) {
        EXPECT_EQ(outcome.out + outcome.err, "");
    } else {
        // The hold's marker ends its output without a newline.
        EXPECT_NE((outcome.out + outcome.err + "\n").find(scenario.line + "\n"), std::string::npos)
            << outcome.out << outcome.err;
    }
    ASSERT_TRUE(counted.report.finished) << "the child never reached its last exit handler";
    EXPECT_EQ(counted.report.at_exit.outside_platform, 0);
    // A run that reached the platform was seen doing so: the simulator allocates.
    if (!outcome.trace.empty()) {
        EXPECT_GT(counted.report.at_exit.inside_platform, 0);
    }
}

void expect_no_allocation_where_runs_end(int status) {
    size_t runs = 0;
    for (const Scenario &scenario : scenarios()) {
        if (scenario.status != status) continue;
        expect_no_allocation_by_the_tool(scenario);
        ++runs;
    }
    EXPECT_GT(runs, 0u) << "the catalogue has no scenario that ends with status " << status;
}

TEST(NoHeapAllocation, OnEverySuccessPath) { expect_no_allocation_where_runs_end(0); }

TEST(NoHeapAllocation, OnTheMainFailurePaths) { expect_no_allocation_where_runs_end(1); }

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

// The seam's services for a command that runs a long time leave the tool nothing to
// allocate: the clocks, a pause, and a child run of its own command with its output
// in a buffer of the caller's.
TEST(AllocationCount, LeavesOutWhatTheClocksAndAChildRunAllocate) {
    SharedPage page;
    const Outcome outcome = run_in_child(default_world(), [&] {
        return count_while(page.report(), [] {
            char text[kLocalTimeTextSize];
            const bool told = format_local_time(text);
            pause_microseconds(1000);
            const char *const status[] = {"status", nullptr};
            char output[256];
            const OwnCommandExit exit = run_own_command(status, output, sizeof output);
            return told && monotonic_microseconds() > 0 && exit.exit_status == 0 ? 0 : 2;
        });
    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_TRUE(page.report()->finished);
    EXPECT_EQ(page.report()->at_exit.outside_platform, 0);
    EXPECT_GT(page.report()->at_exit.inside_platform, 0);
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
