// Call queues: reference objects holding a FIFO of entries that process
// calls ("__queue_process") run one at a time, in order, on one target
// thread.
//
// State and who touches it:
//  - fixed after creation: the reference-object base, cq_flags, and with a
//    fixed target target_qid.
//  - under entries_lock: the list, entry_count (also stored atomically:
//    yarx_queue_count reads it without the lock), max_entries,
//    next_entry_seq, and without a fixed target target_qid and q_refs
//    (target_qid also stored atomically for yarx_queue_run_func_arg).
//  - an entry's refcount, atomically: 1 for its submitter until the
//    submission returns, 1 while it is in the list; the last drop frees it.
//    Its other fields are fixed once it is appended.
//
// Binding: without a fixed target, target_qid is the "GENP" thread that
// every process call goes to while any process call sent there has not
// finished (q_refs of them), -1 when none; so entries never run on two
// threads at once, nor out of order. Invariant: target_qid is -1 exactly
// when q_refs is 0.
//
// The entry a thread is running is kept per thread (cq_running), so a
// clear that runs entries on another thread never changes what an entry
// on the target sees.
//
// Lock order: the object's read lock (held for a whole submission), then
// entries_lock, then (binding) the "GENP" pool lock. No host function runs
// under entries_lock, and no call is sent while it is held.
#pragma once

#include <cstdint>

#include "kernel/refobj/refobj.h"
#include "lib/base/list.h"
#include "os/linux/kernel/thread.h"
#include "yarx.h"

#define CQ_F_FIXED 0x80000000u

struct queue_entry {
    list_head link; // carries the unlinked marks when not in the list
    char *name;     // in this allocation, after the words; null for none
    yarx_queue_fn f;
    int64_t queued_ms;
    int32_t refcount;
    uint64_t seq;
    uint64_t argc;
    uintptr_t argv[];
};

struct cq {
    refobj base;
    uint32_t cq_flags;
    int32_t target_qid;
    int32_t q_refs;
    os_lock entries_lock; // owner-checked
    uint32_t max_entries; // compared unsigned with entry_count's low 32 bits
    list_head entries;    // queue_entry, oldest first
    uint64_t entry_count;
    uint64_t next_entry_seq;
};

// One entry function running on this thread, innermost first.
struct cq_running {
    cq_running *prev;
    const cq *obj;
    const queue_entry *entry;
};

extern const refobj_type cq_type;

static inline bool cq_fixed(const cq *c) { return c->cq_flags & CQ_F_FIXED; }

// refobj_get of a call queue: null with *err set (missing when there is no
// object, -EINVAL for an object of another kind).
cq *cq_get(int32_t id, int missing, int *err);

// A new entry with the submitter's reference; the process aborts when it
// cannot be allocated.
queue_entry *queue_entry_new(const char *name, yarx_queue_fn f, uintptr_t argc, const uintptr_t *argv);
void queue_entry_put(queue_entry *e);
// Lock held: the oldest entry taken out of the list (its list reference
// goes to the caller), or null.
queue_entry *cq_pop(cq *c);
// Runs one entry's function (obj: the object or INVALID_REFOBJ) as this
// thread's running entry, reported to the performance hook.
void __queue_entry_call(cq *c, refobj *obj, queue_entry *e, int discarded);
// Lock held, without a fixed target: one process call has finished (or
// was never sent); the binding ends with the last.
void cq_process_end(cq *c);
