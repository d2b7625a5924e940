// The subscription: subscribing, ending it, and the host's hint.
#include <cerrno>

#include "kernel/mpq/mpq.h"
#include "lib/base/err.h"
#include "net/netif.h"
#include "net/route.h"
#include "net/route_watch.h"
#include "os/linux/rtnl.h"

namespace {

bool queue_alive(int32_t qid)
{
    mpq *q = mpq_get(qid);
    if (!q)
        return false;
    mpq_put(q);
    return true;
}

// Write lock held.
void end_locked(void)
{
    __route_watch_end(routes.sub);
    routes.sub = nullptr;
    __route_reset();
    __netif_clear();
}

void add_link(void *, int32_t ifindex, const char *name, int32_t type) { (void)__netif_update(ifindex, name, type); }

// The generation of the new subscription, or a negated errno.
int64_t subscribe(mpq *q, yarx_net_event_fn fn, void *arg)
{
    __rwlock_wrlock(&routes.lock);
    __route_reap_locked();
    if (routes.sub) {
        __rwlock_wrunlock(&routes.lock);
        return -EEXIST;
    }
    uint64_t gen = routes.last_gen + 1;
    route_sub *s = __route_watch_begin(q->id, fn, arg, gen);
    if (err_in_window((intptr_t)s)) {
        __rwlock_wrunlock(&routes.lock);
        return (intptr_t)s;
    }
    // After the watch is open: a link that comes later is a change it sees.
    (void)os_rtnl_links(add_link, nullptr);
    routes.sub = s;
    routes.last_gen = gen;
    __rwlock_wrunlock(&routes.lock);
    return (int64_t)gen;
}

int unsubscribe(mpq *q)
{
    int r = -EPERM;
    __rwlock_wrlock(&routes.lock);
    __route_reap_locked();
    if (routes.sub && routes.sub->qid == q->id) {
        end_locked();
        r = 0;
    }
    __rwlock_wrunlock(&routes.lock);
    return r;
}

// "__route_changed": a refresh for the subscription current when it was queued.
void __route_changed(const int64_t *, void *object, uintptr_t, uintptr_t argv[])
{
    if (object != INVALID_REFOBJ)
        __route_refresh((uint64_t)argv[2]);
}

} // namespace

void __route_reap_locked(void)
{
    if (routes.sub && !queue_alive(routes.sub->qid))
        end_locked();
}

void __route_rdlock(void)
{
    __rwlock_rdlock(&routes.lock);
    if (!routes.sub || queue_alive(routes.sub->qid))
        return;
    __rwlock_rdunlock(&routes.lock);
    __rwlock_wrlock(&routes.lock);
    __route_reap_locked();
    __rwlock_wr2rdlock(&routes.lock);
}

int yarx_subscribe_net_events(yarx_net_event_fn fn, void *arg)
{
    mpq *q = mpq_this();
    if (!q)
        return (int)err_ret(-EPERM);
    if (!fn)
        return (int)err_ret(unsubscribe(q));
    int64_t gen = subscribe(q, fn, arg);
    if (gen < 0)
        return (int)err_ret((intptr_t)gen);
    __route_refresh((uint64_t)gen);
    return 0;
}

int yarx_net_route_changed(int a, intptr_t b)
{
    __route_rdlock();
    int32_t qid = routes.sub ? routes.sub->qid : -1;
    uint64_t gen = routes.sub ? routes.sub->gen : 0;
    __rwlock_rdunlock(&routes.lock);
    return yarx_mpq_queue(qid, -1, -1, "__route_changed", __route_changed, 3, (uintptr_t)a, (uintptr_t)b,
                          (uintptr_t)gen);
}
