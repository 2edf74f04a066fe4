// Counts the heap allocations a process makes, telling those made while a platform
// call runs (the simulator's, standing in for the operating system) from all others.
// Linking allocation_count.cpp into a program replaces the C library's allocation
// functions for that whole program; counting is off until it is started.
#pragma once

#include <functional>

namespace lidgate_test {

struct AllocationCounts {
    long outside_platform = 0;  // made at platform-call depth 0: the tool's own, or the C library's
    long inside_platform = 0;   // made while the simulator answered a platform call
};

// Counts every allocation from now on into `counts`, which may lie in memory shared
// with another process. Null stops counting.
void count_allocations_into(AllocationCounts *counts);

// What a counted child reports to the test that started it.
struct AllocationReport {
    AllocationCounts live;
    AllocationCounts at_exit;  // as the last exit handler found them
    bool finished = false;
};

// One report in a page shared between the test and its child, so that the count
// outlives the child's exit.
class SharedAllocationReport {
public:
    SharedAllocationReport();
    ~SharedAllocationReport();
    SharedAllocationReport(const SharedAllocationReport &) = delete;
    SharedAllocationReport &operator=(const SharedAllocationReport &) = delete;
    AllocationReport *report() const { return report_; }

private:
    AllocationReport *report_;
};

// In a child: gives standard output and error their buffers (the C library allocates
// a stream's buffer at its first write, which is its doing, not the tool's), starts
// counting into `report`, and runs `run`. The count is closed by an exit handler
// registered before `run`, which therefore runs after every handler `run` registers.
int count_allocations_while(AllocationReport *report, const std::function<int()> &run);

// For a test of the instrument itself: starts counting into `report`, closed by the
// same exit handler, without touching the streams.
void start_counting_until_exit(AllocationReport *report);

}  // namespace lidgate_test
