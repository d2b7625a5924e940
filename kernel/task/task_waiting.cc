// Waiting operations: submitted, not launched yet. Appending, launching the
// oldest, discarding, and the head-removal export.
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "kernel/task/task.h"
#include "lib/base/err.h"
#include "lib/base/log.h"

bool task_waiting_append(task *t, const char *name, yarx_task_fn f, uintptr_t argc, const uintptr_t *argv,
                         list_head *prepared, resume_waiter *waiter)
{
    size_t words = argc * sizeof(uintptr_t);
    size_t name_len = name ? strlen(name) + 1 : 0;
    waiting_op *op = (waiting_op *)yarx_malloc(sizeof(waiting_op) + words + name_len);
    if (!op)
        abort();
    op->next = nullptr;
    op->prepared = prepared;
    op->waiter = waiter;
    op->tick = (int64_t)yarx_tick_now();
    op->f = f;
    op->argc = argc;
    if (argc)
        memcpy(op->argv, argv, words);
    op->name = name ? (char *)op->argv + words : nullptr;
    if (name)
        memcpy(op->name, name, name_len);
    if (t->wait_tail)
        t->wait_tail->next = op;
    else
        t->wait_head = op;
    t->wait_tail = op;
    __atomic_store_n(&t->wait_n, t->wait_n + 1, __ATOMIC_RELAXED);
    return task_async(t) && task_async_waiting_added(t);
}

waiting_op *task_waiting_pop(task *t)
{
    waiting_op *op = t->wait_head;
    if (!op)
        return nullptr;
    t->wait_head = op->next;
    if (!t->wait_head)
        t->wait_tail = nullptr;
    __atomic_store_n(&t->wait_n, t->wait_n - 1, __ATOMIC_RELAXED);
    return op;
}

void waiting_op_discard(waiting_op *op, refobj *obj)
{
    task_op_call(obj, YARX_TASK_DISCARDED, 0, op->f, op->name, &op->tick, (uintptr_t)op->argc, op->argv);
    __prepared_ops_cancel(op->prepared, &op->tick);
    if (op->waiter)
        __resume_waiter_put(op->waiter, &op->tick);
    yarx_free(op);
}

void __task_launch_waiting_op(task *t, bool force)
{
    if (!force && t->excl_n)
        return;
    waiting_op *op = task_waiting_pop(t);
    if (!op)
        return;
    int r = __task_op_launch(t, op->name, op->f, (uintptr_t)op->argc, op->argv, op->prepared, op->waiter,
                             &op->tick);
    // The launch took the prepared list; a failed one leaves the waiter to the record.
    if (r < 0) {
        __task_unlock(t);
        task_op_call(&t->base, YARX_TASK_DISCARDED, 0, op->f, op->name, &op->tick, (uintptr_t)op->argc, op->argv);
        __task_lock(t);
        if (op->waiter)
            __resume_waiter_put(op->waiter, &op->tick);
    }
    yarx_free(op);
}

int yarx_task_remove_waiting_ops_head(int id)
{
    int r;
    task *t = task_get(id, -ESRCH, &r);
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
    waiting_op *op = task_waiting_pop(t);
    __task_unlock(t);
    if (!fixed)
        refobj_rdunlock(&t->base);
    if (op)
        waiting_op_discard(op, &t->base);
    refobj_put(&t->base); // the lookup's reference goes back whatever was found
    return (int)err_ret(op ? 0 : -ENOENT);
}
