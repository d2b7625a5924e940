// The host's view of the processor atomics and fences: thin forwards to the
// primitives in arch.h.
#include "os/linux/arch.h"
#include "yarx.h"

// Plain load and store: relaxed atomics compile to an ordinary aligned mov and
// give no ordering, but keep the compiler from tearing, caching or dropping them.
int yarx_atomic_read(const int *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

void yarx_atomic_set(int *v, int value) { __atomic_store_n(v, value, __ATOMIC_RELAXED); }

void yarx_atomic_inc(int *v) { arch_atomic_inc(v); }

void yarx_atomic_dec(int *v) { arch_atomic_dec(v); }

int yarx_atomic_inc_and_test(int *v) { return arch_atomic_inc_and_test(v); }

int yarx_atomic_dec_and_test(int *v) { return arch_atomic_dec_and_test(v); }

// The result is the value this call's own addition produced, whatever other
// threads add afterwards. Unsigned arithmetic: the counter wraps, it never traps.
int yarx_atomic_add_return(int i, int *v) { return (int)((unsigned)arch_atomic_fetch_add(v, i) + (unsigned)i); }

int yarx_atomic_sub_return(int i, int *v)
{
    int neg = (int)-(unsigned)i;
    return (int)((unsigned)arch_atomic_fetch_add(v, neg) + (unsigned)neg);
}

int yarx_atomic_cmpxchg(int *v, int expected, int desired) { return arch_atomic_cmpxchg(v, expected, desired); }

int yarx_atomic_xchg(int *v, int desired) { return arch_atomic_xchg(v, desired); }

intptr_t yarx_atomic_intptr_read(const intptr_t *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

void yarx_atomic_intptr_set(intptr_t *v, intptr_t value) { __atomic_store_n(v, value, __ATOMIC_RELAXED); }

void yarx_atomic_intptr_inc(intptr_t *v) { arch_atomic_intptr_inc(v); }

void yarx_atomic_intptr_dec(intptr_t *v) { arch_atomic_intptr_dec(v); }

int yarx_atomic_intptr_inc_and_test(intptr_t *v) { return arch_atomic_intptr_inc_and_test(v); }

int yarx_atomic_intptr_dec_and_test(intptr_t *v) { return arch_atomic_intptr_dec_and_test(v); }

intptr_t yarx_atomic_intptr_add_return(intptr_t i, intptr_t *v)
{
    return (intptr_t)((uintptr_t)arch_atomic_intptr_fetch_add(v, i) + (uintptr_t)i);
}

intptr_t yarx_atomic_intptr_sub_return(intptr_t i, intptr_t *v)
{
    intptr_t neg = (intptr_t)-(uintptr_t)i;
    return (intptr_t)((uintptr_t)arch_atomic_intptr_fetch_add(v, neg) + (uintptr_t)neg);
}

intptr_t yarx_atomic_intptr_cmpxchg(intptr_t *v, intptr_t expected, intptr_t desired)
{
    return arch_atomic_intptr_cmpxchg(v, expected, desired);
}

intptr_t yarx_atomic_intptr_xchg(intptr_t *v, intptr_t desired) { return arch_atomic_intptr_xchg(v, desired); }

void yarx_mb(void) { arch_mb(); }

void yarx_rmb(void) { arch_rmb(); }

void yarx_wmb(void) { arch_wmb(); }
