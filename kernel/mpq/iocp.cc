// The completion-port back end (iocp.h): the port's life, the wait, the
// wake markers, and the hand-over of every other packet to the fd layer.
#include <errno.h>

#include "kernel/mpq/iocp.h"
#include "kernel/mpq/mpq.h"
#include "os/linux/arch.h"
#include "os/linux/kernel/clock.h"
#include "os/linux/kernel/thread.h"
#include "os/linux/port.h"

// A wake marker: key = the address of the queue's marker count, ov = the queue.
static inline bool is_marker(const mpq *q, const port_entry &e)
{
    return e.key == (uintptr_t)&q->be.iocp.markers && e.ov == (const void *)q;
}

int iocp_create(mpq *q)
{
    int r = port_create(&q->be.iocp.port);
    if (r < 0)
        q->be.iocp.port = nullptr;
    return r;
}

void iocp_destroy(mpq *q)
{
    port_destroy(q->be.iocp.port);
    q->be.iocp.port = nullptr;
}

// The queue's own marker, never an allocated packet: a wake-up cannot fail
// and leave an accepted call unrun. Wakes while it is queued fold into it.
void iocp_wakeup(mpq *q)
{
    arch_atomic_inc(&q->be.iocp.markers);
    if (!port_post_mark(q->be.iocp.port, &q->be.iocp.marker))
        arch_atomic_dec(&q->be.iocp.markers);
}

int iocp_wait(mpq *q, port_entry *entries, int max, int64_t ms)
{
    int n = port_wait(q->be.iocp.port, entries, max, ms);
    return n < 0 ? 0 : n; // a failed wait took nothing
}

static const iocp_packet_ops *packet_ops;

void iocp_set_packet_ops(const iocp_packet_ops *ops) { packet_ops = ops; }

void iocp_dispatch(mpq *q, port_entry *entries, int n)
{
    for (int i = 0; i < n; i++) {
        if (is_marker(q, entries[i]))
            arch_atomic_dec(&q->be.iocp.markers);
        else if (entries[i].key)
            packet_ops->complete(entries[i]);
    }
}

static int __iocp_q_init(mpq *q)
{
    int r = iocp_create(q);
    if (r < 0)
        return r;
    packet_ops->list_init(q);
    q->be.iocp.completions = 0;
    q->be.iocp.markers = 0;
    port_mark_init(&q->be.iocp.marker, (uintptr_t)&q->be.iocp.markers, q);
    return 0;
}

static void __iocp_q_fini(mpq *q)
{
    packet_ops->detach_all(q);
    port_entry e;
    while (port_wait(q->be.iocp.port, &e, 1, 0) == 1) {
        if (is_marker(q, e))
            arch_atomic_dec(&q->be.iocp.markers);
        else if (e.key)
            packet_ops->drop(e);
    }
    iocp_destroy(q);
}

static inline bool nothing_outstanding(mpq *q)
{
    return __atomic_load_n(&q->be.iocp.markers, __ATOMIC_RELAXED) <= 0 &&
           __atomic_load_n(&q->be.iocp.fd_count, __ATOMIC_RELAXED) == 0;
}

// Before it sleeps the queue watches its port a while: a peer that answers
// within microseconds (a round trip on one machine) is then served without
// a wake-up, which costs more than the answer. Watching only while it pays,
// with the event back end's count of misses (mpq_spin_for_work).
#define IOCP_SPIN_NS 50000
#define IOCP_SPIN_PAUSES 64 // between two looks at the port, each a system call

// What came while watching: completions taken into entries (their count),
// -1 for the queue's own work (calls, a timer, quit), or 0.
static int iocp_spin_for_work(mpq *q, port_entry *entries)
{
    if (mpq_spin_skips(q))
        return 0;
    uint64_t end = os_tick_ns() + IOCP_SPIN_NS;
    for (uint32_t looks = 1;; looks++) {
        int n = mpq_must_not_sleep(q) ? -1 : iocp_wait(q, entries, PORT_MAX_ENTRIES, 0);
        if (n != 0) {
            mpq_spin_hit(q);
            return n;
        }
        if (os_tick_ns() >= end)
            break;
        // As the event back end's watch: a thread sharing the processor is
        // not held off for the whole watch.
        if (looks * IOCP_SPIN_PAUSES % MPQ_SPIN_YIELD == 0)
            os_thread_yield();
        else
            for (int i = 0; i < IOCP_SPIN_PAUSES; i++)
                __builtin_ia32_pause();
    }
    mpq_spin_missed(q);
    return 0;
}

static int dispatch_taken(mpq *q, port_entry *entries, int n)
{
    iocp_dispatch(q, entries, n);
    if (n > 0)
        q->be.iocp.completions += n;
    return n;
}

static int __iocp_q_wait(mpq *q, int64_t ms)
{
    if (__atomic_load_n(&q->quit, __ATOMIC_ACQUIRE))
        return 0;
    if (ms == 0 && nothing_outstanding(q))
        return 0;
    port_entry entries[PORT_MAX_ENTRIES];
    if (ms != 0) {
        int n = iocp_spin_for_work(q, entries);
        if (n != 0)
            return n < 0 ? 0 : dispatch_taken(q, entries, n);
    }
    if (!mpq_sleep_begin(q)) {
        if (__atomic_load_n(&q->quit, __ATOMIC_ACQUIRE) || nothing_outstanding(q))
            return 0;
        ms = 0; // take what is there without sleeping
    }
    uint64_t t0 = mpq_wait_begin(q);
    int n = iocp_wait(q, entries, PORT_MAX_ENTRIES, ms);
    mpq_wait_end(q, t0);
    mpq_sleep_end(q);
    return dispatch_taken(q, entries, n);
}

static void __iocp_q_wakeup(mpq *q)
{
    if (mpq_needs_wakeup(q))
        iocp_wakeup(q);
}

const mpq_backend_ops iocp_backend_ops = {__iocp_q_init, __iocp_q_fini, __iocp_q_wait, __iocp_q_wakeup};
