// The exported call families and the running call's accessors.
#include <errno.h>

#include "kernel/mpq/mpq.h"
#include "lib/argv.h"
#include "lib/base/err.h"

// The lookup of each family: call and run accept -2 and the caller's own id.
enum family { CALL, QUEUE, RUN };

// Brief references: the send paths take and let go on the caller's thread.
static inline mpq *lookup(family fam, int32_t qid, int *shard)
{
    return fam == QUEUE ? mpq_get_brief(qid, shard) : mpq_get_brief_or_this(qid, shard);
}

static inline void release(mpq *q, int shard)
{
    if (shard >= 0)
        mpq_put_brief(q, shard);
}

static int export_argv(family fam, int32_t qid, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f,
                       uintptr_t argc, const uintptr_t *argv, int unknown)
{
    bool inl = fam == CALL || (fam == RUN && mpq_current && qid == mpq_current->id);
    int shard;
    mpq *q = lookup(fam, qid, &shard);
    if (!q)
        return (int)err_ret(-unknown);
    int r = __mpq_invoke_argv(q, inl, fam == CALL, done_qid, ref_id, name, f, argc, argv);
    release(q, shard);
    return (int)err_ret(r);
}

static int export_args(family fam, int32_t qid, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f,
                       uintptr_t argc, va_list ap)
{
    if (argc > MPQ_MAX_ARGS)
        return (int)err_ret(-E2BIG);
    uintptr_t words[ARGV_MAX_WORDS];
    return export_argv(fam, qid, done_qid, ref_id, name, f, argc, argv_from_va(words, argc, ap), EINVAL);
}

static int export_data(family fam, int32_t qid, int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f,
                       size_t len, const void *data)
{
    bool inl = fam == CALL || (fam == RUN && mpq_current && qid == mpq_current->id);
    int shard;
    mpq *q = lookup(fam, qid, &shard);
    if (!q)
        return (int)err_ret(-ESRCH);
    int r = __mpq_invoke_data(q, inl, fam == CALL, done_qid, ref_id, name, f, len, data);
    release(q, shard);
    return (int)err_ret(r);
}


int yarx_mpq_call(int qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = export_args(CALL, qid, -1, ref_id, name, f, argc, ap);
    va_end(ap);
    return r;
}

int yarx_mpq_call_args(int qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc, va_list ap)
{
    return export_args(CALL, qid, -1, ref_id, name, f, argc, ap);
}

int yarx_mpq_call_argv(int qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc,
                                const uintptr_t *argv)
{
    return export_argv(CALL, qid, -1, ref_id, name, f, argc, argv, ESRCH);
}

int yarx_mpq_call_data(int qid, int ref_id, const char *name, yarx_mpq_fn f, size_t len, const void *data)
{
    return export_data(CALL, qid, -1, ref_id, name, f, len, data);
}

int yarx_mpq_queue(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = export_args(QUEUE, qid, done_qid, ref_id, name, f, argc, ap);
    va_end(ap);
    return r;
}

int yarx_mpq_queue_args(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc,
                                 va_list ap)
{
    return export_args(QUEUE, qid, done_qid, ref_id, name, f, argc, ap);
}

int yarx_mpq_queue_argv(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc,
                                 const uintptr_t *argv)
{
    return export_argv(QUEUE, qid, done_qid, ref_id, name, f, argc, argv, ESRCH);
}

int yarx_mpq_queue_data(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f, size_t len,
                                 const void *data)
{
    return export_data(QUEUE, qid, done_qid, ref_id, name, f, len, data);
}

int yarx_mpq_run(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = export_args(RUN, qid, done_qid, ref_id, name, f, argc, ap);
    va_end(ap);
    return r;
}

int yarx_mpq_run_args(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc,
                               va_list ap)
{
    return export_args(RUN, qid, done_qid, ref_id, name, f, argc, ap);
}

int yarx_mpq_run_argv(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc,
                               const uintptr_t *argv)
{
    return export_argv(RUN, qid, done_qid, ref_id, name, f, argc, argv, ESRCH);
}

int yarx_mpq_run_data(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f, size_t len,
                               const void *data)
{
    return export_data(RUN, qid, done_qid, ref_id, name, f, len, data);
}

int yarx_mpq_itc_ack(void)
{
    mpq *q = mpq_current;
    if (!q)
        return (int)err_ret(-EPERM);
    if (__atomic_load_n(&q->quit, __ATOMIC_ACQUIRE))
        return (int)err_ret(-ESRCH);
    int n = __mpq_run_calls(q);
    q->calls_run += n;
    return n;
}

int yarx_mpq_run_func_arg(uint64_t index, uintptr_t *out)
{
    mpq *q = mpq_current;
    if (!q)
        return (int)err_ret(-ESRCH);
    if (!q->held || (q->running_argc & MPQ_DATA_BIT))
        return (int)err_ret(-EPERM);
    if (index >= q->running_argc)
        return (int)err_ret(-ENOENT);
    if (out)
        *out = ((const uintptr_t *)q->running_args)[index];
    return 0;
}

int yarx_mpq_run_func_data(uint64_t *len, void **data)
{
    mpq *q = mpq_current;
    if (!q)
        return (int)err_ret(-ESRCH);
    if (!q->held || !(q->running_argc & MPQ_DATA_BIT))
        return (int)err_ret(-EPERM);
    if (len)
        *len = q->running_argc & MPQ_DATA_LEN_MASK;
    if (data)
        *data = (void *)q->running_args;
    return 0;
}

int yarx_mpq_run_func_done_qid(void)
{
    mpq *q = mpq_current;
    if (!q)
        return (int)err_ret(-EINVAL);
    return q->running_done_qid;
}

int yarx_mpq_running_refobj(void *object) { return __running_refobj(object); }

int yarx_perf_set_callback(yarx_perf_hook hook) { return (int)err_ret(mpq_set_perf_hook(hook)); }

