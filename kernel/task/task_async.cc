// Asynchronous operations (type 4): the start on a "GENP" thread, the wait
// function on the task's "AsyncObjectWait" queue, completion reports and
// their done phases, the forcing timer, and the type's part of a clear.
#include <errno.h>

#include <cstdlib>

#include "kernel/mpqp/mpqp.h"
#include "kernel/task/task.h"
#include "kernel/timer/timer.h"
#include "lib/base/err.h"
#include "lib/base/log.h"
#include "lib/idtable.h"
#include "lib/rbtree.h"

#define WAIT_QUEUE_LEVEL 2
#define WAIT_QUEUE_MAX 10000

// A new "AsyncObjectWait" queue, or the negated error of its creation.
static int wait_queue_new(void)
{
    int q = yarx_mpq_create_flags(MPQ_F_EAGAIN, WAIT_QUEUE_LEVEL, WAIT_QUEUE_MAX, "AsyncObjectWait", nullptr,
                                  nullptr, nullptr);
    if (q != -1)
        return q;
    int e = *yarx_errno_ptr();
    return -(e ? e : EINVAL);
}

int task_async_init(task *t, yarx_task_wait_fn wait_f)
{
    yarx_rb_root_init(&t->async_ops, __task_op_seq_cmp);
    t->wait_f = wait_f;
    t->async_pending = 0;
    if (wait_f) {
        int q = wait_queue_new();
        if (q < 0)
            return q;
        t->wait_q = q;
    }
    return 0;
}

static async_op *find_op(task *t, int64_t seq)
{
    rb_node *n = yarx_find_rb_node(&t->async_ops, nullptr, seq);
    return n ? rb_entry(n, async_op, node) : nullptr;
}

static void pending_done(task *t)
{
    if (--t->async_pending == 0)
        t->async_q = -1;
}

/* ---- the do phase and the wait call ---- */

// An operation a clear forgot has had its discarded call: the host may have
// released what its words point at, so its wait function is not called.
static void async_op_wait(const int64_t *, void *obj, uintptr_t argc, uintptr_t argv[])
{
    if (!obj || obj == INVALID_REFOBJ || task_cleared_seq((task *)obj, (int64_t)argv[1]))
        return;
    ((yarx_task_wait_fn)argv[0])((refobj *)obj, (int64_t)argv[1], argc - TASK_WAIT_WORDS, argv + TASK_WAIT_WORDS);
}

// The record is the do phase's own while it is marked as running.
static void queue_wait(task *t, async_op *rec)
{
    int32_t wq = __atomic_load_n(&t->wait_q, __ATOMIC_RELAXED);
    if (id_invalid(wq) || task_cleared_seq(t, rec->seq) || rec->argc > ARGV_MAX_WORDS - TASK_WAIT_WORDS)
        return;
    uintptr_t words[ARGV_MAX_WORDS];
    words[0] = (uintptr_t)t->wait_f;
    words[1] = (uintptr_t)rec->seq;
    for (uint64_t i = 0; i < rec->argc; i++)
        words[TASK_WAIT_WORDS + i] = rec->argv[i];
    // A full wait queue refuses; that operation's wait function is not called.
    yarx_mpq_queue_argv(wq, -1, t->base.id, "____task_async_op_wait_f", async_op_wait,
                        (uintptr_t)rec->argc + TASK_WAIT_WORDS, words);
}

// The record is found by number: a clear may have discarded it meanwhile.
static void async_op_do(const int64_t *tick, void *obj, uintptr_t, uintptr_t argv[])
{
    if (obj == INVALID_REFOBJ)
        return;
    task *t = (task *)obj;
    if (refobj_rdlock(&t->base))
        return;
    int64_t seq = (int64_t)argv[0];
    __task_lock(t);
    async_op *rec = find_op(t, seq);
    if (rec)
        rec->flags |= ASYNC_OP_DOING;
    __task_unlock(t);
    if (rec) {
        task_op_call(&t->base, YARX_TASK_DO, seq, rec->f, rec->name, tick, (uintptr_t)rec->argc, rec->argv);
        if (t->wait_f)
            queue_wait(t, rec);
    }
    __task_lock(t);
    pending_done(t);
    if (rec) {
        rec->flags &= ~ASYNC_OP_DOING;
        if (rec->flags & ASYNC_OP_LET_GO)
            yarx_free(rec);
    }
    __task_unlock(t);
    refobj_rdunlock(&t->base);
}

/* ---- submission ---- */

int __task_async_op_submit(task *t, const char *name, yarx_task_fn f, uintptr_t argc, const uintptr_t *argv,
                           resume_waiter *waiter)
{
    int64_t seq = t->next_seq;
    async_op *rec = async_op_new(seq, name, waiter, (int64_t)yarx_tick_now(), f, argc, argv);
    bool pinned = false;
    if (id_invalid(t->async_q)) {
        int32_t q = __genp_pin_q();
        YARX_BUG_ON(q == -1, __LINE__, "tsk->async_q < 0");
        t->async_q = q;
        pinned = true;
    }
    t->async_pending++;
    yarx_rb_insert_node(&t->async_ops, &rec->node);
    if (task_serial(t))
        order_append(t, seq);
    t->next_seq = seq_next(seq);
    int32_t qid = t->async_q;
    __task_unlock(t);
    int r = yarx_mpq_run(qid, -1, t->base.id, "__task_async_op_do", async_op_do, 1, (uintptr_t)seq);
    int e = r < 0 ? *yarx_errno_ptr() : 0;
    __task_lock(t);
    if (pinned)
        __genp_unpin_q(qid); // the binding in async_q stays while a do phase is pending
    if (r >= 0)
        return r;
    pending_done(t);
    // A report may have completed it while the lock was released.
    if (find_op(t, seq) == rec) {
        __rb_erase(&rec->node, &t->async_ops);
        yarx_free(rec); // the submitter drops the waiter's reference
    }
    if (task_serial(t))
        __task_op_skip(t, seq, false);
    return -(e ? e : EINVAL);
}

/* ---- the forcing timer ---- */

static void kill_timer(int32_t id);

static void waiting_timer_f(int, const int64_t *, uintptr_t, uintptr_t argv[])
{
    int err;
    task *t = task_get((int32_t)argv[0], 0, &err);
    if (!t)
        return;
    if (refobj_rdlock(&t->base) == 0) {
        __task_lock(t);
        __task_launch_waiting_op(t, true);
        __task_unlock(t);
        refobj_rdunlock(&t->base);
    }
    refobj_put(&t->base);
}

bool task_async_waiting_added(task *t)
{
    if (t->wait_n < TASK_FORCE_MIN_WAITING || t->wait_timer != -1)
        return false;
    t->wait_timer = TASK_TIMER_ARMING;
    return true;
}

// A new timer's lock is taken as it is made, and the callback takes the
// task lock under it: the arm is made with the task lock released.
void task_async_arm(task *t)
{
    int32_t qid = task_fixed(t) ? t->curr_done_q : yarx_mpq_main();
    bool pinned = false;
    if (id_invalid(qid)) { // no main queue: a "GENP" thread keeps the timer
        qid = __genp_pin_q();
        YARX_BUG_ON(qid == -1, __LINE__, "mpq_id < 0");
        pinned = true;
    }
    int timer = yarx_mpq_set_timer(qid, TASK_FORCE_INTERVAL_MS, waiting_timer_f, nullptr, 1,
                                   (uintptr_t)t->base.id);
    YARX_BUG_ON(timer == -1, __LINE__, "tsk->wait_timer < 0");
    if (pinned)
        __genp_unpin_q(qid);
    __task_lock(t);
    bool wanted = t->wait_timer == TASK_TIMER_ARMING;
    if (wanted)
        t->wait_timer = timer;
    __task_unlock(t);
    if (!wanted) // the last completion or a clear came first
        kill_timer(timer);
}

static void kill_timer(int32_t id)
{
    if (mpq_timer *tm = timer_get(id)) {
        timer_kill(tm);
        timer_put(tm);
    }
}

// Its callback takes the task lock under the timer's: killed without it.
// One being armed is left to its arming thread.
static void kill_forcing_timer(task *t)
{
    int32_t id = t->wait_timer;
    if (id == -1)
        return;
    t->wait_timer = -1;
    if (id == TASK_TIMER_ARMING)
        return;
    __task_unlock(t);
    kill_timer(id);
    __task_lock(t);
}

/* ---- completion ---- */

static void complete(task *t, async_op *rec, const int64_t *tick)
{
    if (task_serial(t)) {
        rec->tick = *tick;
        task_done d = {rec->seq, rec->name, &rec->tick, rec->f, (uintptr_t)rec->argc, rec->argv, rec->waiter, rec};
        __task_op_done_in_order(t, &d);
        return;
    }
    __task_unlock(t);
    task_done d = {rec->seq, rec->name, tick, rec->f, (uintptr_t)rec->argc, rec->argv, rec->waiter, nullptr};
    __task_op_call_done(t, YARX_TASK_DONE, &d);
    __resume_ctx_reset(mpq_this()->cur_ctx);
    __task_lock(t);
    async_op_free(rec);
}

static void async_op_done(const int64_t *tick, void *obj, uintptr_t, uintptr_t argv[])
{
    if (obj == INVALID_REFOBJ)
        return;
    task *t = (task *)obj;
    if (refobj_rdlock(&t->base))
        return;
    __task_lock(t);
    int64_t opaque = (int64_t)argv[0];
    // "The oldest" was one that a clear since the report has forgotten.
    bool stale = (int64_t)argv[1] != t->clear_mark;
    rb_node *n = opaque ? yarx_find_rb_node(&t->async_ops, nullptr, opaque)
                 : stale ? nullptr
                         : rb_first(&t->async_ops);
    if (n) {
        __rb_erase(n, &t->async_ops);
        complete(t, rb_entry(n, async_op, node), tick);
    }
    if (!task_fixed(t)) {
        YARX_BUG_ON(t->curr_done_q != this_mpq_id(), __LINE__, "tsk->curr_done_q != this_mpq_id ()");
        if (--t->done_refs == 0)
            t->curr_done_q = -1;
    }
    if (n) {
        if (!t->async_ops.count)
            kill_forcing_timer(t);
        task_after_done(t);
    }
    __task_unlock(t);
    refobj_rdunlock(&t->base);
}

static int async_report(int32_t id, int64_t opaque)
{
    int r;
    task *t = task_get(id, -ESRCH, &r);
    if (!t)
        return r;
    if (!task_async(t)) {
        r = -EINVAL;
    } else if (refobj_rdlock(&t->base)) {
        r = -EPERM;
    } else {
        __task_lock(t);
        uintptr_t words[2] = {(uintptr_t)opaque, (uintptr_t)t->clear_mark};
        r = __task_queue_done_f(t, "__task_async_op_done", async_op_done, 2, words);
        __task_unlock(t);
        refobj_rdunlock(&t->base);
    }
    refobj_put(&t->base);
    return r;
}

int yarx_task_async_done(int id) { return (int)err_ret(async_report(id, 0)); }

int yarx_task_async_done_opaque(int id, int64_t seq) { return (int)err_ret(async_report(id, seq)); }

/* ---- clearing ---- */

// The wait queue ends with the lock released: a wait function may be about
// to report to this task. On that queue's own thread it is only asked to quit.
static void end_wait_queue(task *t, int32_t wq)
{
    __task_unlock(t);
    mpq *self = mpq_this();
    if (self && self->id == wq)
        __mpq_quit(self);
    else
        __mpq_wait(wq, 1, 0);
    __task_lock(t);
}

// A task that lives on (a clear, not its destruction) gets a new wait queue,
// in place before the old one ends, so that an operation started meanwhile
// has its wait call in one or the other (an ending queue runs what it holds).
// Without one (its creation failed) later wait calls are refused and ignored.
static void swap_wait_queue(task *t)
{
    int32_t fresh = -1;
    if (!(__atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE) & REFOBJ_F_DESTROYED)) {
        __task_unlock(t);
        fresh = wait_queue_new();
        __task_lock(t);
        if (fresh < 0)
            fresh = -1;
    }
    int32_t old = t->wait_q; // another clear may have swapped it meanwhile
    __atomic_store_n(&t->wait_q, fresh, __ATOMIC_RELAXED);
    if (!id_invalid(old))
        end_wait_queue(t, old);
}

void task_async_clear(task *t, rb_root *ops)
{
    task_discard_records(t, ops);
    if (!id_invalid(t->wait_q))
        swap_wait_queue(t);
    kill_forcing_timer(t);
}
