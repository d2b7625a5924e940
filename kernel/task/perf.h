// Reports of the task unit's own calls (operations, prepared ops, resume
// functions) to the performance hook.
#pragma once

#include <cstdint>

#include "kernel/mpq/mpq.h"

struct task_perf {
    mpq_perf_hook hook;
    uint64_t t0; // tick (us) at the start of the call
};

static inline void task_perf_start(task_perf *p)
{
    p->hook = mpq_get_perf_hook();
    p->t0 = p->hook ? yarx_tick_us() : 0;
}

// From an enqueue tick (ms) to t0_us, as the queue kernel measures it; 0
// without a tick.
static inline uint32_t task_perf_latency(uint64_t t0_us, const int64_t *tick)
{
    return tick ? (uint32_t)t0_us - (uint32_t)*tick * 1000u : 0;
}

static inline void task_perf_report(const task_perf *p, const char *name, int discarded, uint32_t latency)
{
    if (p->hook)
        p->hook(name, discarded, latency, (uint32_t)(yarx_tick_us() - p->t0));
}
