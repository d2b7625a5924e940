// Continuation contexts: what the call a queue thread runs registers around
// the task operations it submits.
//
// A context belongs to one queue thread and only that thread touches it:
// each queue record holds a base context and a pointer to the current one;
// a prepared op or resume function runs with a nested context on its own
// frame as the current one. The queue kernel resets the current context
// after every call, timer callback and fd delivery.
//
// Prepared ops live in a context's list (the head is allocated at the first
// prepare) until a propagate operation takes the list over; they run once,
// with flag 0 at that operation's launch or with flag 1 when cancelled.
//
// A waiter is shared: refs changes atomically on any thread (an operation
// discarded on a pool thread drops its reference there); pending and the
// entry list change only on the done-queue thread of the task whose
// operations it counts, while the context still holds its reference; the
// thread that drops the last reference runs the entries and frees it.
//
// Keys: base key_base − frame address + current key_base (unsigned), so a
// deeper frame, or one inside a nested context, gives a larger key.
#pragma once

#include <cstdint>

#include "lib/base/list.h"
#include "yarx.h"

struct resume_waiter {
    int32_t refs;    // atomic: the context's own, plus one per operation
    int32_t pending; // operations that have not reached their done phase
    list_head entries; // resume_entry, in registration order
};

struct resume_ctx {
    uintptr_t key_base;
    list_head *prepared; // prepared_op list, allocated at the first prepare
    uintptr_t failed_key; // the key of the first prepared op that failed here
    int32_t last_result;  // of the last propagate submission from here
    resume_waiter *waiter;
    uint32_t prepared_n;
    uint32_t submitted_n; // propagate submissions that succeeded
};

// One allocation each: the record, its argument words, then its name copy.
struct prepared_op {
    list_head link;
    uintptr_t key;
    char *name;
    yarx_task_prepared_fn f;
    uint64_t argc;
    uintptr_t argv[];
};

struct resume_entry {
    list_head link;
    uintptr_t key;
    char *name;
    yarx_task_resume_fn f;
    uint64_t argc;
    uintptr_t argv[];
};

// Calls every op of the list in order (each freed after its call); once one
// fails the later ones get flag 1. The key of the first that failed, or 0.
// tick: the enqueue tick (ms) the latency is reported from, or null.
uintptr_t __prepared_ops_call(list_head *list, const int64_t *tick, int flag);
// Flag 0, then frees the head; a failure's key becomes the current
// context's failed_key. A null list gives 0.
uintptr_t __prepared_ops_run(list_head *list, const int64_t *tick);
// Flag 1, then frees the head; nothing for a null list.
void __prepared_ops_cancel(list_head *list, const int64_t *tick);

// A new waiter with the context's reference: null when memory is short.
resume_waiter *__resume_waiter_new(void);
// One more operation: a reference and a pending count.
void __resume_waiter_add_op(resume_waiter *w);
// Drops one reference; the last one runs the entries (flag 1 for all of
// them while an operation is pending) and frees the waiter.
void __resume_waiter_put(resume_waiter *w, const int64_t *tick);
void __resume_waiter_release(resume_waiter *w);
// Runs the entries of a list, first to last (see resume_waiter.cc).
void __resume_list_run(list_head *list, const int64_t *tick, int flag);

// Ends the context after a call, timer callback or fd delivery: cancels what
// it prepared, releases its waiter, and clears it for the next call (its
// key_base stays).
void __resume_ctx_reset(resume_ctx *ctx);

// The context-side steps of a submission to a task with a fixed done queue
// (kernel/task/task_exec.cc): whether the context may submit at all, the
// waiter a propagate submission needs (-ENOMEM), what it hands the
// operation, and the result it records.
bool resume_ctx_may_submit(const resume_ctx *ctx);
int resume_ctx_waiter(resume_ctx *ctx);
list_head *resume_ctx_take(resume_ctx *ctx);
void resume_ctx_submitted(resume_ctx *ctx, int result);

// The folder's own steps, shared by its files.
struct mpq;

// A nested context made current for one prepared op or resume function on
// the calling thread's queue; on a thread without a queue it does nothing.
struct resume_nest {
    resume_ctx ctx;
    resume_ctx *prev;
    mpq *q;
};
void resume_nest_enter(resume_nest *n, uintptr_t key);
void resume_nest_leave(resume_nest *n);
// The key of a registration from frame on a queue thread.
uintptr_t resume_key(const void *frame);
// The flag of a resume function that runs with none forced.
int resume_flag_rule(const resume_ctx *ctx, uintptr_t key);
