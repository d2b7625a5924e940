// Timers: one process-wide id table, per-queue due trees, and the loop's
// timer step.
//
// A timer belongs to one queue and its callback runs only on that queue's
// thread, in the timer step. Any thread may create, arm, cancel, query or
// kill a timer through its id.
//
// Invariants:
//  - A timer is in its queue's due tree exactly when its in-order next is not
//    TIMER_UNLINKED_NEXT (null is a valid next: the last armed timer). Its
//    in-order prev and next, and the queue's earliest, change only under the
//    queue timer lock.
//  - The due tree is ordered by due tick compared unsigned; a timer goes
//    after every timer with an equal or smaller due tick, so equal ticks keep
//    their arming order. earliest is the first timer in that order.
//  - References: the table slot holds one, the queue's list holds one, every
//    lookup and the timer step hold one while they work. The slot's bit stays
//    set until the last reference goes, so an id is never reused while the
//    old timer is still held.
//  - Flags change only under the timer lock; the timer lock is held while the
//    callback runs, so after a cancel or kill returns the callback does not
//    run again.
//
//  - A record of a few words is a cell kept for the next timer when its own
//    goes (timer.cc, records); cells are taken and given back only under the
//    table's write lock, in the sections that take and release the slot.
//  - A new timer is stored in the table and listed (and armed when asked) in
//    one section of the queue timer lock, without its own lock: whoever
//    finds it by id reaches its list and tree state only through that lock.
//
// Lock order: timer lock (recursive), then the queue timer lock
// (owner-checked), then the table's rwlock, a leaf. The queue timer lock is
// never held while a callback or destructor runs.
#pragma once

#include <cstdint>

#include "lib/argv.h"
#include "lib/base/list.h"
#include "os/linux/kernel/thread.h"
#include "yarx.h"

struct mpq;

#define TIMER_TABLE_START 128
#define TIMER_TABLE_STEP 64
#define TIMER_TABLE_MAX 20480
#define MIN_TIMER_ID 0
#define TIMER_MAX_ARGS ARGV_MAX_WORDS

#define TIMER_F_ALIVE 0x1
#define TIMER_F_ARMED 0x2

struct mpq_timer;
#define TIMER_UNLINKED_NEXT ((mpq_timer *)UNLINKED_NEXT_MARK)
#define TIMER_UNLINKED_PREV ((mpq_timer *)UNLINKED_PREV_MARK)

struct mpq_timer {
    list_head link; // the owner queue's list of all its timers
    rb_node node;   // due tree
    mpq_timer *prev, *next; // in-order armed neighbours
    int32_t id;     // -1 until registered
    int32_t refs;
    os_lock lock;   // recursive
    int32_t flags;
    int32_t owner_qid;
    // Compared with the calling thread's queue only, never dereferenced
    // through this field by another thread: a queue kept out of the table
    // (id -2) is found this way from its own thread.
    mpq *owner;
    int64_t interval; // -1: one-shot
    int64_t due;      // -1: none
    yarx_timer_fn f;
    yarx_timer_dtor dtor;
    uint64_t argc;
    uintptr_t argv[];
};

// Start-up: the empty static table and its rwlock.
void timer_init(void);

// Queue creation and teardown (teardown runs on the queue's own thread once
// no other thread holds the queue, and destroys the queue timer lock).
void __mpq_timers_init(mpq *q);
void __mpq_kill_timers(mpq *q);

// The loop's timer step: fires every armed timer due by one tick taken at its
// start; returns the number of callbacks run.
int __mpq_run_timers(mpq *q);

// The loop's wait in ms: -1 with no armed timer, else the time until the
// earliest due tick (0 when past). Records the arm sequence the wait is based
// on in q->wait_seq.
int64_t mpq_timer_wait_ms(mpq *q);

// Internal operations; results are non-negative or a negated error number.
// __timer_create: interval -1 makes a one-shot timer; due (or null) is an
// absolute due tick for an armed one-shot timer, 0 meaning at once.
int __timer_create(mpq *q, int arm, int64_t interval, const int64_t *due, yarx_timer_fn f, yarx_timer_dtor dtor,
                   uintptr_t argc, const uintptr_t *argv);
// interval -1 keeps the timer's own; due (or null) arms it one-shot at that tick.
int __timer_resched(mpq_timer *t, int64_t interval, const int64_t *due);
int timer_cancel(mpq_timer *t);
int timer_kill(mpq_timer *t);

// The timer with one reference taken, or null.
mpq_timer *timer_get(int32_t id);
void timer_put(mpq_timer *t);
