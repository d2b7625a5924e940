// Tasks: the reference-object type, creation and destruction, lookups, the
// lock rule, the number comparator and the read-only exports.
#include "kernel/task/task.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "kernel/task/perf.h"
#include "lib/base/err.h"
#include "lib/idtable.h"
#include "lib/rbtree.h"

/* ---- the type ---- */

static int task_ctor(refobj *obj, void *arg, void (*dtor)(void *), int track, int recursive, va_list more)
{
    int r = __refobj_ctor(obj, arg, dtor, track, recursive, more);
    if (r < 0)
        return r;
    task *t = (task *)obj;
    // These reads must match, in order and type, the values yarx_task_create passes after the two
    // 1s: type, serial, done_q, propagate, wait_f.
    int type = va_arg(more, int);
    int serial = va_arg(more, int);
    int32_t done_q = va_arg(more, int32_t);
    int propagate = va_arg(more, int);
    yarx_task_wait_fn wait_f = va_arg(more, yarx_task_wait_fn);
    t->flags = (uint32_t)type | (serial ? TASK_F_SERIAL : 0);
    if (id_invalid(done_q)) {
        // Propagation needs a fixed done queue; without one the base built above is undone before
        // failing.
        if (propagate) {
            __refobj_dtor(obj);
            return -EINVAL;
        }
        t->curr_done_q = -1;
    } else {
        t->curr_done_q = done_q; // taken as given: the queue need not exist yet
        t->flags |= TASK_F_FIXED_DONE | (propagate ? TASK_F_PROPAGATE : 0);
    }
    t->done_refs = 0;
    os_lock_init(&t->lock);
    // Numbering starts at 1 because 0 has other meanings: no clear yet in clear_mark, "the oldest"
    // in a completion report.
    t->next_seq = 1;
    yarx_rb_root_init(&t->buffered, __task_op_seq_cmp);
    // Must come before task_async_init, which puts a real queue in wait_q when there is a wait
    // function.
    t->wait_q = t->wait_timer = t->async_q = -1;
    if (type == TASK_TYPE_ASYNC && (r = task_async_init(t, wait_f)) < 0) {
        os_lock_destroy(&t->lock);
        __refobj_dtor(obj);
        return r;
    }
    return 0;
}

static void task_dtor(refobj *obj)
{
    task *t = (task *)obj;
    // __task_clear_all expects the lock held and drops it around the discarded calls, so the lock
    // can only be destroyed after it returns.
    __task_lock(t);
    __task_clear_all(t);
    __task_unlock(t);
    os_lock_destroy(&t->lock);
    __refobj_dtor(obj);
}

const refobj_type task_refobj_type = {sizeof(task), task_ctor, task_dtor};

task *task_get(int32_t id, int missing, int *err)
{
    refobj *obj = refobj_get(id);
    if (!obj) {
        *err = missing;
        return nullptr;
    }
    // The reference is already held here, so an object of another kind must be put back. On
    // success the caller owes the refobj_put.
    if (obj->type != &task_refobj_type) {
        refobj_put(obj);
        *err = -EINVAL;
        return nullptr;
    }
    return (task *)obj;
}

/* ---- the lock rule ---- */

static bool lock_skipped(const task *t)
{
    if (task_async(t) || !task_fixed(t))
        return false;
    mpq *q = mpq_this();
    return q && !__atomic_load_n(&q->exited, __ATOMIC_RELAXED) && q->id == t->curr_done_q;
}

void __task_lock(task *t)
{
    if (!lock_skipped(t))
        os_lock_lock(&t->lock);
}

void __task_unlock(task *t)
{
    // The rule is evaluated afresh, not remembered from __task_lock, so a lock and its unlock must
    // run on the same thread.
    if (!lock_skipped(t))
        os_lock_unlock(&t->lock);
}

/* ---- numbers ---- */

int __task_op_seq_cmp(rb_node *node, rb_node *other, va_list args)
{
    int64_t a = rb_entry(node, async_op, node)->seq;
    // An insertion compares two nodes; a lookup passes null for other and the number as the extra
    // argument, as find_op does.
    int64_t b = other ? rb_entry(other, async_op, node)->seq : va_arg(args, int64_t);
    // Wrap-aware: with a = INT64_MAX and b = INT64_MIN the difference wraps to -1, so a counts as
    // older although it is the larger value.
    return a == b ? 0 : seq_older(a, b) ? -1 : 1;
}

bool task_cleared_seq(const task *t, int64_t seq)
{
    int64_t mark = __atomic_load_n(&t->clear_mark, __ATOMIC_ACQUIRE);
    // With a mark of 8, number 7 is cleared and 8 is not. The zero test matters once numbers have
    // wrapped: a negative one would count as older than 0.
    return mark != 0 && seq_older(seq, mark);
}

void task_op_call(refobj *obj, int phase, int64_t seq, yarx_task_fn f, const char *name, const int64_t *tick,
                  uintptr_t argc, const uintptr_t *argv)
{
    task_perf p;
    task_perf_start(&p);
    f(obj, phase, seq, argc, (uintptr_t *)argv);
    task_perf_report(&p, name, phase == YARX_TASK_DISCARDED, task_perf_latency(p.t0, tick));
}

/* ---- exports ---- */

int yarx_task_create(void *arg, void (*dtor)(void *), int type, int serial, int done_q, int propagate,
                     yarx_task_wait_fn wait_f)
{
    // The constructor ORs type into flags unmasked, so this range check keeps it clear of the flag
    // bits at the top.
    if (type < 0 || type > TASK_TYPE_ASYNC || (wait_f && type != TASK_TYPE_ASYNC))
        return (int)err_ret(-EINVAL);
    refobj *obj = err_ret_ptr(__refobj_create(&task_refobj_type, arg, dtor, 1, 1, type, serial, (int32_t)done_q,
                                              propagate, wait_f));
    return obj ? obj->id : -1;
}

int yarx_task_get_type(int id)
{
    int err;
    task *t = task_get(id, -ESRCH, &err);
    if (!t)
        return (int)err_ret(err);
    int type = task_type_of(t);
    refobj_put(&t->base);
    return type;
}

int yarx_task_waiting_ops_count(int id)
{
    int err;
    task *t = task_get(id, -ESRCH, &err);
    if (!t)
        return (int)err_ret(err);
    // A snapshot taken without the lock: the count may have changed by the time the caller sees
    // it.
    uint64_t n = __atomic_load_n(&t->wait_n, __ATOMIC_RELAXED);
    refobj_put(&t->base);
    return (int)(uint32_t)n;
}
