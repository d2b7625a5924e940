#include "os/linux/kernel/clock.h"

#include <fcntl.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cstring>

#include "yarx.h"

// Written once at start-up, before any other library thread exists.
static uint64_t start_tick_ns;
static uint64_t start_time_us;

/* ---- the quick tick ----
 * yarx_tick_now's value from the time-stamp counter, extrapolated from the
 * thread's last true reading: at most QUICK_SPAN_NS from it and never within
 * QUICK_MARGIN_NS of a millisecond's edge, where a true reading decides. The
 * counter's rate is measured against the clock over the process's first
 * QUICK_CAL_NS or more; until then, and unless the kernel's own clock runs on
 * the counter, every reading is a true one. A true reading the extrapolation
 * missed by more than the margin's half turns the quick path off for good. */
#define QUICK_SPAN_NS 500000ull
#define QUICK_MARGIN_NS 4000ull
#define QUICK_CAL_NS 20000000ull
#define QUICK_PAIR_NS 1000ull // a reading pair whose clock reads lie further apart is taken again

struct quick_anchor {
    uint64_t tsc, ns;
};
static __thread quick_anchor anchor __attribute__((tls_model("initial-exec")));
static uint64_t start_tsc;
static bool quick_allowed;  // the clock source is the counter (start-up)
static uint64_t quick_mult; // ns per count << 32; 0 while the quick path is off
static uint64_t quick_span; // QUICK_SPAN_NS in counts

static bool clock_runs_on_tsc(void)
{
    char buf[16] = {};
    int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n >= 3 && strncmp(buf, "tsc", 3) == 0 && (n == 3 || buf[3] == '\n');
}

// Extrapolated ns from a's reading, when it may be used.
static inline bool quick_ns(const quick_anchor *a, uint64_t tsc, uint64_t mult, uint64_t *ns)
{
    uint64_t d = tsc - a->tsc;
    if (!a->ns || d >= __atomic_load_n(&quick_span, __ATOMIC_RELAXED))
        return false;
    *ns = a->ns + (uint64_t)(((unsigned __int128)d * mult) >> 32);
    return true;
}

// A counter reading and the clock's at the same moment: the clock read on
// both sides of the counter, again when the thread was held up between them.
static void read_pair(uint64_t *tsc, uint64_t *ns)
{
    for (int i = 0;; i++) {
        uint64_t a = os_tick_ns();
        *tsc = __rdtsc();
        uint64_t b = os_tick_ns();
        *ns = a + (b - a) / 2;
        if (b - a <= QUICK_PAIR_NS || i == 3)
            return;
    }
}

static uint64_t quick_true(uint64_t mult)
{
    uint64_t tsc, ns;
    read_pair(&tsc, &ns);
    uint64_t guess;
    if (mult && quick_ns(&anchor, tsc, mult, &guess) && (guess > ns ? guess - ns : ns - guess) > QUICK_MARGIN_NS / 2)
        __atomic_store_n(&quick_mult, 0, __ATOMIC_RELAXED); // the counter does not follow the clock
    else if (!mult && __atomic_load_n(&quick_allowed, __ATOMIC_RELAXED) && ns - start_tick_ns >= QUICK_CAL_NS) {
        uint64_t m = (uint64_t)(((unsigned __int128)(ns - start_tick_ns) << 32) / (tsc - start_tsc));
        __atomic_store_n(&quick_span, (uint64_t)(((unsigned __int128)QUICK_SPAN_NS << 32) / m), __ATOMIC_RELAXED);
        __atomic_store_n(&quick_mult, m, __ATOMIC_RELAXED);
        __atomic_store_n(&quick_allowed, false, __ATOMIC_RELAXED); // measured once
    }
    anchor = {tsc, ns};
    return ns / 1000000u;
}

uint64_t os_tick_ms_quick(void)
{
    uint64_t mult = __atomic_load_n(&quick_mult, __ATOMIC_RELAXED);
    uint64_t ns;
    if (mult && quick_ns(&anchor, __rdtsc(), mult, &ns)) {
        uint64_t r = ns % 1000000u;
        if (r >= QUICK_MARGIN_NS && r < 1000000u - QUICK_MARGIN_NS)
            return ns / 1000000u;
    }
    return quick_true(mult);
}

bool os_tick_quick_on(void) { return __atomic_load_n(&quick_mult, __ATOMIC_RELAXED) != 0; }

void __time_init(void)
{
    read_pair(&start_tsc, &start_tick_ns);
    start_time_us = os_time_us();
    __atomic_store_n(&quick_allowed, clock_runs_on_tsc(), __ATOMIC_RELAXED);
}

void __init_nop(void) {}


uint64_t yarx_tick_ns(void) { return os_tick_ns(); }
uint64_t yarx_tick_us(void) { return os_tick_ns() / 1000u; }
uint64_t yarx_tick_now(void) { return os_tick_ns() / 1000000u; }
uint64_t yarx_time_us(void) { return os_time_us(); }
uint64_t yarx_time_ms(void) { return os_time_us() / 1000u; }
uint64_t yarx_time_sec(void) { return os_time_us() / 1000000u; }
uint64_t yarx_start_tick_ns(void) { return start_tick_ns; }
uint64_t yarx_start_tick_us(void) { return start_tick_ns / 1000u; }
uint64_t yarx_start_tick_ms(void) { return start_tick_ns / 1000000u; }
uint64_t yarx_start_time_us(void) { return start_time_us; }
uint64_t yarx_start_time_ms(void) { return start_time_us / 1000u; }
uint64_t yarx_start_time_sec(void) { return start_time_us / 1000000u; }

// The microsecond part is divided on 32 bits, truncating toward zero.
int64_t yarx_ms_from_tv(const struct timeval *tv)
{
    return (int64_t)tv->tv_sec * 1000 + (int32_t)tv->tv_usec / 1000;
}

int64_t yarx_us_from_tv(const struct timeval *tv)
{
    return (int64_t)tv->tv_sec * 1000000 + (int64_t)tv->tv_usec;
}

int64_t yarx_ns_from_tv(const struct timeval *tv) { return yarx_us_from_tv(tv) * 1000; }

