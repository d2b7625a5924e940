// The watch thread: changes in, refresh calls out.
#include "net/route_watch.h"

#include <cerrno>

#include "kernel/mpq/mpq.h"
#include "lib/base/err.h"
#include "net/route.h"
#include "os/linux/kernel/thread.h"

#define WATCH_ENDED 1u

// "__on_ipforward_table_changed": the refresh of the generation it carries.
static void route_table_changed(const int64_t *, void *object, uintptr_t, uintptr_t argv[])
{
    if (object != INVALID_REFOBJ)
        __route_refresh((uint64_t)argv[0]);
}

// False once the subscriber queue is gone.
static bool forward(route_sub *s)
{
    if (__atomic_exchange_n(&s->pending, 1, __ATOMIC_SEQ_CST))
        return true;
    uintptr_t gen = (uintptr_t)s->gen;
    return mpq_force_queue_argv(s->qid, -1, -1, "__on_ipforward_table_changed", route_table_changed, 1, &gen) == 0;
}

static void watch_main(void *p)
{
    route_sub *s = (route_sub *)p;
    while (os_rtnl_watch_wait(&s->watch) > 0 && forward(s)) {
    }
    os_handshake_finish(&s->ended, WATCH_ENDED);
}

route_sub *__route_watch_begin(int32_t qid, yarx_net_event_fn fn, void *arg, uint64_t gen)
{
    route_sub *s = (route_sub *)yarx_calloc(1, sizeof(*s));
    if (!s)
        return err_ptr<route_sub>(-ENOMEM);
    int r = os_rtnl_watch_open(&s->watch);
    if (r < 0) {
        yarx_free(s);
        return err_ptr<route_sub>(r);
    }
    s->qid = qid;
    s->fn = fn;
    s->arg = arg;
    s->gen = gen;
    os_handshake_init(&s->ended, 0);
    if (__thread_create(nullptr, "yarx_route", 0, watch_main, s) != 0) {
        os_handshake_fini(&s->ended);
        os_rtnl_watch_close(&s->watch);
        yarx_free(s);
        return err_ptr<route_sub>(-EAGAIN);
    }
    return s;
}

void __route_watch_end(route_sub *s)
{
    os_rtnl_watch_stop(&s->watch);
    os_handshake_wait(&s->ended, 0, -1);
    os_handshake_fini(&s->ended);
    os_rtnl_watch_close(&s->watch);
    yarx_free(s);
}
