// The library's start-up function, run once at load before any static
// constructor. It starts no thread and reads no environment; each step
// belongs to the subsystem that owns its state, in this fixed order.
//
// This is the one file that may include every layer: it wires the work of
// higher layers into lower ones (the thread-exit work, the port's packet
// operations through the fd layer's start-up, the watchdog's samples to the
// profiler's counters).
#include "diag/profile.h"
#include "diag/so.h"
#include "kernel/fd/fd.h"
#include "kernel/file/afile.h"
#include "kernel/mpq/angel.h"
#include "kernel/mpq/angel_profile.h"
#include "kernel/mpq/mpq.h"
#include "kernel/mpqp/mpqp.h"
#include "kernel/refobj/refobj.h"
#include "kernel/timer/timer.h"
#include "lib/module.h"
#include "lib/tls/tls.h"
#include "net/resolve.h"
#include "net/route.h"
#include "net/sock.h"
#include "os/linux/kernel/clock.h"
#include "os/linux/kernel/membarrier.h"
#include "os/linux/kernel/thread.h"
#include "os/linux/mem.h"

static int lib_init_done;

int __lib_init(void)
{
    if (lib_init_done)
        return 0;
    lib_init_done = 1;
    os_thread_init();      // the thread layer, then the thread-local key table
    __tls_init();
    os_thread_set_exit_work(OS_EXIT_KEYS, __tls_thread_exit);
    os_thread_set_exit_work(OS_EXIT_CACHES, mpq_brief_refs_thread_exit);
    __errno_init();        // the error cell's key: id 0
    __page_size_init();
    __refobj_table_init();
    __time_init();
    os_heavy_barrier_init(); // senders to a busy queue then skip the wake-up's barrier
    timer_init();
    // The platform look-ups and the socket layer's start need nothing here.
    __init_nop();
    fd_table_init();       // the handle registry
    fd_init();
    mpq_table_init();    // the queue table and its lock
    angel_hooks_init();  // the stall-hook and overload-hook lists' locks
    __mpqp_init();
    __dns_pool_init();
    __route_init();
    __module_init();
    __afile_init();
    angel_registry_init();
    angel_registry_key_init(); // the profiled-thread key: id 1
    __profile_init();
    profile_set_hit(__profile_hit); // the watchdog's samples reach the counters
    ipv6_prefix_init();
    so_init();
    mpq_register_atexit_check();
    return 0;
}

// Every global touched here is constant-initialised, so running before the
// other constructors is safe.
__attribute__((constructor(101))) static void yarx_load(void) { __lib_init(); }
