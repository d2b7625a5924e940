// Calls and the loop: filling and reading a call's cell, the three ways of
// calling, enqueueing under the target's limit, the wake-up handshake, one
// call with its object and its done run, the performance hook and the loop.
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "kernel/mpq/inbox_ops.h"
#include "kernel/mpq/mpq.h"
#include "kernel/refobj/refobj.h"
#include "kernel/timer/timer.h"
#include "lib/argv.h"
#include "lib/base/err.h"
#include "os/linux/arch.h"
#include "os/linux/kernel/clock.h"

#define SYNC_DONE 0x99u

static mpq_perf_hook perf_hook;

static inline uint64_t bytes_of(uint64_t argc_word)
{
    return (argc_word & MPQ_DATA_BIT) ? (argc_word & MPQ_DATA_LEN_MASK) : argc_word * sizeof(uintptr_t);
}

/* ---- one invocation ---- */

void __mpq_invoke_fn(mpq *q, int32_t done_qid, void *object, const char *name, mpq_fn f, const int64_t *tick,
                     uint64_t argc_word, const void *args)
{
    int32_t saved_done = q->running_done_qid;
    mpq_held *saved_held = q->held;
    uint64_t saved_argc = q->running_argc;
    const void *saved_args = q->running_args;
    mpq_held node = {object, saved_held};
    q->held = &node;
    q->running_done_qid = done_qid;
    q->running_argc = argc_word;
    q->running_args = args;

    mpq_perf_hook hook = __atomic_load_n(&perf_hook, __ATOMIC_RELAXED);
    uint64_t t0 = hook ? yarx_tick_us() : 0;
    f(tick, object, (uint32_t)(argc_word & MPQ_DATA_LEN_MASK), (uintptr_t *)args);
    if (hook) {
        uint64_t t1 = yarx_tick_us();
        uint32_t queue_us = (uint32_t)t0 - (uint32_t)*tick * 1000u;
        hook(name, object == INVALID_REFOBJ, queue_us, (uint32_t)(t1 - t0));
    }

    q->running_done_qid = saved_done;
    q->held = saved_held;
    q->running_argc = saved_argc;
    q->running_args = saved_args;
}

/* ---- one call with its object and its done run ---- */

static void __mpq_exec_call(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f,
                            const int64_t *tick, uint64_t argc_word, const void *args)
{
    for (;;) {
        void *object = nullptr;
        refobj *o = nullptr;
        bool locked = false, lockfree = false;
        if (!id_invalid(ref_id)) {
            o = refobj_get(ref_id);
            if (!o) {
                object = INVALID_REFOBJ;
            } else {
                if (!(q->reg_flags & MPQ_F_NOLOCK)) {
                    __rwlock_rdlock(&o->lock);
                    locked = true;
                }
                // One atomic look: a destroy may set its mark in the same word now.
                uint32_t of = __atomic_load_n(&o->flags, __ATOMIC_ACQUIRE);
                if (of & REFOBJ_F_DESTROYED) {
                    if (locked)
                        __rwlock_rdunlock(&o->lock);
                    refobj_put(o);
                    o = nullptr;
                    object = INVALID_REFOBJ;
                } else {
                    if (!locked && (of & REFOBJ_F_TRACK)) {
                        arch_atomic_inc(&o->lockfree_holders);
                        lockfree = true;
                    }
                    object = o;
                }
            }
        }
        __mpq_invoke_fn(q, done_qid, object, name, f, tick, argc_word, args);
        if (o) {
            if (locked)
                __rwlock_rdunlock(&o->lock);
            if (lockfree)
                arch_atomic_dec(&o->lockfree_holders);
            refobj_put(o);
        }

        if (id_invalid(done_qid) || object == INVALID_REFOBJ)
            return;
        if (done_qid == q->id) {
            done_qid = -1;
            continue;
        }
        if (mpq *dq = mpq_get(done_qid)) {
            __mpq_queue_call(dq, MPQ_SEND_FORCE, 0, -1, ref_id, (argc_word & MPQ_DATA_BIT) != 0, name, f,
                             bytes_of(argc_word), args);
            mpq_put(dq);
        } else {
            __mpq_invoke_fn(q, -1, INVALID_REFOBJ, name, f, tick, argc_word, args);
        }
        return;
    }
}

/* ---- enqueue ----
 * Senders take a place in the queue's inbox (kernel/mpq/inbox.h) and fill
 * its cell; the queue's thread runs the cells in the order of their places.
 * The call-queue lock is only taken by a sender that must wait for room. */

// A sender's watch for room before it sleeps (a few microseconds of pauses).
#define ROOM_SPIN_ROUNDS 256

// The full queue's slow path: EAGAIN for a queue with that flag, EINTR once
// the sender's own queue quits, else waits for room; the cell of the place
// taken, or null with *err set.
static mpq_cell *wait_for_room(mpq *q, mpq *c, int *err, uint32_t *tag)
{
    // Room usually comes back within microseconds: watch for it a little
    // before sleeping on the room condition (a queue with EAGAIN answers at once).
    if (!(mpq_flags(q) & MPQ_F_EAGAIN)) {
        for (int i = 0; i < ROOM_SPIN_ROUNDS; i++) {
            __builtin_ia32_pause();
            if (mpq_cell *cell = inbox_reserve(q, false, tag))
                return cell;
        }
    }
    mpq_cell *cell;
    *err = 0;
    os_lock_lock(&q->call_lock);
    while (!(cell = inbox_reserve(q, false, tag))) {
        if (q->flags & MPQ_F_EAGAIN) {
            *err = -EAGAIN;
            break;
        }
        if (c && __atomic_load_n(&c->quit, __ATOMIC_ACQUIRE)) {
            *err = -EINTR;
            break;
        }
        // Announce the wait before the last look at the room: the runner
        // adds to finished before it looks at blocked, so one of the two
        // always sees the other.
        __atomic_add_fetch(&q->blocked, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&q->tail.sent, __ATOMIC_SEQ_CST) - __atomic_load_n(&q->finished, __ATOMIC_SEQ_CST) >=
            q->max)
            __cond_wait(&q->room, &q->call_lock); // whoever woke it took it off blocked
        else
            __atomic_sub_fetch(&q->blocked, 1, __ATOMIC_RELAXED);
    }
    os_lock_unlock(&q->call_lock);
    return cell;
}

static inline bool must_refuse_done(int32_t done_qid)
{
    mpq *c = mpq_current;
    return c && __atomic_load_n(&c->exited, __ATOMIC_RELAXED) && done_qid == c->id;
}

// A synchronous caller watches for its call's end a while (about 20 us of
// pauses) before it sleeps: a short call then costs it no wake-up.
#define SYNC_SPIN_ROUNDS 1024

static void sync_wait(os_handshake *done)
{
    for (int i = 0; i < SYNC_SPIN_ROUNDS; i++) {
        if (os_handshake_peek(done) == SYNC_DONE)
            break;
        __builtin_ia32_pause();
    }
    os_handshake_wait(done, 0, -1);
}

// What a call keeps in its cell's data (see inbox.h): its sizes, and the
// heap copy when they do not fit, taken before any place is, so a refused
// allocation leaves the inbox whole.
struct cell_plan {
    size_t copy, name_len;
    char *heap;
};

static bool plan_cell(cell_plan *p, bool sync, size_t len, const char *name)
{
    p->copy = sync ? 0 : len;
    p->name_len = name ? strlen(name) + 1 : 0;
    p->heap = nullptr;
    size_t head = sync ? 2 * sizeof(void *) : 0;
    if (head + p->copy + p->name_len <= MPQ_CELL_DATA)
        return true;
    p->heap = (char *)yarx_malloc(p->copy + p->name_len);
    return p->heap != nullptr;
}

static inline void put_ptr(char *d, const void *p) { memcpy(d, &p, sizeof p); }

static inline void *get_ptr(const char *d)
{
    void *p;
    memcpy(&p, d, sizeof p);
    return p;
}

static void fill_cell(mpq_cell *cell, const cell_plan *p, os_handshake *sync, const char *name, const void *args)
{
    cell->kind = (name ? MPQ_CELL_NAMED : 0) | (p->heap ? MPQ_CELL_HEAP : 0) | (sync ? MPQ_CELL_SYNC : 0);
    char *d = cell->data;
    if (sync) {
        put_ptr(d, args);
        put_ptr(d + sizeof(void *), sync);
        d += 2 * sizeof(void *);
    }
    char *buf = d;
    if (p->heap) {
        put_ptr(d, p->heap);
        buf = p->heap;
    }
    if (p->copy)
        memcpy(buf, args, p->copy);
    if (name)
        memcpy(buf + p->copy, name, p->name_len);
}

int __mpq_queue_call(mpq *q, int force, int sync, int32_t done_qid, int32_t ref_id, int data, const char *name,
                     mpq_fn f, size_t len, const void *args)
{
    mpq *c = mpq_current;
    if (must_refuse_done(done_qid))
        return -EPERM;

    cell_plan plan;
    if (!plan_cell(&plan, sync, len, name))
        abort();

    uint32_t tag;
    mpq_cell *cell = inbox_reserve(q, force == MPQ_SEND_FORCE, &tag);
    if (!cell) {
        int err = -EAGAIN;
        if (force != MPQ_SEND_TRY)
            cell = wait_for_room(q, c, &err, &tag);
        if (!cell) {
            yarx_free(plan.heap);
            return err;
        }
    }

    os_handshake done;
    if (sync)
        os_handshake_init(&done, 0);
    cell->f = f;
    cell->argc_word = (uint32_t)(data ? (len | MPQ_DATA_BIT) : len / sizeof(uintptr_t));
    cell->done_qid = done_qid;
    cell->ref_id = ref_id;
    fill_cell(cell, &plan, sync ? &done : nullptr, name, args);
    cell->tick_low = (uint32_t)os_tick_ms_quick();
    inbox_publish(cell, tag);

    if (q != c && !mpq_light_wake(q))
        mpq_wakeup(q);

    if (sync) {
        sync_wait(&done);
        os_handshake_fini(&done);
    }
    return 0;
}

/* ---- the call step ---- */

// A cell's call as the runner needs it.
struct cell_call {
    const void *args;
    const char *name;
    os_handshake *sync;
    char *heap; // freed once the call ran
};

static inline void read_cell(const mpq_cell *cell, cell_call *v)
{
    const char *d = cell->data;
    const void *args = nullptr;
    v->sync = nullptr;
    if (cell->kind & MPQ_CELL_SYNC) {
        args = get_ptr(d);
        v->sync = (os_handshake *)get_ptr(d + sizeof(void *));
        d += 2 * sizeof(void *);
    }
    v->heap = (cell->kind & MPQ_CELL_HEAP) ? (char *)get_ptr(d) : nullptr;
    const char *buf = v->heap ? v->heap : d;
    size_t copy = 0;
    if (!(cell->kind & MPQ_CELL_SYNC)) {
        copy = bytes_of(cell->argc_word);
        args = copy || (cell->argc_word & MPQ_DATA_BIT) ? buf : nullptr;
    }
    v->args = args;
    v->name = (cell->kind & MPQ_CELL_NAMED) ? buf + copy : nullptr;
}

// The enqueue tick from its low 32 bits and a tick taken near it (within
// 24 days either way), exactly.
static inline int64_t full_tick(uint64_t near, uint32_t low)
{
    return (int64_t)near + (int32_t)(low - (uint32_t)near);
}

// Wakes one sender waiting for room. blocked counts the waiters announced
// and not yet woken, so a waking sender no longer draws a signal per call.
static void room_signal(mpq *q)
{
    os_lock_lock(&q->call_lock);
    if (q->blocked > 0 && __cond_signal(&q->room))
        __atomic_sub_fetch(&q->blocked, 1, __ATOMIC_RELAXED);
    os_lock_unlock(&q->call_lock);
}

// After a finished count is stored: a look at blocked, behind a full
// barrier when fenced (see MPQ_ROOM_FENCE).
static inline void room_look(mpq *q, bool fenced)
{
    if (fenced)
        arch_mb();
    if (__atomic_load_n(&q->blocked, __ATOMIC_RELAXED) > 0)
        room_signal(q);
}

// The room handshake: the finished count is stored before blocked is read.
// Only this thread writes finished, so a plain store does; the full barrier
// that orders it before the read comes every MPQ_ROOM_FENCE calls and at
// the step's end, so a sender that announced its wait as a call finished
// waits at most that many calls more, never for ever.
#define MPQ_ROOM_FENCE 32

// Counter cycles between activity marks within a step: some tens of
// microseconds at any clock rate, far below the tick's millisecond.
#define MPQ_MARK_CYCLES 100000u

int __mpq_run_calls(mpq *q)
{
    uint64_t now = os_tick_ms_quick();
    mpq_mark_activity_at(q, now);
    mpq_inbox_cursor at;
    int n = inbox_take(q, &at);
    if (!n)
        return 0;
    q->step_depth++;
    uint64_t marked = arch_cycles();
    for (int i = 0; i < n; i++) {
        mpq_cell *cell = inbox_walk(&at);
        cell_call v;
        read_cell(cell, &v);
        int64_t tick = full_tick(now, cell->tick_low);
        __mpq_exec_call(q, cell->done_qid, cell->ref_id, v.name, cell->f, &tick, cell->argc_word, v.args);
        __resume_ctx_reset(q->cur_ctx);
        yarx_free(v.heap);
        // A nested step may have run calls meanwhile: finished is re-read.
        __atomic_store_n(&q->finished, __atomic_load_n(&q->finished, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
        if (v.sync)
            os_handshake_finish(v.sync, SYNC_DONE);
        // The activity tick only moves by milliseconds: after quick calls
        // the counter says no mark is due yet.
        uint64_t c = arch_cycles();
        if (c - marked >= MPQ_MARK_CYCLES) {
            mpq_mark_activity(q);
            marked = c;
        }
        room_look(q, i % MPQ_ROOM_FENCE == MPQ_ROOM_FENCE - 1);
    }
    room_look(q, true);
    if (--q->step_depth == 0)
        inbox_release(q);
    return n;
}

/* ---- the loop ---- */

void __mpq_loop(mpq *q)
{
    q->in_loop = 1;
    for (;;) {
        int n = __mpq_run_calls(q);
        if (n > 0)
            q->calls_run += n;
        int m = __mpq_run_timers(q);
        if (m > 0)
            q->timers_fired += m;
        if (__atomic_load_n(&q->quit, __ATOMIC_ACQUIRE)) {
            q->exited = 1;
            break;
        }
        int64_t ms = mpq_timer_wait_ms(q);
        if (q->ops->wait(q, ms) < 0) {
            yarx_msleep(1500);
            abort();
        }
    }
    q->in_loop = 0;
}

/* ---- form entries ---- */

static void inline_run(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uint64_t argc_word,
                       const void *args)
{
    // Runs the call at once on the queue's own thread, ahead of whatever is in the inbox and
    // without taking a place, so a full queue does not stop it.
    int64_t tick = (int64_t)yarx_tick_now();
    // The nested call gets a resume context of its own, so resetting it afterwards leaves that of
    // the function still running untouched. Only key_base is carried over.
    resume_ctx fresh = {};
    fresh.key_base = q->cur_ctx->key_base;
    resume_ctx *prev = q->cur_ctx;
    q->cur_ctx = &fresh;
    __mpq_exec_call(q, done_qid, ref_id, name, f, &tick, argc_word, args);
    __resume_ctx_reset(&fresh);
    q->cur_ctx = prev;
}

int __mpq_invoke_argv(mpq *q, int inl, int sync, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f,
                      uintptr_t argc, const uintptr_t *argv)
{
    if (argv_call_bad((const void *)f, argc, argv))
        return -EINVAL;
    if (argc > MPQ_MAX_ARGS)
        return -E2BIG;
    if (inl && q == mpq_current) {
        if (must_refuse_done(done_qid))
            return -EPERM;
        inline_run(q, done_qid, ref_id, name, f, argc, argv);
        return 0;
    }
    return __mpq_queue_call(q, MPQ_SEND_WAIT, sync, done_qid, ref_id, 0, name, f, argc * sizeof(uintptr_t), argv);
}

int __mpq_invoke_data(mpq *q, int inl, int sync, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f,
                      size_t len, const void *data)
{
    if (argv_call_bad((const void *)f, len, data))
        return -EINVAL;
    if (len > MPQ_MAX_DATA)
        return -EMSGSIZE;
    if (inl && q == mpq_current) {
        if (must_refuse_done(done_qid))
            return -EPERM;
        inline_run(q, done_qid, ref_id, name, f, len | MPQ_DATA_BIT, data);
        return 0;
    }
    return __mpq_queue_call(q, MPQ_SEND_WAIT, sync, done_qid, ref_id, 1, name, f, len, data);
}

int __mpq_invoke_args(mpq *q, int inl, int sync, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f,
                      uintptr_t argc, va_list ap)
{
    if (argc > MPQ_MAX_ARGS)
        return -E2BIG;
    // These words may live on the stack: an asynchronous call copies them into its record, and a
    // synchronous or inline one is over before this returns.
    uintptr_t words[ARGV_MAX_WORDS];
    return __mpq_invoke_argv(q, inl, sync, done_qid, ref_id, name, f, argc, argv_from_va(words, argc, ap));
}

int __mpq_force_queue_argv(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc,
                           const uintptr_t *argv)
{
    if (must_refuse_done(done_qid))
        return 0;
    __mpq_queue_call(q, MPQ_SEND_FORCE, 0, done_qid, ref_id, 0, name, f, argc * sizeof(uintptr_t), argv);
    return 0;
}

int __mpq_force_queue_data(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, size_t len,
                           const void *data)
{
    if (must_refuse_done(done_qid))
        return 0;
    __mpq_queue_call(q, MPQ_SEND_FORCE, 0, done_qid, ref_id, 1, name, f, len, data);
    return 0;
}

int __mpq_try_queue_argv(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc,
                         const uintptr_t *argv)
{
    if (argv_call_bad((const void *)f, argc, argv))
        return -EINVAL;
    if (argc > MPQ_MAX_ARGS)
        return -E2BIG;
    return __mpq_queue_call(q, MPQ_SEND_TRY, 0, done_qid, ref_id, 0, name, f, argc * sizeof(uintptr_t), argv);
}

int mpq_force_queue_argv(int32_t qid, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc,
                         const uintptr_t *argv)
{
    // The reference keeps the queue alive while the record is pushed and the queue is woken.
    mpq *q = mpq_get(qid);
    if (!q)
        return (int)err_ret(-ESRCH);
    __mpq_force_queue_argv(q, done_qid, ref_id, name, f, argc, argv);
    mpq_put(q);
    return 0;
}

/* ---- entry points on a queue record ---- */

#define Q_VARIADIC(fn, inl, sync)                                                                              \
    int fn(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc, ...)          \
    {                                                                                                          \
        va_list ap;                                                                                            \
        va_start(ap, argc);                                                                                    \
        int r = __mpq_invoke_args(q, inl, sync, done_qid, ref_id, name, f, argc, ap);                          \
        va_end(ap);                                                                                            \
        return (int)err_ret(r);                                                                                \
    }
#define Q_ARGS(fn, inl, sync)                                                                                  \
    int fn(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc, va_list ap)   \
    {                                                                                                          \
        return (int)err_ret(__mpq_invoke_args(q, inl, sync, done_qid, ref_id, name, f, argc, ap));             \
    }
#define Q_ARGV(fn, inl, sync)                                                                                  \
    int fn(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc,               \
           const uintptr_t *argv)                                                                              \
    {                                                                                                          \
        return (int)err_ret(__mpq_invoke_argv(q, inl, sync, done_qid, ref_id, name, f, argc, argv));           \
    }
#define Q_DATA(fn, inl, sync)                                                                                  \
    int fn(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, size_t len, const void *data) \
    {                                                                                                          \
        return (int)err_ret(__mpq_invoke_data(q, inl, sync, done_qid, ref_id, name, f, len, data));            \
    }

// The two flags are inline and sync. Call runs inline on its own queue and otherwise waits, queue
// does neither, and run goes inline where it can but never waits.
Q_VARIADIC(mpq_call_q, 1, 1)
Q_ARGS(mpq_call_args_q, 1, 1)
Q_ARGV(mpq_call_argv_q, 1, 1)
Q_DATA(mpq_call_data_q, 1, 1)
Q_VARIADIC(mpq_queue_q, 0, 0)
Q_ARGS(mpq_queue_args_q, 0, 0)
Q_ARGV(mpq_queue_argv_q, 0, 0)
Q_DATA(mpq_queue_data_q, 0, 0)
Q_VARIADIC(mpq_run_q, 1, 0)
Q_ARGS(mpq_run_args_q, 1, 0)
Q_ARGV(mpq_run_argv_q, 1, 0)
Q_DATA(mpq_run_data_q, 1, 0)

/* ---- held-object tests ---- */

int __running_refobj(const void *object)
{
    // Searches the whole chain of nested invocations, so an object held by an outer function
    // counts too. Null and INVALID_REFOBJ are turned away first because nodes of calls without a
    // live object hold those values.
    mpq *q = mpq_current;
    if (!q || !object || object == INVALID_REFOBJ)
        return 0;
    for (const mpq_held *h = q->held; h; h = h->next)
        if (h->object == object)
            return 1;
    return 0;
}

int __running_refobj_locked(const void *object)
{
    // A queue with MPQ_F_NOLOCK runs its functions without the object's read lock, so there
    // holding the object does not mean it is locked.
    mpq *q = mpq_current;
    return q && !(q->reg_flags & MPQ_F_NOLOCK) && __running_refobj(object);
}

/* ---- the performance hook ---- */

// Only while no library thread runs, so no call reads the hook as it changes.
int mpq_set_perf_hook(mpq_perf_hook hook)
{
    __rwlock_rdlock(&mpq_ids.lock);
    int busy = mpq_library_threads != 0;
    if (!busy) {
        arch_wmb();
        __atomic_store_n(&perf_hook, hook, __ATOMIC_RELEASE);
    }
    __rwlock_rdunlock(&mpq_ids.lock);
    return busy ? -EPERM : 0;
}

mpq_perf_hook mpq_get_perf_hook(void) { return __atomic_load_n(&perf_hook, __ATOMIC_ACQUIRE); }
