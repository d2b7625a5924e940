// Picking the least-loaded pool thread, pinning it, and the "GENP" picks of
// the units that borrow a thread.
#include <errno.h>

#include "kernel/mpqp/mpqp.h"
#include "kernel/mpqp/pool.h"
#include "lib/argv.h"
#include "lib/base/err.h"
#include "os/linux/arch.h"

// Calls queued there plus pool callers in flight there.
static inline int32_t load_of(mpq *q)
{
    return __atomic_load_n(&q->queued, __ATOMIC_RELAXED) + __atomic_load_n(&q->pool_inflight, __ATOMIC_RELAXED);
}

// Lock held: the slot of the least load, the earliest among equals; -1 for none.
static int least_loaded(const mpqp *p, int32_t *load)
{
    int best = -1;
    for (int i = 0; i < p->count; i++) {
        int32_t l = load_of(p->entries[i].q);
        if (best < 0 || l < *load) {
            best = i;
            *load = l;
            if (l == 0)
                break; // nothing after it can do better
        }
    }
    return best;
}

int __mpqp_pick_q(mpqp *p, mpq **out)
{
    os_lock_lock(&p->lock);
    int32_t load = 0;
    int best = least_loaded(p, &load);
    best = mpqp_best_or_new(p, best, load > 0);
    if (best < 0) {
        os_lock_unlock(&p->lock);
        return best;
    }
    mpq *q = p->entries[best].q;
    arch_atomic_inc(&q->refs);
    arch_atomic_inc(&q->pool_inflight);
    os_lock_unlock(&p->lock);
    *out = q;
    return 0;
}

void mpqp_unpin(mpq *q)
{
    arch_atomic_dec(&q->pool_inflight);
    mpq_put(q);
}

/* ---- "GENP" for other units ---- */

int32_t __genp_pin_q(void)
{
    mpq *q;
    int r = __mpqp_pick_q(yarx_genp(), &q);
    if (r < 0)
        return (int32_t)err_ret(r);
    int32_t id = q->id;
    mpq_put(q); // the in-flight count stays; the id finds the queue again
    return id;
}

int __genp_unpin_q(int32_t qid)
{
    mpq *q = mpq_get(qid);
    if (!q)
        return (int)err_ret(-ESRCH);
    arch_atomic_dec(&q->pool_inflight);
    mpq_put(q);
    return 0;
}

int32_t __genp_queue_argv(int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc,
                          const uintptr_t *argv)
{
    if (argc > MPQP_MAX_ARGS)
        return (int32_t)err_ret(-E2BIG);
    if (argv_call_bad((const void *)f, argc, argv))
        return (int32_t)err_ret(-EINVAL);
    mpq *q;
    int r = __mpqp_pick_q(yarx_genp(), &q);
    if (r < 0)
        return (int32_t)err_ret(r);
    __mpq_force_queue_argv(q, done_qid, ref_id, name, f, argc, argv);
    int32_t id = q->id;
    mpqp_unpin(q);
    return id;
}
