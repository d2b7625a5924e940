// The range table and counting a sample.
#include "diag/profile.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lib/rbtree.h"
#include "os/linux/module_walk.h"

static rwlock table_lock;
static rb_root table; // of profile_range, under table_lock

// The loader's count of loaded and unloaded modules at the start of the last
// walk (none yet: all ones); until it changes a walk can add nothing.
static uint64_t walked_generation = ~0ull; // atomic

static inline profile_range *range_of(rb_node *n) { return rb_entry(n, profile_range, node); }

// The key is an address: a range sorts after an address below it, with one
// inside it, before one at or past its end.
static int range_cmp(rb_node *node, rb_node *other, va_list args)
{
    uintptr_t key = other ? range_of(other)->start : va_arg(args, uintptr_t);
    const profile_range *r = range_of(node);
    if (key < r->start)
        return 1;
    return key < r->end ? 0 : -1;
}

static profile_range *range_find(uintptr_t pc)
{
    __rwlock_rdlock(&table_lock);
    rb_node *n = yarx_find_rb_node(&table, nullptr, pc);
    __rwlock_rdunlock(&table_lock);
    return n ? range_of(n) : nullptr;
}

static profile_range *range_new(const char *file, uintptr_t start, uintptr_t end)
{
    profile_range *r = (profile_range *)yarx_calloc(1, sizeof *r);
    if (!r)
        return nullptr;
    r->file = yarx_strdup(file);
    if (!r->file) {
        yarx_free(r);
        return nullptr;
    }
    r->start = start;
    r->end = end;
    __rwlock_init(&r->lock);
    return r;
}

int __profile_add_range(const char *file, uintptr_t start, uintptr_t end, void *arg)
{
    if (end <= start || end - start > 0xFFFFFFFFu)
        return 0;
    __rwlock_wrlock(&table_lock);
    rb_node *parent, *prev, *next;
    rb_node **link = yarx_find_rb_links(&table, &parent, &prev, &next, nullptr, start);
    // prev is the last range starting at or below start: known already when
    // it holds start (or a stale range covers it).
    bool known = prev && start < range_of(prev)->end;
    // Cut where the next range starts, so no range starts inside another.
    if (!known && next && range_of(next)->start < end)
        end = range_of(next)->start;
    profile_range *r = known ? nullptr : range_new(file, start, end);
    if (r) {
        rb_link_node(&r->node, parent, link);
        __rb_insert_fixup(&r->node, &table);
        if (arg)
            (*(int *)arg)++;
    }
    __rwlock_wrunlock(&table_lock);
    return 0;
}

// Walks the modules when they changed since the last walk: whether a range
// was added.
static bool ranges_refresh(void)
{
    uint64_t g = os_module_generation();
    if (g == __atomic_load_n(&walked_generation, __ATOMIC_RELAXED))
        return false;
    int added = 0;
    os_enum_module_text(__profile_add_range, &added);
    __atomic_store_n(&walked_generation, g, __ATOMIC_RELAXED);
    return added > 0;
}

// The tick cannot report a failure: an exhausted heap ends the process.
static void *slot_fill(size_t size)
{
    void *p = yarx_calloc(1, size);
    if (!p)
        abort();
    return p;
}

static void count(profile_range *r, uintptr_t pc, int flag)
{
    uint32_t off = (uint32_t)(pc - r->start);
    __rwlock_wrlock(&r->lock);
    void **slot = (void **)&r->root;
    for (int level = 0; level < 8; level++) {
        if (!*slot)
            *slot = slot_fill(sizeof(profile_node));
        slot = &((profile_node *)*slot)->slot[(off >> (28 - 4 * level)) & 0xF];
    }
    if (!*slot)
        *slot = slot_fill(sizeof(profile_leaf));
    __atomic_add_fetch(&((profile_leaf *)*slot)->count[flag ? 0 : 1], 1, __ATOMIC_RELAXED);
    __rwlock_wrunlock(&r->lock);
}

void __profile_hit(uintptr_t pc, int flag)
{
    profile_range *r = range_find(pc);
    if (!r && ranges_refresh())
        r = range_find(pc);
    if (r)
        count(r, pc, flag);
}

void __profile_init(void)
{
    __rwlock_init(&table_lock);
    yarx_rb_root_init(&table, range_cmp);
    ranges_refresh();
}

/* ---- walks ---- */

namespace {
int walk_one(rb_node *n, void *w)
{
    __profile_range_walk(range_of(n), (const profile_walk *)w);
    return 0;
}
} // namespace

void __profile_walk_all(const profile_walk *w)
{
    __rwlock_rdlock(&table_lock);
    yarx_rb_traverse_dlr(&table, walk_one, (void *)w);
    __rwlock_rdunlock(&table_lock);
}

void __profile_data(yarx_profile_data_fn fn, uint32_t flags, uint32_t threshold, void *arg)
{
    if (!fn)
        return;
    profile_walk w = {PROFILE_REPORT, flags, threshold, fn, arg};
    __rwlock_rdlock(&table_lock);
    yarx_rb_traverse_dlr(&table, walk_one, &w);
    fn(nullptr, 0, 0, (int)flags, 0, arg);
    __rwlock_rdunlock(&table_lock);
}
