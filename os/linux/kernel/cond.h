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
void __cond_signal(cond *c);
void __cond_broadcast(cond *c);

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
