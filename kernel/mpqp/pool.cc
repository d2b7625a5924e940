// Pool records: creation, references and destroy.
#include "kernel/mpqp/pool.h"

#include <errno.h>

#include <cstdio>

#include "lib/base/err.h"
#include "os/linux/arch.h"

mpqp *__mpqp_create(int max, int flags, int prio, int max_queued, int idle_sec, const char *name,
                    yarx_mpqp_thread_fn init, yarx_mpqp_thread_fn fini, void *arg)
{
    if (max < 1 || max > MPQP_MAX_THREADS || max_queued < 1 || max_queued > MPQP_MAX_QUEUED || idle_sec == 0 ||
        idle_sec > MPQP_MAX_IDLE_SEC)
        return err_ptr<mpqp>(-EINVAL);
    mpqp *p = (mpqp *)yarx_calloc(1, sizeof(mpqp));
    if (!p)
        return err_ptr<mpqp>(-ENOMEM);
    p->entries = (mpqp_entry *)yarx_calloc((size_t)max, sizeof(mpqp_entry));
    if (!p->entries) {
        yarx_free(p);
        return err_ptr<mpqp>(-ENOMEM);
    }
    p->max = max;
    os_lock_init(&p->lock);
    p->count = 0;
    p->flags = flags;
    p->thread_flags = (uint32_t)flags | MPQ_F_SYSTEM;
    p->prio = prio;
    p->max_queued = (uint32_t)max_queued;
    p->idle_sec = idle_sec;
    // No name is the empty one: the threads are then ".0", ".1", ...
    snprintf(p->name, sizeof p->name, "%s", name ? name : "");
    p->init = init;
    p->fini = fini;
    p->arg = arg;
    p->refs = 1;
    return p;
}

void mpqp_get(mpqp *p) { arch_atomic_inc(&p->refs); }

void mpqp_put(mpqp *p)
{
    if (!arch_atomic_dec_and_test(&p->refs))
        return;
    yarx_free(p->entries);
    os_lock_destroy(&p->lock);
    yarx_free(p);
}

mpqp *yarx_mpqp_create(int max, int flags, int prio, int max_queued, int idle_sec, const char *name,
                       yarx_mpqp_thread_fn init, yarx_mpqp_thread_fn fini, void *arg)
{
    if ((uint32_t)flags > MPQ_F_HOST_MASK)
        return err_ret_ptr(err_ptr<mpqp>(-EINVAL));
    return err_ret_ptr(__mpqp_create(max, flags, prio, max_queued, idle_sec, name, init, fini, arg));
}

// Threads that did not end yet keep the record until their fini has run.
void yarx_mpqp_destroy(mpqp *pool, int wait)
{
    if (!pool || mpqp_is_builtin(pool))
        return;
    __mpqp_shrink_all(pool, wait);
    mpqp_put(pool);
}
