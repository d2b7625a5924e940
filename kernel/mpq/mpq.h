// Queue threads: the queue record, the queue table, calls and the loop.
//
// Lock order: the queue table's rwlock before the watchdog queue's call-queue
// lock and before the free-record lock (a leaf); a timer's lock before its
// queue's timer lock, and that before the timer table's rwlock; an fd's lock before the back end's fd-list lock and before a target queue's call-queue lock. The
// call-queue lock is never held while a call runs.
#pragma once

#include <cstdint>

#include "lib/argv.h"
#include "kernel/task/resume_ctx.h"
#include "lib/idtable.h"
#include "lib/base/list.h"
#include "os/linux/arch.h"
#include "os/linux/kernel/clock.h"
#include "os/linux/kernel/cond.h"
#include "os/linux/kernel/membarrier.h"
#include "os/linux/kernel/rwlock.h"
#include "os/linux/kernel/thread.h"
#include "kernel/mpq/inbox.h"
#include "os/linux/port.h"
#include "yarx.h"

struct mpq;
struct mpq_timer;
struct refobj;
struct port;

#define INVALID_REFOBJ ((void *)1)
#define MIN_MPQ_ID 0

#define MPQ_F_EAGAIN 0x1u      // senders get EAGAIN instead of waiting when full
#define MPQ_F_NOLOCK 0x2u      // calls do not read-lock objects; not watched for stalls
#define MPQ_F_IOCP 0x4u        // completion-port back end (fds allowed)
#define MPQ_F_NOCPU 0x8u       // left out of CPU accounting
#define MPQ_F_NOTABLE 0x40000000u
#define MPQ_F_SYSTEM 0x80000000u
#define MPQ_F_HOST_MASK 0xFFFFu

#define MPQ_TABLE_START 128
#define MPQ_TABLE_STEP 64
#define MPQ_TABLE_MAX 2048
#define MPQ_MAX_LIMIT 1000000

#define MPQ_MAX_ARGS ARGV_MAX_WORDS
#define MPQ_MAX_DATA 8192
#define MPQ_DATA_BIT 0x80000000ull       // argc word of a data call: bit 31, then the byte count
#define MPQ_DATA_LEN_MASK 0x7fffffffull

#define MPQ_ID_SELF (-2)     // in calls that accept it: the calling thread's own queue
#define MPQ_ID_UNTABLED (-2) // the id of a queue kept out of the table

typedef int (*mpq_init_fn)(void *arg);
typedef void (*mpq_fini_fn)(void *arg);
typedef void (*mpq_perf_hook)(const char *name, int discarded, uint32_t queue_us, uint32_t run_us);

// The wait back end of a queue, chosen at creation by MPQ_F_IOCP.
struct mpq_backend_ops {
    int (*init)(mpq *q);
    void (*fini)(mpq *q);
    int (*wait)(mpq *q, int64_t ms); // >= 0; negative is fatal to the loop
    void (*wakeup)(mpq *q);          // wakes q only when it sleeps
};

extern const mpq_backend_ops event_backend_ops;
extern const mpq_backend_ops iocp_backend_ops;

// One node per invocation, on the invoking frame: the objects held by the
// calls now running on this thread, innermost first.
struct mpq_held {
    void *object;
    mpq_held *next;
};

struct mpq_destroy_waiter {
    mpq_destroy_waiter *next;
    os_thread *handle;
    os_handshake done; // MPQ_WAITER_GONE once the queue is gone
};

#define MPQ_WAITER_GONE 456u

// Per-queue timer state; the timers own it.
struct mpq_timer_state {
    os_lock lock; // owner-checked
    list_head list;
    uint64_t count;
    rb_root due;
    mpq_timer *earliest;
    // Bumped under the lock whenever an arm moves the earliest due tick
    // earlier; the back ends compare it with wait_seq after marking the
    // queue asleep, so an arm racing with the wait is never lost.
    uint32_t seq;
};

// Completion-port back-end area.
struct mpq_iocp_area {
    struct port *port;    // the back end's; lives from init to fini on the queue thread
    int32_t markers;      // wake markers posted and not yet taken (0 or 1); atomic, any thread
    port_mark marker;     // the one wake marker, queued at most once
    uint64_t completions; // dispatched; the queue thread only
    // The fd layer's (kernel/fd): its list of attached fds under fd_lock,
    // which comes after an fd's lock. fd_count is read here without it.
    os_lock fd_lock;
    list_head fds;
    uint64_t fd_count;
};

// A thread's CPU accounting, in each queue and each profiled thread. Filled
// at creation (state 0, the thread's times in both pairs); then changed by
// the watchdog with the table's lock held, and by the walkers of
// __walk_threads (kernel/mpq/angel_profile.h). The state is read and
// written atomically (cpu_state, cpu_set_state): the times it covers are
// stored before it. Once the record is listed, kernel_us and user_us are
// stored and read one word at a time atomically (cpu_set_times, cpu_times),
// as a walker may read them while the watchdog opens or closes a window.
#define CPU_IDLE 0     // no sampling window
#define CPU_SAMPLING 1 // kernel_us, user_us: the times at the window's start
#define CPU_ENDED 2    // kernel_us, user_us: the times spent in the window
struct mpq_cpu_rec {
    int32_t state;
    uint64_t kernel_us, user_us;
    uint64_t last_kernel_us, last_user_us; // the overload baseline
    double cpu_pct;                        // of the last overload pass
};

static inline int32_t cpu_state(const mpq_cpu_rec *c) { return __atomic_load_n(&c->state, __ATOMIC_ACQUIRE); }
static inline void cpu_set_state(mpq_cpu_rec *c, int32_t s) { __atomic_store_n(&c->state, s, __ATOMIC_RELEASE); }
static inline void cpu_set_times(mpq_cpu_rec *c, uint64_t kernel_us, uint64_t user_us)
{
    __atomic_store_n(&c->kernel_us, kernel_us, __ATOMIC_RELAXED);
    __atomic_store_n(&c->user_us, user_us, __ATOMIC_RELAXED);
}
static inline void cpu_times(const mpq_cpu_rec *c, uint64_t *kernel_us, uint64_t *user_us)
{
    *kernel_us = __atomic_load_n(&c->kernel_us, __ATOMIC_RELAXED);
    *user_us = __atomic_load_n(&c->user_us, __ATOMIC_RELAXED);
}

// Brief references are counted apart from refs, per thread (the last count
// shared by the threads beyond the others), so senders on different threads
// write different lines; a count is only lowered by the thread that raised
// it, so none goes below 0 (kernel/mpq/ref_brief.cc).
#define MPQ_REF_SHARDS 8
#define MPQ_SPARE_BLOCKS 4
struct alignas(ARCH_CACHE_LINE) mpq_ref_shard {
    int32_t n;
};

// A queue. Who may touch each field, group by group:
//  - set at creation, before the record is published, and fixed after:
//    the name, back end, registered flags, creator thread and its handle.
//  - any thread, atomically, seldom written: the quit and sleep marks, the
//    exit mark, the count of blocked senders. Every sender reads them, so
//    nothing written per call shares their line.
//  - kept across reuse, any thread atomically: the reference count and the
//    id (stored atomically: MPQ_ID_UNTABLED, then once the queue's id when
//    it enters the table, MPQ_ID_UNTABLED again when the record is put
//    away), which a lookup without the table's lock takes and checks (see
//    mpq_get), and the brief references' counts (mpq_get_brief).
//  - the senders' line, any thread atomically: the inbox's tail pair and
//    first block (kernel/mpq/inbox.h), the senders' last look at the
//    finished count; the pool in-flight count (the pools', kernel/mpqp,
//    changed only there).
//  - the queue thread's line: the count of calls finished (written only by
//    the thread running the queue's calls, read by anyone), the spare blocks
//    (put there by it, taken by the senders that install blocks), the
//    activity tick (stored as it makes progress, read by the watchdog).
//    sent - finished is the number of calls queued or running (mpq_queued):
//    each side writes only its own count, so a send and a finished call do
//    not fight over one line. The order of these is the wake-up handshake
//    (mpq_sleep_begin: a sender stores its cell's ready word before it looks
//    at the sleep mark) and the room handshake (a runner stores finished
//    before it reads blocked, with a full barrier between at least every
//    few calls and at the end of its step; a waiter adds to blocked before
//    it reads finished).
//  - under the call-queue lock: flags (written there by change_flags, with
//    atomic operations, so senders and destroy may read it without the lock
//    through mpq_flags), the room condition's waiters, the destroy waiters'
//    list.
//  - the queue's thread only: the running call's state, the context, the
//    counters, the wait costs, the timers' earliest due as the loop saw it.
//  - the back-end area: the port back end's own fields on the queue thread,
//    its marker count atomically from any thread; the fd list under its own
//    lock, changed by the fd layer only (kernel/fd).
//  - the watchdog's: the stall check's tick seen and pass count, the
//    watchdog's only (under the table's read lock); the CPU record (see
//    mpq_cpu_rec).
// The record is allocated on a cache-line boundary (os_zalloc_lines) so the
// line groups hold. Records are never given back to the heap: a destroyed
// queue's record waits on a free list for the next queue, which zeroes all
// of it but the reference count and the id, so a lookup that lost a race
// with the destroy touches nothing but those two. The call-queue lock is never held while a call runs; it
// comes after the queue table's lock and after an fd's lock.
struct mpq {
    // set at creation
    char *name;
    const mpq_backend_ops *ops;
    uint32_t tid;
    uint32_t os_tid;
    os_thread *thread;
    uint32_t reg_flags; // flags as registered: back end and counters follow these
    int32_t max;

    // any thread, atomically, seldom written
    int32_t sleeping;
    int32_t quit;
    int32_t exited;  // the loop has left: nothing queued now runs (read by senders)
    int32_t blocked; // senders waiting for room and not yet woken (changed under the call-queue lock)
    int32_t light_wake; // 1 while senders may skip the wake-up check (mpq_light_wake); set by the queue thread

    // kept when the record is reused (mpq_record_take), read by every lookup
    alignas(ARCH_CACHE_LINE) int32_t refs;
    int32_t id;
    // brief references (mpq_get_brief): a count per owning thread, the last shared, each on its own line
    mpq_ref_shard ref_shards[MPQ_REF_SHARDS];

    // the senders' line
    alignas(ARCH_CACHE_LINE) mpq *next_free; // on the free list of put-away records, under its lock (mpq.cc)
    int32_t pool_inflight; // pool callers and "GENP" pins on this queue not yet let go
    mpq_tail tail;         // {calls ever given a place, the block of the last}
    mpq_block *first;      // the inbox's first block, linked by its installer
    int64_t finished_seen; // a value finished had; finished only grows, so it undercounts the room

    // the queue thread's line
    alignas(ARCH_CACHE_LINE) int64_t finished; // calls ever run to their end (and their room signalled)
    mpq_block *spare_blocks[MPQ_SPARE_BLOCKS]; // blocks the queue thread has passed, for the next installers
    uint32_t activity_tick; // ms, low 32 bits

    // under the call-queue lock
    alignas(ARCH_CACHE_LINE) os_lock call_lock;
    uint32_t flags;
    cond room;
    mpq_destroy_waiter *waiters_head, *waiters_tail;

    // the queue's thread only
    mpq_inbox_cursor taken; // the inbox up to here is taken by a step (see inbox.h)
    mpq_block *keep;        // the oldest block not yet given back, null for `first`
    int32_t step_depth;     // call steps now running on this thread, nested ones too
    int32_t running_done_qid;
    mpq_held *held;
    uint64_t running_argc;
    const void *running_args;
    void *q_arg;
    resume_ctx base_ctx;
    resume_ctx *cur_ctx;
    uint64_t calls_run;
    uint64_t timers_fired;
    uint64_t wait_start, wait_end, last_busy, last_wait;
    uint32_t wait_seq; // timers.seq as the loop saw it when it chose its wait
    int32_t in_loop;   // the loop of this record is running on its thread
    uint32_t spin_misses, spin_skip; // the wait's watching for work (mpq_spin_for_work)
    uint32_t batch_pauses;           // its wait before a batch while senders outrun it
    mpq_timer_state timers; // the timers' own, under its lock

    union {
        mpq_iocp_area iocp;
        event ev;
    } be;

    // the watchdog's
    uint32_t tick_seen;  // the activity tick at the previous stall check
    uint32_t pass_count; // stall checks that saw it unchanged, awake
    mpq_cpu_rec cpu;
};

// Calls queued or running on q: any thread, a snapshot. finished is read
// first: it never passes sent, so the difference is never negative.
static inline int32_t mpq_queued(const mpq *q)
{
    int64_t f = __atomic_load_n(&q->finished, __ATOMIC_ACQUIRE);
    return (int32_t)(__atomic_load_n(&q->tail.sent, __ATOMIC_ACQUIRE) - f);
}

// The host's flags as they are now; any thread, without the call-queue lock.
static inline uint32_t mpq_flags(const mpq *q) { return __atomic_load_n(&q->flags, __ATOMIC_RELAXED); }

// The queue's thread marks its progress for the stall check.
static inline void mpq_mark_activity_at(mpq *q, uint64_t now)
{
    __atomic_store_n(&q->activity_tick, (uint32_t)now, __ATOMIC_RELAXED);
}
static inline void mpq_mark_activity(mpq *q) { mpq_mark_activity_at(q, os_tick_ms_quick()); }

// The calling thread's queue, null on other threads.
extern __thread mpq *mpq_current __attribute__((tls_model("initial-exec")));

static inline mpq *mpq_this(void) { return mpq_current; }

// A queue thread's name as a dump lists it: at most 31 characters, the rest zero.
struct mpq_thread_name {
    uint32_t tid;
    char name[32];
};
// The names of the queue threads among tids, in that order, at most max: the
// count filled; -EBUSY when the table's lock could not be had. The lock is
// only tried (a crashed thread may hold it): on the watchdog by its own
// rule, elsewhere every 1 ms for ms.
int mpq_thread_names(const uint32_t *tids, size_t n, mpq_thread_name *out, size_t max, int64_t ms);

mpq *mpq_get(int32_t id);
void mpq_put(mpq *q);
// A reference the calling thread takes and lets go itself, within one call
// (the send paths): counted on a line its thread owns (or the shared one),
// so senders of one queue on different threads do not fight over one
// count. *shard is for the put; -1 when there is none.
mpq *mpq_get_brief(int32_t id, int *shard);
void mpq_put_brief(mpq *q, int shard);
// The references held: the count and the brief ones.
int32_t mpq_refs_held(mpq *q);
// The destroy, once the queue's slot is cleared: brief references taken
// by lookups that found it are then counted (see ref_brief.cc).
void mpq_brief_refs_settle(void);
// A thread's end: its brief-reference count goes back (an exit step).
void mpq_brief_refs_thread_exit(void);
mpq *mpq_get_or_this(int32_t id);
// The same with a brief reference (*shard -1 for the caller's own queue).
mpq *mpq_get_brief_or_this(int32_t id, int *shard);
void mpq_put_unless_this(mpq *q);

mpq *__mpq_create(const char *name, uint32_t flags, int max);
void __mpq_destroy(mpq *q, mpq_fini_fn finish, void *arg);
mpq *__mpq_create_thread(uint32_t flags, int level, int max, const char *name, mpq_init_fn init,
                         mpq_fini_fn finish, void *arg);
// The caller holds a reference on q or runs on its thread: the queue may be
// freed as soon as it sees the quit mark.
void __mpq_quit(mpq *q);
int __mpq_wait(int32_t id, int quit, int refuse_system);
void __mpq_add_waiter(mpq *q, mpq_destroy_waiter *w);
int __mpq_wait_waiter(mpq_destroy_waiter *w);

// Calls. Results are 0 or a negated error number.
// How a sender meets a full queue (the force argument of __mpq_queue_call):
// waits for room (EAGAIN or EINTR as the queue's flags and its own queue
// say), goes past the limit, or fails with EAGAIN at once.
#define MPQ_SEND_WAIT 0
#define MPQ_SEND_FORCE 1
#define MPQ_SEND_TRY 2
int __mpq_queue_call(mpq *q, int force, int sync, int32_t done_qid, int32_t ref_id, int data, const char *name,
                     mpq_fn f, size_t len, const void *args);
int __mpq_invoke_argv(mpq *q, int inl, int sync, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f,
                      uintptr_t argc, const uintptr_t *argv);
int __mpq_invoke_data(mpq *q, int inl, int sync, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f,
                      size_t len, const void *data);
int __mpq_invoke_args(mpq *q, int inl, int sync, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f,
                      uintptr_t argc, va_list ap);
// One invocation of f on q's thread, with the running-call state (done
// queue, held object, arguments) set around it and the performance hook.
void __mpq_invoke_fn(mpq *q, int32_t done_qid, void *object, const char *name, mpq_fn f, const int64_t *tick,
                     uint64_t argc_word, const void *args);
int __mpq_run_calls(mpq *q);
void __mpq_loop(mpq *q);
int __mpq_force_queue_argv(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc,
                           const uintptr_t *argv);
int __mpq_force_queue_data(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, size_t len,
                           const void *data);
// A queued call that never waits: -EAGAIN while q holds its maximum, so a
// sender holding a lock the queue's thread may need never blocks on it.
int __mpq_try_queue_argv(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc,
                         const uintptr_t *argv);
int mpq_force_queue_argv(int32_t qid, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f,
                         uintptr_t argc, const uintptr_t *argv);

// Entry points on a queue record (export convention: 0 or -1 with the cell set).
int mpq_call_q(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc, ...);
int mpq_call_args_q(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc, va_list ap);
int mpq_call_argv_q(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc,
                    const uintptr_t *argv);
int mpq_call_data_q(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, size_t len,
                    const void *data);
int mpq_queue_q(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc, ...);
int mpq_queue_args_q(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc,
                     va_list ap);
int mpq_queue_argv_q(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc,
                     const uintptr_t *argv);
int mpq_queue_data_q(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, size_t len,
                     const void *data);
int mpq_run_q(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc, ...);
int mpq_run_args_q(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc, va_list ap);
int mpq_run_argv_q(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc,
                   const uintptr_t *argv);
int mpq_run_data_q(mpq *q, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, size_t len,
                   const void *data);

// 0, or -EPERM while a library thread runs (the hook is then fixed).
int mpq_set_perf_hook(mpq_perf_hook hook);
// The hook in force, or null: for units that report calls of their own.
mpq_perf_hook mpq_get_perf_hook(void);

// Held-object tests for reference objects.
int __running_refobj_locked(const void *object);
int __running_refobj(const void *object);

// Wakes q when it sleeps (the back end's wake-up).
static inline void mpq_wakeup(mpq *q) { q->ops->wakeup(q); }

// The back ends call this after marking the queue asleep and issuing a full
// barrier: true when the wait must not sleep (quit, calls listed, or a timer
// armed earlier since the loop chose its wait time).
bool mpq_calls_ready(mpq *q);
static inline bool mpq_must_not_sleep(mpq *q)
{
    return __atomic_load_n(&q->quit, __ATOMIC_RELAXED) || mpq_calls_ready(q) ||
           __atomic_load_n(&q->timers.seq, __ATOMIC_RELAXED) != q->wait_seq;
}

// The sleep handshake of the back ends. The loop marks itself asleep and,
// after a full barrier, looks for work; a waker publishes its work and,
// after a full barrier, looks at the mark. One of the two always sees the
// other, so no wake-up is lost and none is spent on a queue that is awake.
// False when work came first (the queue is awake again).
static inline bool mpq_sleep_begin(mpq *q)
{
    __atomic_store_n(&q->sleeping, 1, __ATOMIC_RELAXED);
    arch_mb();
    if (mpq_must_not_sleep(q)) {
        __atomic_store_n(&q->sleeping, 0, __ATOMIC_RELAXED);
        return false;
    }
    return true;
}

static inline void mpq_sleep_end(mpq *q) { __atomic_store_n(&q->sleeping, 0, __ATOMIC_RELAXED); }

// The waker's half: true when q sleeps and must be woken.
static inline bool mpq_needs_wakeup(mpq *q)
{
    arch_mb();
    return __atomic_load_n(&q->sleeping, __ATOMIC_RELAXED);
}

// A queue busy taking batch after batch spares its senders the full
// barrier of the wake-up check: while light_wake is set a sender only
// publishes its cell. Before the queue sleeps it clears the mark and issues
// the heavy barrier, which makes every cell published by a sender that saw
// the mark visible to the look at the inbox that follows (mpq_sleep_begin).
// The sender's half: true when it may skip the check.
static inline bool mpq_light_wake(const mpq *q)
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST); // the cell's ready store stays before this read
    return __atomic_load_n(&q->light_wake, __ATOMIC_RELAXED);
}

// The queue thread's half, before it sleeps: false when the heavy barrier
// failed, so the wait must then be short (the skipped cells show soon).
static inline bool mpq_light_wake_end(mpq *q)
{
    if (!q->light_wake)
        return true;
    __atomic_store_n(&q->light_wake, 0, __ATOMIC_RELAXED);
    return os_heavy_barrier();
}

// The wait's own costs, kept for yarx_mpq_last_costs: its start tick (us).
static inline uint64_t mpq_wait_begin(mpq *q)
{
    uint64_t t0 = yarx_tick_us();
    q->wait_start = t0;
    q->last_busy = t0 - q->wait_end;
    return t0;
}

static inline void mpq_wait_end(mpq *q, uint64_t t0)
{
    uint64_t t1 = yarx_tick_us();
    q->wait_end = t1;
    q->last_wait = t1 - t0;
}

// Before the event back end sleeps it watches for work a while (about 20 us
// of pauses): a sender that keeps up with the queue then never pays for a
// wake-up. Watching only while it pays: after MPQ_SPIN_MISSES watches in a
// row that saw nothing, the next MPQ_SPIN_SKIP waits sleep at once and the
// one after them watches again, so a queue fed at a low rate hardly spins.
// Work found at the first look means the senders outrun the queue: it then
// lets them go on a while (up to MPQ_BATCH_PAUSES pauses, doubling while it
// lasts) before it takes the next batch, since every look at the inbox
// takes the line its next sender writes; a lone call (a round trip) finds
// the inbox empty at the first look and is taken at once.
#define MPQ_SPIN_ROUNDS 1024
#define MPQ_SPIN_MISSES 4
#define MPQ_SPIN_SKIP 32
#define MPQ_BATCH_PAUSES 256
#define MPQ_SPIN_YIELD 128
// The watch's bookkeeping, for both back ends: true when this wait skips
// its watch; a watch that found work, or one that found none.
static inline bool mpq_spin_skips(mpq *q)
{
    if (!q->spin_skip)
        return false;
    q->spin_skip--;
    return true;
}
static inline void mpq_spin_hit(mpq *q) { q->spin_misses = 0; }
static inline void mpq_spin_missed(mpq *q)
{
    if (++q->spin_misses >= MPQ_SPIN_MISSES) {
        q->spin_skip = MPQ_SPIN_SKIP;
        q->spin_misses = MPQ_SPIN_MISSES - 1; // one more miss after the skip skips again
    }
}

static inline bool mpq_spin_for_work(mpq *q)
{
    if (mpq_spin_skips(q))
        return false;
    if (mpq_must_not_sleep(q)) {
        mpq_spin_hit(q);
        if (!q->light_wake && os_heavy_barrier_ready())
            __atomic_store_n(&q->light_wake, 1, __ATOMIC_RELAXED);
        uint32_t pauses = q->batch_pauses * 2 + 1;
        q->batch_pauses = pauses < MPQ_BATCH_PAUSES ? pauses : MPQ_BATCH_PAUSES;
        for (uint32_t i = 0; i < q->batch_pauses; i++)
            __builtin_ia32_pause();
        return true;
    }
    q->batch_pauses = 0;
    for (int i = 0; i < MPQ_SPIN_ROUNDS; i++) {
        __builtin_ia32_pause();
        // A thread sharing this processor (more threads than processors)
        // gets it back at once rather than after the whole watch.
        if (i % MPQ_SPIN_YIELD == MPQ_SPIN_YIELD - 1)
            os_thread_yield();
        if (mpq_must_not_sleep(q)) {
            mpq_spin_hit(q);
            return true;
        }
    }
    mpq_spin_missed(q);
    return false;
}

// Queue-table statistics (changed only under the table's write lock).
extern int mpq_registered_count;
extern int mpq_stall_watched_count;
extern int mpq_library_threads;
extern id_table mpq_ids; // its lock is the queue table's lock

void mpq_table_init(void);
// Teardown, once no call is left and no sender holds the queue: frees the inbox's blocks.
void mpq_free_inbox(mpq *q);
// Registers the exit-handler check: a process exit run by a queue thread aborts.
void mpq_register_atexit_check(void);
