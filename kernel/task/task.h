// Tasks: reference objects that run operations on the pools (or, type 4,
// start them on a "GENP" thread for the host to end) and run their done
// phases in submission order on a done queue.
//
// State and who touches it:
//  - fixed after creation: the reference-object base, flags, and with a
//    fixed done queue curr_done_q; wait_f.
//  - under the task lock (the lock rule below): everything else. wait_n,
//    clear_mark and wait_q are also written atomically, since the waiting
//    count is read without the lock, and the clear mark and the wait queue
//    by do phases and wait calls on other threads.
//  - the sync_op_block of an operation travels in its pool call's argument
//    copy: its do phase and its done pass touch it, nothing else.
//
// The lock rule (__task_lock): the lock is skipped when the type is not 4,
// the task has a fixed done queue and the calling thread is that queue's,
// with its loop still running: every change of such a task's state is then
// made on that one thread, and pool threads touch no task field in their do
// phase. Every other thread takes the lock (serial tasks too: a pool thread
// that finds the done queue gone moves the order itself), and so does the
// done queue once its loop has ended, since only then can that happen.
// User functions run with the lock released, except the prepared ops a
// launch runs and the resume functions that a failed launch of a waiting
// operation may run: those keep the lock as the rule took it.
//
// Invariants: order_list is in submission order, and holds one node per
// synchronous operation in flight (and per asynchronous one of a serial
// task); every buffered record is newer than the head of order_list;
// without a fixed done queue curr_done_q is -1 exactly when done_refs is 0;
// async_q is -1 exactly when async_pending is 0. Numbers are compared
// wrap-aware and 0 is never one. A phase numbered before clear_mark belongs
// to an operation a clear forgot: it gets one discarded call and nothing
// else.
//
// Lock order: the reference object's read lock, then the task lock, then
// (forwarding a done phase, pinning a "GENP" thread) the "GENP" pool lock
// and a queue's call-queue lock. The forcing timer's callback takes the task
// lock under the timer's lock, so the timer is armed and killed with the
// task lock released. The lock is also released around every pool run that
// starts an operation and around waits for the "AsyncObjectWait" queue.
#pragma once

#include <cstdint>

#include "kernel/mpq/mpq.h"
#include "kernel/refobj/refobj.h"
#include "kernel/task/resume_ctx.h"
#include "os/linux/kernel/thread.h"
#include "yarx.h"

#define TASK_TYPE_MASK 0xffffu
#define TASK_F_SERIAL 0x80000000u
#define TASK_F_FIXED_DONE 0x40000000u
#define TASK_F_PROPAGATE 0x20000000u
#define TASK_TYPE_ASYNC 4

// The block words a synchronous operation adds to its arguments.
#define TASK_SYNC_WORDS 5
// The words an asynchronous wait call adds: the wait function and the number.
#define TASK_WAIT_WORDS 2
#define TASK_FORCE_MIN_WAITING 4
#define TASK_FORCE_INTERVAL_MS 600
// wait_timer while a thread arms the forcing timer with the lock released.
#define TASK_TIMER_ARMING (-2)

struct order_node {
    order_node *next;
    int64_t seq;
};

struct waiting_op {
    waiting_op *next;
    char *name; // in this allocation
    list_head *prepared;
    resume_waiter *waiter;
    int64_t tick; // when it was appended (ms)
    yarx_task_fn f;
    uint64_t argc;
    uintptr_t argv[];
};

struct exclusive_op {
    exclusive_op *next;
    yarx_task_fn f;
    uint64_t argc;
    uintptr_t argv[];
};

#define ASYNC_OP_DOING 0x1u   // its do phase runs: the do frees it once it is let go
#define ASYNC_OP_LET_GO 0x2u  // completed or cleared while its do phase ran
#define ASYNC_OP_SKIP 0x4u    // buffered number whose done will never come

// An asynchronous operation in flight, or a buffered done phase.
struct async_op {
    rb_node node;
    int64_t seq;
    char *name; // in this allocation
    resume_waiter *waiter;
    int64_t tick;
    yarx_task_fn f;
    uint32_t flags;
    uint64_t argc;
    uintptr_t argv[];
};

// The words in front of a synchronous operation's arguments.
enum { SYNC_STATE, SYNC_NAME, SYNC_F, SYNC_SEQ, SYNC_WAITER };
#define SYNC_STATE_DO 0u
#define SYNC_STATE_DONE 1u
#define SYNC_STATE_DISCARDED 2u // had its one discarded call

struct task {
    refobj base;
    uint32_t flags;
    int32_t curr_done_q;
    int32_t done_refs;
    os_lock lock; // owner-checked
    waiting_op *wait_head, *wait_tail;
    uint64_t wait_n;
    exclusive_op *excl_head, *excl_tail;
    uint64_t excl_n;
    int64_t next_seq;
    rb_root buffered;
    order_node *order_head, *order_tail;
    uint64_t order_n;
    int64_t clear_mark; // next_seq at the last clear; 0 before any
    // type 4
    rb_root async_ops;
    yarx_task_wait_fn wait_f;
    int32_t wait_q;
    int32_t wait_timer;
    int32_t async_q;
    int32_t async_pending;
};

extern const refobj_type task_refobj_type;

static inline int task_type_of(const task *t) { return (int)(t->flags & TASK_TYPE_MASK); }
static inline bool task_async(const task *t) { return task_type_of(t) == TASK_TYPE_ASYNC; }
static inline bool task_fixed(const task *t) { return t->flags & TASK_F_FIXED_DONE; }
static inline bool task_serial(const task *t) { return t->flags & TASK_F_SERIAL; }
static inline bool task_propagate(const task *t) { return t->flags & TASK_F_PROPAGATE; }

// a is older than b: their difference in 64-bit two's complement is negative.
static inline bool seq_older(int64_t a, int64_t b) { return (int64_t)((uint64_t)a - (uint64_t)b) < 0; }
static inline bool task_in_flight(const task *t)
{
    return task_async(t) ? t->async_ops.count > 0 : t->order_head != nullptr;
}
static inline int64_t seq_next(int64_t s) { return s == -1 ? 1 : s + 1; }

// The id of the calling thread's queue, -1 when it runs none.
static inline int32_t this_mpq_id(void)
{
    mpq *q = mpq_this();
    return q ? q->id : -1;
}

/* task.cc */
// refobj_get of a task: null with *err set (missing for an unknown id,
// -EINVAL for another kind of object).
task *task_get(int32_t id, int missing, int *err);
void __task_lock(task *t);
void __task_unlock(task *t);
int __task_op_seq_cmp(rb_node *node, rb_node *other, va_list args);
// A phase numbered before the last clear (the clear forgot it).
bool task_cleared_seq(const task *t, int64_t seq);
// One call of an operation function (obj: the task or INVALID_REFOBJ),
// reported to the performance hook with its latency from tick.
void task_op_call(refobj *obj, int phase, int64_t seq, yarx_task_fn f, const char *name, const int64_t *tick,
                  uintptr_t argc, const uintptr_t *argv);

/* task_exec.cc */
int __task_op_launch(task *t, const char *name, yarx_task_fn f, uintptr_t argc, const uintptr_t *argv,
                     list_head *prepared, resume_waiter *waiter, const int64_t *tick);
int __task_sync_op_submit(task *t, const char *name, yarx_task_fn f, uintptr_t argc, const uintptr_t *argv,
                          resume_waiter *waiter);

/* task_order.cc */
// One done phase for ordered completion: the parts of a synchronous
// operation, or an async_op record (rec, which the step then owns).
struct task_done {
    int64_t seq;
    const char *name;
    const int64_t *tick;
    yarx_task_fn f;
    uintptr_t argc;
    const uintptr_t *argv;
    resume_waiter *waiter;
    async_op *rec;
};
void order_append(task *t, int64_t seq);
// Takes seq out of order_list (a launch that failed); the order moves on.
void order_remove(task *t, int64_t seq);
void __task_op_done_in_order(task *t, task_done *d);
// A number whose done phase will never come: the order moves past it.
// discard: the done queue is gone, so buffered done phases it reaches get
// their discarded call instead.
void __task_op_skip(task *t, int64_t seq, bool discard);
void __task_op_call_done(task *t, int phase, const task_done *d);
int __task_queue_done_f(task *t, const char *name, mpq_fn f, uintptr_t argc, const uintptr_t *argv);
async_op *async_op_new(int64_t seq, const char *name, resume_waiter *waiter, int64_t tick, yarx_task_fn f,
                       uintptr_t argc, const uintptr_t *argv);
// Lock held: frees rec, or lets its running do phase free it.
void async_op_free(async_op *rec);
// The discarded call of a record, its waiter reference dropped; lock released.
void async_op_discard(async_op *rec);
// The done step's end: exclusive operations when nothing is in flight, then
// one waiting operation.
void task_after_done(task *t);

/* task_waiting.cc */
// True when the forcing timer is to be armed (type 4, task_async_arm).
bool task_waiting_append(task *t, const char *name, yarx_task_fn f, uintptr_t argc, const uintptr_t *argv,
                         list_head *prepared, resume_waiter *waiter);
void __task_launch_waiting_op(task *t, bool force);
waiting_op *task_waiting_pop(task *t);
// The discarded call of a waiting operation that never launched (obj: the
// task or INVALID_REFOBJ); then its prepared ops are cancelled, its waiter
// reference dropped and the record freed. Lock released.
void waiting_op_discard(waiting_op *op, refobj *obj);

/* task_exclusive.cc */
exclusive_op *task_exclusive_pop(task *t);
void __task_run_exclusive_ops(task *t);

/* task_clear.cc */
void __task_clear_all(task *t);
// Lock held: the discarded call of every record of a tree a clear took out
// (each with the lock released), then the record freed.
void task_discard_records(task *t, rb_root *records);

/* task_async.cc */
int task_async_init(task *t, yarx_task_wait_fn wait_f);
int __task_async_op_submit(task *t, const char *name, yarx_task_fn f, uintptr_t argc, const uintptr_t *argv,
                           resume_waiter *waiter);
// Lock held, after a waiting operation was appended: true when the caller
// is to arm the forcing timer with task_async_arm once it has let go of it.
bool task_async_waiting_added(task *t);
void task_async_arm(task *t);
// Lock held: the type-4 step of a clear, for the operations it took out of
// async_ops; a task that is not being destroyed gets a new wait queue.
void task_async_clear(task *t, rb_root *ops);
