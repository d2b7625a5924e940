// The profiled-thread registry, the walk over every queue and profiled
// thread, and the summed CPU times of yarx_get_times.
#include <errno.h>

#include <cstdarg>
#include <cstdlib>

#include "kernel/mpq/angel_priv.h"
#include "lib/rbtree.h"
#include "lib/tls/tls.h"

int profile_thread_key = -1;
static rb_root profiled; // under the table's lock

// The key's value only marks a thread that registered: its record may have
// been freed by a clear since, so the exit looks it up by the thread's id.
#define PROFILE_KEY_MARK ((void *)1)

static inline profile_thread *thread_of(rb_node *n) { return rb_entry(n, profile_thread, node); }

static int profile_cmp(rb_node *node, rb_node *other, va_list args)
{
    uint32_t key = other ? thread_of(other)->tid : va_arg(args, uint32_t);
    uint32_t tid = thread_of(node)->tid;
    return tid < key ? -1 : tid > key ? 1 : 0;
}

// Table lock held.
static profile_thread *registry_find(uint32_t tid)
{
    rb_node *n = yarx_find_rb_node(&profiled, nullptr, tid);
    return n ? thread_of(n) : nullptr;
}

static void record_free(profile_thread *t)
{
    yarx_free(t->name);
    os_thread_handle_put(t->handle);
    yarx_free(t);
}

// At the thread's exit. It does not stop the watchdog: only a clear or a
// queue's teardown does.
static void profile_thread_exit(void *)
{
    __rwlock_wrlock(&mpq_ids.lock);
    profile_thread *t = registry_find(os_thread_self_id());
    if (t)
        __rb_erase(&t->node, &profiled);
    __rwlock_wrunlock(&mpq_ids.lock);
    if (t)
        record_free(t);
}

void angel_registry_init(void) { yarx_rb_root_init(&profiled, profile_cmp); }

void angel_registry_key_init(void)
{
    if (os_tls_key_create(&profile_thread_key, profile_thread_exit) != 0)
        abort();
}

bool angel_registry_empty(void) { return profiled.count == 0; }

namespace {
struct each_ctx {
    void (*fn)(profile_thread *t, void *arg);
    void *arg;
};

int each_one(rb_node *n, void *p)
{
    each_ctx *c = (each_ctx *)p;
    c->fn(thread_of(n), c->arg);
    return 0;
}
} // namespace

void registry_each(void (*fn)(profile_thread *t, void *arg), void *arg)
{
    each_ctx c = {fn, arg};
    yarx_rb_traverse_dlr(&profiled, each_one, &c);
}

/* ---- registering ---- */

// A record for the calling thread: state idle, its times in both pairs.
static int record_new(int flag, const char *name, profile_thread **out)
{
    profile_thread *t = (profile_thread *)yarx_calloc(1, sizeof(profile_thread));
    if (!t)
        return -ENOMEM;
    t->handle = os_thread_open_self();
    if (!t->handle) {
        yarx_free(t);
        return -EPERM;
    }
    t->tid = os_thread_self_id();
    t->flag = flag != 0;
    t->name = yarx_strdup(name);
    os_get_thread_times(t->handle, nullptr, &t->cpu.kernel_us, &t->cpu.user_us);
    t->cpu.last_kernel_us = t->cpu.kernel_us;
    t->cpu.last_user_us = t->cpu.user_us;
    *out = t;
    return 0;
}

int profile_register_thread(int flag, const char *name)
{
    if (!name)
        return -EINVAL;
    if (mpq_this())
        return -EPERM;
    __rwlock_rdlock(&mpq_ids.lock);
    bool known = registry_find(os_thread_self_id()) != nullptr;
    __rwlock_rdunlock(&mpq_ids.lock);
    if (known)
        return -EEXIST;
    profile_thread *t;
    int r = record_new(flag, name, &t);
    if (r < 0)
        return r;
    // Before the record is listed: a listed record always leaves at exit.
    if (__tls_key_set(profile_thread_key, PROFILE_KEY_MARK) != 0) {
        record_free(t);
        return -ENOMEM;
    }
    __rwlock_wrlock(&mpq_ids.lock);
    yarx_rb_insert_node(&profiled, &t->node);
    if (profiled.count == 1)
        __angel_start();
    __rwlock_wrunlock(&mpq_ids.lock);
    return 0;
}

void profile_clear_registered(void)
{
    angel_stopping stopping;
    __rwlock_wrlock(&mpq_ids.lock);
    while (rb_node *n = profiled.node) {
        __rb_erase(n, &profiled);
        record_free(thread_of(n));
    }
    __angel_stop(&stopping);
    __rwlock_wrunlock(&mpq_ids.lock);
    angel_stop_wait(&stopping);
}

/* ---- the walk ---- */

namespace {
struct walk_ctx {
    walk_threads_fn cb;
    void *arg;
};

void walk_profiled(profile_thread *t, void *p)
{
    walk_ctx *w = (walk_ctx *)p;
    w->cb(t->handle, t->name, t->flag, &t->cpu, w->arg);
}

// Table lock held.
void walk_all(walk_threads_fn cb, void *arg)
{
    angel_each_queue([&](mpq *q) { cb(q->thread, q->name, (mpq_flags(q) & MPQ_F_NOCPU) ? 0 : 1, &q->cpu, arg); });
    walk_ctx w = {cb, arg};
    registry_each(walk_profiled, &w);
}
} // namespace

int __walk_threads(walk_threads_fn cb, void *arg)
{
    if (angel *a = angel_self()) {
        if (!angel_table_tryrdlock(a))
            return -1;
    } else {
        __rwlock_rdlock(&mpq_ids.lock);
    }
    walk_all(cb, arg);
    __rwlock_rdunlock(&mpq_ids.lock);
    return 0;
}

void walk_threads_locked(walk_threads_fn cb, void *arg)
{
    __rwlock_rdlock(&mpq_ids.lock);
    walk_all(cb, arg);
    __rwlock_rdunlock(&mpq_ids.lock);
}

/* ---- summed times ---- */

namespace {
struct times_sum {
    uint64_t kernel_us, user_us;
};

// A thread whose times cannot be read adds nothing.
void add_times(os_thread *h, times_sum *s)
{
    uint64_t k, u;
    if (os_get_thread_times(h, nullptr, &k, &u) == 0) {
        s->kernel_us += k;
        s->user_us += u;
    }
}

void add_profiled(profile_thread *t, void *s) { add_times(t->handle, (times_sum *)s); }
} // namespace

void yarx_get_times(uint64_t *kernel_us, uint64_t *user_us)
{
    times_sum s = {0, 0};
    __rwlock_rdlock(&mpq_ids.lock);
    angel_each_queue([&](mpq *q) {
        if (!(mpq_flags(q) & MPQ_F_NOCPU))
            add_times(q->thread, &s);
    });
    registry_each(add_profiled, &s);
    __rwlock_rdunlock(&mpq_ids.lock);
    if (kernel_us)
        *kernel_us = s.kernel_us;
    if (user_us)
        *user_us = s.user_us;
}
