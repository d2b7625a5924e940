// Submitting entries (add, call and run) and the process call that runs
// them on the target thread.
#include <errno.h>

#include "kernel/cq/cq.h"
#include "kernel/mpq/mpq.h"
#include "kernel/mpqp/mpqp.h"
#include "kernel/task/resume_ctx.h"
#include "lib/argv.h"
#include "lib/base/err.h"
#include "lib/base/log.h"
#include "lib/idtable.h"

static const char PROCESS_CALL[] = "__queue_process";

enum cq_mode { CQ_ADD, CQ_CALL, CQ_RUN };

/* ---- "__queue_process" ---- */

// argc 1: stop once the entry numbered argv[0] (or a later one) has run;
// argc 0: run until the list is empty.
static void queue_process(const int64_t *, void *object, uintptr_t argc, uintptr_t argv[])
{
    if (!object || object == INVALID_REFOBJ)
        return;
    cq *c = (cq *)object;
    mpq *q = mpq_this();
    for (;;) {
        os_lock_lock(&c->entries_lock);
        queue_entry *e = cq_pop(c);
        os_lock_unlock(&c->entries_lock);
        if (!e)
            break;
        __queue_entry_call(c, &c->base, e, 0);
        __resume_ctx_reset(q->cur_ctx);
        uint64_t seq = e->seq;
        queue_entry_put(e); // the list's
        mpq_mark_activity(q); // a long list is no stall
        if (argc && (int64_t)(seq - (uint64_t)argv[0]) >= 0)
            break;
    }
    if (!cq_fixed(c)) {
        os_lock_lock(&c->entries_lock);
        cq_process_end(c);
        os_lock_unlock(&c->entries_lock);
    }
}

/* ---- submission ---- */

// Appends e and counts the process call about to be sent: 0 with the
// target's queue id (and in *pinned a "GENP" thread pinned to bind it, or
// -1), or -EAGAIN at the limit.
static int append(cq *c, queue_entry *e, int32_t *target, int32_t *pinned)
{
    *pinned = -1;
    os_lock_lock(&c->entries_lock);
    if ((uint32_t)c->entry_count >= c->max_entries) {
        os_lock_unlock(&c->entries_lock);
        return -EAGAIN;
    }
    __atomic_add_fetch(&e->refcount, 1, __ATOMIC_RELAXED); // the list's
    list_add_tail(&e->link, &c->entries);
    __atomic_store_n(&c->entry_count, c->entry_count + 1, __ATOMIC_RELAXED);
    e->queued_ms = (int64_t)yarx_tick_now();
    e->seq = c->next_entry_seq++;
    if (!cq_fixed(c)) {
        if (id_invalid(c->target_qid)) {
            *pinned = __genp_pin_q();
            YARX_BUG_ON(*pinned == -1, __LINE__, "__genp_pin_q () < 0");
            __atomic_store_n(&c->target_qid, *pinned, __ATOMIC_RELAXED);
        }
        c->q_refs++;
    }
    *target = c->target_qid;
    os_lock_unlock(&c->entries_lock);
    return 0;
}

static int send_process(cq *c, int32_t target, cq_mode mode, uint64_t seq)
{
    mpq *self = mpq_this();
    bool sync = mode == CQ_CALL || (mode == CQ_RUN && self && self->id == target);
    mpq *q = mpq_get_or_this(target);
    if (!q)
        return -ESRCH;
    // A synchronous one runs inline on the caller's own queue.
    uintptr_t awaited = (uintptr_t)seq;
    int r = sync ? __mpq_invoke_argv(q, 1, 1, -1, c->base.id, PROCESS_CALL, queue_process, 1, &awaited)
                 : __mpq_invoke_argv(q, 0, 0, -1, c->base.id, PROCESS_CALL, queue_process, 0, nullptr);
    mpq_put_unless_this(q);
    return r;
}

// The process call was not sent: its count goes back, and the entry with
// it unless a process call took it meanwhile (then it ran: 0).
static int unsent(cq *c, queue_entry *e, int err)
{
    os_lock_lock(&c->entries_lock);
    if (!cq_fixed(c))
        cq_process_end(c);
    bool listed = list_linked(&e->link);
    if (listed) {
        list_del(&e->link);
        __atomic_store_n(&c->entry_count, c->entry_count - 1, __ATOMIC_RELAXED);
    }
    os_lock_unlock(&c->entries_lock);
    if (!listed)
        return 0;
    queue_entry_put(e); // the list's
    return err;
}

static int submit(int32_t id, cq_mode mode, const char *name, yarx_queue_fn f, uintptr_t argc,
                  const uintptr_t *argv)
{
    if (argv_call_bad((const void *)f, argc, argv))
        return -EINVAL;
    int r;
    cq *c = cq_get(id, -ENOENT, &r);
    if (!c)
        return r;
    // Held for the whole submission: a destroy waits for it.
    if (refobj_rdlock(&c->base)) {
        refobj_put(&c->base);
        return -EPERM;
    }
    queue_entry *e = queue_entry_new(name, f, argc, argv);
    int32_t target, pinned;
    r = append(c, e, &target, &pinned);
    if (r == 0) {
        r = send_process(c, target, mode, e->seq);
        if (pinned != -1)
            __genp_unpin_q(pinned);
        if (r < 0)
            r = unsent(c, e, r);
    }
    queue_entry_put(e); // the submitter's
    refobj_rdunlock(&c->base);
    refobj_put(&c->base);
    return r;
}

/* ---- exports ---- */

#define CQ_EXPORTS(name, mode)                                                                                 \
    int yarx_queue_##name(int id, const char *call, yarx_queue_fn f, uintptr_t argc, ...)                      \
    {                                                                                                          \
        if (argc > ARGV_MAX_WORDS)                                                                             \
            return (int)err_ret(-E2BIG);                                                                       \
        ARGV_FROM_VARIADIC(argv, argc);                                                                        \
        return (int)err_ret(submit(id, mode, call, f, argc, argv));                                            \
    }                                                                                                          \
    int yarx_queue_##name##_args(int id, const char *call, yarx_queue_fn f, uintptr_t argc, va_list args)      \
    {                                                                                                          \
        if (argc > ARGV_MAX_WORDS)                                                                             \
            return (int)err_ret(-E2BIG);                                                                       \
        uintptr_t words[ARGV_MAX_WORDS];                                                                       \
        return (int)err_ret(submit(id, mode, call, f, argc, argv_from_va(words, argc, args)));                 \
    }                                                                                                          \
    int yarx_queue_##name##_argv(int id, const char *call, yarx_queue_fn f, uintptr_t argc, uintptr_t argv[])  \
    {                                                                                                          \
        return (int)err_ret(submit(id, mode, call, f, argc, argv));                                            \
    }

CQ_EXPORTS(add, CQ_ADD)
CQ_EXPORTS(call, CQ_CALL)
CQ_EXPORTS(run, CQ_RUN)
