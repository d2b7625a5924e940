// The built-in pools, created empty at load and never destroyed, and the
// hand-out of "GENP" threads by queue id.
#include <errno.h>

#include <cstdlib>

#include "kernel/mpqp/mpqp.h"
#include "kernel/mpqp/pool.h"
#include "lib/base/err.h"
#include "os/linux/sysinfo.h"

static mpqp *cpup, *gpup, *genp, *ltwp;

static mpqp *builtin(int max, int prio, int idle_sec, const char *name)
{
    mpqp *p = __mpqp_create(max, 0, prio, 10000, idle_sec, name, nullptr, nullptr, nullptr);
    if (err_in_window((intptr_t)p))
        abort();
    return p;
}

void __mpqp_init(void)
{
    int n = __processors_count();
    cpup = builtin(n, 3, -1, "CPUP");
    gpup = builtin(n, 3, -1, "GPUP");
    genp = builtin(n > MPQP_MAX_THREADS / 2 ? MPQP_MAX_THREADS : 2 * n, 3, -1, "GENP");
    ltwp = builtin(64, 0, 3, "LTWP");
    ltwp->thread_flags |= MPQ_F_NOLOCK; // long waits: no object locks, no stall watch
}

bool mpqp_is_builtin(const mpqp *p) { return p == cpup || p == gpup || p == genp || p == ltwp; }

void mpqp_shrink_resources(void)
{
    mpqp *const pools[] = {cpup, gpup, genp, ltwp};
    for (mpqp *p : pools)
        if (p)
            __mpqp_shrink_all(p, 0);
}

mpqp *yarx_cpup(void) { return cpup; }
mpqp *yarx_gpup(void) { return gpup; }
mpqp *yarx_genp(void) { return genp; }
mpqp *yarx_ltwp(void) { return ltwp; }

/* ---- handing out "GENP" threads ---- */

// Lock held: the slot of the least usage, the earliest among equals; -1 for none.
static int least_used_first(const mpqp *p)
{
    int best = -1;
    for (int i = 0; i < p->count; i++)
        if (best < 0 || p->entries[i].usage < p->entries[best].usage)
            best = i;
    return best;
}

static int mpq_alloc(mpqp *p)
{
    os_lock_lock(&p->lock);
    int best = least_used_first(p);
    best = mpqp_best_or_new(p, best, best >= 0 && p->entries[best].usage > 1);
    if (best < 0) {
        os_lock_unlock(&p->lock);
        return best;
    }
    p->entries[best].usage++;
    int32_t id = p->entries[best].q->id;
    os_lock_unlock(&p->lock);
    return id;
}

static int mpq_free(mpqp *p, int32_t qid)
{
    int r = -EINVAL;
    os_lock_lock(&p->lock);
    for (int i = 0; i < p->count; i++) {
        mpqp_entry *e = &p->entries[i];
        if (e->q->id != qid)
            continue;
        if (e->usage <= 1) {
            r = -EPERM;
        } else {
            e->usage--;
            r = 0;
        }
        break;
    }
    os_lock_unlock(&p->lock);
    return r;
}

int yarx_mpq_alloc(void) { return (int)err_ret(mpq_alloc(genp)); }
int yarx_mpq_free(int qid) { return (int)err_ret(mpq_free(genp, qid)); }
