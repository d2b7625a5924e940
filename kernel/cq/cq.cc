// Call queues: the reference-object type, entries, the running entry of
// each thread, and the exports that look at or empty the list.
#include "kernel/cq/cq.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "kernel/mpq/mpq.h"
#include "kernel/task/perf.h"
#include "lib/base/err.h"
#include "lib/idtable.h"

/* ---- the type ---- */

static int cq_ctor(refobj *obj, void *arg, void (*dtor)(void *), int track, int recursive, va_list more)
{
    int r = __refobj_ctor(obj, arg, dtor, track, recursive, more);
    if (r < 0)
        return r;
    cq *c = (cq *)obj;
    int32_t qid = va_arg(more, int32_t);
    c->cq_flags = id_invalid(qid) ? 0 : CQ_F_FIXED;
    c->target_qid = id_invalid(qid) ? -1 : qid;
    c->q_refs = 0;
    os_lock_init(&c->entries_lock);
    c->max_entries = 0xffffffffu;
    list_init(&c->entries);
    c->entry_count = 0;
    c->next_entry_seq = 0;
    return 0;
}

// The entries still listed when the last reference goes are discarded.
static void cq_dtor(refobj *obj)
{
    cq *c = (cq *)obj;
    while (queue_entry *e = cq_pop(c)) {
        __queue_entry_call(c, (refobj *)INVALID_REFOBJ, e, 1);
        queue_entry_put(e);
    }
    os_lock_destroy(&c->entries_lock);
    __refobj_dtor(obj);
}

const refobj_type cq_type = {sizeof(cq), cq_ctor, cq_dtor};

cq *cq_get(int32_t id, int missing, int *err)
{
    refobj *obj = refobj_get(id);
    if (!obj) {
        *err = missing;
        return nullptr;
    }
    if (obj->type != &cq_type) {
        refobj_put(obj);
        *err = -EINVAL;
        return nullptr;
    }
    return (cq *)obj;
}

/* ---- entries ---- */

queue_entry *queue_entry_new(const char *name, yarx_queue_fn f, uintptr_t argc, const uintptr_t *argv)
{
    size_t name_len = name ? strlen(name) + 1 : 0;
    if (argc > (SIZE_MAX - sizeof(queue_entry) - name_len) / sizeof(uintptr_t))
        abort(); // no allocation can hold it
    size_t words = argc * sizeof(uintptr_t);
    queue_entry *e = (queue_entry *)yarx_malloc(sizeof(queue_entry) + words + name_len);
    if (!e)
        abort();
    list_mark_unlinked(&e->link);
    e->f = f;
    e->queued_ms = 0;
    e->refcount = 1;
    e->seq = 0;
    e->argc = argc;
    if (argc)
        memcpy(e->argv, argv, words);
    e->name = name ? (char *)e->argv + words : nullptr;
    if (name)
        memcpy(e->name, name, name_len);
    return e;
}

void queue_entry_put(queue_entry *e)
{
    if (__atomic_sub_fetch(&e->refcount, 1, __ATOMIC_ACQ_REL) == 0)
        yarx_free(e);
}

queue_entry *cq_pop(cq *c)
{
    if (list_empty(&c->entries))
        return nullptr;
    list_head *n = c->entries.next;
    list_del(n);
    __atomic_store_n(&c->entry_count, c->entry_count - 1, __ATOMIC_RELAXED);
    return list_entry(n, queue_entry, link);
}

void cq_process_end(cq *c)
{
    if (--c->q_refs == 0)
        __atomic_store_n(&c->target_qid, -1, __ATOMIC_RELAXED);
}

/* ---- the running entry ---- */

static __thread cq_running *running_top __attribute__((tls_model("initial-exec")));

void __queue_entry_call(cq *c, refobj *obj, queue_entry *e, int discarded)
{
    cq_running frame = {running_top, c, e};
    running_top = &frame;
    task_perf p;
    task_perf_start(&p);
    e->f(obj, discarded, &e->queued_ms, (uintptr_t)e->argc, e->argc ? e->argv : nullptr);
    task_perf_report(&p, e->name, discarded, task_perf_latency(p.t0, &e->queued_ms));
    running_top = frame.prev;
}

static int run_func_arg(int32_t id, uintptr_t i, uintptr_t *out)
{
    mpq *q = mpq_this();
    if (!q)
        return -EINVAL;
    int r;
    cq *c = cq_get(id, -EINVAL, &r);
    if (!c)
        return r;
    const cq_running *run = running_top;
    while (run && run->obj != c)
        run = run->prev;
    r = 0;
    if (__atomic_load_n(&c->target_qid, __ATOMIC_RELAXED) != q->id || !run)
        r = -EPERM;
    else if (i >= run->entry->argc)
        r = -ENOENT;
    else if (out)
        *out = run->entry->argv[i];
    refobj_put(&c->base);
    return r;
}

/* ---- exports ---- */

int yarx_queue_create(void *arg, void (*dtor)(void *arg), int qid)
{
    refobj *obj = err_ret_ptr(__refobj_create(&cq_type, arg, dtor, 1, 1, (int32_t)qid));
    return obj ? obj->id : -1;
}

// The entries run on the caller's thread after the object's lock is let go.
static int64_t clear(int32_t id)
{
    int r;
    cq *c = cq_get(id, -ENOENT, &r);
    if (!c)
        return r;
    if (refobj_rdlock(&c->base)) {
        refobj_put(&c->base);
        return -EINVAL;
    }
    list_head taken;
    list_init(&taken);
    os_lock_lock(&c->entries_lock);
    list_splice_tail_init(&c->entries, &taken);
    uint64_t n = c->entry_count;
    __atomic_store_n(&c->entry_count, 0, __ATOMIC_RELAXED);
    os_lock_unlock(&c->entries_lock);
    refobj_rdunlock(&c->base);
    while (!list_empty(&taken)) {
        list_head *l = taken.next;
        list_del(l);
        queue_entry *e = list_entry(l, queue_entry, link);
        __queue_entry_call(c, &c->base, e, 1);
        queue_entry_put(e);
    }
    refobj_put(&c->base);
    return (int64_t)n;
}

// Counts are returned as they are, never taken for an error number.
int yarx_queue_clear(int id)
{
    int64_t n = clear(id);
    return n < 0 ? (int)err_ret(n) : (int)(uint32_t)n;
}

int yarx_queue_count(int id)
{
    int r;
    cq *c = cq_get(id, -ENOENT, &r);
    if (!c)
        return (int)err_ret(r);
    uint64_t n = __atomic_load_n(&c->entry_count, __ATOMIC_RELAXED);
    refobj_put(&c->base);
    return (int)(uint32_t)n;
}

int yarx_queue_set_max(int id, int max)
{
    if (max == 0)
        return (int)err_ret(-EINVAL);
    int r;
    cq *c = cq_get(id, -ENOENT, &r);
    if (!c)
        return (int)err_ret(r);
    os_lock_lock(&c->entries_lock);
    c->max_entries = (uint32_t)max;
    os_lock_unlock(&c->entries_lock);
    refobj_put(&c->base);
    return 0;
}

int yarx_queue_run_func_arg(int id, uintptr_t i, uintptr_t *out) { return (int)err_ret(run_func_arg(id, i, out)); }
