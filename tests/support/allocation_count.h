// Counts the heap allocations a process makes, telling those made while a platform
// call runs (the simulator's, standing in for the operating system) from all others.
// Linking allocation_count.cpp into a program replaces the C library's allocation
// functions for that whole program; counting is off until it is started.
#pragma once

namespace lidgate_test {

struct AllocationCounts {
    long outside_platform = 0;  // made at platform-call depth 0: the tool's own, or the C library's
    long inside_platform = 0;   // made while the simulator answered a platform call
};

// Counts every allocation from now on into `counts`, which may lie in memory shared
// with another process. Null stops counting.
void count_allocations_into(AllocationCounts *counts);

}  // namespace lidgate_test
