#include "lib/idtable.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "lib/bitmap/bitmap.h"
#include "lib/base/log.h"
#include "os/linux/arch.h"

void idt_init(id_table *t, void **static_slots, uint64_t *static_bits, int32_t start, int32_t max,
              const char *grow_file, int grow_line, const char *grow_text)
{
    if (start <= 0 || start % ID_TABLE_STEP || max > ID_TABLE_LIMIT)
        abort();
    memset(static_slots, 0, sizeof(void *) * start);
    memset(static_bits, 0, sizeof(uint64_t) * ((start + 63) / 64));
    t->bits = t->static_bits = static_bits;
    for (int c = 0; c < start / ID_TABLE_STEP; c++)
        t->chunks[c] = static_slots + c * ID_TABLE_STEP;
    t->size = start;
    t->max = max;
    t->generation = 1;
    t->first_free = 0;
    t->grow_file = grow_file;
    t->grow_line = grow_line;
    t->grow_text = grow_text;
    __rwlock_init(&t->lock);
}

int idt_take(id_table *t)
{
    int32_t size = t->size;
    uint64_t slot = bitmap_find_next_zero_bit(t->bits, (uint64_t)size, (uint64_t)t->first_free);
    if (slot >= (uint64_t)size) {
        if (size >= t->max)
            return -EOVERFLOW;
        int32_t nsize = size + ID_TABLE_STEP;
        uint64_t *bits = bitmap_alloc((uint64_t)nsize);
        void **chunk = (void **)yarx_calloc(ID_TABLE_STEP, sizeof(void *));
        if (!bits || !chunk) {
            bitmap_free(bits);
            yarx_free(chunk);
            return -ENOMEM;
        }
        memcpy(bits, t->bits, sizeof(uint64_t) * ((size + 63) / 64));
        if (t->bits != t->static_bits)
            bitmap_free(t->bits);
        t->bits = bits;
        t->chunks[size / ID_TABLE_STEP] = chunk;
        __atomic_store_n(&t->size, nsize, __ATOMIC_RELEASE);
        slot = bitmap_find_next_zero_bit(t->bits, (uint64_t)nsize, (uint64_t)size);
        if (slot >= (uint64_t)nsize) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
            __bug(t->grow_file, t->grow_line, __builtin_return_address(0), t->grow_text);
#pragma GCC diagnostic pop
        }
    }
    arch_set_bit((int)slot, t->bits);
    t->first_free = (int32_t)slot + 1;
    return (int)slot;
}

int32_t idt_store(id_table *t, int slot, void *p)
{
    void **cell = &t->chunks[slot / ID_TABLE_STEP][slot % ID_TABLE_STEP];
    if (__atomic_load_n(cell, __ATOMIC_RELAXED))
        abort();
    __atomic_store_n(cell, p, __ATOMIC_RELEASE);
    int32_t id = (int32_t)(((uint32_t)t->generation << 16) | (uint32_t)slot);
    if (++t->generation == 0)
        t->generation = 1;
    return id;
}

bool idt_clear(id_table *t, int slot, void *p)
{
    void **cell = &t->chunks[slot / ID_TABLE_STEP][slot % ID_TABLE_STEP];
    if (__atomic_load_n(cell, __ATOMIC_RELAXED) != p)
        return false;
    __atomic_store_n(cell, nullptr, __ATOMIC_SEQ_CST);
    return true;
}

void idt_release(id_table *t, int slot)
{
    arch_clear_bit(slot, t->bits);
    // Keeps the hint at or below the lowest free slot; otherwise idt_take would pass over this
    // one.
    if (slot < t->first_free)
        t->first_free = slot;
}

void *idt_get(id_table *t, int32_t id, size_t id_offset, size_t refs_offset)
{
    __rwlock_rdlock(&t->lock);
    char *e = (char *)idt_peek(t, id);
    if (e && *(const int32_t *)(e + id_offset) == id)
        arch_atomic_inc((int *)(e + refs_offset));
    else
        e = nullptr;
    __rwlock_rdunlock(&t->lock);
    return e;
}
