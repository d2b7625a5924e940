// Exclusive operations: run alone, at once when nothing is in flight, else
// after the last done phase and before any waiting operation launches.
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "kernel/task/task.h"
#include "lib/argv.h"
#include "lib/base/err.h"
#include "lib/base/log.h"

static void exclusive_append(task *t, yarx_task_fn f, uintptr_t argc, const uintptr_t *argv)
{
    // The words are copied into the same allocation, since the caller's array may be gone when the
    // operation runs; one free releases both.
    exclusive_op *op = (exclusive_op *)yarx_malloc(sizeof(exclusive_op) + argc * sizeof(uintptr_t));
    if (!op)
        abort();
    op->next = nullptr;
    op->f = f;
    op->argc = argc;
    if (argc)
        memcpy(op->argv, argv, argc * sizeof(uintptr_t));
    if (t->excl_tail)
        t->excl_tail->next = op;
    else
        t->excl_head = op;
    t->excl_tail = op;
    t->excl_n++;
}

exclusive_op *task_exclusive_pop(task *t)
{
    exclusive_op *op = t->excl_head;
    if (!op)
        return nullptr;
    t->excl_head = op->next;
    // exclusive_append picks its link by the tail, so a stale tail would chain the next operation
    // to a freed one.
    if (!t->excl_head)
        t->excl_tail = nullptr;
    t->excl_n--;
    return op;
}

void __task_run_exclusive_ops(task *t)
{
    // Entered and left with the lock held. The head is read again each round, so operations
    // appended during a call run too, and a clear during a call ends the loop.
    while (exclusive_op *op = task_exclusive_pop(t)) {
        __task_unlock(t);
        op->f(&t->base, YARX_TASK_DONE, 0, (uintptr_t)op->argc, op->argv);
        __task_lock(t);
        yarx_free(op);
    }
}

static int exclusive_exec(int32_t id, yarx_task_fn f, uintptr_t argc, uintptr_t *argv)
{
    if (argv_call_bad((const void *)f, argc, argv))
        return -EINVAL;
    int r;
    task *t = task_get(id, -ESRCH, &r);
    if (!t)
        return r;
    bool fixed = task_fixed(t);
    if (fixed) {
        YARX_BUG_ON(this_mpq_id() != t->curr_done_q, __LINE__, "this_mpq_id () != tsk->curr_done_q");
    } else if (refobj_rdlock(&t->base)) {
        refobj_put(&t->base);
        return -EPERM;
    }
    __task_lock(t);
    // Waiting operations count as well, to keep submission order: if A runs from the loop above
    // while B waits, excl_n is 1 and a new C goes behind B.
    if (t->excl_n || task_in_flight(t)) {
        exclusive_append(t, f, argc, argv);
    } else {
        __task_unlock(t);
        // Runs on the caller's thread with the caller's own words, and with the lock released so
        // that f can call back into the task.
        f(&t->base, YARX_TASK_DONE, 0, argc, argv);
        __task_lock(t);
    }
    __task_unlock(t);
    if (!fixed)
        refobj_rdunlock(&t->base);
    refobj_put(&t->base);
    return 0;
}

int yarx_task_exclusive_exec(int id, yarx_task_fn f, uintptr_t argc, ...)
{
    if (argc > ARGV_MAX_WORDS)
        return (int)err_ret(-E2BIG);
    ARGV_FROM_VARIADIC(argv, argc);
    return (int)err_ret(exclusive_exec(id, f, argc, argv));
}

int yarx_task_exclusive_exec_args(int id, yarx_task_fn f, uintptr_t argc, va_list args)
{
    if (argc > ARGV_MAX_WORDS)
        return (int)err_ret(-E2BIG);
    // The array has a fixed size, so the limit must be checked before the words are read into it.
    uintptr_t words[ARGV_MAX_WORDS];
    return (int)err_ret(exclusive_exec(id, f, argc, argv_from_va(words, argc, args)));
}

int yarx_task_exclusive_exec_argv(int id, yarx_task_fn f, uintptr_t argc, uintptr_t argv[])
{
    return (int)err_ret(exclusive_exec(id, f, argc, argv));
}
