// Reader-writer locks: a counting semaphore with a FIFO of sleeping waiters
// (the exchange-and-add scheme), plus a writer mutex that every writer holds
// for as long as it writes, so writers never meet each other inside the
// semaphore.
//
// The count (signed 64-bit, changed only by locked read-modify-writes):
//   low 32 bits        active holders, each reader and the writer counting 1;
//   -2^32 once         while the wait list is not empty (waiting bias);
//   -2^32 once more    while a writer holds it (part of the write bias).
// So n readers give n, a writer gives the write bias, queued waiters with n
// active readers give -2^32 + n, a writer with waiters 0xFFFFFFFE00000001.
// A count at or above 0 lets readers in without waiting.
//
// Invariants:
// - whoever takes the active part to 0 while waiters are listed, or queues
//   behind nobody active, runs the wake step, so no waiter sleeps unwoken;
// - the wait list and every waiter's cond pointer change only under the wait
//   lock; a waiter's record lives on its stack and the waiter leaves only
//   after retaking the wait lock, so a waker holding it may touch the record;
// - the thread holding the write hold holds the writer mutex, and only one
//   thread (an upgrader) ever queues as a writer in the semaphore;
// - the upgrade flag is 1 only while the writer mutex is held by a thread
//   that got it by upgrading, and is cleared before that thread's write hold
//   goes, so a reader let in by the release never sees it stale.
//
// Lock order: writer mutex, then the wait lock, then a waiter's cond lock.
#pragma once

#include <cstdint>

#include "lib/base/list.h"
#include "os/linux/arch.h"
#include "os/linux/kernel/cond.h"
#include "os/linux/kernel/thread.h"

#define RWSEM_UNLOCKED_VALUE 0L
#define RWSEM_ACTIVE_BIAS 1L
#define RWSEM_ACTIVE_MASK 0x00000000FFFFFFFFL
#define RWSEM_WAITING_BIAS (-RWSEM_ACTIVE_MASK - 1) // -2^32
#define RWSEM_ACTIVE_WRITE_BIAS (RWSEM_WAITING_BIAS + RWSEM_ACTIVE_BIAS)

enum rwsem_wake_type {
    RWSEM_WAKE_ANY = 0,        // head writer is signalled, head readers granted
    RWSEM_WAKE_READERS = 1,    // head readers only
    RWSEM_WAKE_READ_OWNED = 2, // the caller already counts one read grant
};

struct rw_semaphore {
    intptr_t count;
    os_lock wait_lock; // owner-checked; guards wait_list
    list_head wait_list;
};

struct yarx_rwlock {
    os_lock writer_lock; // owner-checked
    int32_t upgrade;     // read and written atomically
    rw_semaphore sem;
};
typedef struct yarx_rwlock rwlock;

void __rwsem_init(rw_semaphore *sem);
void __rwsem_fini(rw_semaphore *sem);

// Slow paths and the wake step, kept out of line so the fast paths stay
// frameless leaves that only tail-call them.
__attribute__((noinline)) void __rwsem_down_read_slow(rw_semaphore *sem);
__attribute__((noinline)) void __rwsem_down_write_slow(rw_semaphore *sem);
__attribute__((noinline)) void __rwsem_wake(rw_semaphore *sem);
__attribute__((noinline)) void __rwsem_downgrade_wake(rw_semaphore *sem);

static inline void __rwsem_atomic_add(rw_semaphore *sem, intptr_t delta)
{
    arch_atomic_intptr_add(delta, &sem->count);
}

static inline intptr_t rwsem_count(const rw_semaphore *sem)
{
    return __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
}

static inline void __rwsem_down_read(rw_semaphore *sem)
{
    if (__builtin_expect(arch_atomic_intptr_add_negative(RWSEM_ACTIVE_BIAS, &sem->count), 0))
        __rwsem_down_read_slow(sem);
}

// 1 taken, 0 when the count is negative (a writer in, or waiters queued).
static inline int __rwsem_down_read_trylock(rw_semaphore *sem)
{
    intptr_t c = rwsem_count(sem);
    while (c >= 0) {
        intptr_t seen = arch_atomic_intptr_cmpxchg(&sem->count, c, c + RWSEM_ACTIVE_BIAS);
        if (seen == c)
            return 1;
        c = seen;
    }
    return 0;
}

static inline void __rwsem_down_write(rw_semaphore *sem)
{
    intptr_t old = arch_atomic_intptr_fetch_add(&sem->count, RWSEM_ACTIVE_WRITE_BIAS);
    if (__builtin_expect((old & RWSEM_ACTIVE_MASK) != 0, 0))
        __rwsem_down_write_slow(sem);
}

// 1 taken, 0 when someone is active. With waiters queued but nobody active
// it takes the lock ahead of them.
static inline int __rwsem_down_write_trylock(rw_semaphore *sem)
{
    intptr_t c = rwsem_count(sem);
    while ((c & RWSEM_ACTIVE_MASK) == 0) {
        intptr_t seen = arch_atomic_intptr_cmpxchg(&sem->count, c, c + RWSEM_ACTIVE_WRITE_BIAS);
        if (seen == c)
            return 1;
        c = seen;
    }
    return 0;
}

static inline void __rwsem_up_read(rw_semaphore *sem)
{
    if (__builtin_expect(arch_atomic_intptr_add_negative(-RWSEM_ACTIVE_BIAS, &sem->count), 0))
        __rwsem_wake(sem);
}

static inline void __rwsem_up_write(rw_semaphore *sem)
{
    if (__builtin_expect(arch_atomic_intptr_add_negative(-RWSEM_ACTIVE_WRITE_BIAS, &sem->count), 0))
        __rwsem_wake(sem);
}

// Turns the write hold into a read hold in one step (no lock operation
// uses it: the lock's downgrade goes through up_write and down_read).
static inline void __rwsem_downgrade_write(rw_semaphore *sem)
{
    if (arch_atomic_intptr_add_negative(-RWSEM_WAITING_BIAS, &sem->count))
        __rwsem_downgrade_wake(sem);
}

void __rwlock_init(rwlock *lk);
void __rwlock_fini(rwlock *lk);
void __rwlock_rdlock(rwlock *lk);
void __rwlock_rdunlock(rwlock *lk);
int __rwlock_tryrdlock(rwlock *lk);
void __rwlock_wrlock(rwlock *lk);
int __rwlock_trywrlock(rwlock *lk);
void __rwlock_wrunlock(rwlock *lk);
// The caller holds a read hold. Aborts when another upgrader holds the
// writer mutex: the two would wait for each other's read hold for ever.
void __rwlock_rd2wrlock(rwlock *lk);
void __rwlock_wr2rdlock(rwlock *lk);
