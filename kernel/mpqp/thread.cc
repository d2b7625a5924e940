// Pool threads: adding one to a pool, its start and end on its own thread,
// and the idle check of pools with an idle limit.
#include <errno.h>

#include <cstdio>
#include <cstdlib>

#include "kernel/mpqp/pool.h"
#include "kernel/timer/timer.h"
#include "lib/base/err.h"
#include "lib/base/log.h"
#include "lib/idtable.h"
#include "os/linux/arch.h"

// Consecutive idle checks of one thread; its timer runs the check.
struct mpqp_idle_rec {
    int32_t timer; // invalid until the timer exists
    int32_t idle;
    uint64_t last_calls;
};

// The queue argument of a pool thread. The thread owns it once its start
// succeeded; before that the creator does (a failed start runs the fini too).
struct mpqp_thread_ctx {
    mpqp *pool;
    mpqp_idle_rec *idle; // null without an idle limit
    int32_t started;
};

/* ---- the idle check, every second on each thread ---- */

static void __mpqp_idle_timer(int, const int64_t *, uintptr_t, uintptr_t argv[])
{
    mpqp_idle_rec *rec = (mpqp_idle_rec *)argv[0];
    mpqp *p = (mpqp *)argv[1];
    mpq *q = mpq_this();
    uint64_t calls = q->calls_run;
    if (calls == rec->last_calls && __atomic_load_n(&q->queued, __ATOMIC_RELAXED) == 0)
        rec->idle++;
    else
        rec->idle = 0;
    rec->last_calls = calls;
    if (rec->idle >= 2 * p->idle_sec)
        __mpqp_shrink_all(p, 0);
    else if (rec->idle >= p->idle_sec)
        __mpqp_shrink(p); // every thread handed out: nothing to stop
}

/* ---- start and end, on the pool thread ---- */

static int idle_start(mpqp_thread_ctx *ctx)
{
    mpqp_idle_rec *rec = (mpqp_idle_rec *)yarx_calloc(1, sizeof *rec);
    if (!rec)
        return -ENOMEM;
    rec->timer = -1;
    ctx->idle = rec;
    const uintptr_t argv[2] = {(uintptr_t)rec, (uintptr_t)ctx->pool};
    int id = __timer_create(mpq_this(), 1, MPQP_IDLE_CHECK_MS, nullptr, __mpqp_idle_timer, nullptr, 2, argv);
    if (err_in_window(id))
        return id; // the fini frees the record
    rec->timer = id;
    return 0;
}

// The creator holds the pool lock meanwhile. A failure of the idle record
// or timer leaves its error number for the creator.
static int __mpqp_thread_init(void *arg)
{
    mpqp_thread_ctx *ctx = (mpqp_thread_ctx *)arg;
    mpqp *p = ctx->pool;
    if (p->idle_sec > 0) {
        int r = idle_start(ctx);
        if (r < 0) {
            err_set(-r);
            return -1;
        }
    }
    if (p->init) {
        int r = p->init(p->arg);
        if (r < 0)
            return r;
    }
    ctx->started = 1;
    return 0;
}

static void __mpqp_thread_fini(void *arg)
{
    mpqp_thread_ctx *ctx = (mpqp_thread_ctx *)arg;
    mpqp *p = ctx->pool;
    bool started = ctx->started;
    if (mpqp_idle_rec *rec = ctx->idle) {
        if (!id_invalid(rec->timer)) {
            if (mpq_timer *t = timer_get(rec->timer)) {
                timer_kill(t);
                timer_put(t);
            }
        }
        yarx_free(rec);
        ctx->idle = nullptr;
    }
    if (started)
        yarx_free(ctx);
    if (p->fini)
        p->fini(p->arg);
    if (started)
        mpqp_put(p); // may be the last: a destroy that did not wait
}

/* ---- adding a thread (lock held) ---- */

static int creation_error(void)
{
    int e = *yarx_errno_ptr();
    return e > 0 && e < 20000 ? -e : -EINVAL; // an init that failed without saying why
}

int __mpqp_add_q(mpqp *p)
{
    char name[MPQP_NAME_LEN + 12];
    snprintf(name, sizeof name, "%s.%d", p->name, p->count);
    name[MPQP_NAME_LEN - 1] = 0; // cut to 31 characters
    mpqp_thread_ctx *ctx = (mpqp_thread_ctx *)yarx_calloc(1, sizeof *ctx);
    if (!ctx)
        abort();
    ctx->pool = p;
    mpqp_get(p); // the thread's, until its fini has run
    mpq *q = __mpq_create_thread(p->thread_flags, p->prio, (int)p->max_queued, name, __mpqp_thread_init,
                                 __mpqp_thread_fini, ctx);
    if (!q) {
        int r = creation_error();
        yarx_free(ctx);
        mpqp_put(p); // never the last: the caller holds the pool
        return r;
    }
    mpqp_entry *entry = &p->entries[p->count];
    YARX_BUG_ON(entry->q != nullptr || entry->usage != 0, __LINE__, "entry->q != NULL || entry->usage != 0");
    arch_atomic_inc(&q->refs); // the entry's
    entry->q = q;
    entry->usage = 1;
    return p->count++;
}

int mpqp_best_or_new(mpqp *p, int best, bool busy)
{
    if (best >= 0 && !(busy && p->count < p->max))
        return best;
    int r = __mpqp_add_q(p);
    return r >= 0 || best < 0 ? r : best;
}
