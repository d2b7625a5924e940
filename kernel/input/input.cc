// Inputs: the two reference-object types, creation and destruction,
// lookups, and the exports that look at or take from the waiting list.
#include "kernel/input/input.h"

#include <errno.h>

#include "kernel/mpq/mpq.h"
#include "lib/base/err.h"
#include "lib/idtable.h"

/* ---- the types ---- */

static int input_ctor(refobj *obj, void *arg, void (*dtor)(void *), int track, int recursive, va_list more)
{
    int r = __refobj_ctor(obj, arg, dtor, track, recursive, more);
    if (r < 0)
        return r;
    input *in = (input *)obj;
    uint64_t max_waitings = va_arg(more, uint64_t);
    int32_t qid = va_arg(more, int32_t);
    in->input_flags = max_waitings ? 0 : INPUT_F_SYNC;
    in->qid = -1;
    in->q_refs = 0;
    if (!id_invalid(qid)) {
        in->input_flags |= INPUT_F_FIXED;
        in->qid = qid;
    }
    if (max_waitings) {
        input_wl *w = input_wl_of(in);
        os_lock_init(&w->waitings_lock);
        w->max_waitings = max_waitings;
        list_init(&w->waitings);
        w->waitings_count = 0;
    }
    return 0;
}

// The calls still waiting when the last reference goes are discarded.
static void input_wl_dtor(refobj *obj)
{
    input_wl *w = input_wl_of((input *)obj);
    while (input_waiting *rec = input_waiting_pop(w)) {
        rec->f((refobj *)INVALID_REFOBJ, 1, (uintptr_t)rec->argc, rec->argv);
        yarx_free(rec);
    }
    os_lock_destroy(&w->waitings_lock);
    __refobj_dtor(obj);
}

const refobj_type input_sync_type = {sizeof(input), input_ctor, __refobj_dtor};
const refobj_type input_wl_type = {sizeof(input_wl), input_ctor, input_wl_dtor};

input *input_get(int32_t id, int *err)
{
    refobj *obj = refobj_get(id);
    if (!obj) {
        *err = -ENOENT;
        return nullptr;
    }
    if (obj->type != &input_sync_type && obj->type != &input_wl_type) {
        refobj_put(obj);
        *err = -EINVAL;
        return nullptr;
    }
    return (input *)obj;
}

input_waiting *input_waiting_pop(input_wl *w)
{
    if (list_empty(&w->waitings))
        return nullptr;
    list_head *n = w->waitings.next;
    list_del(n);
    __atomic_store_n(&w->waitings_count, w->waitings_count - 1, __ATOMIC_RELAXED);
    return list_entry(n, input_waiting, link);
}

/* ---- exports ---- */

int yarx_input_create(void *arg, void (*dtor)(void *arg), uintptr_t max_waitings, int qid)
{
    const refobj_type *type = max_waitings ? &input_wl_type : &input_sync_type;
    refobj *obj = err_ret_ptr(__refobj_create(type, arg, dtor, 1, 1, (uint64_t)max_waitings, (int32_t)qid));
    return obj ? obj->id : -1;
}

static int remove_head(int32_t id)
{
    int r;
    input *in = input_get(id, &r);
    if (!in)
        return r;
    input_waiting *rec = nullptr;
    if (!input_has_list(in)) {
        r = -EINVAL;
    } else if (refobj_rdlock(&in->base)) {
        r = -EINVAL;
    } else {
        input_wl *w = input_wl_of(in);
        os_lock_lock(&w->waitings_lock);
        rec = input_waiting_pop(w);
        os_lock_unlock(&w->waitings_lock);
        refobj_rdunlock(&in->base);
        r = rec ? 0 : -ENOENT;
    }
    // Called on this thread while the reference keeps the input alive; the
    // runner sent for the record finds one record fewer.
    if (rec) {
        rec->f(&in->base, 1, (uintptr_t)rec->argc, rec->argv);
        yarx_free(rec);
    }
    refobj_put(&in->base);
    return r;
}

int yarx_input_remove_waitings_head(int id) { return (int)err_ret(remove_head(id)); }

int yarx_input_waitings_count(int id)
{
    int r;
    input *in = input_get(id, &r);
    if (!in)
        return (int)err_ret(r);
    bool list = input_has_list(in);
    uint64_t n = list ? __atomic_load_n(&input_wl_of(in)->waitings_count, __ATOMIC_RELAXED) : 0;
    refobj_put(&in->base);
    // A count is never taken for an error number.
    return list ? (int)(uint32_t)n : (int)err_ret(-ENOENT);
}
