// Shared by the watchdog's own files (angel*.cc): one watchdog instance, its
// commands and timers, the table's lock as the watchdog takes it, the
// report arrays, and the pieces each detection offers the others.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/mpq/angel.h"
#include "kernel/mpq/angel_profile.h"
#include "kernel/mpq/mpq.h"
#include "yarx.h"

// One watchdog. A stop takes it out and lets it end while a new one may
// already run, so each keeps its own detection timers. Every field but q is
// its own thread's.
struct angel {
    mpq *q;                 // set by its init, before its creator returns
    int32_t stall_timer;    // -1 while off
    int32_t overload_timer; // -1 while off
    int32_t profile_timer;  // -1 while off; on while this watchdog holds the window
    uint64_t overload_last; // the tick of the previous overload pass
    uint64_t window_start;  // the open window's first tick
    uint64_t window_end;    // its last, or window_start for a window without end
    int32_t counts_itself;  // stopped from its own thread: its finish counts it gone
};

// The watchdog the calling thread runs, or null.
angel *angel_self(void);
// Set under the table's write lock when the watchdog is taken out.
static inline bool angel_quitting(const angel *a) { return __atomic_load_n(&a->q->quit, __ATOMIC_ACQUIRE) != 0; }
// On the watchdog: the table's read lock, tried every 1 ms; false (no lock)
// once the watchdog is quitting. A watchdog that was taken out does no more
// work, so two never scan at once.
bool angel_table_tryrdlock(angel *a);

// Table lock held: queues a command (a call that ignores the limit and never
// waits) on the running watchdog; nothing when none runs.
void angel_command(const char *name, mpq_fn f, uintptr_t argc, const uintptr_t *argv);
// On the watchdog: a periodic timer of ms running fn (an arm failure aborts).
int32_t angel_arm(angel *a, int64_t ms, yarx_timer_fn fn);
// Kills the timer *id names, if any; *id becomes -1.
void angel_kill(int32_t *id);

// A thread's name in a report: cut to 31 characters, "<NONE>" without one.
static inline void angel_report_name(char out[32], const char *name)
{
    if (!name) {
        memcpy(out, "<NONE>", sizeof "<NONE>");
        return;
    }
    size_t n = strnlen(name, 31);
    memcpy(out, name, n);
    out[n] = 0;
}

// A report's entries: up to 32 on the stack, then heap arrays 16 larger each
// time one is full. An entry that finds no room is left out.
template <class T> struct angel_report {
    T local[32];
    T *items = local;
    size_t count = 0, cap = 32;

    angel_report() = default;
    angel_report(const angel_report &) = delete;
    ~angel_report()
    {
        if (items != local)
            yarx_free(items);
    }
    // Room for one more entry, or null.
    T *add()
    {
        if (count == cap && !grow())
            return nullptr;
        return &items[count++];
    }

  private:
    bool grow()
    {
        T *bigger = (T *)yarx_malloc((cap + 16) * sizeof(T));
        if (!bigger)
            return false;
        memcpy(bigger, items, count * sizeof(T));
        if (items != local)
            yarx_free(items);
        items = bigger;
        cap += 16;
        return true;
    }
};

// Table lock held: every queue in the table, in slot order.
template <class F> static inline void angel_each_queue(F f)
{
    for (int s = 0; s < mpq_ids.size; s++)
        if (mpq *q = (mpq *)mpq_ids.slots[s])
            f(q);
}
// Table lock held: every profiled thread, in pre-order.
void registry_each(void (*fn)(profile_thread *t, void *arg), void *arg);
// A walk that takes the table's read lock as any thread does, for the
// watchdog's last walks (nothing waits for it with the lock held).
void walk_threads_locked(walk_threads_fn cb, void *arg);

// The hook lists: true when an overload hook is listed (read without the
// list's lock); the report runners take the list's read lock.
bool angel_ovl_hooks_listed(void);
void angel_run_stall_hooks(int max_seconds, size_t count, const angel_stall_entry *entries);
void angel_run_ovl_hooks(size_t count, const yarx_ovl_record *records);

// The overload pass's measure: the percentage of one processor a thread used
// in dms ms, the CPU-time difference taken unsigned (busy the whole time
// reads 100); and one thread's step of a pass: false, the record left as it
// was, when its times cannot be read; else the baseline moves on, and for
// dms > 0 the percentage is stored in the record and in *pct (true).
#define ANGEL_OVERLOAD_PCT 95.0
double angel_overload_percent(uint64_t kernel_us, uint64_t user_us, uint64_t last_kernel_us, uint64_t last_user_us,
                              int32_t dms);
bool angel_overload_measure(os_thread *h, mpq_cpu_rec *c, int32_t dms, double *pct);

// Table lock held: "start_overload_detecting" (on) or "stop_overload_detecting".
void angel_overload_detect(int on);

// Each detection's part of the watchdog's finish: its timer killed and,
// for an open sampling window, the window ended.
void angel_stall_finish(angel *a);
void angel_overload_finish(angel *a);
void angel_profile_finish(angel *a);
