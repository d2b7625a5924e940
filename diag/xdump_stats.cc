/*
 * Fills the process-statistics record by querying the system at both ends of a short sleep. The
 * two CPU samples bracket the sleep, and their difference gives the process's load over the
 * window, while totals and system shares come from the first sample alone. Memory and battery are
 * read once, after the window.
 */
#include "diag/xdump_stats.h"

#include <cstring>

#include "os/linux/procstat.h"
#include "yarx.h"

// memcpy lets rec have any alignment; bytes land in the host's order.
static void put16(uint8_t *rec, unsigned at, uint16_t v) { memcpy(rec + at, &v, 2); }
static void put32(uint8_t *rec, unsigned at, uint32_t v) { memcpy(rec + at, &v, 4); }
static void put64(uint8_t *rec, unsigned at, uint64_t v) { memcpy(rec + at, &v, 8); }

static void sample_cpu(xdump_cpu_sample *s)
{
    os_system_times t;
    s->sys_ok = os_get_system_times(&t);
    if (s->sys_ok) {
        s->idle = t.idle;
        s->kernel = t.kernel;
        s->user = t.user;
    }
    s->proc_ok = os_get_process_times(&s->proc_kernel, &s->proc_user);
}

// Process times are stored in milliseconds: 1.5 s becomes 1500.
void xdump_stats_cpu(uint8_t *rec, const xdump_cpu_sample *a, const xdump_cpu_sample *b)
{
    if (a->proc_ok) {
        put64(rec, 0x20, (uint64_t)(a->proc_kernel * 1000));
        put64(rec, 0x18, (uint64_t)(a->proc_user * 1000));
    }
    // Either system sample failing also drops the shares below, though they use only the first.
    if (!a->sys_ok || !b->sys_ok)
        return;
    double s = a->kernel + a->idle + a->user;
    if (s > 1e-15) {
        put16(rec, 0x62, (uint16_t)(int)(a->kernel * 100 / s));
        put16(rec, 0x64, (uint16_t)(int)(a->user * 100 / s));
    }
    // Elapsed system time, idle included: 0.2 s used out of 0.8 stores 25. The threshold avoids
    // dividing by zero when the counters have not moved.
    double d = (b->kernel - a->kernel) + (b->idle - a->idle) + (b->user - a->user);
    if (d > 1e-15 && a->proc_ok && b->proc_ok) {
        double used = (b->proc_user - a->proc_user) + (b->proc_kernel - a->proc_kernel);
        put16(rec, 0x08, (uint16_t)(int)(used * 100 / d));
    }
}

void xdump_stats_battery(uint8_t *rec, int percent)
{
    // A negative percent means no reading; 57 is stored as 570000.
    if (percent >= 0)
        put32(rec, 0x04, (uint32_t)percent * 10000u);
}

bool xdump_collect_stats(uint8_t *rec)
{
    if (!rec)
        return false;
    rec[0] = XDUMP_STATS_VERSION;
    xdump_cpu_sample first, second;
    sample_cpu(&first);
    uint64_t rd, wr;
    if (os_get_process_io(&rd, &wr)) {
        put64(rec, 0x78, rd);
        put64(rec, 0x88, wr);
    }
    yarx_msleep(XDUMP_STATS_WINDOW_MS);
    sample_cpu(&second);
    if (os_get_process_io(&rd, &wr)) {
        put64(rec, 0x80, rd);
        put64(rec, 0x90, wr);
    }
    xdump_stats_cpu(rec, &first, &second);
    xdump_stats_battery(rec, os_battery_percent());
    uint64_t ws, priv;
    if (os_get_process_memory(&ws, &priv)) {
        put64(rec, 0x28, ws);
        put64(rec, 0x30, priv);
    }
    os_memory_status m;
    if (os_get_memory_status(&m)) {
        put64(rec, 0x40, m.avail_phys);
        put64(rec, 0x48, m.total_phys - m.avail_phys);
        put64(rec, 0x50, m.avail_virt);
        put64(rec, 0x58, m.total_virt - m.avail_virt);
    }
    return true;
}
