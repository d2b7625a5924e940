// Resume waiters: their references and pending counts, and the run of their
// entries once the last reference is gone.
#include <cstdlib>

#include "kernel/mpq/mpq.h"
#include "kernel/task/perf.h"
#include "kernel/task/resume_ctx.h"

resume_waiter *__resume_waiter_new(void)
{
    resume_waiter *w = (resume_waiter *)yarx_malloc(sizeof *w);
    if (!w)
        return nullptr;
    w->refs = 1;
    w->pending = 0;
    list_init(&w->entries);
    return w;
}

void __resume_waiter_add_op(resume_waiter *w)
{
    __atomic_add_fetch(&w->refs, 1, __ATOMIC_RELAXED);
    w->pending++;
}

void __resume_waiter_put(resume_waiter *w, const int64_t *tick)
{
    if (__atomic_sub_fetch(&w->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    __resume_list_run(&w->entries, tick, w->pending > 0);
    yarx_free(w);
}

void __resume_waiter_release(resume_waiter *w) { __resume_waiter_put(w, nullptr); }

// After an entry ran in n: what it prepared is cancelled; when it submitted
// propagate operations, the entries still in the list move behind its own
// and wait for them: true then.
static bool entry_end(resume_nest *n, list_head *rest)
{
    resume_ctx *ctx = &n->ctx;
    __prepared_ops_cancel(ctx->prepared, nullptr);
    ctx->prepared = nullptr;
    ctx->failed_key = 0;
    ctx->last_result = 0;
    resume_waiter *w = ctx->waiter;
    if (!w)
        return false;
    ctx->waiter = nullptr;
    list_splice_tail_init(rest, &w->entries);
    __resume_waiter_release(w);
    return true;
}

void __resume_list_run(list_head *list, const int64_t *tick, int flag)
{
    mpq_perf_hook hook = mpq_get_perf_hook();
    uint32_t latency = hook ? task_perf_latency(yarx_tick_us(), tick) : 0;
    while (!list_empty(list)) {
        resume_entry *e = list_entry(list->next, resume_entry, link);
        list_del(&e->link);
        mpq *q = mpq_this();
        const resume_ctx *noted = q ? q->cur_ctx : nullptr;
        int fl = flag ? 1 : noted ? resume_flag_rule(noted, e->key) : 0;
        resume_nest n;
        resume_nest_enter(&n, e->key);
        task_perf p;
        task_perf_start(&p);
        e->f(fl, (uintptr_t)e->argc, e->argv);
        resume_nest_leave(&n);
        task_perf_report(&p, e->name, flag, latency);
        yarx_free(e);
        if (entry_end(&n, list))
            return;
    }
}
