#include "os/linux/kernel/rwlock.h"

#include <cstdlib>

#define RWSEM_WAITING_FOR_WRITE 0
#define RWSEM_WAITING_FOR_READ 1

namespace {
// On the waiting thread's stack for one wait. cv is cleared by the thread
// that grants a reader; a writer's stays set (it takes the lock itself).
struct rwsem_waiter {
    list_head list;
    cond *cv;
    int32_t type;
};
} // namespace

static inline intptr_t rwsem_update(rw_semaphore *sem, intptr_t delta)
{
    return arch_atomic_intptr_fetch_add(&sem->count, delta) + delta;
}

static inline rwsem_waiter *waiter_of(list_head *n) { return list_entry(n, rwsem_waiter, list); }

void __rwsem_init(rw_semaphore *sem)
{
    sem->count = RWSEM_UNLOCKED_VALUE;
    os_lock_init(&sem->wait_lock);
    list_init(&sem->wait_list);
}

void __rwsem_fini(rw_semaphore *sem) { os_lock_destroy(&sem->wait_lock); }

// Called with the wait lock held and the list not empty. Grants the readers
// at the head, or signals a head writer (type any) so it competes again.
static void rwsem_do_wake(rw_semaphore *sem, rwsem_wake_type type)
{
    list_head *head = &sem->wait_list;
    rwsem_waiter *w = waiter_of(head->next);
    if (w->type == RWSEM_WAITING_FOR_WRITE) {
        if (type == RWSEM_WAKE_ANY)
            __cond_signal(w->cv);
        return;
    }

    // Grant one read before counting, so a writer that slipped in makes us
    // back out early; whoever is active then wakes the list when it leaves.
    intptr_t granted = 0;
    if (type != RWSEM_WAKE_READ_OWNED) {
        granted = RWSEM_ACTIVE_BIAS;
        for (;;) {
            intptr_t old = arch_atomic_intptr_fetch_add(&sem->count, granted);
            if (old >= RWSEM_WAITING_BIAS)
                break;
            if (rwsem_update(sem, -granted) & RWSEM_ACTIVE_MASK)
                return;
        }
    }

    intptr_t n = 0;
    list_head *pos = head->next;
    do {
        n++;
        pos = pos->next;
    } while (pos != head && waiter_of(pos)->type != RWSEM_WAITING_FOR_WRITE);

    intptr_t delta = n * RWSEM_ACTIVE_BIAS - granted;
    if (pos == head) // nobody left queued: the waiting bias goes
        delta -= RWSEM_WAITING_BIAS;
    if (delta)
        __rwsem_atomic_add(sem, delta);

    // The woken readers leave only after retaking the wait lock, which we
    // hold, so their records stay valid until we are done with them.
    list_head *next = head->next;
    for (intptr_t i = 0; i < n; i++) {
        w = waiter_of(next);
        next = w->list.next;
        cond *cv = w->cv;
        arch_wmb();
        __atomic_store_n(&w->cv, (cond *)nullptr, __ATOMIC_RELAXED);
        list_mark_unlinked(&w->list);
        __cond_signal(cv);
    }
    head->next = next;
    next->prev = head;
}

void __rwsem_wake(rw_semaphore *sem)
{
    os_lock_lock(&sem->wait_lock);
    if (!list_empty(&sem->wait_list))
        rwsem_do_wake(sem, RWSEM_WAKE_ANY);
    os_lock_unlock(&sem->wait_lock);
}

void __rwsem_downgrade_wake(rw_semaphore *sem)
{
    os_lock_lock(&sem->wait_lock);
    if (!list_empty(&sem->wait_list))
        rwsem_do_wake(sem, RWSEM_WAKE_READ_OWNED);
    os_lock_unlock(&sem->wait_lock);
}

// Entered after the fast path added 1 and found the count negative.
void __rwsem_down_read_slow(rw_semaphore *sem)
{
    cond cv;
    rwsem_waiter w;
    __cond_init(&cv);
    w.cv = &cv;
    w.type = RWSEM_WAITING_FOR_READ;

    os_lock_lock(&sem->wait_lock);
    intptr_t adjustment = -RWSEM_ACTIVE_BIAS;
    bool first = list_empty(&sem->wait_list);
    if (first)
        adjustment += RWSEM_WAITING_BIAS;
    list_add_tail(&w.list, &sem->wait_list);

    intptr_t c = rwsem_update(sem, adjustment);
    // Nobody active, or only readers active and nobody queued ahead of us:
    // wake the head, which may be this very waiter.
    if (c == RWSEM_WAITING_BIAS || (c > RWSEM_WAITING_BIAS && first))
        rwsem_do_wake(sem, RWSEM_WAKE_ANY);

    for (;;) {
        arch_rmb();
        if (!__atomic_load_n(&w.cv, __ATOMIC_RELAXED))
            break;
        __cond_wait(&cv, &sem->wait_lock);
    }
    os_lock_unlock(&sem->wait_lock);
    __cond_fini(&cv);
}

// Entered after the fast path added the write bias and found someone active.
void __rwsem_down_write_slow(rw_semaphore *sem)
{
    cond cv;
    rwsem_waiter w;
    __cond_init(&cv);
    w.cv = &cv;
    w.type = RWSEM_WAITING_FOR_WRITE;

    os_lock_lock(&sem->wait_lock);
    intptr_t adjustment = -RWSEM_ACTIVE_WRITE_BIAS;
    bool first = list_empty(&sem->wait_list);
    if (first)
        adjustment += RWSEM_WAITING_BIAS;
    list_add_tail(&w.list, &sem->wait_list);

    intptr_t c = rwsem_update(sem, adjustment);
    // Only readers hold it: let the readers queued ahead of us join them.
    if (c > RWSEM_WAITING_BIAS && !first)
        rwsem_do_wake(sem, RWSEM_WAKE_READERS);

    for (;;) {
        if (!(c & RWSEM_ACTIVE_MASK)) {
            intptr_t want = RWSEM_ACTIVE_WRITE_BIAS;
            if (sem->wait_list.next != &w.list || sem->wait_list.prev != &w.list)
                want += RWSEM_WAITING_BIAS; // others stay queued
            if (rwsem_count(sem) == RWSEM_WAITING_BIAS &&
                arch_atomic_intptr_cmpxchg(&sem->count, RWSEM_WAITING_BIAS, want) == RWSEM_WAITING_BIAS)
                break;
        }
        __cond_wait(&cv, &sem->wait_lock);
        c = rwsem_count(sem);
    }
    list_del(&w.list);
    os_lock_unlock(&sem->wait_lock);
    __cond_fini(&cv);
}

/* ---- the lock ---- */

static inline void set_upgrade(rwlock *lk, int32_t v) { __atomic_store_n(&lk->upgrade, v, __ATOMIC_RELEASE); }
static inline int32_t upgrade_of(rwlock *lk) { return __atomic_load_n(&lk->upgrade, __ATOMIC_ACQUIRE); }

void __rwlock_init(rwlock *lk)
{
    os_lock_init(&lk->writer_lock);
    lk->upgrade = 0;
    __rwsem_init(&lk->sem);
}

void __rwlock_fini(rwlock *lk)
{
    os_lock_destroy(&lk->writer_lock);
    __rwsem_fini(&lk->sem);
}

void __rwlock_rdlock(rwlock *lk) { __rwsem_down_read(&lk->sem); }

void __rwlock_rdunlock(rwlock *lk) { __rwsem_up_read(&lk->sem); }

int __rwlock_tryrdlock(rwlock *lk) { return __rwsem_down_read_trylock(&lk->sem); }

// Writers never queue in the semaphore: they poll while readers are in.
void __rwlock_wrlock(rwlock *lk)
{
    os_lock_lock(&lk->writer_lock);
    while (!__rwsem_down_write_trylock(&lk->sem)) {
        os_lock_unlock(&lk->writer_lock);
        yarx_usleep(10);
        os_lock_lock(&lk->writer_lock);
    }
}

int __rwlock_trywrlock(rwlock *lk)
{
    os_lock_lock(&lk->writer_lock);
    if (__rwsem_down_write_trylock(&lk->sem))
        return 1;
    os_lock_unlock(&lk->writer_lock);
    return 0;
}

// The flag is cleared before the write hold goes: a reader let in by the
// release that tries to upgrade must not take us for a second upgrader.
void __rwlock_wrunlock(rwlock *lk)
{
    set_upgrade(lk, 0);
    __rwsem_up_write(&lk->sem);
    os_lock_unlock(&lk->writer_lock);
}

void __rwlock_rd2wrlock(rwlock *lk)
{
    while (!os_lock_trylock(&lk->writer_lock)) {
        // Another upgrader holds the mutex and waits for our read hold to
        // go, while we wait for its mutex: neither can ever finish.
        if (upgrade_of(lk))
            abort();
        yarx_usleep(10);
    }
    set_upgrade(lk, 1);
    __rwsem_up_read(&lk->sem);
    __rwsem_down_write(&lk->sem);
}

// The writer mutex stays held across both steps, so no writer comes
// between them; readers can.
void __rwlock_wr2rdlock(rwlock *lk)
{
    set_upgrade(lk, 0);
    __rwsem_up_write(&lk->sem);
    __rwsem_down_read(&lk->sem);
    os_lock_unlock(&lk->writer_lock);
}

/* ---- exports ---- */


struct yarx_rwlock *yarx_rwlock_create(void)
{
    rwlock *lk = (rwlock *)yarx_malloc(sizeof(*lk));
    if (lk)
        __rwlock_init(lk);
    return lk;
}

void yarx_rwlock_destroy(struct yarx_rwlock *lock)
{
    __rwlock_fini(lock);
    yarx_free(lock);
}

void yarx_rwlock_rdlock(struct yarx_rwlock *lock) { __rwlock_rdlock(lock); }
void yarx_rwlock_rdunlock(struct yarx_rwlock *lock) { __rwlock_rdunlock(lock); }
int yarx_rwlock_tryrdlock(struct yarx_rwlock *lock) { return __rwlock_tryrdlock(lock); }
void yarx_rwlock_wrlock(struct yarx_rwlock *lock) { __rwlock_wrlock(lock); }
int yarx_rwlock_trywrlock(struct yarx_rwlock *lock) { return __rwlock_trywrlock(lock); }
void yarx_rwlock_wrunlock(struct yarx_rwlock *lock) { __rwlock_wrunlock(lock); }
void yarx_rwlock_rd2wrlock(struct yarx_rwlock *lock) { __rwlock_rd2wrlock(lock); }
void yarx_rwlock_wr2rdlock(struct yarx_rwlock *lock) { __rwlock_wr2rdlock(lock); }

