// The route state: start-up, reset, the refresh that classifies a change
// into an event, and the readers of the current routes.
#include <cerrno>

#include "lib/base/err.h"
#include "net/netif.h"
#include "net/route.h"
#include "net/route_watch.h"

route_state routes;

void __route_reset(void)
{
    yarx_init_def_rt(&routes.buf[0]);
    yarx_init_def_rt(&routes.buf[1]);
    yarx_init_def_rt(&routes.last_known);
    routes.cur = 0;
}

void __route_init(void)
{
    __rwlock_init(&routes.lock);
    __route_reset();
    __netif_init();
    routes.sub = nullptr;
    routes.last_gen = 0;
}

namespace {

struct route_event {
    int event; // 0: none
    def_rt first, second;
};

// Write lock held: the event of a read of n families into spare, with the
// current routes cur.
void choose(route_event *ev, int n, const def_rt *cur, const def_rt *spare)
{
    bool was_up = yarx_def_rt_valid(cur);
    if (n < 1) {
        if (was_up)
            ev->event = YARX_NET_DOWN;
    } else if (was_up) {
        if (!yarx_same_def_rt(spare, cur)) {
            ev->event = YARX_NET_CHANGED;
            ev->first = *cur;
            ev->second = *spare;
        }
    } else if (!yarx_def_rt_valid(&routes.last_known) || yarx_same_def_rt(&routes.last_known, spare)) {
        ev->event = YARX_NET_UP;
        ev->first = *spare;
    } else {
        ev->event = YARX_NET_UP_OTHER;
        ev->first = routes.last_known;
        ev->second = *spare;
    }
}

} // namespace

void __route_refresh(uint64_t gen)
{
    route_event ev;
    ev.event = 0;
    yarx_init_def_rt(&ev.first);
    yarx_init_def_rt(&ev.second);
    __rwlock_wrlock(&routes.lock);
    __route_reap_locked(); // calls still run on a queue on its way out
    route_sub *s = routes.sub;
    if (!s || s->gen != gen) {
        __rwlock_wrunlock(&routes.lock);
        return;
    }
    // Cleared before the read: a change seen after this queues a new refresh.
    __atomic_store_n(&s->pending, 0, __ATOMIC_SEQ_CST);
    yarx_net_event_fn fn = s->fn;
    void *arg = s->arg;
    def_rt *cur = &routes.buf[routes.cur], *spare = &routes.buf[routes.cur ^ 1];
    int n = __route_read(spare);
    if (fn)
        choose(&ev, n, cur, spare);
    if (n >= 1)
        routes.last_known = *spare;
    routes.cur ^= 1;
    __rwlock_wrunlock(&routes.lock);
    if (ev.event)
        fn(ev.event, arg, &ev.first, &ev.second);
}

/* ---- readers ---- */

int yarx_network_is_down(void)
{
    __route_rdlock();
    int down = !yarx_def_rt_valid(&routes.buf[routes.cur]);
    __rwlock_rdunlock(&routes.lock);
    return down;
}

int yarx_is_mobile_net(int family)
{
    int r = -EINVAL;
    __route_rdlock();
    const def_rt *cur = &routes.buf[routes.cur];
    const rt *route = family == AF_INET ? &cur->ipv4 : family == AF_INET6 ? &cur->ipv6 : nullptr;
    if (route && route->gateway.ss_family != 0)
        r = route->cellnet;
    __rwlock_rdunlock(&routes.lock);
    return (int)err_ret(r);
}

int yarx_ip_sk_create(ip_sk *sk, int type, int protocol)
{
    __route_rdlock();
    const def_rt *cur = &routes.buf[routes.cur];
    bool v4 = yarx_rt_valid(&cur->ipv4), v6 = yarx_rt_valid(&cur->ipv6);
    __rwlock_rdunlock(&routes.lock);
    sk->ipv4 = sk->ipv6 = -1;
    int made = 0;
    if (v4 && (sk->ipv4 = yarx_socket(AF_INET, type, protocol)) >= 0)
        made++;
    if (v6 && (sk->ipv6 = yarx_socket(AF_INET6, type, protocol)) >= 0)
        made++;
    return made ? made : -1;
}
