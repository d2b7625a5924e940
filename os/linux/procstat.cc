#include "os/linux/procstat.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/linux/sysinfo.h"

// The x86-64 user address space: 47 bits less the top page.
#define USER_SPACE_BYTES 0x7ffffffff000ull

bool os_get_system_times(os_system_times *t)
{
    char buf[1024];
    if (os_read_text_file("/proc/stat", buf, sizeof buf) <= 0)
        return false;
    unsigned long long user, nice, sys, idle, iowait, irq, softirq, steal;
    if (sscanf(buf, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &sys, &idle, &iowait, &irq,
               &softirq, &steal) != 8)
        return false;
    double hz = (double)sysconf(_SC_CLK_TCK);
    if (hz <= 0)
        return false;
    t->idle = (double)(idle + iowait) / hz;
    t->kernel = (double)(sys + irq + softirq) / hz;
    t->user = (double)(user + nice) / hz;
    return true;
}

static double seconds_of(const struct timeval &tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; }

bool os_get_process_times(double *kernel_s, double *user_s)
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        return false;
    *kernel_s = seconds_of(ru.ru_stime);
    *user_s = seconds_of(ru.ru_utime);
    return true;
}

// The number after "\n<key>" in text; false when the key is not there.
static bool field_u64(const char *text, const char *key, uint64_t *v)
{
    const char *f = strstr(text, key);
    if (!f)
        return false;
    *v = strtoull(f + strlen(key), nullptr, 10);
    return true;
}

bool os_get_process_io(uint64_t *read_bytes, uint64_t *write_bytes)
{
    char buf[1024];
    if (os_read_text_file("/proc/self/io", buf, sizeof buf) <= 0)
        return false;
    return field_u64(buf, "rchar:", read_bytes) && field_u64(buf, "\nwchar:", write_bytes);
}

// One power supply: a battery with a readable charge stops the listing.
static int battery_of(const char *name, void *arg)
{
    char path[320], text[64];
    snprintf(path, sizeof path, "/sys/class/power_supply/%s/type", name);
    if (os_read_text_file(path, text, sizeof text) <= 0 || strncmp(text, "Battery", 7) != 0)
        return 0;
    snprintf(path, sizeof path, "/sys/class/power_supply/%s/capacity", name);
    if (os_read_text_file(path, text, sizeof text) <= 0)
        return 0;
    long c = strtol(text, nullptr, 10);
    *(int *)arg = c < 0 ? 0 : c > 100 ? 100 : (int)c;
    return 1;
}

int os_battery_percent(void)
{
    int pct = OS_BATTERY_NONE;
    return os_list_dir("/sys/class/power_supply", battery_of, &pct) < 0 ? -1 : pct;
}

bool os_get_process_memory(uint64_t *working_set, uint64_t *private_bytes)
{
    char buf[4096];
    if (os_read_text_file("/proc/self/status", buf, sizeof buf) <= 0)
        return false;
    uint64_t rss, data, stk;
    if (!field_u64(buf, "\nVmRSS:", &rss) || !field_u64(buf, "\nVmData:", &data) || !field_u64(buf, "\nVmStk:", &stk))
        return false;
    *working_set = rss * 1024;
    *private_bytes = (data + stk) * 1024;
    return true;
}

bool os_get_memory_status(os_memory_status *m)
{
    char buf[4096], status[4096];
    if (os_read_text_file("/proc/meminfo", buf, sizeof buf) <= 0 ||
        os_read_text_file("/proc/self/status", status, sizeof status) <= 0)
        return false;
    uint64_t total, avail, vm;
    if (!field_u64(buf, "MemTotal:", &total) || !field_u64(buf, "\nMemAvailable:", &avail) ||
        !field_u64(status, "\nVmSize:", &vm))
        return false;
    m->total_phys = total * 1024;
    m->avail_phys = avail * 1024;
    m->total_virt = USER_SPACE_BYTES;
    m->avail_virt = vm * 1024 < USER_SPACE_BYTES ? USER_SPACE_BYTES - vm * 1024 : 0;
    return true;
}
