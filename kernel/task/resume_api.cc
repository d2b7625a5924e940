// The prepare and resume exports: registrations in the running call's
// continuation context.
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "kernel/mpq/mpq.h"
#include "kernel/task/perf.h"
#include "kernel/task/resume_ctx.h"
#include "lib/argv.h"
#include "lib/base/err.h"

// One allocation: the record, its words, its name copy; null when short.
template <class T, class F>
static T *item_new(uintptr_t key, const char *name, F f, uintptr_t argc, const uintptr_t *argv)
{
    size_t words = argc * sizeof(uintptr_t);
    size_t name_len = name ? strlen(name) + 1 : 0;
    T *item = (T *)yarx_malloc(sizeof(T) + words + name_len);
    if (!item)
        return nullptr;
    item->key = key;
    item->f = f;
    item->argc = argc;
    if (argc)
        memcpy(item->argv, argv, words);
    // The name sits right behind the last argument word, so one yarx_free releases record, words
    // and name together. With two 8-byte words it starts 16 bytes past argv. A null name stays
    // null.
    item->name = name ? (char *)item->argv + words : nullptr;
    if (name)
        memcpy(item->name, name, name_len);
    return item;
}

// Queues f at the tail of the current context's list and returns without calling it. The words and
// the name are copied, so the caller's may go away once this returns.
static int task_prepare(const void *frame, const char *name, yarx_task_prepared_fn f, uintptr_t argc,
                        const uintptr_t *argv)
{
    mpq *q = mpq_this();
    if (!q)
        return -EPERM;
    if (argv_call_bad((const void *)f, argc, argv))
        return -EINVAL;
    resume_ctx *ctx = q->cur_ctx;
    // The head is missing at the first prepare and again after resume_ctx_take or resume_now has
    // detached the list.
    if (!ctx->prepared) {
        list_head *head = (list_head *)yarx_malloc(sizeof *head);
        if (!head)
            return -ENOMEM;
        list_init(head);
        ctx->prepared = head;
    }
    prepared_op *op = item_new<prepared_op>(resume_key(frame), name, f, argc, argv);
    if (!op)
        return -ENOMEM; // a head made stays
    list_add_tail(&op->link, ctx->prepared);
    // Counts registrations, not what is still queued: taking the list over leaves it unchanged and
    // only the reset clears it. After one prepare and one successful submission,
    // resume_ctx_may_submit therefore refuses another.
    ctx->prepared_n++;
    return 0;
}

// With no waiter the function runs now, after what is still prepared here.
static void resume_now(resume_ctx *ctx, uintptr_t key, const char *name, yarx_task_resume_fn f, uintptr_t argc,
                       uintptr_t *argv)
{
    if (list_head *list = ctx->prepared) {
        // Detached first because __prepared_ops_run frees the head; ctx must not keep pointing at
        // it.
        ctx->prepared = nullptr;
        __prepared_ops_run(list, nullptr);
    }
    // Must follow the run above, which may set failed_key in this same context.
    int flag = resume_flag_rule(ctx, key);
    resume_nest n;
    resume_nest_enter(&n, key);
    task_perf p;
    task_perf_start(&p);
    f(flag, argc, argv);
    resume_nest_leave(&n);
    task_perf_report(&p, name, flag, 0);
    // Cancels what f prepared but never submitted and drops the waiter f's submissions made. It
    // comes after resume_nest_leave, so those calls nest in the outer context again.
    __resume_ctx_reset(&n.ctx);
}

// Either queues f on the context's waiter or runs it before returning. A return of 0 covers both
// cases, so it does not tell whether f has run.
static int task_resume(const void *frame, const char *name, yarx_task_resume_fn f, uintptr_t argc,
                       uintptr_t *argv)
{
    mpq *q = mpq_this();
    if (!q)
        return -EPERM;
    if (argv_call_bad((const void *)f, argc, argv))
        return -EINVAL;
    resume_ctx *ctx = q->cur_ctx;
    uintptr_t key = resume_key(frame);
    // A waiter exists from the first propagate submission until the reset, even when that
    // submission failed. The entry's flag is chosen only when it runs.
    if (resume_waiter *w = ctx->waiter) {
        resume_entry *e = item_new<resume_entry>(key, name, f, argc, argv);
        if (!e)
            abort();
        list_add_tail(&e->link, &w->entries);
        return 0;
    }
    resume_now(ctx, key, name, f, argc, argv);
    return 0;
}

/* ---- exports ---- */

int yarx_task_prepare(void *frame, const char *name, yarx_task_prepared_fn f, uintptr_t argc, ...)
{
    if (argc > ARGV_MAX_WORDS)
        return (int)err_ret(-E2BIG);
    ARGV_FROM_VARIADIC(argv, argc);
    return (int)err_ret(task_prepare(frame, name, f, argc, argv));
}

int yarx_task_prepare_args(void *frame, const char *name, yarx_task_prepared_fn f, uintptr_t argc, va_list args)
{
    // Checked before the copy, since words has room for exactly ARGV_MAX_WORDS values.
    if (argc > ARGV_MAX_WORDS)
        return (int)err_ret(-E2BIG);
    uintptr_t words[ARGV_MAX_WORDS];
    return (int)err_ret(task_prepare(frame, name, f, argc, argv_from_va(words, argc, args)));
}

int yarx_task_prepare_argv(void *frame, const char *name, yarx_task_prepared_fn f, uintptr_t argc,
                           uintptr_t argv[])
{
    return (int)err_ret(task_prepare(frame, name, f, argc, argv));
}

int yarx_task_resume(void *frame, const char *name, yarx_task_resume_fn f, uintptr_t argc, ...)
{
    if (argc > ARGV_MAX_WORDS)
        return (int)err_ret(-E2BIG);
    ARGV_FROM_VARIADIC(argv, argc);
    return (int)err_ret(task_resume(frame, name, f, argc, argv));
}

int yarx_task_resume_args(void *frame, const char *name, yarx_task_resume_fn f, uintptr_t argc, va_list args)
{
    if (argc > ARGV_MAX_WORDS)
        return (int)err_ret(-E2BIG);
    uintptr_t words[ARGV_MAX_WORDS];
    return (int)err_ret(task_resume(frame, name, f, argc, argv_from_va(words, argc, args)));
}

int yarx_task_resume_argv(void *frame, const char *name, yarx_task_resume_fn f, uintptr_t argc, uintptr_t argv[])
{
    // Without a waiter f receives this very array, so its writes reach the caller; a queued f gets
    // a copy.
    return (int)err_ret(task_resume(frame, name, f, argc, argv));
}
