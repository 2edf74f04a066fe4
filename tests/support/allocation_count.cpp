// The C library's allocation functions, replaced as its manual allows: each counts
// the call and hands it to the C library's own implementation. `operator new` and
// everything else in the C and C++ libraries allocate through these.
#include "allocation_count.h"

#include "lidgate_sim/session.h"

#include <cerrno>
#include <cstddef>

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
