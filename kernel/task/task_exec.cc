// Submitting operations: the exec exports, the launch, the synchronous
// submission and its queued function, "__task_sync_op_do_or_done", which
// runs the do phase on the pool thread and then the done step.
#include <errno.h>

#include <cstring>

#include "kernel/mpqp/mpqp.h"
#include "kernel/task/task.h"
#include "lib/argv.h"
#include "lib/base/err.h"
#include "lib/base/log.h"

static const char SYNC_CALL[] = "__task_sync_op_do_or_done";

static mpqp *pool_of(int type)
{
    switch (type) {
    case 0:
        return yarx_cpup();
    case 1:
        return yarx_gpup();
    case 2:
        return yarx_genp();
    default:
        return yarx_ltwp();
    }
}

/* ---- the synchronous operation block ---- */

static inline uint32_t block_state(const uintptr_t *b) { return (uint32_t)b[SYNC_STATE]; }
static inline int32_t block_task_id(const uintptr_t *b) { return (int32_t)(b[SYNC_STATE] >> 32); }
static inline void set_block_state(uintptr_t *b, uint32_t s) { b[SYNC_STATE] = (b[SYNC_STATE] & ~0xffffffffull) | s; }
static inline int64_t block_seq(const uintptr_t *b) { return (int64_t)b[SYNC_SEQ]; }

static task_done done_of_block(uintptr_t *b, uintptr_t argc, const int64_t *tick)
{
    return {block_seq(b), (const char *)b[SYNC_NAME], tick, (yarx_task_fn)b[SYNC_F],
            argc - TASK_SYNC_WORDS, b + TASK_SYNC_WORDS, (resume_waiter *)b[SYNC_WAITER], nullptr};
}

// The one discarded call of an operation: its name copy freed, its waiter
// reference dropped.
static void block_discard(uintptr_t *b, uintptr_t argc, const int64_t *tick)
{
    task_done d = done_of_block(b, argc, tick);
    task_op_call((refobj *)INVALID_REFOBJ, YARX_TASK_DISCARDED, d.seq, d.f, d.name, tick, d.argc, d.argv);
    yarx_free((void *)d.name);
    if (d.waiter)
        __resume_waiter_put(d.waiter, tick);
    set_block_state(b, SYNC_STATE_DISCARDED);
}

/* ---- "__task_sync_op_do_or_done" ---- */

// Without a fixed done queue, the done queue's share of a forwarded call ends.
static void done_ref_end(task *t)
{
    if (!task_fixed(t) && !id_invalid(t->curr_done_q) && this_mpq_id() == t->curr_done_q && --t->done_refs == 0)
        t->curr_done_q = -1;
}

static void sync_done_step(task *t, uintptr_t *b, uintptr_t argc, const int64_t *tick)
{
    __task_lock(t);
    bool cleared = task_cleared_seq(t, block_seq(b));
    if (!cleared) {
        task_done d = done_of_block(b, argc, tick);
        __task_op_done_in_order(t, &d);
    }
    done_ref_end(t);
    if (!cleared)
        task_after_done(t);
    __task_unlock(t);
    if (cleared)
        block_discard(b, argc, tick);
    else
        yarx_free((void *)b[SYNC_NAME]);
}

// A live task whose fixed done queue is gone: the discarded done's number
// leaves the order, and what it held back is discarded as well.
static void done_queue_gone(int32_t id, int64_t seq)
{
    int err;
    task *t = task_get(id, 0, &err);
    if (!t)
        return;
    if (refobj_rdlock(&t->base) == 0) {
        __task_lock(t);
        if (!task_cleared_seq(t, seq))
            __task_op_skip(t, seq, true);
        __task_unlock(t);
        refobj_rdunlock(&t->base);
    }
    refobj_put(&t->base);
}

static void sync_op_fn(const int64_t *tick, void *obj, uintptr_t argc, uintptr_t argv[]);

static void sync_do(task *t, uintptr_t *b, uintptr_t argc, const int64_t *tick)
{
    task_done d = done_of_block(b, argc, tick);
    if (task_cleared_seq(t, d.seq)) {
        block_discard(b, argc, tick);
        return;
    }
    task_op_call(&t->base, YARX_TASK_DO, d.seq, d.f, d.name, tick, d.argc, d.argv);
    set_block_state(b, SYNC_STATE_DONE);
    if (task_fixed(t))
        return; // the queue kernel's done pass brings it to the done queue
    if (task_type_of(t) == 2) {
        sync_done_step(t, b, argc, tick);
        return;
    }
    __task_lock(t);
    int r = __task_queue_done_f(t, SYNC_CALL, sync_op_fn, argc, b);
    __task_unlock(t);
    // Not forwarded: discarded, and the order moves past its number.
    if (r < 0) {
        block_discard(b, argc, tick);
        __task_lock(t);
        if (!task_cleared_seq(t, d.seq))
            __task_op_skip(t, d.seq, false);
        __task_unlock(t);
    }
}

static void sync_op_fn(const int64_t *tick, void *obj, uintptr_t argc, uintptr_t argv[])
{
    uint32_t state = block_state(argv);
    if (state == SYNC_STATE_DISCARDED)
        return;
    if (obj == INVALID_REFOBJ) {
        block_discard(argv, argc, tick);
        if (state == SYNC_STATE_DONE)
            done_queue_gone(block_task_id(argv), block_seq(argv));
        return;
    }
    task *t = (task *)obj;
    if (state == SYNC_STATE_DO)
        sync_do(t, argv, argc, tick);
    else
        sync_done_step(t, argv, argc, tick);
}

/* ---- submission ---- */

int __task_sync_op_submit(task *t, const char *name, yarx_task_fn f, uintptr_t argc, const uintptr_t *argv,
                          resume_waiter *waiter)
{
    char *copy = nullptr;
    if (name && !(copy = yarx_strdup(name)))
        return -ENOMEM;
    int64_t seq = t->next_seq;
    t->next_seq = seq_next(seq);
    // The pool takes at most 64 words; a longer block is refused as its run would be.
    if (argc > ARGV_MAX_WORDS - TASK_SYNC_WORDS) {
        yarx_free(copy);
        return -EPERM;
    }
    uintptr_t block[ARGV_MAX_WORDS];
    block[SYNC_STATE] = SYNC_STATE_DO | (uintptr_t)(uint32_t)t->base.id << 32;
    block[SYNC_NAME] = (uintptr_t)copy;
    block[SYNC_F] = (uintptr_t)f;
    block[SYNC_SEQ] = (uintptr_t)seq;
    block[SYNC_WAITER] = (uintptr_t)waiter;
    if (argc)
        memcpy(block + TASK_SYNC_WORDS, argv, argc * sizeof(uintptr_t));
    order_append(t, seq);
    int32_t dq = task_fixed(t) ? t->curr_done_q : -1;
    __task_unlock(t);
    int r = yarx_mpqp_run_argv(pool_of(task_type_of(t)), dq, t->base.id, SYNC_CALL, sync_op_fn,
                               argc + TASK_SYNC_WORDS, block);
    __task_lock(t);
    if (r >= 0)
        return 0;
    yarx_free(copy);
    __task_op_skip(t, seq, false);
    return -EPERM;
}

int __task_op_launch(task *t, const char *name, yarx_task_fn f, uintptr_t argc, const uintptr_t *argv,
                     list_head *prepared, resume_waiter *waiter, const int64_t *tick)
{
    if (prepared && __prepared_ops_run(prepared, tick))
        return -ECONNABORTED;
    if (task_async(t))
        return __task_async_op_submit(t, name, f, argc, argv, waiter);
    return __task_sync_op_submit(t, name, f, argc, argv, waiter);
}

/* ---- exec ---- */

// The submitter's side with a fixed done queue: ctx, for a propagate task,
// is the running call's context with its waiter made.
static int fixed_begin(task *t, resume_ctx **ctx)
{
    mpq *q = mpq_this();
    if (!q || __atomic_load_n(&q->exited, __ATOMIC_RELAXED))
        return -EPERM;
    YARX_BUG_ON(!resume_ctx_may_submit(q->cur_ctx), __LINE__, "ctx->prepared_n && ctx->submitted_n");
    YARX_BUG_ON(q->id != t->curr_done_q, __LINE__, "this_mpq_id () != tsk->curr_done_q");
    if (!task_propagate(t))
        return 0;
    int r = resume_ctx_waiter(q->cur_ctx);
    if (r == 0)
        *ctx = q->cur_ctx;
    return r;
}

static bool must_wait(const task *t)
{
    return t->excl_n > 0 || (task_serial(t) && !task_async(t) && t->order_head);
}

static int submit(task *t, resume_ctx *ctx, const char *name, yarx_task_fn f, uintptr_t argc,
                  const uintptr_t *argv)
{
    __task_lock(t);
    list_head *prepared = nullptr;
    resume_waiter *w = nullptr;
    if (ctx) {
        w = ctx->waiter;
        prepared = resume_ctx_take(ctx);
    }
    int r = 0;
    bool arm = false;
    if (must_wait(t))
        arm = task_waiting_append(t, name, f, argc, argv, prepared, w);
    else
        r = __task_op_launch(t, name, f, argc, argv, prepared, w, nullptr);
    __task_unlock(t);
    if (arm)
        task_async_arm(t);
    if (ctx)
        resume_ctx_submitted(ctx, r);
    return r;
}

static int task_exec(int32_t id, const char *name, yarx_task_fn f, uintptr_t argc, const uintptr_t *argv)
{
    if (argv_call_bad((const void *)f, argc, argv))
        return -EINVAL;
    int r;
    task *t = task_get(id, -ESRCH, &r);
    if (!t)
        return r;
    resume_ctx *ctx = nullptr;
    // A wait call carries two words of its own within the queue's 64.
    if (task_async(t) && t->wait_f && argc > ARGV_MAX_WORDS - TASK_WAIT_WORDS)
        r = -E2BIG;
    else if (task_fixed(t))
        r = fixed_begin(t, &ctx);
    else
        r = refobj_rdlock(&t->base) ? -EPERM : 0;
    if (r == 0) {
        r = submit(t, ctx, name, f, argc, argv);
        if (!task_fixed(t))
            refobj_rdunlock(&t->base);
    }
    refobj_put(&t->base);
    return r;
}

int yarx_task_exec(int id, const char *name, yarx_task_fn f, uintptr_t argc, ...)
{
    if (argc > ARGV_MAX_WORDS)
        return (int)err_ret(-E2BIG);
    ARGV_FROM_VARIADIC(argv, argc);
    return (int)err_ret(task_exec(id, name, f, argc, argv));
}

int yarx_task_exec_args(int id, const char *name, yarx_task_fn f, uintptr_t argc, va_list args)
{
    if (argc > ARGV_MAX_WORDS)
        return (int)err_ret(-E2BIG);
    uintptr_t words[ARGV_MAX_WORDS];
    return (int)err_ret(task_exec(id, name, f, argc, argv_from_va(words, argc, args)));
}

int yarx_task_exec_argv(int id, const char *name, yarx_task_fn f, uintptr_t argc, uintptr_t argv[])
{
    return (int)err_ret(task_exec(id, name, f, argc, argv));
}
