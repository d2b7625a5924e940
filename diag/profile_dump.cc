// The profile dump file: assembled in a chain of 4096-byte packet buffers,
// patched and checksummed there, then written in one pass.
//
// Layout (little-endian, no padding): a 40-byte header, five 12-byte
// section-table entries, then threads, modules, symbols, samples and
// strings back to back from offset 100.
#include <cstring>

#include "diag/profile.h"
#include "diag/profile_dump.h"
#include "kernel/mpq/angel_profile.h"
#include "lib/base/err.h"
#include "lib/psb.h"
#include "lib/rbtree.h"
#include "os/linux/files.h"
#include "os/linux/sysinfo.h"

#define DUMP_HEADER 40
#define DUMP_TABLE (DUMP_HEADER + 5 * 12)
#define DUMP_STRINGS_SIZE_AT (DUMP_HEADER + 4 * 12 + 4) // the strings entry's size
#define NO_INDEX 0xFFFFFFFFu

namespace {

// The chain being filled; once an append falls short, nothing more is
// appended and nothing is written.
struct dump_out {
    psb *chain;
    bool short_of_memory;
};

void put(dump_out *o, const void *p, size_t n)
{
    if (!o->short_of_memory && __psb_write(o->chain, p, n) != (intptr_t)n)
        o->short_of_memory = true;
}

void patch(dump_out *o, size_t off, const void *p, size_t n)
{
    if (!o->short_of_memory && __psb_modify(o->chain, off, p, n) != 1)
        o->short_of_memory = true;
}

// Little-endian stores into a record.
void le(uint8_t *at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        at[i] = (uint8_t)(v >> (8 * i));
}

template <class T> T *node_of(rb_node *n) { return rb_entry(n, T, node); }

void section_table(dump_out *o, const dump_trees *t)
{
    static const uint16_t entry_size[5] = {24, 12, 8, 16, 1};
    const uint64_t count[4] = {(uint64_t)t->threads.count, (uint64_t)t->modules.count,
                               (uint64_t)t->symbols.count, (uint64_t)t->samples.count};
    uint8_t e[12];
    uint32_t offset = DUMP_TABLE;
    for (int i = 0; i < 5; i++) {
        uint32_t size = i < 4 ? (uint32_t)(count[i] * entry_size[i]) : 0; // strings: patched
        le(e, (uint64_t)i + 1, 2);
        le(e + 2, entry_size[i], 2);
        le(e + 4, size, 4);
        le(e + 8, offset, 4);
        put(o, e, sizeof e);
        offset += size;
    }
}

// A name's offset in the strings, which grow by its length and NUL.
uint32_t name_at(uint32_t *strings, const char *name)
{
    uint32_t at = *strings;
    *strings += (uint32_t)strlen(name) + 1;
    return at;
}

void thread_records(dump_out *o, dump_trees *t, uint32_t *strings)
{
    uint8_t r[24] = {};
    for (rb_node *n = rb_last(&t->threads); n; n = rb_prev(n)) {
        const dump_thread *d = node_of<dump_thread>(n);
        le(r, d->tid, 8);
        le(r + 8, d->name ? name_at(strings, d->name) : NO_INDEX, 4);
        le(r + 12, d->flag, 2);
        le(r + 16, d->kernel_us, 4);
        le(r + 20, d->user_us, 4);
        put(o, r, sizeof r);
    }
}

void module_records(dump_out *o, dump_trees *t, uint32_t *strings)
{
    uint8_t r[12];
    uint32_t index = 0;
    for (rb_node *n = rb_first(&t->modules); n; n = rb_next(n)) {
        dump_module *m = node_of<dump_module>(n);
        m->index = index++;
        le(r, m->code_start, 8);
        le(r + 8, name_at(strings, m->file), 4);
        put(o, r, sizeof r);
    }
}

void symbol_records(dump_out *o, dump_trees *t, uint32_t *strings)
{
    uint8_t r[8];
    uint32_t index = 0;
    for (rb_node *n = rb_first(&t->symbols); n; n = rb_next(n)) {
        dump_symbol *s = node_of<dump_symbol>(n);
        s->index = index++;
        le(r, s->offset, 4);
        le(r + 4, name_at(strings, s->name), 4);
        put(o, r, sizeof r);
    }
}

// The sum of the counts written.
uint32_t sample_records(dump_out *o, dump_trees *t)
{
    uint8_t r[16];
    uint32_t sum = 0;
    for (rb_node *n = rb_last(&t->samples); n; n = rb_prev(n)) {
        const dump_sample *s = node_of<dump_sample>(n);
        le(r, s->flag, 2);
        le(r + 2, s->module->index, 2);
        le(r + 4, s->offset, 4);
        le(r + 8, s->symbol ? s->symbol->index : NO_INDEX, 4);
        le(r + 12, s->count, 4);
        put(o, r, sizeof r);
        sum += s->count;
    }
    return sum;
}

void strings(dump_out *o, dump_trees *t)
{
    for (rb_node *n = rb_last(&t->threads); n; n = rb_prev(n))
        if (const char *name = node_of<dump_thread>(n)->name)
            put(o, name, strlen(name) + 1);
    for (rb_node *n = rb_first(&t->modules); n; n = rb_next(n))
        put(o, node_of<dump_module>(n)->file, strlen(node_of<dump_module>(n)->file) + 1);
    for (rb_node *n = rb_first(&t->symbols); n; n = rb_next(n))
        put(o, node_of<dump_symbol>(n)->name, strlen(node_of<dump_symbol>(n)->name) + 1);
}

// Every byte after the header, summed with wrap-around.
uint32_t body_checksum(const psb *chain)
{
    uint32_t sum = 0;
    size_t skip = DUMP_HEADER;
    for (const psb *p = chain; p; p = p->next) {
        size_t from = skip < p->len ? skip : p->len;
        skip -= from;
        for (size_t i = from; i < p->len; i++)
            sum += p->data[i];
    }
    return sum;
}

void header(dump_out *o, uint32_t sample_sum)
{
    uint8_t h[DUMP_HEADER] = {'Y', 'A', 'R', 'X', 'P', 'M'};
    h[8] = 1;
    h[9] = 1;
    le(h + 10, 0x0512, 2);
    le(h + 12, (uint64_t)__processors_count(), 2);
    le(h + 14, 12, 2);
    le(h + 16, 5, 2);
    le(h + 18, 4, 2);
    le(h + 20, DUMP_HEADER, 4);
    le(h + 24, __psb_total_len(o->chain), 4);
    le(h + 28, (uint32_t)profile_last_period(), 4); // an error as its negative value
    le(h + 32, sample_sum, 4);
    le(h + 36, body_checksum(o->chain), 4);
    uint32_t sum = 0;
    for (uint8_t b : h)
        sum += b;
    le(h + 6, sum, 2);
    patch(o, 0, h, sizeof h);
}

// The whole file in the chain; false when it could not be had whole.
bool assemble(dump_out *o, dump_trees *t)
{
    static const uint8_t no_header[DUMP_HEADER] = {};
    put(o, no_header, sizeof no_header);
    section_table(o, t);
    uint32_t strings_size = 0;
    thread_records(o, t, &strings_size);
    module_records(o, t, &strings_size);
    symbol_records(o, t, &strings_size);
    uint8_t size[4];
    le(size, strings_size, 4);
    patch(o, DUMP_STRINGS_SIZE_AT, size, sizeof size);
    uint32_t sum = sample_records(o, t);
    strings(o, t);
    header(o, sum);
    return !o->short_of_memory;
}

void write_chain(int fd, const psb *chain)
{
    for (const psb *p = chain; p; p = p->next)
        if (os_file_write_all(fd, p->data, p->len) != 0)
            return;
}

} // namespace

void yarx_profile_dump(const char *path, uint32_t flags, uint32_t threshold)
{
    if (!path)
        return;
    int fd = os_file_create(path);
    if (fd < 0)
        return;
    dump_out o = {__psb_alloc(PSB_CHUNK), false};
    dump_trees t;
    if (!err_in_window((intptr_t)o.chain) && dump_collect(&t, flags, threshold)) {
        __profile_reset();
        // A file short of bytes its checksums vouch for is worse than none.
        if (assemble(&o, &t))
            write_chain(fd, o.chain);
        dump_trees_free(&t);
    }
    if (!err_in_window((intptr_t)o.chain))
        __psb_free_list(o.chain);
    os_file_close(fd);
}
