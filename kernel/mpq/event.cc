// The event back end: a queue without fds sleeps on its event, pulsed by a
// sender that finds it asleep.
#include "kernel/mpq/mpq.h"
#include "os/linux/kernel/cond.h"

static int __event_q_init(mpq *q)
{
    __event_init(&q->be.ev);
    return 0;
}

static void __event_q_fini(mpq *q) { __event_fini(&q->be.ev); }

static int __event_q_wait(mpq *q, int64_t ms)
{
    if (__atomic_load_n(&q->quit, __ATOMIC_ACQUIRE) || ms == 0)
        return 0;
    if (mpq_spin_for_work(q))
        return 0;
    if (!mpq_light_wake_end(q) && (ms < 0 || ms > 1))
        ms = 1;
    if (!mpq_sleep_begin(q))
        return 0;
    uint64_t t0 = mpq_wait_begin(q);
    __event_timedwait(&q->be.ev, ms);
    mpq_wait_end(q, t0);
    mpq_sleep_end(q);
    return 0;
}

static void __event_q_wakeup(mpq *q)
{
    if (mpq_needs_wakeup(q))
        __event_pulse(&q->be.ev);
}

const mpq_backend_ops event_backend_ops = {__event_q_init, __event_q_fini, __event_q_wait, __event_q_wakeup};

