// Ordered completion: the order list, the buffered tree, the run of a done
// phase and the forwarding of done phases to the done queue.
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "kernel/mpqp/mpqp.h"
#include "kernel/task/task.h"
#include "lib/base/log.h"
#include "lib/idtable.h"
#include "lib/rbtree.h"

/* ---- records ---- */

async_op *async_op_new(int64_t seq, const char *name, resume_waiter *waiter, int64_t tick, yarx_task_fn f,
                       uintptr_t argc, const uintptr_t *argv)
{
    size_t words = argc * sizeof(uintptr_t);
    size_t name_len = name ? strlen(name) + 1 : 0;
    async_op *rec = (async_op *)yarx_malloc(sizeof(async_op) + words + name_len);
    if (!rec)
        abort();
    rec->node = {};
    rec->seq = seq;
    rec->waiter = waiter;
    rec->tick = tick;
    rec->f = f;
    rec->flags = 0;
    rec->argc = argc;
    if (argc)
        memcpy(rec->argv, argv, words);
    rec->name = name ? (char *)rec->argv + words : nullptr;
    if (name)
        memcpy(rec->name, name, name_len);
    return rec;
}

void async_op_free(async_op *rec)
{
    if (rec->flags & ASYNC_OP_DOING)
        rec->flags |= ASYNC_OP_LET_GO;
    else
        yarx_free(rec);
}

void async_op_discard(async_op *rec)
{
    task_op_call((refobj *)INVALID_REFOBJ, YARX_TASK_DISCARDED, rec->seq, rec->f, rec->name, &rec->tick,
                 (uintptr_t)rec->argc, rec->argv);
    if (rec->waiter)
        __resume_waiter_put(rec->waiter, &rec->tick);
}

static task_done done_of(async_op *rec)
{
    return {rec->seq, rec->name, &rec->tick, rec->f, (uintptr_t)rec->argc, rec->argv, rec->waiter, rec};
}

/* ---- the order list ---- */

void order_append(task *t, int64_t seq)
{
    order_node *n = (order_node *)yarx_malloc(sizeof *n);
    if (!n)
        abort();
    n->next = nullptr;
    n->seq = seq;
    if (t->order_tail)
        t->order_tail->next = n;
    else
        t->order_head = n;
    t->order_tail = n;
    t->order_n++;
}

static void order_pop(task *t)
{
    order_node *n = t->order_head;
    t->order_head = n->next;
    if (!t->order_head)
        t->order_tail = nullptr;
    t->order_n--;
    yarx_free(n);
}

// After a done phase ran with the lock released: its number leaves the head,
// unless a clear on another thread took the whole order meanwhile.
static void order_pop_done(task *t, int64_t seq)
{
    if (t->order_head && t->order_head->seq == seq)
        order_pop(t);
}

// Takes seq out of the list: true when it was the head.
static bool order_unlink(task *t, int64_t seq)
{
    order_node *prev = nullptr, *n = t->order_head;
    while (n && n->seq != seq) {
        prev = n;
        n = n->next;
    }
    if (!n)
        return false;
    if (!prev) {
        order_pop(t);
        return true;
    }
    prev->next = n->next;
    if (t->order_tail == n)
        t->order_tail = prev;
    t->order_n--;
    yarx_free(n);
    return false;
}

// A launch that failed on a host thread may drain there: it has no context.
static void reset_running_ctx(void)
{
    if (mpq *q = mpq_this())
        __resume_ctx_reset(q->cur_ctx);
}

// Runs the buffered done phases whose turn has come (discard: gives them
// their discarded call instead).
static void order_drain(task *t, bool discard)
{
    for (;;) {
        rb_node *n = rb_first(&t->buffered);
        if (!n)
            return;
        async_op *rec = rb_entry(n, async_op, node);
        YARX_BUG_ON(!t->order_head, __LINE__, "list_empty(&tsk->order_list)");
        if (seq_older(t->order_head->seq, rec->seq))
            return;
        YARX_BUG_ON(rec->seq != t->order_head->seq, __LINE__, "async_op->seq < order_list head seq");
        __rb_erase(n, &t->buffered);
        __task_unlock(t);
        if (discard) {
            async_op_discard(rec);
        } else {
            if (mpq *q = mpq_this()) // a long drain is no stall
                __atomic_store_n(&q->activity_tick, (uint32_t)yarx_tick_now(), __ATOMIC_RELAXED);
            task_done d = done_of(rec);
            __task_op_call_done(t, YARX_TASK_DONE, &d);
            reset_running_ctx();
        }
        __task_lock(t);
        int64_t seq = rec->seq;
        async_op_free(rec);
        order_pop_done(t, seq);
    }
}

/* ---- done phases in order ---- */

void __task_op_call_done(task *t, int phase, const task_done *d)
{
    task_op_call(&t->base, phase, d->seq, d->f, d->name, d->tick, d->argc, d->argv);
    if (resume_waiter *w = d->waiter) {
        if (phase == YARX_TASK_DONE)
            w->pending--;
        __resume_waiter_put(w, d->tick);
    }
}

void __task_op_done_in_order(task *t, task_done *d)
{
    YARX_BUG_ON(!t->order_head || seq_older(d->seq, t->order_head->seq), __LINE__,
                "list_empty(&tsk->order_list) || seq < order_list head seq");
    if (seq_older(t->order_head->seq, d->seq)) {
        async_op *rec = d->rec;
        if (!rec)
            rec = async_op_new(d->seq, d->name, d->waiter, *d->tick, d->f, d->argc, d->argv);
        yarx_rb_insert_node(&t->buffered, &rec->node);
        return;
    }
    __task_unlock(t);
    __task_op_call_done(t, YARX_TASK_DONE, d);
    reset_running_ctx();
    __task_lock(t);
    if (d->rec)
        async_op_free(d->rec);
    order_pop_done(t, d->seq);
    order_drain(t, false);
}

void __task_op_skip(task *t, int64_t seq, bool discard)
{
    if (!order_unlink(t, seq))
        return;
    order_drain(t, discard);
    if (!discard)
        task_after_done(t);
}

void task_after_done(task *t)
{
    if (!task_in_flight(t))
        __task_run_exclusive_ops(t);
    __task_launch_waiting_op(t, false);
}

/* ---- the done queue ---- */

int __task_queue_done_f(task *t, const char *name, mpq_fn f, uintptr_t argc, const uintptr_t *argv)
{
    if (!id_invalid(t->curr_done_q)) {
        mpq *q = mpq_get(t->curr_done_q);
        if (!q)
            return -ESRCH;
        __mpq_force_queue_argv(q, -1, t->base.id, name, f, argc, argv);
        mpq_put(q);
        if (!task_fixed(t))
            t->done_refs++;
        return 0;
    }
    int32_t qid = __genp_queue_argv(-1, t->base.id, name, f, argc, argv);
    if (qid == -1)
        return -*yarx_errno_ptr();
    t->done_refs++;
    t->curr_done_q = qid;
    return 0;
}
