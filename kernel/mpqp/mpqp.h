// Queue pools: the interface other units use. The pool record and the
// folder's own steps are in kernel/mpqp/pool.h.
//
// A pool is a set of queue threads that share work: every pool call goes to
// the least-loaded thread (calls queued there plus pool callers that picked
// it and have not returned). "GENP" also lends its threads to the units that
// have no queue of their own (inputs, call queues, tasks, files).
#pragma once

#include <cstdint>

#include "kernel/mpq/mpq.h"

// Start-up: the built-in pools "CPUP", "GPUP", "GENP" and "LTWP", all empty;
// a failure aborts the process.
void __mpqp_init(void);
// Stops every thread of the built-in pools without waiting for them; they
// start again on demand.
void mpqp_shrink_resources(void);

// The three below fail with -1 and the error number in the calling thread's
// cell (-1 is never a queue id).

// Picks the least-loaded "GENP" thread as a pool call does (starting one
// when every thread is busy) and counts it as loaded until __genp_unpin_q:
// its queue id. The pin holds no reference on the queue, so a thread stopped
// meanwhile still ends.
int32_t __genp_pin_q(void);
// Ends one pin of __genp_pin_q: 0; -1 (ESRCH) when no queue has the id any
// more (the thread has ended, which ended the pin with it).
int __genp_unpin_q(int32_t qid);
// A forced queued call (it neither waits for room nor fails on a full queue)
// on the least-loaded "GENP" thread: the id of the queue used. E2BIG above
// 64 words; EINVAL without f, or with words counted and no array.
int32_t __genp_queue_argv(int32_t done_qid, int32_t ref_id, const char *name, mpq_fn f, uintptr_t argc,
                          const uintptr_t *argv);
