// Queue pools: the pool record and the steps the folder's files share.
//
// Who may touch each field:
//  - set at creation and fixed after: max, the entries array itself, flags,
//    thread_flags, prio, max_queued, idle_sec, name, init, fini, arg.
//  - under lock: the entries' contents and count. Entries below count each
//    hold a running pool thread (the entry owns one reference on its queue)
//    with a usage of at least 1, packed in the order they were added; entries
//    from count on are {null, 0}. A thread leaves the entries before it is
//    asked to quit, so a queue found there under the lock is alive.
//  - atomically: refs, the owner's one until destroy plus one per started
//    thread until its fini has run; the last drop frees the pool, so quitting
//    threads may still read it after a destroy that did not wait.
//  - a pool thread's queue: its pool in-flight count, atomically (mpq.h).
//
// Lock order: a timer's lock (the idle check runs under it) before the pool
// lock; the pool lock before a queue's call-queue lock (quit requests,
// destroy waiters). The pool lock is held while a thread starts (until its
// init and the pool's init have returned), while a barrier queues its copies
// and while threads are asked to quit; never while a pool call runs or waits.
// A pool's init therefore must not use the same pool.
#pragma once

#include <cstdint>

#include "kernel/mpq/mpq.h"
#include "os/linux/kernel/thread.h"
#include "yarx.h"

#define MPQP_MAX_THREADS 65536
#define MPQP_MAX_QUEUED 1000000
#define MPQP_MAX_IDLE_SEC 715827882
#define MPQP_MAX_ARGS ARGV_MAX_WORDS
#define MPQP_NAME_LEN 32
#define MPQP_IDLE_CHECK_MS 1000

struct mpqp_entry {
    mpq *q;
    uint32_t usage; // 1 while in the pool, plus 1 per hand-out of yarx_mpq_alloc
};

struct mpqp {
    int32_t max;
    os_lock lock; // owner-checked, not recursive
    mpqp_entry *entries;
    int32_t count;
    int32_t flags;          // the host's queue flags for every thread
    uint32_t thread_flags;  // what the threads get: flags, system, and the pool's own additions
    int32_t prio;
    uint32_t max_queued;
    int32_t idle_sec; // negative: never shrink
    char name[MPQP_NAME_LEN];
    yarx_mpqp_thread_fn init, fini;
    void *arg;
    int32_t refs;
};

// pool.cc: a new empty pool, or a negated error number in the pointer.
mpqp *__mpqp_create(int max, int flags, int prio, int max_queued, int idle_sec, const char *name,
                    yarx_mpqp_thread_fn init, yarx_mpqp_thread_fn fini, void *arg);
void mpqp_get(mpqp *p);
void mpqp_put(mpqp *p);

// thread.cc, lock held: starts a thread in slot count; the slot, or the
// negated error of the creation.
int __mpqp_add_q(mpqp *p);

// thread.cc, lock held: the slot to use given the pickers' best (-1 for
// none): a new thread's when best is busy and the pool may grow, or when there
// is no best; best when the new thread cannot be had; the creation's negated
// error when there is nothing at all.
int mpqp_best_or_new(mpqp *p, int best, bool busy);

// pick.cc: under the lock, the least-loaded thread (a new one when every
// thread is busy and count < max), pinned: a reference and the in-flight
// count raised. 0, or the add's negated error when the pool has no thread.
int __mpqp_pick_q(mpqp *p, mpq **out);
void mpqp_unpin(mpq *q);

// shrink.cc: empties the pool; with wait, returns once every thread but the
// caller's own has ended.
void __mpqp_shrink_all(mpqp *p, int wait);
int __mpqp_shrink(mpqp *p);

// builtin.cc
bool mpqp_is_builtin(const mpqp *p);
