// Stopping pool threads: the least-used one, or all of them.
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "kernel/mpqp/pool.h"
#include "lib/base/err.h"
#include "lib/base/log.h"

// Lock held: the slot of the least usage, the later among equals; -1 for none.
static int least_used(const mpqp *p)
{
    int best = -1;
    for (int i = p->count - 1; i >= 0; i--)
        if (best < 0 || p->entries[i].usage < p->entries[best].usage)
            best = i;
    return best;
}

int __mpqp_shrink(mpqp *p)
{
    os_lock_lock(&p->lock);
    int best = least_used(p);
    if (best < 0) {
        os_lock_unlock(&p->lock);
        return -EPERM;
    }
    mpqp_entry *entry = &p->entries[best];
    YARX_BUG_ON(entry->usage == 0, __LINE__, "entry->usage == 0");
    if (entry->usage > 1) { // every thread is handed out
        os_lock_unlock(&p->lock);
        return -EPERM;
    }
    mpq *q = entry->q;
    memmove(entry, entry + 1, (size_t)(p->count - 1 - best) * sizeof *entry);
    p->entries[--p->count] = {};
    os_lock_unlock(&p->lock);
    __mpq_quit(q);
    mpq_put(q); // the entry's
    return 0;
}

// The caller's own thread is stopped but not waited for: it ends only after
// this call has returned.
void __mpqp_shrink_all(mpqp *p, int wait)
{
    mpq *self = mpq_this();
    os_lock_lock(&p->lock);
    int n = p->count;
    mpq_destroy_waiter *waiters = nullptr;
    if (wait && n > 0 && !(waiters = (mpq_destroy_waiter *)yarx_calloc((size_t)n, sizeof *waiters)))
        abort();
    int waiting = 0;
    for (int i = 0; i < n; i++) {
        mpq *q = p->entries[i].q;
        p->entries[i] = {};
        if (waiters && q != self)
            __mpq_add_waiter(q, &waiters[waiting++]);
        __mpq_quit(q);
        mpq_put(q); // the entry's
    }
    p->count = 0;
    os_lock_unlock(&p->lock);
    for (int i = 0; i < waiting; i++)
        __mpq_wait_waiter(&waiters[i]);
    yarx_free(waiters);
}

int yarx_mpqp_shrink(mpqp *pool) { return (int)err_ret(pool ? __mpqp_shrink(pool) : -EINVAL); }

void yarx_mpqp_shrink_all(mpqp *pool, int wait)
{
    if (pool)
        __mpqp_shrink_all(pool, wait);
}
