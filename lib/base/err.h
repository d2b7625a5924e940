// The error convention of the exported interface.
//
// Internal operations return a non-negative result or a negated error number
// (pointer results: a valid pointer, null, or a value in -19999..-1). At the
// export boundary a result in the window -19999..-1 becomes -1 (or null) with
// the number stored in the calling thread's error cell; every other value,
// -20000 and below included, passes unchanged and leaves the cell alone.
#pragma once

#include <cstdint>

#include "yarx.h"

static inline bool err_in_window(intptr_t r) { return (uintptr_t)r >= (uintptr_t)-19999; }

static inline void err_set(int e) { *yarx_errno_ptr() = e; }

static inline intptr_t err_ret(intptr_t r)
{
    if (__builtin_expect(err_in_window(r), 0)) {
        err_set((int)-r);
        return -1;
    }
    return r;
}

template <class T> static inline T *err_ret_ptr(T *p)
{
    intptr_t r = (intptr_t)p;
    if (__builtin_expect(err_in_window(r), 0)) {
        err_set((int)-r);
        return nullptr;
    }
    return p;
}

// A negated error number carried in a pointer result.
template <class T = void> static inline T *err_ptr(int neg_errno) { return (T *)(intptr_t)neg_errno; }
