// Inputs: reference objects that run the host's calls on one queue thread.
//
// Without a waiting list a submission is a synchronous call of the
// function on the input's queue (or a "GENP" thread). With one, a
// submission appends a record to the bounded FIFO of waitings and sends
// one runner call; each runner takes the oldest record and calls it.
//
// State and who touches it:
//  - fixed after creation: the reference-object base, flags, and with a
//    fixed queue qid; max_waitings.
//  - under waitings_lock (waiting list only): the list, its count (also
//    stored atomically: yarx_input_waitings_count reads it without the
//    lock), and without a fixed queue qid and q_refs.
//
// Binding: without a fixed queue, qid is the "GENP" thread every runner
// goes to while any runner sent there has not finished (q_refs of them),
// -1 when none: so one input's functions never run at once and run in
// submission order. Invariant: qid is -1 exactly when q_refs is 0.
//
// Lock order: the input's read lock (held for a whole submission), then
// waitings_lock, then (sending a runner) the "GENP" pool lock and the
// target's call-queue lock. The runner is sent with waitings_lock held and
// never waits for room (EAGAIN instead): the target's thread may need the
// lock to run an earlier runner. No host function runs under the lock.
#pragma once

#include <cstdint>

#include "kernel/refobj/refobj.h"
#include "lib/base/list.h"
#include "os/linux/kernel/thread.h"
#include "yarx.h"

#define INPUT_F_SYNC 0x80000000u  // no waiting list
#define INPUT_F_FIXED 0x40000000u // qid is the fixed queue

struct input_waiting {
    list_head link;
    yarx_input_fn f;
    uint64_t argc;
    uintptr_t argv[];
};

struct input {
    refobj base;
    uint32_t input_flags;
    int32_t qid;
    int32_t q_refs;
};

// An input with a waiting list: the descriptor of the whole record.
struct input_wl {
    input in;
    os_lock waitings_lock; // owner-checked
    uint64_t max_waitings; // above 0
    list_head waitings;    // input_waiting, oldest first
    uint64_t waitings_count;
};

extern const refobj_type input_sync_type;
extern const refobj_type input_wl_type;

static inline bool input_has_list(const input *in) { return !(in->input_flags & INPUT_F_SYNC); }
static inline input_wl *input_wl_of(input *in) { return (input_wl *)in; }

// refobj_get of an input: null with *err set (-ENOENT for no object,
// -EINVAL for an object of another kind).
input *input_get(int32_t id, int *err);

// Lock held: the oldest waiting record, taken out of the list, or null.
input_waiting *input_waiting_pop(input_wl *w);
