// Reference objects: the id table, per-thread records, hold/read/write and
// destroy.
#include "kernel/refobj/refobj.h"

#include <cerrno>
#include <cstring>

#include "kernel/mpq/mpq.h"
#include "lib/bitmap/bitmap.h"
#include "lib/argv.h"
#include "lib/base/err.h"
#include "lib/base/log.h"
#include "lib/rbtree.h"
#include "os/linux/arch.h"

/* ---- the id table ---- */

static uint64_t refobj_static_bits[REFOBJ_TABLE_START / 64];
static void *refobj_static_slots[REFOBJ_TABLE_START];

id_table refobj_tab;

void __refobj_table_init(void)
{
    static int done;
    if (done)
        return;
    done = 1;
    idt_init(&refobj_tab, refobj_static_slots, refobj_static_bits, REFOBJ_TABLE_START, REFOBJ_TABLE_MAX, __FILE__,
             212, "ref_id >= refobj_table_size");
}

static inline int32_t table_size(void) { return idt_size(&refobj_tab); }

/* ---- creation and release ---- */

static int thread_rec_cmp(rb_node *node, rb_node *other, va_list args)
{
    uint32_t a = rb_entry(node, refobj_thread_rec, node)->tid;
    uint32_t b = other ? rb_entry(other, refobj_thread_rec, node)->tid : va_arg(args, uint32_t);
    return a < b ? -1 : a > b ? 1 : 0;
}

int __refobj_ctor(refobj *obj, void *arg, void (*dtor)(void *), int track, int recursive, va_list)
{
    obj->arg = arg;
    obj->dtor = dtor;
    obj->refcount = 1;
    obj->lockfree_holders = 0;
    __rwlock_init(&obj->lock);
    obj->flags = (track ? REFOBJ_F_TRACK : 0) | (recursive ? REFOBJ_F_RECURSIVE : 0);
    __rwlock_init(&obj->thread_lock);
    yarx_rb_root_init(&obj->threads, thread_rec_cmp);
    return 0;
}

const refobj_type refobj_plain_type = {sizeof(refobj), __refobj_ctor, __refobj_dtor};

static inline void thread_rec_put(refobj_thread_rec *rec)
{
    if (__atomic_sub_fetch(&rec->refcount, 1, __ATOMIC_ACQ_REL) == 0)
        yarx_free(rec);
}

void __refobj_dtor(refobj *obj)
{
    __rwlock_fini(&obj->lock);
    __rwlock_fini(&obj->thread_lock);
    // Post-order: a node's successor is known before the node is freed.
    rb_node *n = rb_first_postorder(&obj->threads);
    while (n) {
        rb_node *next = rb_next_postorder(n);
        thread_rec_put(rb_entry(n, refobj_thread_rec, node));
        n = next;
    }
    obj->threads.node = nullptr;
    obj->threads.count = 0;
}

refobj *refobj_vcreate(const refobj_type *type, void *arg, void (*dtor)(void *), int track, int recursive,
                         va_list more)
{
    if (type->size < sizeof(refobj))
        return err_ptr<refobj>(-EINVAL);
    refobj *obj = (refobj *)yarx_calloc(1, (size_t)type->size);
    if (!obj)
        return err_ptr<refobj>(-ENOMEM);
    obj->type = type;
    va_list ap;
    va_copy(ap, more);
    int r = type->ctor(obj, arg, dtor, track, recursive, ap);
    va_end(ap);
    if (r < 0) {
        yarx_free(obj);
        return err_ptr<refobj>(r);
    }

    __rwlock_wrlock(&refobj_tab.lock);
    int idx = idt_take(&refobj_tab);
    __rwlock_wrunlock(&refobj_tab.lock);
    if (idx < 0) {
        if (type->dtor)
            type->dtor(obj);
        yarx_free(obj);
        return err_ptr<refobj>(idx);
    }
    int ref_id = idx;
    YARX_BUG_ON(ref_id >= table_size() + MIN_REFOBJ_ID, 240, "ref_id >= refobj_table_size + MIN_REFOBJ_ID");

    __rwlock_wrlock(&refobj_tab.lock);
    obj->id = idt_store(&refobj_tab, idx, obj);
    __rwlock_wrunlock(&refobj_tab.lock);
    return obj;
}

refobj *__refobj_create(const refobj_type *type, void *arg, void (*dtor)(void *), int track, int recursive, ...)
{
    va_list ap;
    va_start(ap, recursive);
    refobj *obj = refobj_vcreate(type, arg, dtor, track, recursive, ap);
    va_end(ap);
    return obj;
}

void __refobj_release(refobj *obj)
{
    if (__atomic_sub_fetch(&obj->refcount, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    if (obj->dtor)
        obj->dtor(obj->arg);
    const refobj_type *type = obj->type;
    if (type->dtor)
        type->dtor(obj);
    int ref_id = (int16_t)(obj->id & 0xffff);
    YARX_BUG_ON(ref_id < 0 || ref_id >= table_size(), 266, "ref_id < 0 || ref_id >= refobj_table_size");
    __rwlock_wrlock(&refobj_tab.lock);
    idt_release(&refobj_tab, ref_id);
    __rwlock_wrunlock(&refobj_tab.lock);
    yarx_free(obj);
}

/* ---- per-thread records ---- */

static inline uint32_t flags_of(const refobj *obj) { return __atomic_load_n(&obj->flags, __ATOMIC_ACQUIRE); }

static inline void stamp(refobj_thread_rec *rec)
{
    __atomic_store_n(&rec->last_use, (int64_t)yarx_tick_now(), __ATOMIC_RELAXED);
}

// The calling thread's record with one use reference taken (drop it with
// thread_rec_put), created when asked for; null when absent otherwise.
// count, when given, receives the number of records seen under the lock.
static refobj_thread_rec *thread_rec(refobj *obj, int create, int64_t *count = nullptr)
{
    uint32_t tid = os_thread_self_id();
    __rwlock_rdlock(&obj->thread_lock);
    rb_node *n = yarx_find_rb_node(&obj->threads, nullptr, tid);
    refobj_thread_rec *rec = n ? rb_entry(n, refobj_thread_rec, node) : nullptr;
    if (rec)
        __atomic_add_fetch(&rec->refcount, 1, __ATOMIC_ACQ_REL);
    if (count)
        *count = obj->threads.count;
    __rwlock_rdunlock(&obj->thread_lock);
    if (rec) {
        stamp(rec);
        return rec;
    }
    if (!create)
        return nullptr;
    // Only this thread inserts a record under its own id, so nobody can
    // have added one between the shared and the exclusive section.
    rec = (refobj_thread_rec *)yarx_calloc(1, sizeof *rec);
    YARX_BUG_ON(!rec, 303, "!rec");
    rec->tid = tid;
    rec->refcount = 2;
    stamp(rec);
    __rwlock_wrlock(&obj->thread_lock);
    yarx_rb_insert_node(&obj->threads, &rec->node);
    __rwlock_wrunlock(&obj->thread_lock);
    return rec;
}

// A give-back step: the record must exist.
static refobj_thread_rec *thread_rec_existing(refobj *obj, int64_t *count = nullptr)
{
    refobj_thread_rec *rec = thread_rec(obj, 0, count);
    YARX_BUG_ON(!rec, 317, "rec == NULL");
    return rec;
}

// count: the tree's size as the give-back step saw it; pruning is lazy, so
// a count gone stale since then only moves a pass to the next unlock.
static void prune_thread_recs(refobj *obj, int64_t count)
{
    if (count <= REFOBJ_PRUNE_MIN)
        return;
    uint32_t now = (uint32_t)yarx_tick_now();
    __rwlock_wrlock(&obj->thread_lock);
    rb_node *n = rb_first(&obj->threads);
    while (n) {
        rb_node *next = rb_next(n);
        refobj_thread_rec *rec = rb_entry(n, refobj_thread_rec, node);
        // A record at refcount 1 has no use in progress, and no new use can
        // start while the lock is held exclusively.
        if (__atomic_load_n(&rec->refcount, __ATOMIC_ACQUIRE) == 1 && rec->holds == 0 && rec->lock_state == 0 &&
            (int32_t)(now - (uint32_t)__atomic_load_n(&rec->last_use, __ATOMIC_RELAXED)) >= REFOBJ_PRUNE_IDLE_MS) {
            __rb_erase(n, &obj->threads);
            yarx_free(rec);
        }
        n = next;
    }
    __rwlock_wrunlock(&obj->thread_lock);
}

/* ---- lookup ---- */

refobj *__refobj_lookup(int32_t id, int track)
{
    refobj *obj = (refobj *)idt_get(&refobj_tab, id, offsetof(refobj, id), offsetof(refobj, refcount));
    if (obj && track && (flags_of(obj) & REFOBJ_F_TRACK)) {
        refobj_thread_rec *rec = thread_rec(obj, 1);
        rec->holds++;
        thread_rec_put(rec);
    }
    return obj;
}

refobj *refobj_get(int32_t id) { return __refobj_lookup(id, 1); }

void refobj_put(refobj *obj)
{
    if (flags_of(obj) & REFOBJ_F_TRACK) {
        refobj_thread_rec *rec = thread_rec_existing(obj);
        rec->holds--;
        thread_rec_put(rec);
    }
    __refobj_release(obj);
}

/* ---- locking for one thread ---- */

static void read_unlock(refobj *obj)
{
    int64_t count;
    refobj_thread_rec *rec = thread_rec_existing(obj, &count);
    int32_t depth = --rec->lock_state;
    stamp(rec);
    thread_rec_put(rec);
    if (depth == 0)
        __rwlock_rdunlock(&obj->lock);
    prune_thread_recs(obj, count);
}

// Read steps of a thread that does not already hold the object through its
// running call: 0, or -EPERM when destroyed (then nothing stays locked).
static int read_lock(refobj *obj)
{
    refobj_thread_rec *rec = thread_rec(obj, 1);
    int32_t s = rec->lock_state;
    YARX_BUG_ON(s == REFOBJ_LOCK_WRITE, 370, "lock_state == REFOBJ_LOCK_WRITE");
    YARX_BUG_ON(s != 0 && !(flags_of(obj) & REFOBJ_F_RECURSIVE), 371,
                "lock_state && !(flags & REFOBJ_F_RECURSIVE)");
    rec->lock_state = s + 1;
    thread_rec_put(rec);
    // Only the outermost read of a thread takes the lock, so nested reads
    // never queue behind a waiting writer.
    if (s == 0)
        __rwlock_rdlock(&obj->lock);
    if (flags_of(obj) & REFOBJ_F_DESTROYED) {
        read_unlock(obj);
        return -EPERM;
    }
    return 0;
}

// up: the running call holds the object read-locked and keeps that hold.
static void write_unlock(refobj *obj, int up)
{
    int64_t count;
    refobj_thread_rec *rec = thread_rec_existing(obj, &count);
    rec->lock_state = 0;
    stamp(rec);
    thread_rec_put(rec);
    if (up)
        __rwlock_wr2rdlock(&obj->lock);
    else
        __rwlock_wrunlock(&obj->lock);
    prune_thread_recs(obj, count);
}

int refobj_rdlock(refobj *obj)
{
    if (__running_refobj_locked(obj))
        return 0;
    return read_lock(obj) ? -1 : 0;
}

void refobj_rdunlock(refobj *obj)
{
    if (!__running_refobj_locked(obj))
        read_unlock(obj);
}

/* ---- operations ---- */

int __refobj_op(refobj *obj, int kind, yarx_ref_fn f, uintptr_t argc, uintptr_t argv[])
{
    if (kind == REFOBJ_HOLD) {
        f(obj->arg, argc, argv);
        return 0;
    }
    int up = __running_refobj_locked(obj);
    if (kind == REFOBJ_READ) {
        if (up) {
            f(obj->arg, argc, argv);
            return 0;
        }
        int r = read_lock(obj);
        if (r)
            return r;
        f(obj->arg, argc, argv);
        read_unlock(obj);
        return 0;
    }

    refobj_thread_rec *rec = thread_rec(obj, 1);
    YARX_BUG_ON(rec->lock_state != 0, 452, "lock_state != 0");
    rec->lock_state = REFOBJ_LOCK_WRITE;
    thread_rec_put(rec);
    if (up)
        __rwlock_rd2wrlock(&obj->lock);
    else
        __rwlock_wrlock(&obj->lock);
    if (flags_of(obj) & REFOBJ_F_DESTROYED) {
        write_unlock(obj, up);
        YARX_BUG_ON(up, 461, "up && (flags & REFOBJ_F_DESTROYED)");
        return -EPERM;
    }
    f(obj->arg, argc, argv);
    write_unlock(obj, up);
    return 0;
}

static int op_by_id(int32_t id, int kind, yarx_ref_fn f, uintptr_t argc, uintptr_t argv[])
{
    if (argv_call_bad((const void *)f, argc, argv))
        return -EINVAL;
    refobj *obj = __refobj_lookup(id, 1);
    if (!obj)
        return -EINVAL;
    int r = __refobj_op(obj, kind, f, argc, argv);
    refobj_put(obj);
    return r;
}

/* ---- destroy ---- */

// References of the loop on this thread that count both among the thread's
// holds and among the lock-free holders: one per invocation of a call on a
// queue that does not lock objects whose object is obj. The loop raises the
// count before it lists the object and lowers it after unlisting it, so on
// this thread the two agree at every point where host code runs.
static int32_t own_lockfree_refs(refobj *obj)
{
    mpq *q = mpq_this();
    if (!q || !(flags_of(obj) & REFOBJ_F_TRACK) || __running_refobj_locked(obj))
        return 0;
    int32_t n = 0;
    for (mpq_held *h = q->held; h; h = h->next)
        n += h->object == obj;
    return n;
}

int refobj_destroy(int32_t id, int remove)
{
    if (id_invalid(id))
        return -ENOENT;
    refobj *obj = __refobj_lookup(id, 0);
    if (!obj)
        return -ENOENT;
    // Destroy takes the object's write lock, which such a caller already
    // holds for reading or writing: it would wait for itself for ever.
    YARX_BUG_ON(__running_refobj_locked(obj), 497, "__running_refobj_locked(obj)");
    int32_t own_holds = 0;
    refobj_thread_rec *rec = thread_rec(obj, 0);
    if (rec) {
        own_holds = rec->holds;
        YARX_BUG_ON(rec->lock_state > 0, 502, "lock_state > 0");
        YARX_BUG_ON(rec->lock_state == REFOBJ_LOCK_WRITE, 503, "lock_state == REFOBJ_LOCK_WRITE");
        thread_rec_put(rec);
    }
    own_holds -= own_lockfree_refs(obj);

    if (remove) {
        int ref_id = id & 0xffff;
        YARX_BUG_ON(ref_id < MIN_REFOBJ_ID, 510, "ref_id < MIN_REFOBJ_ID");
        YARX_BUG_ON(ref_id >= table_size(), 511, "ref_id >= refobj_table_size");
        bool cleared = false;
        __rwlock_wrlock(&refobj_tab.lock);
        if (idt_clear(&refobj_tab, ref_id, obj)) {
            cleared = true;
        }
        __rwlock_wrunlock(&refobj_tab.lock);
        if (!cleared) {
            __refobj_release(obj);
            return -EINVAL;
        }
    }

    int r = -EPERM;
    if (!(flags_of(obj) & REFOBJ_F_DESTROYED)) {
        // The write lock waits out every reader and writer of the object.
        __rwlock_wrlock(&obj->lock);
        if (!(flags_of(obj) & REFOBJ_F_DESTROYED)) {
            __atomic_or_fetch(&obj->flags, REFOBJ_F_DESTROYED, __ATOMIC_RELEASE);
            r = 0;
        }
        __rwlock_wrunlock(&obj->lock);
    }

    if (remove) {
        __refobj_release(obj); // the table's reference; ours keeps it alive
        if (flags_of(obj) & REFOBJ_F_TRACK) {
            // Wait for every other thread's references, except those of
            // calls on queues that do not lock objects.
            while (__atomic_load_n(&obj->refcount, __ATOMIC_ACQUIRE) >
                   own_holds + __atomic_load_n(&obj->lockfree_holders, __ATOMIC_ACQUIRE) + 1)
                yarx_msleep(1);
        }
        r = 0;
    }
    __refobj_release(obj);
    return r;
}

/* ---- exports ---- */

// The variadic and va_list forms copy their words to the stack first; more
// than the stack array holds is refused rather than overflowing it.
#define REFOBJ_CHECK_ARGC(argc)                                                                               \
    if ((argc) > ARGV_MAX_WORDS)                                                                              \
    return (int)err_ret(-E2BIG)
#define REFOBJ_COPY_ARGS(words, argc, ap)                                                                     \
    uintptr_t words##_buf[ARGV_MAX_WORDS];                                                                    \
    uintptr_t *words = argv_from_va(words##_buf, argc, ap)

#define REFOBJ_BY_ID_EXPORTS(name, kind)                                                                      \
    int yarx_ref_##name(int id, yarx_ref_fn f, uintptr_t argc, ...)                                  \
    {                                                                                                         \
        REFOBJ_CHECK_ARGC(argc);                                                                              \
        va_list ap;                                                                                           \
        va_start(ap, argc);                                                                                   \
        REFOBJ_COPY_ARGS(words, argc, ap);                                                                    \
        va_end(ap);                                                                                           \
        return (int)err_ret(op_by_id(id, kind, f, argc, words));                                              \
    }                                                                                                         \
    int yarx_ref_##name##_args(int id, yarx_ref_fn f, uintptr_t argc, va_list args)                  \
    {                                                                                                         \
        REFOBJ_CHECK_ARGC(argc);                                                                              \
        REFOBJ_COPY_ARGS(words, argc, args);                                                                  \
        return (int)err_ret(op_by_id(id, kind, f, argc, words));                                              \
    }                                                                                                         \
    int yarx_ref_##name##_argv(int id, yarx_ref_fn f, uintptr_t argc, uintptr_t argv[])              \
    {                                                                                                         \
        return (int)err_ret(op_by_id(id, kind, f, argc, argv));                                               \
    }

// By pointer: the caller keeps the object alive. Null is what a queued
// function gets for a call naming no object, so it is refused like
// INVALID_REFOBJ rather than dereferenced.
static int read_by_ptr(refobj *obj, yarx_ref_fn f, uintptr_t argc, uintptr_t argv[])
{
    if (!obj || (void *)obj == INVALID_REFOBJ || argv_call_bad((const void *)f, argc, argv))
        return -EINVAL;
    return __refobj_op(obj, REFOBJ_READ, f, argc, argv);
}


int yarx_ref_create(void *arg, yarx_ref_dtor_fn dtor, int track, int recursive)
{
    refobj *obj = err_ret_ptr(__refobj_create(&refobj_plain_type, arg, dtor, track, recursive));
    return obj ? obj->id : -1;
}

REFOBJ_BY_ID_EXPORTS(hold, REFOBJ_HOLD)
REFOBJ_BY_ID_EXPORTS(read, REFOBJ_READ)
REFOBJ_BY_ID_EXPORTS(write, REFOBJ_WRITE)

int yarx_ref_locked(int id)
{
    refobj *obj = __refobj_lookup(id, 0);
    if (!obj)
        return 0;
    int r = 1;
    if (!__running_refobj_locked(obj)) {
        refobj_thread_rec *rec = thread_rec(obj, 0);
        r = rec && rec->lock_state > 0;
        if (rec)
            thread_rec_put(rec);
    }
    __refobj_release(obj);
    return r;
}

int yarx_ref_destroy(int id, int remove) { return (int)err_ret(refobj_destroy(id, remove)); }

int yarx_refobj_read(struct refobj *obj, yarx_ref_fn f, uintptr_t argc, ...)
{
    REFOBJ_CHECK_ARGC(argc);
    va_list ap;
    va_start(ap, argc);
    REFOBJ_COPY_ARGS(words, argc, ap);
    va_end(ap);
    return (int)err_ret(read_by_ptr(obj, f, argc, words));
}

int yarx_refobj_read_args(struct refobj *obj, yarx_ref_fn f, uintptr_t argc, va_list args)
{
    REFOBJ_CHECK_ARGC(argc);
    REFOBJ_COPY_ARGS(words, argc, args);
    return (int)err_ret(read_by_ptr(obj, f, argc, words));
}

int yarx_refobj_read_argv(struct refobj *obj, yarx_ref_fn f, uintptr_t argc, uintptr_t argv[])
{
    return (int)err_ret(read_by_ptr(obj, f, argc, argv));
}

void *yarx_refobj_arg(struct refobj *obj)
{
    return obj && (void *)obj != INVALID_REFOBJ ? obj->arg : nullptr;
}

int yarx_refobj_id(struct refobj *obj)
{
    return obj && (void *)obj != INVALID_REFOBJ ? obj->id : -1;
}

