// The watchdog: the queue "yarx_angel", which runs while a queue is in the
// queue table or a thread is registered for profiling, and the detections
// that run on it as periodic timers: the stall check (1000 ms), the
// overload pass (1000 ms) and the profile tick (1 ms), each switched on and
// off by a command queued to it.
//
// State:
//  - the running watchdog (one at a time; a stopped one may still be ending
//    while the next runs): set and cleared under the queue table's write
//    lock, read under the table's lock; commands are queued with the lock
//    held, so the watchdog they go to cannot be stopped meanwhile;
//  - each watchdog's detection timers, on its own thread only;
//  - the hook lists (stall, overload), each under its own rwlock;
//  - the profiled-thread registry, under the queue table's lock
//    (kernel/mpq/angel_profile.h).
// The table's counters (registered queues, stall-watched queues, library
// threads, the watchdog counting as one) belong to the table (mpq.h).
//
// Lock order: the queue table's lock, then the watchdog queue's call-queue
// lock. A hook list's lock is held while its hooks run; hooks may take the
// table's lock (look queues up, send to them), so the table's lock is never
// held while a hook list's lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/mpq/mpq.h"

// Table write lock held, when the registered queues or the registry count
// became 1: starts the watchdog unless one runs (a failure aborts), and
// starts overload detection on it when overload hooks are listed.
void __angel_start(void);

// A stop in two steps, so the watchdog never has to wait for the table's
// lock: __angel_stop takes the watchdog out with the table's write lock held
// and asks it to quit; angel_stop_wait, called after the lock is released,
// waits for its end and counts it gone.
struct angel_stopping {
    bool taken;
    mpq_destroy_waiter waiter;
};
// Only when no queue is registered, the registry is empty and a watchdog runs.
void __angel_stop(angel_stopping *s);
void angel_stop_wait(angel_stopping *s);

// Table write lock held: "start_stall_detect" (on) or "stop_stall_detect".
void angel_stall_detect(int on);
// Table lock held: true when no thread is registered for profiling.
bool angel_registry_empty(void);
// Table lock held: the running watchdog's queue, or null.
const mpq *angel_queue(void);
// Waits until every command queued to the watchdog before it has run:
// 0, or -ESRCH when no watchdog runs. Not on the watchdog's own thread.
int angel_barrier(void);

// A stall report: the threads stalled at one check.
struct angel_stall_entry {
    uint64_t tid;  // OS thread id
    char name[32]; // cut to 31 characters; "<NONE>" for a thread without one
};
// Runs on the watchdog thread with the stall-hook list's read lock held:
// it must not add or remove stall hooks, nor wait for a queue's end.
typedef void (*angel_stall_hook)(int max_seconds, size_t count, const angel_stall_entry *entries);
// 0 or -ENOMEM; a hook may be listed more than once.
int angel_stall_hook_register(angel_stall_hook fn);
// Removes every node of fn: 0, or -ENOENT when there was none.
int angel_stall_hook_unregister(angel_stall_hook fn);

// Start-up: the hook lists' locks; the profiled-thread registry and its
// thread-local key, whose destructor takes an ending thread out.
void angel_hooks_init(void);
void angel_registry_init(void);
void angel_registry_key_init(void);
extern int profile_thread_key;
