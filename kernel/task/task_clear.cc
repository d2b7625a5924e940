// Clearing: every exclusive, waiting, in-flight and buffered operation of a
// task is discarded (the destructor's first step, and yarx_task_clear).
#include <errno.h>

#include "kernel/task/task.h"
#include "lib/base/err.h"
#include "lib/base/log.h"
#include "lib/rbtree.h"

// The numbers taken before the mark; operations launched while the lock was
// released meanwhile keep theirs.
static void free_order_list(task *t, int64_t mark)
{
    while (order_node *n = t->order_head) {
        if (!seq_older(n->seq, mark))
            break;
        t->order_head = n->next;
        t->order_n--;
        yarx_free(n);
    }
    if (!t->order_head)
        t->order_tail = nullptr;
}

// The oldest first, down to the mark.
static void discard_buffered(task *t, int64_t mark)
{
    while (rb_node *n = rb_first(&t->buffered)) {
        async_op *rec = rb_entry(n, async_op, node);
        if (!seq_older(rec->seq, mark))
            break;
        __rb_erase(n, &t->buffered);
        __task_unlock(t);
        async_op_discard(rec);
        __task_lock(t);
        async_op_free(rec);
    }
}

void __task_clear_all(task *t)
{
    // Phases of the operations forgotten here meet the mark, not the order.
    int64_t mark = t->next_seq;
    __atomic_store_n(&t->clear_mark, mark, __ATOMIC_RELEASE);
    refobj *gone = (refobj *)INVALID_REFOBJ;
    while (exclusive_op *op = task_exclusive_pop(t)) {
        __task_unlock(t);
        op->f(gone, YARX_TASK_DISCARDED, 0, (uintptr_t)op->argc, op->argv);
        yarx_free(op);
        __task_lock(t);
    }
    while (waiting_op *op = task_waiting_pop(t)) {
        __task_unlock(t);
        waiting_op_discard(op, gone);
        __task_lock(t);
    }
    if (task_async(t))
        task_async_clear(t, mark);
    free_order_list(t, mark);
    discard_buffered(t, mark);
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
    if (task_async(t))
        task_async_renew_wait_q(t);
    if (!fixed)
        refobj_rdunlock(&t->base);
    refobj_put(&t->base);
    return 0;
}
