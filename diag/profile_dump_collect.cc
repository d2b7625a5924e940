// Collecting a dump: the selected counters copied under the counters'
// locks, then their modules, symbols and samples, and the threads, in trees.
#include "diag/profile_dump.h"

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "diag/profile.h"
#include "kernel/mpq/angel_profile.h"
#include "lib/rbtree.h"
#include "os/linux/syminfo.h"

namespace {

// One reported counter, as the walk gave it.
struct counter {
    const char *file; // the range's, never freed
    uintptr_t start;
    uint32_t offset;
    uint32_t count;
    int flag;
};

struct counters {
    counter *at;
    size_t n, room;
    bool short_of_memory;
};

// Runs with the table's and the range's locks held, so it copies plain values and looks nothing
// up. After a failed growth the remaining calls return at once, since a callback without a result
// cannot stop the walk.
void copy_counter(const char *file, uintptr_t start, uint32_t offset, int flag, uint32_t count, void *arg)
{
    counters *c = (counters *)arg;
    if (c->short_of_memory)
        return;
    if (c->n == c->room) {
        // Capacity runs 0, 1024, 2048 and so on. The new block goes to a local first: when the
        // growth fails, c->at still has the old one for dump_collect to free.
        size_t room = c->room ? c->room * 2 : 1024;
        counter *at = (counter *)yarx_realloc(c->at, room * sizeof *at);
        if (!at) {
            c->short_of_memory = true;
            return;
        }
        c->at = at;
        c->room = room;
    }
    c->at[c->n++] = {file, start, offset, count, flag};
}

template <class T> T *node_of(rb_node *n) { return rb_entry(n, T, node); }

// Zeroed memory for a record and extra bytes right behind it, where callers put a string; never
// null.
template <class T> T *node_new(size_t extra = 0)
{
    T *p = (T *)yarx_calloc(1, sizeof(T) + extra);
    if (!p)
        abort();
    return p;
}

// Serves both uses of the tree: an insertion passes the other node, a lookup passes null there and
// its key as the variable argument.
int module_cmp(rb_node *node, rb_node *other, va_list args)
{
    const char *key = other ? node_of<dump_module>(other)->file : va_arg(args, const char *);
    return strcmp(node_of<dump_module>(node)->file, key);
}

int symbol_cmp(rb_node *node, rb_node *other, va_list args)
{
    const dump_symbol *s = node_of<dump_symbol>(node);
    const char *name;
    uintptr_t start;
    if (other) {
        name = node_of<dump_symbol>(other)->name;
        start = node_of<dump_symbol>(other)->module->code_start;
    } else {
        // Read in the order and with the types symbol_for passes: the name, then the code start as
        // uintptr_t.
        name = va_arg(args, const char *);
        start = va_arg(args, uintptr_t);
    }
    if (int r = strcmp(s->name, name))
        return r;
    // Compared, not subtracted: a 64-bit difference cut to int could lose its sign.
    return s->module->code_start < start ? -1 : s->module->code_start > start;
}

// Inserted only, never looked up: other is always given.
int sample_cmp(rb_node *node, rb_node *other, va_list)
{
    // The flag is no part of the key, so the two counters of one address compare as 0 when their
    // counts are equal.
    const dump_sample *a = node_of<dump_sample>(node), *b = node_of<dump_sample>(other);
    if (a->count != b->count)
        return a->count < b->count ? -1 : 1;
    if (a->module->code_start != b->module->code_start)
        return a->module->code_start < b->module->code_start ? -1 : 1;
    return a->offset < b->offset ? -1 : a->offset > b->offset;
}

uint32_t cpu_sum(const dump_thread *t) { return t->kernel_us + t->user_us; }

int thread_cmp(rb_node *node, rb_node *other, va_list)
{
    uint32_t a = cpu_sum(node_of<dump_thread>(node)), b = cpu_sum(node_of<dump_thread>(other));
    return a < b ? -1 : a > b;
}

// One record per file name: a second code section of the same file gets the record of the first
// one collected, with that section's code_start.
const dump_module *module_for(dump_trees *t, const counter &c)
{
    if (rb_node *n = yarx_find_rb_node(&t->modules, nullptr, c.file))
        return node_of<dump_module>(n);
    dump_module *m = node_new<dump_module>();
    m->file = c.file;
    m->code_start = c.start;
    yarx_rb_insert_node(&t->modules, &m->node);
    return m;
}

// Session held: the symbol that holds the counter's address, or null.
const dump_symbol *symbol_for(dump_trees *t, const counter &c, const dump_module *m)
{
    uintptr_t start = 0;
    const char *name = __syminfo_lookup(c.start + c.offset, &start);
    if (!name || !start)
        return nullptr;
    if (rb_node *n = yarx_find_rb_node(&t->symbols, nullptr, name, m->code_start))
        return node_of<dump_symbol>(n);
    size_t len = strlen(name);
    // One block holds the record and its name. The copy below leaves out the NUL, which the zeroed
    // extra byte supplies.
    dump_symbol *s = node_new<dump_symbol>(len + 1);
    s->name = (char *)(s + 1);
    memcpy(s->name, name, len);
    s->module = m;
    // Taken from the symbol's start, not the sampled address: with the section at 0x1000, the
    // symbol at 0x1240 and a sample at 0x1250, this is 0x240 while the sample's offset is 0x250.
    s->offset = (uint32_t)(start - c.start);
    yarx_rb_insert_node(&t->symbols, &s->node);
    return s;
}

void add_sample(dump_trees *t, const counter &c)
{
    const dump_module *m = module_for(t, c);
    dump_sample *s = node_new<dump_sample>();
    s->count = c.count;
    s->flag = c.flag ? 1 : 0;
    s->module = m;
    s->symbol = symbol_for(t, c, m);
    s->offset = c.offset;
    yarx_rb_insert_node(&t->samples, &s->node);
}

void add_thread(os_thread *h, const char *name, int flag, mpq_cpu_rec *cpu, void *arg)
{
    size_t len = name ? strlen(name) + 1 : 0;
    dump_thread *d = node_new<dump_thread>(len);
    d->tid = h->tid;
    if (name)
        d->name = (char *)memcpy(d + 1, name, len);
    d->flag = flag ? 1 : 0;
    uint64_t k, u;
    cpu_times(cpu, &k, &u);
    d->kernel_us = (uint32_t)k;
    d->user_us = (uint32_t)u;
    yarx_rb_insert_node(&((dump_trees *)arg)->threads, &d->node);
}

} // namespace

bool dump_collect(dump_trees *t, uint32_t flags, uint32_t threshold)
{
    // Set up before anything can fail, so that after a false return the trees are valid and empty.
    yarx_rb_root_init(&t->modules, module_cmp);
    yarx_rb_root_init(&t->symbols, symbol_cmp);
    yarx_rb_root_init(&t->samples, sample_cmp);
    yarx_rb_root_init(&t->threads, thread_cmp);
    // Under the counters' locks only the copy: the tick waits on them.
    counters c = {};
    profile_walk w = {PROFILE_REPORT, flags, threshold, copy_counter, &c};
    __profile_walk_all(&w);
    if (c.short_of_memory) {
        yarx_free(c.at);
        return false;
    }
    __syminfo_begin();
    // Kept in the walk's order, which decides the first section of a file and the place of samples
    // with equal keys.
    for (size_t i = 0; i < c.n; i++)
        add_sample(t, c.at[i]);
    __syminfo_end();
    // The trees hold the ranges' file pointers and copied values, nothing that points into this
    // array.
    yarx_free(c.at);
    __walk_threads(add_thread, t);
    return true;
}

// Each node is its record: freeing the node frees the record.
static_assert(offsetof(dump_module, node) == 0 && offsetof(dump_symbol, node) == 0 &&
              offsetof(dump_sample, node) == 0 && offsetof(dump_thread, node) == 0);

void dump_trees_free(dump_trees *t)
{
    rb_root *roots[] = {&t->modules, &t->symbols, &t->samples, &t->threads};
    for (rb_root *r : roots) {
        // Post-order: a node is freed only once its successor is known.
        rb_node *n = rb_first_postorder(r);
        while (n) {
            rb_node *next = rb_next_postorder(n);
            yarx_free(n);
            n = next;
        }
        // Empty again with its comparator kept, so a second call finds nothing to free.
        yarx_rb_root_init(r, r->cmp);
    }
}
