// The per-thread error cell: an int behind the first thread-local key,
// created on a thread's first use.
#include <cstdlib>

#include "lib/tls/tls.h"
#include "os/linux/kernel/thread.h"

int errno_key = -1;

void __errno_free(void *cell) { yarx_free(cell); }

void __errno_init(void)
{
    if (os_tls_key_create(&errno_key, __errno_free) != 0)
        abort();
}

// Calls that fail after the thread's exit hook has run (from other exit
// handlers) still need a cell; it needs no release.
static __thread int late_errno_cell __attribute__((tls_model("initial-exec")));


int *yarx_errno_ptr(void)
{
    if (int *cell = (int *)__tls_key_get(errno_key))
        return cell;
    if (!os_thread_arm_exit_hook())
        return &late_errno_cell;
    int *cell = (int *)yarx_malloc(sizeof(int));
    if (!cell || __tls_key_set(errno_key, cell) != 0)
        abort();
    *cell = 0;
    return cell;
}

