// The walk over one range's trie: slots in index order, so leaves come in
// ascending offset order; at each leaf zero, free or report.
#include "diag/profile.h"

static bool selected(uint32_t count, uint32_t threshold) { return count && (threshold == 0 || count >= threshold); }

static void report(const profile_range *r, uint32_t off, profile_leaf *leaf, const profile_walk *w)
{
    uint32_t c0 = __atomic_load_n(&leaf->count[0], __ATOMIC_RELAXED);
    uint32_t c1 = __atomic_load_n(&leaf->count[1], __ATOMIC_RELAXED);
    if ((w->flags & 1) && selected(c0, w->threshold))
        w->fn(r->file, r->start, off, 1, c0, w->arg);
    if ((w->flags & 2) && selected(c1, w->threshold))
        w->fn(r->file, r->start, off, 0, c1, w->arg);
}

// The leaf in *slot, at offset off; a freed leaf leaves its slot empty.
static void at_leaf(const profile_range *r, void **slot, uint32_t off, const profile_walk *w)
{
    profile_leaf *leaf = (profile_leaf *)*slot;
    switch (w->op) {
    case PROFILE_ZERO:
        __atomic_store_n(&leaf->count[0], 0, __ATOMIC_RELAXED);
        __atomic_store_n(&leaf->count[1], 0, __ATOMIC_RELAXED);
        break;
    case PROFILE_FREE:
        yarx_free(leaf);
        *slot = nullptr;
        break;
    case PROFILE_REPORT:
        report(r, off, leaf, w);
        break;
    }
}

// The node in *slot at level, its path so far in prefix; when freeing, the
// node goes after its children.
static void at_node(const profile_range *r, void **slot, int level, uint32_t prefix, const profile_walk *w)
{
    profile_node *n = (profile_node *)*slot;
    for (uint32_t i = 0; i < 16; i++) {
        if (!n->slot[i])
            continue;
        uint32_t path = prefix << 4 | i;
        if (level == 7)
            at_leaf(r, &n->slot[i], path, w);
        else
            at_node(r, &n->slot[i], level + 1, path, w);
    }
    if (w->op == PROFILE_FREE) {
        yarx_free(n);
        *slot = nullptr;
    }
}

void __profile_range_walk(profile_range *r, const profile_walk *w)
{
    bool write = w->op == PROFILE_FREE;
    if (write)
        __rwlock_wrlock(&r->lock);
    else
        __rwlock_rdlock(&r->lock);
    if (r->root)
        at_node(r, (void **)&r->root, 0, 0, w);
    if (write)
        __rwlock_wrunlock(&r->lock);
    else
        __rwlock_rdunlock(&r->lock);
}
