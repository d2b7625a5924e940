// Continuation contexts: nested contexts, keys, the flag rule, the calls of
// prepared ops, the context's part of a submission, and the reset.
#include "kernel/task/resume_ctx.h"

#include <errno.h>

#include "kernel/mpq/mpq.h"
#include "kernel/task/perf.h"
#include "lib/base/log.h"

/* ---- nested contexts and keys ---- */

void resume_nest_enter(resume_nest *n, uintptr_t key)
{
    n->q = mpq_this();
    // cur_ctx will point into n, so n must stay in place until resume_nest_leave.
    n->ctx = resume_ctx{};
    n->ctx.key_base = key;
    if (n->q) {
        n->prev = n->q->cur_ctx;
        n->q->cur_ctx = &n->ctx;
    }
}

void resume_nest_leave(resume_nest *n)
{
    if (n->q)
        n->q->cur_ctx = n->prev;
}

// Needs a queue thread; task_prepare and task_resume check that first. With a base key_base of
// 1000, frame 900 in the base context gives 1000 - 900 + 1000 = 1100. Frame 850 in a context
// nested under that key gives 1000 - 850 + 1100 = 1250.
uintptr_t resume_key(const void *frame)
{
    mpq *q = mpq_this();
    return q->base_ctx.key_base - (uintptr_t)frame + q->cur_ctx->key_base;
}

int resume_flag_rule(const resume_ctx *ctx, uintptr_t key)
{
    // A failed prepared op outranks last_result. With failed_key 1100, keys 1100 and 1250 get flag
    // 1 and key 1050 gets 0.
    if (ctx->failed_key)
        return key >= ctx->failed_key;
    return ctx->last_result < 0;
}

/* ---- prepared ops ---- */

uintptr_t __prepared_ops_call(list_head *list, const int64_t *tick, int flag)
{
    mpq_perf_hook hook = mpq_get_perf_hook();
    // Taken once, so every op of the list reports the same latency. At 7000 us a tick of 5 ms
    // gives 2000.
    uint32_t latency = hook ? task_perf_latency(yarx_tick_us(), tick) : 0;
    uintptr_t failed = 0;
    bool any_failed = false;
    while (!list_empty(list)) {
        prepared_op *op = list_entry(list->next, prepared_op, link);
        list_del(&op->link);
        // If the second of three ops fails, the flags are 0, 0, 1 and the second's key is
        // returned.
        int fl = flag || any_failed;
        resume_nest n;
        resume_nest_enter(&n, op->key);
        task_perf p;
        task_perf_start(&p);
        int r = op->f(fl, (uintptr_t)op->argc, op->argv);
        resume_nest_leave(&n);
        task_perf_report(&p, op->name, fl, latency);
        __resume_ctx_reset(&n.ctx);
        if (r < 0 && !any_failed) {
            any_failed = true;
            failed = op->key;
        }
        yarx_free(op);
    }
    return failed;
}

uintptr_t __prepared_ops_run(list_head *list, const int64_t *tick)
{
    if (!list)
        return 0;
    uintptr_t key = __prepared_ops_call(list, tick, 0);
    yarx_free(list);
    mpq *q = mpq_this();
    // Each nested context has been left by now, so this is the context the list was run from.
    if (key && q)
        q->cur_ctx->failed_key = key;
    return key;
}

void __prepared_ops_cancel(list_head *list, const int64_t *tick)
{
    if (!list)
        return;
    __prepared_ops_call(list, tick, 1);
    yarx_free(list);
}

/* ---- a submission's part ---- */

bool resume_ctx_may_submit(const resume_ctx *ctx) { return !(ctx->prepared_n && ctx->submitted_n); }

int resume_ctx_waiter(resume_ctx *ctx)
{
    if (!ctx->waiter && !(ctx->waiter = __resume_waiter_new()))
        return -ENOMEM;
    return 0;
}

// Call only after resume_ctx_waiter returned 0, as the waiter is used unchecked. The result is
// null when nothing was prepared.
list_head *resume_ctx_take(resume_ctx *ctx)
{
    list_head *list = ctx->prepared;
    ctx->prepared = nullptr;
    __resume_waiter_add_op(ctx->waiter);
    return list;
}

void resume_ctx_submitted(resume_ctx *ctx, int result)
{
    // On failure refs falls from 2 to 1 for a first submission, so the context still owns the
    // waiter.
    ctx->last_result = result;
    if (result < 0)
        __resume_waiter_release(ctx->waiter); // pending stays: the entries will get flag 1
    else
        ctx->submitted_n++;
}

/* ---- the reset ---- */

void __resume_ctx_reset(resume_ctx *ctx)
{
    list_head *prepared = ctx->prepared;
    resume_waiter *w = ctx->waiter;
    ctx->prepared = nullptr;
    ctx->waiter = nullptr;
    ctx->prepared_n = ctx->submitted_n = 0;
    if (!prepared && !w) { // what nearly every call leaves
        ctx->failed_key = 0;
        ctx->last_result = 0;
        return;
    }
    __prepared_ops_cancel(prepared, nullptr);
    // Cleared before the put, because entries run by it take their flag from the current context,
    // which can be this one.
    ctx->failed_key = 0;
    ctx->last_result = 0;
    if (w)
        __resume_waiter_put(w, nullptr);
}
