#include "os/linux/kernel/clock.h"

#include "yarx.h"

// Written once at start-up, before any other library thread exists.
static uint64_t start_tick_ns;
static uint64_t start_time_us;

void __time_init(void)
{
    start_tick_ns = os_tick_ns();
    start_time_us = os_time_us();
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

