// Reference objects: heap records reached through an integer id.
//
// An id is (generation << 16) | index into one process-wide table. The table
// owns one reference from creation until a destroy with remove clears the
// slot; an index's bit stays set until the object's memory is freed, so an
// index is handed out again only after its last reference is gone, and then
// under another generation.
//
// Per object and thread a record (refobj_thread_rec) tells how the thread
// holds the object: references taken through tracked lookups (holds) and
// the locks it took through this unit (lock_state). Only the owning thread
// changes holds and lock_state; other threads only unlink records, and only
// while no use is in progress (refcount 1).
//
// Lock order: an object's lock may be held (across the host function of a
// read or write) while its thread_lock or the table lock is taken; those two
// are leaves, never held together and never across a host function.
//
// Queued calls (the loop): for a call naming object X the loop takes
// refobj_get(X); on a queue that locks objects it read-locks obj->lock
// directly (no record change); a destroyed object gets INVALID_REFOBJ; on a
// queue with MPQ_F_NOLOCK and an object with REFOBJ_F_TRACK it raises
// lockfree_holders before listing the object for the invocation and lowers
// it after unlisting it, then refobj_put. The held-object list tells this
// unit which objects the running call holds. Such a lock-free call's
// reference thus counts among its thread's holds and among the lock-free
// holders; a destroy with remove on that thread subtracts it once.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "lib/idtable.h"
#include "os/linux/kernel/rwlock.h"
#include "yarx.h"

struct refobj;

#define REFOBJ_F_DESTROYED 0x80000000u
#define REFOBJ_F_TRACK 0x40000000u
#define REFOBJ_F_RECURSIVE 0x20000000u

#define MIN_REFOBJ_ID 0
#define REFOBJ_TABLE_START 128
#define REFOBJ_TABLE_STEP 64
#define REFOBJ_TABLE_MAX 20480

// lock_state of a thread that holds the write lock; any other non-zero
// value is the depth of its nested reads.
#define REFOBJ_LOCK_WRITE ((int32_t)0x80000000)

// Records are pruned after a read or write unlock once the tree holds more
// than this many, when idle for at least REFOBJ_PRUNE_IDLE_MS.
#define REFOBJ_PRUNE_MIN 64
#define REFOBJ_PRUNE_IDLE_MS 60000

struct refobj_type {
    uint64_t size; // never below sizeof(refobj)
    // A subtype constructor calls __refobj_ctor first; negative: -errno.
    int (*ctor)(refobj *obj, void *arg, void (*dtor)(void *), int track, int recursive, va_list more);
    // May be null; a subtype destructor calls __refobj_dtor last.
    void (*dtor)(refobj *obj);
};

struct refobj {
    const refobj_type *type;
    void *arg;
    void (*dtor)(void *arg);
    int32_t id;
    int32_t refcount;         // atomic; the table's reference is one of them
    int32_t lockfree_holders; // atomic; calls on MPQ_F_NOLOCK queues, tracking objects only
    rwlock lock;
    uint32_t flags; // track and recursive before publication; destroyed atomically, under the lock; read atomically
    rwlock thread_lock; // guards threads
    rb_root threads;    // refobj_thread_rec by tid, unsigned
};

struct refobj_thread_rec {
    rb_node node;
    uint32_t tid;
    int32_t refcount;   // atomic: 1 for the tree, +1 per use in progress
    int32_t holds;      // owner only
    int32_t lock_state; // owner only: 0, a read depth, or REFOBJ_LOCK_WRITE
    int64_t last_use;   // ms tick of the last lookup or release
};

// The id table: lookups take its lock shared, everything else exclusive.
extern id_table refobj_tab;

// Start-up: zeroes the table and initialises its lock. Runs once.
void __refobj_table_init(void);

extern const refobj_type refobj_plain_type;

// A new object with one reference (the table's), or an error-coded pointer
// (-EINVAL, -ENOMEM, -EOVERFLOW, or the constructor's error). The further
// arguments reach the type's constructor as a va_list.
refobj *__refobj_create(const refobj_type *type, void *arg, void (*dtor)(void *), int track, int recursive, ...);
refobj *refobj_vcreate(const refobj_type *type, void *arg, void (*dtor)(void *), int track, int recursive,
                         va_list more);
int __refobj_ctor(refobj *obj, void *arg, void (*dtor)(void *), int track, int recursive, va_list more);
void __refobj_dtor(refobj *obj);

// Drops one reference; the last one destructs and frees the object.
void __refobj_release(refobj *obj);
// The object with one reference taken, or null. With track set and a
// tracking object, the calling thread's holds is raised too.
refobj *__refobj_lookup(int32_t id, int track);

// The object with one reference (and, when it tracks holders, one hold of
// the calling thread); null for an invalid id or one that names no object.
refobj *refobj_get(int32_t id);
// Undoes refobj_get on the same thread.
void refobj_put(refobj *obj);

// Read-locks for this thread (nothing when the running call holds the
// object): 0, or -1 when the object is destroyed (nothing stays locked).
int refobj_rdlock(refobj *obj);
void refobj_rdunlock(refobj *obj);

// kind: 0 hold, 1 read, 2 write. 0, or -EPERM (read, write of a destroyed
// object; f not called).
enum { REFOBJ_HOLD = 0, REFOBJ_READ = 1, REFOBJ_WRITE = 2 };
int __refobj_op(refobj *obj, int kind, yarx_ref_fn f, uintptr_t argc, uintptr_t argv[]);
int refobj_destroy(int32_t id, int remove);
