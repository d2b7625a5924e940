// Thread accounting for the profiler: the walk over every queue thread and
// every profiled thread, the registry of profiled (non-queue) threads, and
// the sampling windows that the watchdog's 1 ms profile tick runs.
//
// The registry: a tree of profile_thread records keyed by OS thread id,
// changed only under the queue table's write lock and walked under its read
// lock. A thread registers itself; its record leaves the tree at the
// thread's exit, or with every other at a clear. The watchdog starts with
// the first registration (or queue) and stops only at a clear or a queue's
// teardown that finds nothing left to watch, never at a thread's exit.
//
// Sampling: during a window every queue thread that is not asleep in its
// wait, and every profiled thread, is sampled once a millisecond; each
// address goes to the counting entry set by profile_set_hit. A thread's CPU
// record holds its times at the window's start, then the times it spent in
// the window.
//
// Profiled threads are interrupted by the sampling signal: their own system
// calls may fail with EINTR (the library's own waits resume by themselves).
#pragma once

#include <cstdint>

#include "kernel/mpq/mpq.h"

struct profile_thread {
    rb_node node; // keyed by tid, unsigned
    uint32_t tid;
    os_thread *handle;
    int32_t flag; // 0 or 1, handed to the counting entry
    char *name;   // a private copy; null when it could not be made
    mpq_cpu_rec cpu;
};

// cb(handle, name, flag, cpu, arg) for every queue in the table, in slot
// order (flag 1, or 0 for a queue left out of CPU accounting), then for
// every profiled thread in pre-order. Under the table's read lock; on the
// watchdog thread the lock is only tried, every 1 ms, and the walk gives up
// once the watchdog is quitting: 0, or -1 when it gave up.
typedef void (*walk_threads_fn)(os_thread *handle, const char *name, int flag, mpq_cpu_rec *cpu, void *arg);
int __walk_threads(walk_threads_fn cb, void *arg);

// The calling thread registers itself: 0; -EINVAL without a name; -EPERM on
// a queue thread or when its handle cannot be opened; -EEXIST when it is
// registered already; -ENOMEM.
int profile_register_thread(int flag, const char *name);
// Removes and frees every record, then stops the watchdog when no queue is
// left (also from a hook, on the watchdog itself: it then ends after the
// hook).
void profile_clear_registered(void);

// Ask the running watchdog (none: nothing) to open a sampling window of ms
// milliseconds (0 opens none, a negative ms samples until stopped; nothing
// while a window is open), or to close the open one.
void profile_start(int ms);
void profile_stop(void);
// The last window's length in ms: -EBUSY while sampling, -ESRCH when no
// window has ended yet.
int64_t profile_last_period(void);

// Sets idle the CPU record of every thread __walk_threads visits, so the
// next tick of an open window takes its start times again.
void profile_idle_threads(void);

// The profiler's counting entry, above this layer: one sample at pc, with
// the thread's flag. Set once at start-up, before any window; until then
// samples are dropped.
typedef void (*profile_hit_fn)(uintptr_t pc, int flag);
void profile_set_hit(profile_hit_fn fn);
