// The heavy barrier on the kernel's expedited private membarrier.
#include "os/linux/kernel/membarrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

static bool ready;

bool os_heavy_barrier_init(void)
{
    long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    // A failed query gives -1, whose bits are all set, so the sign is tested before the mask.
    bool ok = cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
              syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    // True only after registration succeeded, since the kernel refuses the expedited command to a
    // process that has not registered.
    __atomic_store_n(&ready, ok, __ATOMIC_RELEASE);
    return ok;
}

bool os_heavy_barrier_ready(void) { return __atomic_load_n(&ready, __ATOMIC_ACQUIRE); }

bool os_heavy_barrier(void)
{
    return os_heavy_barrier_ready() && syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}
