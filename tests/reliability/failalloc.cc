/*
 * Wraps four allocation functions so that a chosen allocation fails on demand. Each wrapper asks
 * refuse_this_one, which numbers the allocation and compares it with the target, and then either
 * fails as its function would or passes the call on. arm sets target and mode before it raises the
 * armed flag, and unarmed calls go through uncounted.
 */
#include "tests/reliability/failalloc.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// With --wrap, the linker binds these names to the real functions.
extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void *__real_realloc(void *p, size_t size);
extern "C" int __real_posix_memalign(void **p, size_t align, size_t size);

namespace failalloc {
namespace {

// Counters a parent reads after its child ended. Arming stays in the
// process that armed: a child that dies armed leaves its parent unarmed.
struct Counters {
    std::atomic<uint64_t> seen;
    std::atomic<uint64_t> refused;
};

Counters *counters()
{
    // Uses mmap because the page must be shared across fork, and because a wrapped malloc here
    // would come back into this code.
    static Counters *c = [] {
        void *p = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            abort();
        return new (p) Counters();
    }();
    return c;
}
// Mapped before main, so every child shares the parent's page.
[[maybe_unused]] Counters *const early = counters();

std::atomic<int> armed;
std::atomic<int> from_then_on;
std::atomic<uint64_t> target;

bool refuse_this_one()
{
    // Pairs with the release store in arm: a thread that sees the flag also sees the target and
    // mode.
    if (!armed.load(std::memory_order_acquire))
        return false;
    // fetch_add gives the old value, so the first allocation is 1. With a target of 3, once
    // refuses only the third; from_then_on refuses 3, 4, 5 and so on.
    uint64_t n = counters()->seen.fetch_add(1) + 1;
    uint64_t t = target.load();
    bool refuse = from_then_on.load() ? n >= t : n == t;
    if (refuse)
        counters()->refused.fetch_add(1);
    return refuse;
}

} // namespace

const char *mode_name(Mode m) { return m == Mode::once ? "once" : "from-then-on"; }

void arm(uint64_t n, Mode mode)
{
    // Lowered first, so that allocations starting meanwhile are not judged by half-changed
    // settings.
    armed.store(0);
    reset();
    target.store(n);
    from_then_on.store(mode == Mode::from_then_on);
    armed.store(1, std::memory_order_release);
}

void disarm() { armed.store(0, std::memory_order_release); }

void reset()
{
    counters()->seen.store(0);
    counters()->refused.store(0);
}

uint64_t seen() { return counters()->seen.load(); }
uint64_t refused() { return counters()->refused.load(); }

} // namespace failalloc

extern "C" {

void *__wrap_malloc(size_t size)
{
    if (failalloc::refuse_this_one()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

void *__wrap_calloc(size_t count, size_t size)
{
    if (failalloc::refuse_this_one()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}

void *__wrap_realloc(void *p, size_t size)
{
    if (failalloc::refuse_this_one()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(p, size);
}

// Line-aligned records (the queue's) come from here.
int __wrap_posix_memalign(void **p, size_t align, size_t size)
{
    // posix_memalign reports failure by its return value, so errno is left alone.
    if (failalloc::refuse_this_one())
        return ENOMEM;
    return __real_posix_memalign(p, align, size);
}

} // extern "C"
