// The watchdog's hook lists (stall hooks, overload hooks) and the overload
// hook exports. Each list is a circular list of {function} nodes under its
// own rwlock: appended and removed under the write lock, called in list
// order under the read lock.
#include <errno.h>

#include "kernel/mpq/angel_priv.h"
#include "lib/base/err.h"
#include "lib/base/list.h"

namespace {

typedef void (*hook_fn)(void);

struct hook_node {
    list_head link;
    hook_fn fn;
};

struct hook_list {
    rwlock lock;
    list_head head;
    int32_t count; // changed under the write lock, read without it
};

hook_list stall_hooks, ovl_hooks;

void hook_list_init(hook_list *l)
{
    __rwlock_init(&l->lock);
    list_init(&l->head);
}

// 0 or -ENOMEM; *was_empty tells whether the list had no node before.
int hook_add(hook_list *l, hook_fn fn, bool *was_empty)
{
    hook_node *n = (hook_node *)yarx_malloc(sizeof(hook_node));
    if (!n)
        return -ENOMEM;
    n->fn = fn;
    __rwlock_wrlock(&l->lock);
    *was_empty = list_empty(&l->head);
    list_add_tail(&n->link, &l->head);
    __atomic_store_n(&l->count, l->count + 1, __ATOMIC_RELAXED);
    __rwlock_wrunlock(&l->lock);
    return 0;
}

// Removes every node of fn: 0, or -ENOENT when there was none; *now_empty
// tells whether the list is left without a node.
int hook_remove(hook_list *l, hook_fn fn, bool *now_empty)
{
    int removed = 0;
    __rwlock_wrlock(&l->lock);
    list_for_each_safe(pos, next, &l->head) {
        hook_node *n = list_entry(pos, hook_node, link);
        if (n->fn == fn) {
            list_del(&n->link);
            yarx_free(n);
            removed++;
        }
    }
    __atomic_store_n(&l->count, l->count - removed, __ATOMIC_RELAXED);
    *now_empty = list_empty(&l->head);
    __rwlock_wrunlock(&l->lock);
    return removed ? 0 : -ENOENT;
}

// Calls call(fn) for every node, in list order, under the read lock.
template <class F> void hook_run(hook_list *l, F call)
{
    __rwlock_rdlock(&l->lock);
    list_for_each(pos, &l->head)
        call(list_entry(pos, hook_node, link)->fn);
    __rwlock_rdunlock(&l->lock);
}

// Switches overload detection with the table's read lock held, so the
// watchdog it goes to is not stopped meanwhile.
void overload_detect(int on)
{
    __rwlock_rdlock(&mpq_ids.lock);
    angel_overload_detect(on);
    __rwlock_rdunlock(&mpq_ids.lock);
}

} // namespace

void angel_hooks_init(void)
{
    hook_list_init(&stall_hooks);
    hook_list_init(&ovl_hooks);
}

bool angel_ovl_hooks_listed(void) { return __atomic_load_n(&ovl_hooks.count, __ATOMIC_RELAXED) > 0; }

void angel_run_stall_hooks(int max_seconds, size_t count, const angel_stall_entry *entries)
{
    hook_run(&stall_hooks, [&](hook_fn fn) { ((angel_stall_hook)fn)(max_seconds, count, entries); });
}

void angel_run_ovl_hooks(size_t count, const yarx_ovl_record *records)
{
    hook_run(&ovl_hooks, [&](hook_fn fn) { ((yarx_ovl_hook)fn)(count, records); });
}

int angel_stall_hook_register(angel_stall_hook fn)
{
    bool was_empty;
    return hook_add(&stall_hooks, (hook_fn)fn, &was_empty);
}

int angel_stall_hook_unregister(angel_stall_hook fn)
{
    bool now_empty;
    return hook_remove(&stall_hooks, (hook_fn)fn, &now_empty);
}

/* ---- exports ---- */

int yarx_angel_ovl_register(yarx_ovl_hook fn)
{
    if (!fn)
        return (int)err_ret(-EINVAL);
    bool was_empty;
    int r = hook_add(&ovl_hooks, (hook_fn)fn, &was_empty);
    if (r < 0)
        return (int)err_ret(r);
    if (was_empty)
        overload_detect(1);
    return 0;
}

int yarx_angel_ovl_unregister(yarx_ovl_hook fn)
{
    bool now_empty;
    int r = hook_remove(&ovl_hooks, (hook_fn)fn, &now_empty);
    if (r < 0)
        return (int)err_ret(r);
    if (now_empty)
        overload_detect(0);
    return 0;
}
