// The profiler's exports: the counters' walks, and the watchdog's sampling
// windows and profiled-thread registry behind them.
#include <errno.h>

#include "diag/profile.h"
#include "diag/so.h"
#include "kernel/mpq/angel_profile.h"
#include "lib/base/err.h"

void __profile_reset(void)
{
    profile_walk w = {PROFILE_ZERO, 0, 0, nullptr, nullptr};
    __profile_walk_all(&w);
    profile_idle_threads();
}

void yarx_profile_data(yarx_profile_data_fn fn, uint32_t flags, uint32_t threshold, void *arg)
{
    __profile_data(fn, flags, threshold, arg);
}

int yarx_profile_reset(void)
{
    __profile_reset();
    return 0;
}

void yarx_profile_start(int ms)
{
    __profile_reset();
    profile_start(ms);
}

void yarx_profile_stop(void) { profile_stop(); }

void yarx_profile_free(void)
{
    profile_walk w = {PROFILE_FREE, 0, 0, nullptr, nullptr};
    __profile_walk_all(&w);
}

int64_t yarx_profile_period(void) { return err_ret(profile_last_period()); }

// The flag tells the host's own code from other code by where the call came
// from.
int yarx_profile_register_this(const char *name)
{
    uintptr_t from = (uintptr_t)__builtin_return_address(0);
    if (!name)
        return (int)err_ret(-EINVAL);
    return (int)err_ret(profile_register_thread(so_find_by_addr(from) != nullptr, name));
}

void yarx_profile_clear_registered(void) { profile_clear_registered(); }
