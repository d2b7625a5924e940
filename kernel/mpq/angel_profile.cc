// Sampling windows: the profile commands, the 1 ms profile tick, the end of
// a window with its stop-times walk, and the window queries.
//
// One window at a time across watchdogs: a watchdog claims it when it opens
// one and gives it back when the window ends, after the stop-times walk,
// so a reader that finds no window open sees the records ended.
#include <errno.h>

#include "kernel/mpq/angel_priv.h"

static int32_t window_open;  // 1 while claimed; atomic
static int64_t last_period;  // ms of the last ended window; atomic

// Until start-up sets the counter, a sample ends here.
static void drop_sample(uintptr_t, int) {}
static profile_hit_fn profile_hit = drop_sample; // written at start-up only

void profile_set_hit(profile_hit_fn fn) { profile_hit = fn; }

namespace {

// The window's start times of a thread; a read that fails leaves it idle,
// to be tried again at the next tick.
void window_begin(mpq_cpu_rec *c, os_thread *h)
{
    uint64_t k, u;
    if (os_get_thread_times(h, nullptr, &k, &u) != 0)
        return;
    cpu_set_times(c, k, u);
    cpu_set_state(c, CPU_SAMPLING);
}

void stop_times(os_thread *h, const char *, int, mpq_cpu_rec *c, void *)
{
    if (cpu_state(c) != CPU_SAMPLING) {
        cpu_set_state(c, CPU_IDLE);
        return;
    }
    uint64_t k, u;
    if (os_get_thread_times(h, nullptr, &k, &u) == 0)
        cpu_set_times(c, k - c->kernel_us, u - c->user_us);
    else
        cpu_set_times(c, 0, 0);
    cpu_set_state(c, CPU_ENDED);
}

void window_close(angel *a, uint64_t now)
{
    angel_kill(&a->profile_timer);
    walk_threads_locked(stop_times, nullptr);
    __atomic_store_n(&last_period, (int64_t)(now - a->window_start), __ATOMIC_RELAXED);
    __atomic_store_n(&window_open, 0, __ATOMIC_RELEASE);
}

// Asleep queues are not signalled: their wait would only be cut short.
void sample_queue(mpq *q)
{
    if (cpu_state(&q->cpu) == CPU_IDLE)
        window_begin(&q->cpu, q->thread);
    if (__atomic_load_n(&q->sleeping, __ATOMIC_RELAXED))
        return;
    if (uintptr_t pc = os_thread_get_pc(q->thread))
        profile_hit(pc, 1);
}

void sample_profiled(profile_thread *t, void *)
{
    if (cpu_state(&t->cpu) == CPU_IDLE)
        window_begin(&t->cpu, t->handle);
    if (uintptr_t pc = os_thread_get_pc(t->handle))
        profile_hit(pc, t->flag);
}

// One lock try: a tick that finds the table locked samples nothing, the
// next comes a millisecond later.
void profile_tick(int, const int64_t *now, uintptr_t, uintptr_t[])
{
    angel *a = angel_self();
    if (!angel_quitting(a) && __rwlock_tryrdlock(&mpq_ids.lock)) {
        angel_each_queue(sample_queue);
        registry_each(sample_profiled, nullptr);
        __rwlock_rdunlock(&mpq_ids.lock);
    }
    if (a->window_end != a->window_start && (int64_t)((uint64_t)*now - a->window_end) >= 0)
        window_close(a, (uint64_t)*now);
}

void start_profile_cmd(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    int ms = (int)(intptr_t)argv[0];
    int32_t closed = 0;
    if (ms == 0 ||
        !__atomic_compare_exchange_n(&window_open, &closed, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    angel *a = angel_self();
    a->profile_timer = angel_arm(a, 1, profile_tick);
    a->window_start = yarx_tick_now();
    a->window_end = ms > 0 ? a->window_start + (uint64_t)ms : a->window_start;
}

void stop_profile_cmd(const int64_t *, void *, uintptr_t, uintptr_t[])
{
    angel *a = angel_self();
    if (a->profile_timer != -1)
        window_close(a, yarx_tick_now());
}

} // namespace

void angel_profile_finish(angel *a)
{
    if (a->profile_timer != -1)
        window_close(a, yarx_tick_now());
}

void profile_start(int ms)
{
    uintptr_t arg = (uintptr_t)(intptr_t)ms;
    __rwlock_rdlock(&mpq_ids.lock);
    angel_command("start_profile", start_profile_cmd, 1, &arg);
    __rwlock_rdunlock(&mpq_ids.lock);
}

void profile_stop(void)
{
    __rwlock_rdlock(&mpq_ids.lock);
    angel_command("stop_profile", stop_profile_cmd, 0, nullptr);
    __rwlock_rdunlock(&mpq_ids.lock);
}

void profile_idle_threads(void)
{
    __walk_threads([](os_thread *, const char *, int, mpq_cpu_rec *c, void *) { cpu_set_state(c, CPU_IDLE); },
                   nullptr);
}

int64_t profile_last_period(void)
{
    if (__atomic_load_n(&window_open, __ATOMIC_ACQUIRE))
        return -EBUSY;
    int64_t p = __atomic_load_n(&last_period, __ATOMIC_RELAXED);
    return p > 0 ? p : -ESRCH;
}
