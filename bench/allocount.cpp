/*
 * Replaces the allocation functions of the whole executable with versions that add one to a
 * per-thread counter and pass the request on to glibc. Each allocating function counts its own
 * call once and then goes straight to a __libc_ entry point, not through another replacement, so
 * no request is counted twice. Freeing leaves the counter alone. Without VSA_BENCH_COUNT_ALLOCS
 * only the two query functions are built, and they report that nothing is counted.
 */
#include "allocount.h"

#if defined(VSA_BENCH_COUNT_ALLOCS)

#include <cstddef>
#include <cstdlib>
#include <new>

// glibc's own entry points, so that the replacements below forward without
// recursion.
extern "C" {
void *__libc_malloc(size_t nBytes);
void *__libc_calloc(size_t nCount, size_t nBytes);
void *__libc_realloc(void *p, size_t nBytes);
void *__libc_memalign(size_t nAlign, size_t nBytes);
void __libc_free(void *p);
}

namespace {

// A trivial thread-local in the executable: static TLS, never allocated.
thread_local uint64_t t_nAllocs = 0;

void *CountedAlloc(size_t nBytes)
{
    ++t_nAllocs;
    // A zero-byte new must still yield a non-null pointer, and OrThrow reads null as failure, so
    // size 0 is requested as 1.
    return __libc_malloc(nBytes == 0 ? 1 : nBytes);
}

void *CountedAligned(size_t nAlign, size_t nBytes)
{
    ++t_nAllocs;
    return __libc_memalign(nAlign, nBytes == 0 ? 1 : nBytes);
}

// Separates the throwing forms of new from the nothrow ones, which hand the null back to their
// caller.
void *OrThrow(void *p)
{
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

bool AllocCountingActive()
{
    return true;
}

uint64_t AllocCountThisThread()
{
    // The counter is never reset. Callers read it before and after a stretch of code, on the same
    // thread, and subtract.
    return t_nAllocs;
}

extern "C" {

void *malloc(size_t nBytes)
{
    ++t_nAllocs;
    return __libc_malloc(nBytes);
}

void *calloc(size_t nCount, size_t nBytes)
{
    ++t_nAllocs;
    return __libc_calloc(nCount, nBytes);
}

void *realloc(void *p, size_t nBytes)
{
    // Counts one per call, even if glibc resizes the block where it stands.
    ++t_nAllocs;
    return __libc_realloc(p, nBytes);
}

void *memalign(size_t nAlign, size_t nBytes)
{
    ++t_nAllocs;
    return __libc_memalign(nAlign, nBytes);
}

void *aligned_alloc(size_t nAlign, size_t nBytes)
{
    ++t_nAllocs;
    return __libc_memalign(nAlign, nBytes);
}

int posix_memalign(void **pp, size_t nAlign, size_t nBytes)
{
    ++t_nAllocs;
    void *p = __libc_memalign(nAlign, nBytes);
    if (p == nullptr) {
        // The error is the return value, and *pp keeps its old value on this path.
        return 12;  // ENOMEM
    }
    *pp = p;
    return 0;
}

void free(void *p)
{
    __libc_free(p);
}

}  // extern "C"

void *operator new(size_t nBytes)
{
    return OrThrow(CountedAlloc(nBytes));
}

void *operator new[](size_t nBytes)
{
    return OrThrow(CountedAlloc(nBytes));
}

void *operator new(size_t nBytes, const std::nothrow_t &) noexcept
{
    return CountedAlloc(nBytes);
}

void *operator new[](size_t nBytes, const std::nothrow_t &) noexcept
{
    return CountedAlloc(nBytes);
}

void *operator new(size_t nBytes, std::align_val_t nAlign)
{
    return OrThrow(CountedAligned(static_cast<size_t>(nAlign), nBytes));
}

void *operator new[](size_t nBytes, std::align_val_t nAlign)
{
    return OrThrow(CountedAligned(static_cast<size_t>(nAlign), nBytes));
}

void *operator new(size_t nBytes, std::align_val_t nAlign, const std::nothrow_t &) noexcept
{
    return CountedAligned(static_cast<size_t>(nAlign), nBytes);
}

void *operator new[](size_t nBytes, std::align_val_t nAlign, const std::nothrow_t &) noexcept
{
    return CountedAligned(static_cast<size_t>(nAlign), nBytes);
}

void operator delete(void *p) noexcept
{
    // Plain and aligned blocks both come from glibc's heap, so every form of delete can end here
    // and ignore its size or alignment argument.
    __libc_free(p);
}
void operator delete[](void *p) noexcept
{
    __libc_free(p);
}
void operator delete(void *p, size_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void *p, size_t) noexcept
{
    __libc_free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    __libc_free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    __libc_free(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete(void *p, size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void *p, size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    __libc_free(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    __libc_free(p);
}

#else

bool AllocCountingActive()
{
    return false;
}

uint64_t AllocCountThisThread()
{
    // Differences of this are 0 as well, so check AllocCountingActive before reading a 0 as "no
    // allocation".
    return 0;
}

#endif
