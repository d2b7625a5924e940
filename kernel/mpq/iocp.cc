// The completion-port back end (iocp.h): the port's life, the wait, the
// wake markers, and the hand-over of every other packet to the fd layer.
#include <errno.h>

#include "kernel/mpq/iocp.h"
#include "kernel/mpq/mpq.h"
#include "os/linux/arch.h"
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

static int __iocp_q_wait(mpq *q, int64_t ms)
{
    if (__atomic_load_n(&q->quit, __ATOMIC_ACQUIRE))
        return 0;
    if (ms == 0 && nothing_outstanding(q))
        return 0;
    if (!mpq_sleep_begin(q)) {
        if (__atomic_load_n(&q->quit, __ATOMIC_ACQUIRE) || nothing_outstanding(q))
            return 0;
        ms = 0; // take what is there without sleeping
    }
    port_entry entries[PORT_MAX_ENTRIES];
    uint64_t t0 = mpq_wait_begin(q);
    int n = iocp_wait(q, entries, PORT_MAX_ENTRIES, ms);
    mpq_wait_end(q, t0);
    mpq_sleep_end(q);
    iocp_dispatch(q, entries, n);
    if (n > 0)
        q->be.iocp.completions += n;
    return n;
}

static void __iocp_q_wakeup(mpq *q)
{
    if (mpq_needs_wakeup(q))
        iocp_wakeup(q);
}

const mpq_backend_ops iocp_backend_ops = {__iocp_q_init, __iocp_q_fini, __iocp_q_wait, __iocp_q_wakeup};
