// Submitting to an input: the synchronous call of an input without a
// waiting list, and the records and runners of one with a list.
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "kernel/input/input.h"
#include "kernel/mpq/mpq.h"
#include "kernel/mpqp/mpqp.h"
#include "lib/argv.h"
#include "lib/base/err.h"
#include "lib/idtable.h"

// The error a failed export left in the calling thread's cell, EINVAL when
// it left none.
static int cell_error(void)
{
    int e = *yarx_errno_ptr();
    return e > 0 ? -e : -EINVAL;
}

/* ---- without a waiting list ---- */

// argv[0] is the host's function, its words follow.
static void input_call_f(const int64_t *, void *object, uintptr_t argc, uintptr_t argv[])
{
    ((yarx_input_fn)argv[0])((refobj *)object, 0, argc - 1, argc > 1 ? argv + 1 : nullptr);
}

static int exec_sync(input *in, const char *name, yarx_input_fn f, uintptr_t argc, const uintptr_t *argv)
{
    // The function travels as the first of the call's 64 words.
    if (argc > ARGV_MAX_WORDS - 1)
        return -E2BIG;
    uintptr_t words[ARGV_MAX_WORDS];
    words[0] = (uintptr_t)f;
    if (argc)
        memcpy(words + 1, argv, argc * sizeof(uintptr_t));
    if (!(in->input_flags & INPUT_F_FIXED)) {
        int r = yarx_mpqp_call_argv(yarx_genp(), in->base.id, name, input_call_f, argc + 1, words);
        return r < 0 ? cell_error() : 0;
    }
    mpq *q = mpq_get_or_this(in->qid);
    if (!q)
        return -ESRCH;
    int r = __mpq_invoke_argv(q, 1, 1, -1, in->base.id, name, input_call_f, argc + 1, words);
    mpq_put_unless_this(q);
    return r;
}

/* ---- with a waiting list ---- */

// One runner per accepted submission, all on the input's one thread: the
// oldest record runs. The queue loop resets the continuation context right
// after, as after every call.
static void input_op_f(const int64_t *, void *object, uintptr_t, uintptr_t[])
{
    if (!object || object == INVALID_REFOBJ)
        return;
    input *in = (input *)object;
    input_wl *w = input_wl_of(in);
    os_lock_lock(&w->waitings_lock);
    input_waiting *rec = input_waiting_pop(w);
    os_lock_unlock(&w->waitings_lock);
    if (rec) {
        rec->f(&in->base, 0, (uintptr_t)rec->argc, rec->argv);
        yarx_free(rec);
    }
    if (in->input_flags & INPUT_F_FIXED)
        return;
    os_lock_lock(&w->waitings_lock);
    if (--in->q_refs == 0)
        in->qid = -1; // the next submission picks the least-loaded thread anew
    os_lock_unlock(&w->waitings_lock);
}

// waitings_lock held: sends one runner to the input's thread (pinning a
// "GENP" thread to bind when unbound) without waiting for room.
static int send_runner(input *in, const char *name)
{
    bool fixed = in->input_flags & INPUT_F_FIXED;
    int32_t qid = in->qid, pinned = -1;
    if (!fixed && id_invalid(qid)) {
        if ((pinned = __genp_pin_q()) == -1)
            return cell_error();
        qid = pinned;
    }
    int r = -ESRCH;
    if (mpq *q = mpq_get_or_this(qid)) {
        r = __mpq_try_queue_argv(q, -1, in->base.id, name, input_op_f, 0, nullptr);
        mpq_put_unless_this(q);
    }
    if (pinned != -1)
        __genp_unpin_q(pinned);
    if (r == 0 && !fixed) {
        in->qid = qid;
        in->q_refs++;
    }
    return r;
}

static int exec_waiting(input *in, const char *name, yarx_input_fn f, uintptr_t argc, const uintptr_t *argv)
{
    if (argc > (SIZE_MAX - sizeof(input_waiting)) / sizeof(uintptr_t))
        abort(); // no allocation can hold it
    input_waiting *rec = (input_waiting *)yarx_malloc(sizeof(input_waiting) + argc * sizeof(uintptr_t));
    if (!rec)
        abort();
    rec->f = f;
    rec->argc = argc;
    if (argc)
        memcpy(rec->argv, argv, argc * sizeof(uintptr_t));
    input_wl *w = input_wl_of(in);
    os_lock_lock(&w->waitings_lock);
    int r = w->waitings_count >= w->max_waitings ? -EBUSY : send_runner(in, name);
    if (r == 0) {
        list_add_tail(&rec->link, &w->waitings);
        __atomic_store_n(&w->waitings_count, w->waitings_count + 1, __ATOMIC_RELAXED);
    }
    os_lock_unlock(&w->waitings_lock);
    if (r < 0)
        yarx_free(rec);
    return r;
}

/* ---- exports ---- */

static int input_exec(int32_t id, const char *name, yarx_input_fn f, uintptr_t argc, const uintptr_t *argv)
{
    if (argv_call_bad((const void *)f, argc, argv))
        return -EINVAL;
    int r;
    input *in = input_get(id, &r);
    if (!in)
        return r;
    // Held for the whole submission: a destroy waits for it.
    if (refobj_rdlock(&in->base)) {
        r = -EINVAL;
    } else {
        r = input_has_list(in) ? exec_waiting(in, name, f, argc, argv) : exec_sync(in, name, f, argc, argv);
        refobj_rdunlock(&in->base);
    }
    refobj_put(&in->base);
    return r;
}

int yarx_input_exec(int id, const char *name, yarx_input_fn f, uintptr_t argc, ...)
{
    if (argc > ARGV_MAX_WORDS)
        return (int)err_ret(-E2BIG);
    ARGV_FROM_VARIADIC(argv, argc);
    return (int)err_ret(input_exec(id, name, f, argc, argv));
}

int yarx_input_exec_args(int id, const char *name, yarx_input_fn f, uintptr_t argc, va_list args)
{
    if (argc > ARGV_MAX_WORDS)
        return (int)err_ret(-E2BIG);
    uintptr_t words[ARGV_MAX_WORDS];
    return (int)err_ret(input_exec(id, name, f, argc, argv_from_va(words, argc, args)));
}

int yarx_input_exec_argv(int id, const char *name, yarx_input_fn f, uintptr_t argc, uintptr_t argv[])
{
    return (int)err_ret(input_exec(id, name, f, argc, argv));
}
