// The C library's allocation functions, replaced as its manual allows: each counts
// the call and hands it to the C library's own implementation. `operator new` and
// everything else in the C and C++ libraries allocate through these.
#include "allocation_count.h"

#include "lidgate_sim/session.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace lidgate_test {

namespace {

AllocationCounts *counting = nullptr;

void note_allocation() {
    if (counting == nullptr) return;
    if (lidgate_sim::platform_call_depth() == 0) {
        ++counting->outside_platform;
    } else {
        ++counting->inside_platform;
    }
}

}  // namespace

void count_allocations_into(AllocationCounts *counts) { counting = counts; }

SharedAllocationReport::SharedAllocationReport() {
    void *page = mmap(nullptr, sizeof(AllocationReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::bad_alloc();
    report_ = new (page) AllocationReport{};
}

SharedAllocationReport::~SharedAllocationReport() { munmap(report_, sizeof(AllocationReport)); }

namespace {

// The child's report; its exit handler is registered before the run, so it runs
// after every exit handler the tool or the simulator registers.
AllocationReport *child_report = nullptr;

void report_at_exit() {
    count_allocations_into(nullptr);
    child_report->at_exit = child_report->live;
    child_report->finished = true;
}

// Both streams get their buffers as a file or a pipe would have them: standard output
// fully buffered, standard error not.
void give_the_streams_their_buffers() {
    static char output_buffer[BUFSIZ];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace

void start_counting_until_exit(AllocationReport *report) {
    child_report = report;
    std::atexit(report_at_exit);
    count_allocations_into(&report->live);
}

int count_allocations_while(AllocationReport *report, const std::function<int()> &run) {
    give_the_streams_their_buffers();
    start_counting_until_exit(report);
    return run();
}

}  // namespace lidgate_test

using lidgate_test::note_allocation;

extern "C" {

void *malloc(size_t size) {
    note_allocation();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    note_allocation();
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
    note_allocation();
    return __libc_realloc(block, size);
}

void free(void *block) { __libc_free(block); }

void *memalign(size_t alignment, size_t size) {
    note_allocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    note_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **block, size_t alignment, size_t size) {
    note_allocation();
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *aligned = __libc_memalign(alignment, size);
    if (aligned == nullptr) return ENOMEM;
    *block = aligned;
    return 0;
}

void *valloc(size_t size) {
    note_allocation();
    return __libc_valloc(size);
}

void *pvalloc(size_t size) {
    note_allocation();
    return __libc_pvalloc(size);
}

}  // extern "C"
