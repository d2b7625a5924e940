// The platform's process and system figures behind a dump's statistics:
// CPU times, I/O counts, battery, memory. Each reads /proc, /sys or a
// system call on its own and may fail on its own. No allocation.
#pragma once

#include <cstdint>

// Processor time of the whole system since boot, in seconds. kernel leaves
// idle time out (idle counts on its own).
struct os_system_times {
    double idle, kernel, user;
};
bool os_get_system_times(os_system_times *t);
// The process's own kernel and user time, in seconds.
bool os_get_process_times(double *kernel_s, double *user_s);
// Bytes the process has read and written through read- and write-like calls.
bool os_get_process_io(uint64_t *read_bytes, uint64_t *write_bytes);

#define OS_BATTERY_NONE 255
// The first battery's charge, 0 to 100; OS_BATTERY_NONE without a battery;
// -1 when the power supplies cannot be listed.
int os_battery_percent(void);

// The process's resident bytes and its private committed bytes (data and stack).
bool os_get_process_memory(uint64_t *working_set, uint64_t *private_bytes);
struct os_memory_status {
    uint64_t total_phys, avail_phys;
    uint64_t total_virt, avail_virt; // the process's user address space
};
bool os_get_memory_status(os_memory_status *m);
