/*
 * Builds condition variables on one futex word per waiter, then events and handshakes on top of
 * them. A wait puts a stack record on the cond's list, sleeps on its word and takes the record off
 * again; a signal walks the list and sets the word. Events and handshakes add a state guarded by
 * the same lock they hand to the cond, so no change of state can slip in between testing it and
 * being listed.
 */
#include "os/linux/kernel/cond.h"

#include "os/linux/kernel/clock.h"
#include "os/linux/kernel/futex.h"

namespace {
struct cond_waiter {
    list_head link;
    uint32_t woken; // futex word, set under the cond's lock
};
} // namespace

void __cond_init(cond *c)
{
    os_lock_init(&c->lock);
    list_init(&c->waiters);
}

void __cond_fini(cond *c)
{
    // Wakes nobody itself: a waiter without a limit must already have been signalled, or this
    // loops for ever. The lock is dropped for the sleep because waiters need it to unlist
    // themselves.
    for (;;) {
        os_lock_lock(&c->lock);
        bool empty = list_empty(&c->waiters);
        os_lock_unlock(&c->lock);
        if (empty)
            break;
        yarx_msleep(1);
    }
    os_lock_destroy(&c->lock);
}

int __cond_wait_ms(cond *c, os_lock *lk, int64_t ms)
{
    cond_waiter w;
    w.woken = 0;
    os_lock_lock(&c->lock);
    // The caller's lock goes first, but the cond's is already held, so a signaller cannot walk the
    // list until this waiter is on it.
    os_lock_unlock(lk);
    list_add_tail(&w.link, &c->waiters);
    os_lock_unlock(&c->lock);

    struct timespec deadline;
    if (ms >= 0)
        deadline = os_deadline_ms(ms);
    // Loops because a sleep may also end with EINTR, or with EAGAIN when the word was set before
    // it began. The deadline is absolute, so retries do not lengthen the wait.
    while (!__atomic_load_n(&w.woken, __ATOMIC_ACQUIRE)) {
        if (os_futex_wait(&w.woken, 0, ms >= 0 ? &deadline : nullptr) == -ETIMEDOUT)
            break;
    }

    // Retaken in lock order, the caller's first; the reverse could deadlock with a signaller that
    // holds the caller's lock.
    os_lock_lock(lk);
    os_lock_lock(&c->lock);
    list_del(&w.link);
    // Read under the cond's lock: a signal that reached this waiter after
    // its time ran out still counts, so it is never lost.
    int r = w.woken ? 0 : -1;
    os_lock_unlock(&c->lock);
    return r;
}

int __cond_wait(cond *c, os_lock *lk) { return __cond_wait_ms(c, lk, -1); }

int __cond_timedwait(cond *c, os_lock *lk, int64_t ms) { return __cond_wait_ms(c, lk, ms) == 0; }

// Needs the cond's lock held, which keeps w alive: its owner must take that lock before returning.
// The store precedes the wake, so a waiter not yet asleep finds 1 and does not sleep.
static inline void wake(cond_waiter *w)
{
    __atomic_store_n(&w->woken, 1, __ATOMIC_RELEASE);
    os_futex_wake(&w->woken, 1);
}

// Passes over waiters already woken but not yet unlisted, so two quick
// signals wake two waiters.
int __cond_signal(cond *c)
{
    int n = 0;
    os_lock_lock(&c->lock);
    list_for_each(pos, &c->waiters) {
        cond_waiter *w = list_entry(pos, cond_waiter, link);
        if (!w->woken) {
            wake(w);
            n = 1;
            break;
        }
    }
    os_lock_unlock(&c->lock);
    return n;
}

int __cond_broadcast(cond *c)
{
    int n = 0;
    os_lock_lock(&c->lock);
    list_for_each(pos, &c->waiters) {
        cond_waiter *w = list_entry(pos, cond_waiter, link);
        if (!w->woken) {
            wake(w);
            n++;
        }
    }
    os_lock_unlock(&c->lock);
    return n;
}

/* ---- events ---- */

void __event_init(event *e)
{
    os_lock_init(&e->lock);
    __cond_init(&e->cv);
    e->state = EVENT_RESET;
}

// The cond is finished first: a listed waiter still has to retake the lock,
// and one that has just left the list still holds it, so it is taken once
// more before it goes.
void __event_fini(event *e)
{
    __cond_fini(&e->cv);
    os_lock_lock(&e->lock);
    os_lock_unlock(&e->lock);
    os_lock_destroy(&e->lock);
}

void __event_set(event *e)
{
    os_lock_lock(&e->lock);
    if (e->state != EVENT_SET) {
        e->state = EVENT_SET;
        __cond_broadcast(&e->cv);
    }
    os_lock_unlock(&e->lock);
}

void __event_pulse(event *e)
{
    os_lock_lock(&e->lock);
    // A second pulse before the first is consumed adds nothing: two quick ones release one waiter.
    if (e->state != EVENT_PULSED) {
        e->state = EVENT_PULSED;
        __cond_signal(&e->cv);
    }
    os_lock_unlock(&e->lock);
}

void __event_reset(event *e)
{
    os_lock_lock(&e->lock);
    e->state = EVENT_RESET;
    os_lock_unlock(&e->lock);
}

static inline bool signalled(const event *e) { return e->state == EVENT_SET || e->state == EVENT_PULSED; }

void __event_wait(event *e)
{
    os_lock_lock(&e->lock);
    // The state is not tested again after waking, so a reset that gets in before this thread has
    // the lock back does not send it to sleep again.
    if (!signalled(e))
        __cond_wait(&e->cv, &e->lock);
    if (e->state == EVENT_PULSED)
        e->state = EVENT_RESET;
    os_lock_unlock(&e->lock);
}

int __event_timedwait(event *e, int64_t ms)
{
    int r = 1;
    os_lock_lock(&e->lock);
    if (!signalled(e)) {
        if (ms < 0)
            __cond_wait(&e->cv, &e->lock);
        else
            r = __cond_timedwait(&e->cv, &e->lock, ms);
    }
    if (e->state == EVENT_PULSED)
        e->state = EVENT_RESET;
    os_lock_unlock(&e->lock);
    return r;
}

/* ---- exports ---- */

/* ---- handshakes ---- */

void os_handshake_init(os_handshake *h, uint64_t state)
{
    os_lock_init(&h->lock);
    __cond_init(&h->cv);
    h->state = state;
}

// As an event's: a finisher that has just signalled may still hold the lock.
void os_handshake_fini(os_handshake *h)
{
    __cond_fini(&h->cv);
    os_lock_lock(&h->lock);
    os_lock_unlock(&h->lock);
    os_lock_destroy(&h->lock);
}

void os_handshake_finish(os_handshake *h, uint64_t state)
{
    os_lock_lock(&h->lock);
    __atomic_store_n(&h->state, state, __ATOMIC_RELEASE); // os_handshake_peek reads it without the lock
    __cond_broadcast(&h->cv);
    os_lock_unlock(&h->lock);
}

uint64_t os_handshake_wait(os_handshake *h, uint64_t from, int64_t ms)
{
    os_lock_lock(&h->lock);
    if (ms < 0) {
        while (h->state == from)
            __cond_wait(&h->cv, &h->lock);
    } else if (h->state == from) {
        // Waits once, so the state returned may still equal from; that is how a caller sees that
        // the time ran out.
        __cond_wait_ms(&h->cv, &h->lock, ms);
    }
    uint64_t state = h->state;
    os_lock_unlock(&h->lock);
    return state;
}


struct yarx_cond *yarx_cond_create(void)
{
    cond *c = (cond *)yarx_malloc(sizeof(*c));
    if (c)
        __cond_init(c);
    return c;
}

void yarx_cond_destroy(struct yarx_cond *c)
{
    __cond_fini(c);
    yarx_free(c);
}

// Gives 0 when woken, whereas the timed form gives 1 for that and 0 for a timeout.
int yarx_cond_wait(struct yarx_cond *c, struct yarx_lock *lk) { return __cond_wait(c, lk); }
int yarx_cond_timedwait(struct yarx_cond *c, struct yarx_lock *lk, int64_t ms) { return __cond_timedwait(c, lk, ms); }
void yarx_cond_signal(struct yarx_cond *c) { __cond_signal(c); }
void yarx_cond_broadcast(struct yarx_cond *c) { __cond_broadcast(c); }

struct yarx_event *yarx_event_create(void)
{
    event *e = (event *)yarx_malloc(sizeof(*e));
    if (e)
        __event_init(e);
    return e;
}

void yarx_event_destroy(struct yarx_event *e)
{
    __event_fini(e);
    yarx_free(e);
}

void yarx_event_set(struct yarx_event *e) { __event_set(e); }
void yarx_event_pulse(struct yarx_event *e) { __event_pulse(e); }
void yarx_event_reset(struct yarx_event *e) { __event_reset(e); }
void yarx_event_wait(struct yarx_event *e) { __event_wait(e); }
int yarx_event_timedwait(struct yarx_event *e, int64_t ms) { return __event_timedwait(e, ms); }

