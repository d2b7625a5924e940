// Clocks: the monotonic tick (ns) and wall-clock time (us since the epoch).
#pragma once

#include <cstdint>
#include <ctime>

static inline uint64_t os_tick_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static inline uint64_t os_time_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static inline uint64_t os_tick_ms(void) { return os_tick_ns() / 1000000u; }

// An absolute CLOCK_MONOTONIC deadline ms milliseconds from now.
static inline struct timespec os_deadline_ms(int64_t ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000;
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000;
    }
    return ts;
}

// True once the CLOCK_MONOTONIC deadline d has come.
static inline bool os_deadline_passed(const struct timespec *d)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > d->tv_sec || (now.tv_sec == d->tv_sec && now.tv_nsec >= d->tv_nsec);
}

// Start-up: records the start tick, then the start time.
void __time_init(void);
// yarx_tick_now's value, cheaper where the kernel's clock runs on the
// time-stamp counter: for paths that take the tick on every call.
uint64_t os_tick_ms_quick(void);
// Whether it now reads the counter (for tests).
bool os_tick_quick_on(void);
// A start-up step that does nothing.
void __init_nop(void);
