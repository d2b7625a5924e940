// The library's start-up function, run once at load before any static
// constructor. It starts no thread and reads no environment; each step
// belongs to the subsystem that owns its state, in this fixed order.
#include <cstdlib>

#include "kernel/mpq/mpq.h"
#include "kernel/refobj/refobj.h"
#include "kernel/timer/timer.h"
#include "lib/mem.h"
#include "lib/tls/tls.h"
#include "os/linux/kernel/clock.h"
#include "os/linux/kernel/thread.h"

// Thread-exit destructor of the profiled-thread registry's key: a thread
// registered for profiling leaves the registry when it ends. The registry
// belongs to the watchdog, which fills this in.
static void __profile_thread_exit(void *) {}

int profile_thread_key = -1;

static int lib_init_done;

int __lib_init(void)
{
    if (lib_init_done)
        return 0;
    lib_init_done = 1;
    os_thread_init();
    __errno_init();
    __page_size_init();
    __refobj_table_init();
    __time_init();
    timer_init();
    __init_nop();
    __mpq_table_init();
    if (os_tls_key_create(&profile_thread_key, __profile_thread_exit) != 0)
        abort();
    __mpq_register_atexit_check();
    return 0;
}

// Every global touched here is constant-initialised, so running before the
// other constructors is safe.
__attribute__((constructor(101))) static void yarx_load(void) { __lib_init(); }
