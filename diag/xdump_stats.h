// The process-statistics record a dump carries (160 bytes, little-endian):
// version 2, the dump's kind, CPU figures over a 200 ms window, I/O counts
// at the window's two ends, battery, memory, and for a crash the captured
// error number at 0x98.
#pragma once

#include <cstdint>

#define XDUMP_STATS_VERSION 2
#define XDUMP_KIND_CRASH 1
#define XDUMP_KIND_ON_DEMAND 2
#define XDUMP_STATS_KIND_AT 0x01
#define XDUMP_STATS_ERRNO_AT 0x98
#define XDUMP_STATS_WINDOW_MS 200

// Fills rec (160 bytes, zeroed by the caller) but its kind and error number:
// false only for a null rec. Each query that fails leaves its fields as they
// were. Sleeps the window's 200 ms.
bool xdump_collect_stats(uint8_t *rec);

// The figures behind the CPU fields, and the formulas that turn them into
// the record's fields (kept apart so they can be checked on their own).
struct xdump_cpu_sample {
    bool sys_ok, proc_ok;
    double idle, kernel, user;       // system, seconds; kernel without idle
    double proc_kernel, proc_user;   // this process, seconds
};
void xdump_stats_cpu(uint8_t *rec, const xdump_cpu_sample *first, const xdump_cpu_sample *second);
void xdump_stats_battery(uint8_t *rec, int percent);
