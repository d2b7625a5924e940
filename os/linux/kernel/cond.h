// Condition variables and events.
//
// A cond keeps a FIFO of waiters, each with its own wake word on the
// waiter's stack; a waiter is listed, under the cond's lock, before the
// caller's lock is released, so no signal is lost. Lock order: the caller's
// lock before the cond's lock.
#pragma once

#include <cstdint>

#include "lib/base/list.h"
#include "os/linux/kernel/thread.h"

struct yarx_cond {
    os_lock lock; // owner-checked; guards the list
    list_head waiters;
};
typedef struct yarx_cond cond;

void __cond_init(cond *c);
// Waits (1 ms steps) until no waiter is listed, then deletes the lock.
void __cond_fini(cond *c);
// 0 when woken, -1 when the time passed. ms < 0: no limit.
int __cond_wait_ms(cond *c, os_lock *lk, int64_t ms);
int __cond_wait(cond *c, os_lock *lk);
// 1 when woken, 0 when not.
int __cond_timedwait(cond *c, os_lock *lk, int64_t ms);
// Both return how many waiters they woke.
int __cond_signal(cond *c);
int __cond_broadcast(cond *c);

#define EVENT_RESET 0ull
#define EVENT_SET 0x5F534554ull
#define EVENT_PULSED 0x50554C53ull

// An event: set stays until reset; a pulse is consumed by the first waiter
// that returns. The state changes only under the lock, which is also the
// lock its waiters give to the cond.
struct yarx_event {
    os_lock lock;
    cond cv;
    uint64_t state;
};
typedef struct yarx_event event;

void __event_init(event *e);
void __event_fini(event *e);
void __event_set(event *e);
void __event_pulse(event *e);
void __event_reset(event *e);
void __event_wait(event *e);
int __event_timedwait(event *e, int64_t ms);

// A one-shot hand-over between a thread that waits for a piece of work to
// end (a thread's start, a synchronous call, a queue's teardown) and the
// thread that ends it. The record lives with the waiter; the state changes
// once, under the lock, away from the value the waiter waits on. The
// finisher touches the record only inside os_handshake_finish, and fini
// takes the lock once more, so the waiter may free the record right after.
struct os_handshake {
    os_lock lock;
    cond cv;
    uint64_t state;
};

// The state now, without the lock: for a waiter that watches before it sleeps.
static inline uint64_t os_handshake_peek(const os_handshake *h) { return __atomic_load_n(&h->state, __ATOMIC_ACQUIRE); }

void os_handshake_init(os_handshake *h, uint64_t state);
void os_handshake_fini(os_handshake *h);
// Sets the state and wakes the waiters.
void os_handshake_finish(os_handshake *h, uint64_t state);
// Waits while the state is from, up to ms (negative: no limit); the state then.
uint64_t os_handshake_wait(os_handshake *h, uint64_t from, int64_t ms);
