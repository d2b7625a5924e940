// The pool call exports: call, queue and run in their four forms. Each is
// the queue family's call on the least-loaded thread, pinned meanwhile, so a
// synchronous call counts as that thread's load until it returns.
#include <errno.h>

#include <cstdarg>

#include "kernel/mpqp/pool.h"
#include "lib/argv.h"
#include "lib/base/err.h"

namespace {
enum pool_form { CALL, QUEUE, RUN };
}

// Everything a call would refuse is refused before a thread can start for it.
static int exec_argv(mpqp *p, pool_form form, int32_t dq, int32_t objid, const char *name, mpq_fn f, uintptr_t argc,
                     const uintptr_t *argv)
{
    if (argc > MPQP_MAX_ARGS)
        return -E2BIG;
    if (!p || argv_call_bad((const void *)f, argc, argv))
        return -EINVAL;
    mpq *q;
    int r = __mpqp_pick_q(p, &q);
    if (r < 0)
        return r;
    // call and run are inline when the chosen thread is the caller's own
    r = __mpq_invoke_argv(q, form != QUEUE, form == CALL, form == CALL ? -1 : dq, objid, name, f, argc, argv);
    int32_t id = q->id;
    mpqp_unpin(q);
    return r < 0 ? r : id;
}

static int exec_args(mpqp *p, pool_form form, int32_t dq, int32_t objid, const char *name, mpq_fn f, uintptr_t argc,
                     va_list ap)
{
    if (argc > MPQP_MAX_ARGS)
        return -E2BIG;
    uintptr_t words[ARGV_MAX_WORDS];
    return exec_argv(p, form, dq, objid, name, f, argc, argv_from_va(words, argc, ap));
}

static int exec_data(mpqp *p, pool_form form, int32_t dq, int32_t objid, const char *name, mpq_fn f, size_t len,
                     const void *data)
{
    if (!p || argv_call_bad((const void *)f, len, data))
        return -EINVAL;
    if (len > MPQ_MAX_DATA)
        return -EMSGSIZE;
    mpq *q;
    int r = __mpqp_pick_q(p, &q);
    if (r < 0)
        return r;
    r = __mpq_invoke_data(q, form != QUEUE, form == CALL, form == CALL ? -1 : dq, objid, name, f, len, data);
    int32_t id = q->id;
    mpqp_unpin(q);
    return r < 0 ? r : id;
}

int yarx_mpqp_call(mpqp *pool, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = exec_args(pool, CALL, -1, objid, name, f, argc, ap);
    va_end(ap);
    return (int)err_ret(r);
}

int yarx_mpqp_call_args(mpqp *pool, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc, va_list ap)
{
    return (int)err_ret(exec_args(pool, CALL, -1, objid, name, f, argc, ap));
}

int yarx_mpqp_call_argv(mpqp *pool, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc, const uintptr_t *argv)
{
    return (int)err_ret(exec_argv(pool, CALL, -1, objid, name, f, argc, argv));
}

int yarx_mpqp_call_data(mpqp *pool, int objid, const char *name, yarx_mpq_fn f, size_t len, const void *data)
{
    return (int)err_ret(exec_data(pool, CALL, -1, objid, name, f, len, data));
}

int yarx_mpqp_queue(mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = exec_args(pool, QUEUE, dq, objid, name, f, argc, ap);
    va_end(ap);
    return (int)err_ret(r);
}

int yarx_mpqp_queue_args(mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc, va_list ap)
{
    return (int)err_ret(exec_args(pool, QUEUE, dq, objid, name, f, argc, ap));
}

int yarx_mpqp_queue_argv(mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc,
                         const uintptr_t *argv)
{
    return (int)err_ret(exec_argv(pool, QUEUE, dq, objid, name, f, argc, argv));
}

int yarx_mpqp_queue_data(mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, size_t len,
                         const void *data)
{
    return (int)err_ret(exec_data(pool, QUEUE, dq, objid, name, f, len, data));
}

int yarx_mpqp_run(mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = exec_args(pool, RUN, dq, objid, name, f, argc, ap);
    va_end(ap);
    return (int)err_ret(r);
}

int yarx_mpqp_run_args(mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc, va_list ap)
{
    return (int)err_ret(exec_args(pool, RUN, dq, objid, name, f, argc, ap));
}

int yarx_mpqp_run_argv(mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc,
                       const uintptr_t *argv)
{
    return (int)err_ret(exec_argv(pool, RUN, dq, objid, name, f, argc, argv));
}

int yarx_mpqp_run_data(mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, size_t len, const void *data)
{
    return (int)err_ret(exec_data(pool, RUN, dq, objid, name, f, len, data));
}
