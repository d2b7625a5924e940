// Calls and the loop: call records, the three ways of calling, enqueueing
// under the target's limit, the wake-up handshake, one call with its object
// and its done run, the performance hook and the loop.
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "kernel/mpq/mpq.h"
#include "kernel/refobj/refobj.h"
#include "kernel/timer/timer.h"
#include "lib/argv.h"
#include "lib/base/err.h"
#include "os/linux/arch.h"
#include "os/linux/kernel/clock.h"

// One allocation: the fixed part, then (asynchronous calls) the argument
// copy, then the name copy.
struct mpq_call {
    mpq_call *next;
    uint32_t small; // a record of the recycled size
    int64_t tick;
    os_handshake *sync; // a synchronous call's: SYNC_DONE once it ran
    int32_t done_qid;
    int32_t ref_id;
    char *name;
    mpq_fn f;
    uint64_t argc_word;
    const void *args;
};

#define SYNC_DONE 0x99u

static mpq_perf_hook perf_hook;

/* ---- record recycling ----
 * Records that fit MPQ_REC_SMALL bytes are recycled instead of going back to
 * the heap: the queue's thread pushes finished ones onto the queue's spare
 * stack (a lock-free push of a batch), and a sender whose own cache is empty takes that
 * whole stack with one exchange into a cache of its thread. Taking the whole
 * stack, never one node, keeps the stack free of the ABA problem. */

#define MPQ_REC_SMALL 128
#define MPQ_SPARE_MAX 1024

static __thread mpq_call *rec_cache __attribute__((tls_model("initial-exec")));

static mpq_call *rec_alloc(mpq *q, size_t size)
{
    if (size > MPQ_REC_SMALL) {
        mpq_call *rec = (mpq_call *)yarx_malloc(size);
        if (rec)
            rec->small = 0;
        return rec;
    }
    mpq_call *rec = rec_cache;
    if (!rec && __atomic_load_n(&q->spare, __ATOMIC_RELAXED) && os_thread_arm_exit_hook()) {
        rec = __atomic_exchange_n(&q->spare, nullptr, __ATOMIC_ACQUIRE);
        __atomic_store_n(&q->spare_n, 0, __ATOMIC_RELAXED);
    }
    if (rec) {
        rec_cache = rec->next;
        return rec;
    }
    rec = (mpq_call *)yarx_malloc(MPQ_REC_SMALL);
    if (rec)
        rec->small = 1;
    return rec;
}

static void rec_free(mpq *q, mpq_call *rec)
{
    if (!rec->small || __atomic_load_n(&q->spare_n, __ATOMIC_RELAXED) >= MPQ_SPARE_MAX) {
        yarx_free(rec);
        return;
    }
    mpq_call *top = __atomic_load_n(&q->spare, __ATOMIC_RELAXED);
    do
        rec->next = top;
    while (!__atomic_compare_exchange_n(&q->spare, &top, rec, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    __atomic_add_fetch(&q->spare_n, 1, __ATOMIC_RELAXED);
}

// The queue thread's finished records, gathered during a call step and
// pushed onto the spare stack MPQ_SPARE_BATCH at a time: the spare stack
// shares its line with the finished count that senders waiting for room
// read, so one push per batch instead of one per call.
#define MPQ_SPARE_BATCH 32
struct spare_batch {
    mpq_call *head, *tail;
    int32_t n;
};

static void rec_free_chain(mpq_call *rec);

static void spare_flush(mpq *q, spare_batch *b)
{
    if (!b->n)
        return;
    if (__atomic_load_n(&q->spare_n, __ATOMIC_RELAXED) + b->n > MPQ_SPARE_MAX) {
        rec_free_chain(b->head);
    } else {
        mpq_call *top = __atomic_load_n(&q->spare, __ATOMIC_RELAXED);
        do
            b->tail->next = top;
        while (!__atomic_compare_exchange_n(&q->spare, &top, b->head, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
        __atomic_add_fetch(&q->spare_n, b->n, __ATOMIC_RELAXED);
    }
    *b = {};
}

static void spare_add(mpq *q, spare_batch *b, mpq_call *rec)
{
    if (!rec->small) {
        yarx_free(rec);
        return;
    }
    rec->next = b->head;
    if (!b->head)
        b->tail = rec;
    b->head = rec;
    if (++b->n == MPQ_SPARE_BATCH)
        spare_flush(q, b);
}

static void rec_free_chain(mpq_call *rec)
{
    while (rec) {
        mpq_call *next = rec->next;
        yarx_free(rec);
        rec = next;
    }
}

void mpq_thread_exit(void)
{
    rec_free_chain(rec_cache);
    rec_cache = nullptr;
}

void mpq_free_spares(mpq *q) { rec_free_chain(__atomic_exchange_n(&q->spare, nullptr, __ATOMIC_ACQUIRE)); }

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
 * Senders push records onto the queue's inbox, a lock-free stack, after
 * reserving their place in the sent count; the queue's thread takes the
 * whole stack at once and runs it oldest first. The call-queue lock is only
 * taken by a sender that must wait for room. */

// Takes one place below the queue's maximum, never overshooting it. The
// room is sent - finished; a sender looks at the queue thread's finished
// count only when its last look (finished_seen, on the senders' line) says
// the queue is full, so a sender far from the maximum reads no line the
// queue thread writes.
static inline bool reserve_slot(mpq *q)
{
    int64_t n = __atomic_load_n(&q->sent, __ATOMIC_RELAXED);
    for (;;) {
        if (n - __atomic_load_n(&q->finished_seen, __ATOMIC_RELAXED) >= q->max) {
            int64_t f = __atomic_load_n(&q->finished, __ATOMIC_SEQ_CST);
            if (n - f >= q->max)
                return false;
            __atomic_store_n(&q->finished_seen, f, __ATOMIC_RELAXED);
        }
        if (__atomic_compare_exchange_n(&q->sent, &n, n + 1, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return true;
    }
}

// A sender's watch for room before it sleeps (a few microseconds of pauses).
#define ROOM_SPIN_ROUNDS 256

// The full queue's slow path: EAGAIN for a queue with that flag, EINTR once
// the sender's own queue quits, else waits for room; 0 with a place taken.
static int wait_for_room(mpq *q, mpq *c)
{
    // Room usually comes back within microseconds: watch for it a little
    // before sleeping on the room condition (a queue with EAGAIN answers at once).
    if (!(mpq_flags(q) & MPQ_F_EAGAIN)) {
        for (int i = 0; i < ROOM_SPIN_ROUNDS; i++) {
            __builtin_ia32_pause();
            if (reserve_slot(q))
                return 0;
        }
    }
    int err = 0;
    os_lock_lock(&q->call_lock);
    while (!reserve_slot(q)) {
        if (q->flags & MPQ_F_EAGAIN) {
            err = -EAGAIN;
            break;
        }
        if (c && __atomic_load_n(&c->quit, __ATOMIC_ACQUIRE)) {
            err = -EINTR;
            break;
        }
        // Announce the wait before the last look at the room: the runner
        // adds to finished before it looks at blocked, so one of the two
        // always sees the other.
        __atomic_add_fetch(&q->blocked, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&q->sent, __ATOMIC_SEQ_CST) - __atomic_load_n(&q->finished, __ATOMIC_SEQ_CST) >= q->max)
            __cond_wait(&q->room, &q->call_lock);
        __atomic_sub_fetch(&q->blocked, 1, __ATOMIC_RELAXED);
    }
    os_lock_unlock(&q->call_lock);
    return err;
}

static inline void push_call(mpq *q, mpq_call *rec)
{
    mpq_call *top = __atomic_load_n(&q->inbox, __ATOMIC_RELAXED);
    do
        rec->next = top;
    while (!__atomic_compare_exchange_n(&q->inbox, &top, rec, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
}

static inline bool must_refuse_done(int32_t done_qid)
{
    mpq *c = mpq_current;
    return c && __atomic_load_n(&c->exited, __ATOMIC_RELAXED) && done_qid == c->id;
}

int __mpq_queue_call(mpq *q, int force, int sync, int32_t done_qid, int32_t ref_id, int data, const char *name,
                     mpq_fn f, size_t len, const void *args)
{
    mpq *c = mpq_current;
    if (must_refuse_done(done_qid))
        return -EPERM;

    size_t copy = sync ? 0 : len;
    size_t name_len = name ? strlen(name) + 1 : 0;
    size_t head = (sizeof(mpq_call) + 7) & ~(size_t)7;
    mpq_call *rec = rec_alloc(q, head + copy + name_len);
    if (!rec)
        abort();
    rec->next = nullptr;
    rec->done_qid = done_qid;
    rec->ref_id = ref_id;
    rec->f = f;
    rec->argc_word = data ? (len | MPQ_DATA_BIT) : len / sizeof(uintptr_t);
    rec->name = name ? (char *)rec + head + copy : nullptr;
    if (name)
        memcpy(rec->name, name, name_len);

    os_handshake done;
    if (sync) {
        rec->args = args;
        rec->sync = &done;
        os_handshake_init(&done, 0);
    } else {
        rec->sync = nullptr;
        if (copy) {
            memcpy((char *)rec + head, args, copy);
            rec->args = (char *)rec + head;
        } else {
            rec->args = data ? (char *)rec + head : nullptr;
        }
    }

    if (force == MPQ_SEND_FORCE) {
        __atomic_add_fetch(&q->sent, 1, __ATOMIC_SEQ_CST);
    } else if (!reserve_slot(q)) {
        int err = force == MPQ_SEND_TRY ? -EAGAIN : wait_for_room(q, c);
        if (err) {
            if (sync)
                os_handshake_fini(&done);
            rec_free(q, rec);
            return err;
        }
    }
    rec->tick = (int64_t)yarx_tick_now();
    push_call(q, rec);

    if (q != c)
        mpq_wakeup(q);

    if (sync) {
        os_handshake_wait(&done, 0, -1);
        os_handshake_fini(&done);
    }
    return 0;
}

/* ---- the call step ---- */

int __mpq_run_calls(mpq *q)
{
    mpq_mark_activity(q);
    if (!__atomic_load_n(&q->inbox, __ATOMIC_RELAXED))
        return 0;
    mpq_call *top = __atomic_exchange_n(&q->inbox, nullptr, __ATOMIC_ACQUIRE);
    mpq_call *rec = nullptr; // the stack reversed: oldest first
    while (top) {
        mpq_call *next = top->next;
        top->next = rec;
        rec = top;
        top = next;
    }

    int n = 0;
    spare_batch spares = {};
    while (rec) {
        mpq_call *next = rec->next;
        __mpq_exec_call(q, rec->done_qid, rec->ref_id, rec->name, rec->f, &rec->tick, rec->argc_word, rec->args);
        __resume_ctx_reset(q->cur_ctx);
        os_handshake *sync = rec->sync;
        spare_add(q, &spares, rec);
        __atomic_add_fetch(&q->finished, 1, __ATOMIC_SEQ_CST);
        if (sync)
            os_handshake_finish(sync, SYNC_DONE);
        mpq_mark_activity(q);
        if (__atomic_load_n(&q->blocked, __ATOMIC_SEQ_CST) > 0) {
            os_lock_lock(&q->call_lock);
            if (q->blocked > 0)
                __cond_signal(&q->room);
            os_lock_unlock(&q->call_lock);
        }
        n++;
        rec = next;
    }
    spare_flush(q, &spares);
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
    int64_t tick = (int64_t)yarx_tick_now();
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
