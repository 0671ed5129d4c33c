// Heap allocations made on the calling thread, counted by the bench binary's
// own operator new and malloc, so that "no allocation" is measured rather
// than assumed.
#ifndef BENCH_ALLOCOUNT_H
#define BENCH_ALLOCOUNT_H

#include <cstdint>

// False where the counting hooks are not built in (sanitizer builds, which
// bring their own allocator); the counts then read 0 and mean nothing.
bool AllocCountingActive();

// Allocations (operator new, malloc, calloc, realloc, aligned forms) made on
// this thread since it started.
uint64_t AllocCountThisThread();

#endif  // BENCH_ALLOCOUNT_H
