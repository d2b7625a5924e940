// The watchdog queue: start and stop, its finish, the commands' transport,
// its timers, and the table's lock as the watchdog takes it.
#include <errno.h>

#include <cstdlib>

#include "kernel/mpq/angel_priv.h"
#include "kernel/timer/timer.h"
#include "lib/base/err.h"
#include "os/linux/arch.h"

// The running watchdog: under the table's lock.
static angel *running;
// The watchdog this thread runs (set by its init).
static __thread angel *self_angel __attribute__((tls_model("initial-exec")));

angel *angel_self(void) { return self_angel; }

const mpq *angel_queue(void) { return running ? running->q : nullptr; }

bool angel_table_tryrdlock(angel *a)
{
    for (;;) {
        if (__rwlock_tryrdlock(&mpq_ids.lock)) {
            // The stop sets the quit mark under the write lock: seen here.
            if (!angel_quitting(a))
                return true;
            __rwlock_rdunlock(&mpq_ids.lock);
            return false;
        }
        if (angel_quitting(a))
            return false;
        yarx_msleep(1);
    }
}

/* ---- commands and timers ---- */

void angel_command(const char *name, mpq_fn f, uintptr_t argc, const uintptr_t *argv)
{
    if (angel *a = running)
        __mpq_force_queue_argv(a->q, -1, -1, name, f, argc, argv);
}

int32_t angel_arm(angel *a, int64_t ms, yarx_timer_fn fn)
{
    int id = __timer_create(a->q, 1, ms, nullptr, fn, nullptr, 0, nullptr);
    // Timer ids may be negative: only the error window is a failure.
    if (err_in_window(id))
        abort();
    return id;
}

void angel_kill(int32_t *id)
{
    if (*id == -1)
        return;
    if (mpq_timer *t = timer_get(*id)) {
        timer_kill(t);
        timer_put(t);
    }
    *id = -1;
}

static void barrier_cmd(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    os_handshake_finish((os_handshake *)argv[0], 1);
}

int angel_barrier(void)
{
    os_handshake h;
    os_handshake_init(&h, 0);
    uintptr_t arg = (uintptr_t)&h;
    __rwlock_rdlock(&mpq_ids.lock);
    bool sent = running != nullptr;
    angel_command("angel_barrier", barrier_cmd, 1, &arg);
    __rwlock_rdunlock(&mpq_ids.lock);
    // A watchdog stopped meanwhile still runs what was queued before its finish.
    if (sent)
        os_handshake_wait(&h, 0, -1);
    os_handshake_fini(&h);
    return sent ? 0 : -ESRCH;
}

/* ---- start and stop ---- */

static int angel_init(void *arg)
{
    angel *a = (angel *)arg;
    a->q = mpq_this();
    self_angel = a;
    return 0;
}

static void angel_finish(void *arg)
{
    angel *a = (angel *)arg;
    if (a->q) {
        angel_stall_finish(a);
        angel_profile_finish(a);
        angel_overload_finish(a);
    }
    if (a->counts_itself) {
        __rwlock_wrlock(&mpq_ids.lock);
        mpq_library_threads--;
        __rwlock_wrunlock(&mpq_ids.lock);
    }
    self_angel = nullptr;
    yarx_free(a);
}

void __angel_start(void)
{
    if (running)
        return;
    angel *a = (angel *)yarx_calloc(1, sizeof(angel));
    if (!a)
        abort();
    a->stall_timer = a->overload_timer = a->profile_timer = -1;
    // Its finish frees a, also when the queue could not be built.
    if (!__mpq_create_thread(MPQ_F_NOTABLE, 3, 10000, "yarx_angel", angel_init, angel_finish, a))
        abort();
    running = a;
    mpq_library_threads++;
    // Hooks listed before this watchdog (or kept from an earlier one).
    if (angel_ovl_hooks_listed())
        angel_overload_detect(1);
}

void __angel_stop(angel_stopping *s)
{
    s->taken = false;
    angel *a = running;
    if (!a || mpq_registered_count != 0 || !angel_registry_empty())
        return;
    running = nullptr;
    if (a == self_angel) {
        // Stopped from one of its own calls: it cannot wait for its own end.
        a->counts_itself = 1;
    } else {
        __mpq_add_waiter(a->q, &s->waiter);
        s->taken = true;
    }
    // The quit's wake-up still reads the record: its teardown waits for this reference.
    arch_atomic_inc(&a->q->refs);
    __mpq_quit(a->q);
    mpq_put(a->q);
}

void angel_stop_wait(angel_stopping *s)
{
    if (!s->taken)
        return;
    __mpq_wait_waiter(&s->waiter);
    s->taken = false;
    __rwlock_wrlock(&mpq_ids.lock);
    mpq_library_threads--;
    __rwlock_wrunlock(&mpq_ids.lock);
}
