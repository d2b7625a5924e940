// Clearing: every exclusive, waiting, in-flight and buffered operation of a
// task is discarded (the destructor's first step, and yarx_task_clear).
#include <errno.h>

#include "kernel/task/task.h"
#include "lib/base/err.h"
#include "lib/base/log.h"
#include "lib/rbtree.h"

// What a clear takes out of the task before it first lets go of the lock.
struct task_cleared {
    exclusive_op *excl;
    waiting_op *wait;
    rb_root async_ops;
    rb_root buffered;
};

// Everything there is now is numbered before the mark: it all goes at once,
// so operations launched while the discarded calls run start from an empty
// order and never meet what this clear forgot.
static void detach_all(task *t, task_cleared *c)
{
    c->excl = t->excl_head;
    t->excl_head = t->excl_tail = nullptr;
    t->excl_n = 0;
    c->wait = t->wait_head;
    t->wait_head = t->wait_tail = nullptr;
    __atomic_store_n(&t->wait_n, 0, __ATOMIC_RELAXED);
    while (order_node *n = t->order_head) {
        t->order_head = n->next;
        yarx_free(n);
    }
    t->order_tail = nullptr;
    t->order_n = 0;
    c->buffered = t->buffered;
    yarx_rb_root_init(&t->buffered, __task_op_seq_cmp);
    if (task_async(t)) {
        c->async_ops = t->async_ops;
        yarx_rb_root_init(&t->async_ops, __task_op_seq_cmp);
    }
}

// Lock held; each discarded call is made with it released.
void task_discard_records(task *t, rb_root *records)
{
    while (rb_node *n = rb_first(records)) {
        async_op *rec = rb_entry(n, async_op, node);
        __rb_erase(n, records);
        __task_unlock(t);
        async_op_discard(rec);
        __task_lock(t);
        async_op_free(rec);
    }
}

void __task_clear_all(task *t)
{
    // Later phases of the operations forgotten here meet the mark, not the order.
    __atomic_store_n(&t->clear_mark, t->next_seq, __ATOMIC_RELEASE);
    task_cleared c;
    detach_all(t, &c);
    refobj *gone = (refobj *)INVALID_REFOBJ;
    __task_unlock(t);
    while (exclusive_op *op = c.excl) {
        c.excl = op->next;
        op->f(gone, YARX_TASK_DISCARDED, 0, (uintptr_t)op->argc, op->argv);
        yarx_free(op);
    }
    while (waiting_op *op = c.wait) {
        c.wait = op->next;
        waiting_op_discard(op, gone);
    }
    __task_lock(t);
    if (task_async(t))
        task_async_clear(t, &c.async_ops);
    task_discard_records(t, &c.buffered);
}

int yarx_task_clear(int id)
{
    int r;
    task *t = task_get(id, -ENOENT, &r);
    if (!t)
        return (int)err_ret(r);
    bool fixed = task_fixed(t);
    if (fixed) {
        YARX_BUG_ON(this_mpq_id() != t->curr_done_q, __LINE__, "this_mpq_id () != tsk->curr_done_q");
    } else if (refobj_rdlock(&t->base)) {
        refobj_put(&t->base);
        return (int)err_ret(-EPERM);
    }
    __task_lock(t);
    __task_clear_all(t);
    __task_unlock(t);
    if (!fixed)
        refobj_rdunlock(&t->base);
    refobj_put(&t->base);
    return 0;
}
