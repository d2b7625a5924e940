// The pool barrier: one copy of a call queued to every pool thread; the
// copy that runs last runs the host's function, so it runs after everything
// queued to any thread of the pool before the barrier.
#include <errno.h>

#include <cstdarg>

#include "kernel/mpqp/pool.h"
#include "kernel/refobj/refobj.h"
#include "lib/argv.h"
#include "lib/base/err.h"
#include "lib/idtable.h"

// The words of each copy: the shared counter, dq, the name's copy, f, then
// the caller's words.
enum { B_COUNTER, B_DQ, B_NAME, B_F, B_HEAD };

static inline int32_t id_of(void *object) { return object ? ((refobj *)object)->id : -1; }

// The done pass of the last copy, as the queue kernel makes it for a call.
static void barrier_done(mpq *q, int32_t dq, void *object, const char *name, mpq_fn f, const int64_t *tick,
                         uintptr_t argc, uintptr_t *argv)
{
    if (id_invalid(dq) || object == INVALID_REFOBJ)
        return;
    if (dq == q->id) {
        __mpq_invoke_fn(q, -1, object, name, f, tick, argc, argv);
    } else if (mpq *d = mpq_get(dq)) {
        __mpq_force_queue_argv(d, -1, id_of(object), name, f, argc, argv);
        mpq_put(d);
    } else {
        __mpq_invoke_fn(q, -1, INVALID_REFOBJ, name, f, tick, argc, argv);
    }
}

static void __mpqp_tail_barrier_f(const int64_t *tick, void *object, uintptr_t argc, uintptr_t argv[])
{
    int32_t *counter = (int32_t *)argv[B_COUNTER];
    if (__atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    yarx_free(counter);
    int32_t dq = (int32_t)argv[B_DQ];
    char *name = (char *)argv[B_NAME];
    mpq_fn f = (mpq_fn)argv[B_F];
    uintptr_t n = argc - B_HEAD;
    uintptr_t *words = n ? argv + B_HEAD : nullptr;
    mpq *q = mpq_this();
    __mpq_invoke_fn(q, dq, object, name, f, tick, n, words);
    barrier_done(q, dq, object, name, f, tick, n, words);
    yarx_free(name);
}

// Lock held: the copies, in slot order; forced, so none can be refused.
static void queue_copies(mpqp *p, int32_t objid, const uintptr_t *block, uintptr_t words)
{
    for (int i = 0; i < p->count; i++)
        __mpq_force_queue_argv(p->entries[i].q, -1, objid, nullptr, __mpqp_tail_barrier_f, words, block);
}

static int tail_queue_argv(mpqp *p, int32_t dq, int32_t objid, const char *name, mpq_fn f, uintptr_t argc,
                           const uintptr_t *argv)
{
    if (argc > MPQP_MAX_ARGS)
        return -E2BIG;
    if (!p || argv_call_bad((const void *)f, argc, argv))
        return -EINVAL;
    int32_t *counter = (int32_t *)yarx_malloc(sizeof *counter);
    char *copy = name ? yarx_strdup(name) : nullptr;
    if (!counter || (name && !copy)) {
        yarx_free(counter);
        yarx_free(copy);
        return -ENOMEM;
    }
    os_lock_lock(&p->lock);
    if (p->count == 0) {
        int r = __mpqp_add_q(p);
        if (r < 0) {
            os_lock_unlock(&p->lock);
            yarx_free(counter);
            yarx_free(copy);
            return r;
        }
    }
    *counter = p->count;
    uintptr_t block[B_HEAD + MPQP_MAX_ARGS] = {(uintptr_t)counter, (uintptr_t)(uint32_t)dq, (uintptr_t)copy,
                                               (uintptr_t)f};
    for (uintptr_t i = 0; i < argc; i++)
        block[B_HEAD + i] = argv[i];
    queue_copies(p, objid, block, B_HEAD + argc);
    os_lock_unlock(&p->lock);
    return 0;
}

static int tail_queue_args(mpqp *p, int32_t dq, int32_t objid, const char *name, mpq_fn f, uintptr_t argc,
                           va_list ap)
{
    if (argc > MPQP_MAX_ARGS)
        return -E2BIG;
    uintptr_t words[ARGV_MAX_WORDS];
    return tail_queue_argv(p, dq, objid, name, f, argc, argv_from_va(words, argc, ap));
}

int yarx_mpqp_pool_tail_queue(mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = tail_queue_args(pool, dq, objid, name, f, argc, ap);
    va_end(ap);
    return (int)err_ret(r);
}

int yarx_mpqp_pool_tail_queue_args(mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc,
                                   va_list ap)
{
    return (int)err_ret(tail_queue_args(pool, dq, objid, name, f, argc, ap));
}

int yarx_mpqp_pool_tail_queue_argv(mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc,
                                   const uintptr_t *argv)
{
    return (int)err_ret(tail_queue_argv(pool, dq, objid, name, f, argc, argv));
}
