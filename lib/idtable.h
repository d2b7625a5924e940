// The id table behind queue, timer and reference-object ids.
//
// An id is (16-bit generation << 16) | 16-bit slot; bit 15 set means
// invalid, so no valid id is -1 and the generation is never 0. A bitmap of
// used slots and a pointer array start in static storage and grow by 64
// slots up to a limit (EOVERFLOW beyond it); replaced dynamic arrays are
// freed, the static ones never. Slots are handed out lowest first.
//
// A slot's bit and its pointer are separate: the owner of the table decides
// when each is set and cleared (a slot may stay used after its pointer is
// cleared, until its last reference is gone). Every operation but the
// lookup is made with the table's lock held for writing; lookups hold it for
// reading. The lock is a leaf.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/linux/kernel/rwlock.h"

#define ID_TABLE_STEP 64

struct id_table {
    rwlock lock;
    uint64_t *bits;
    void **slots;
    int32_t size;
    int32_t max;
    uint16_t generation; // the next id's; never 0
    int32_t first_free;  // no slot below it is free: searches start here
    uint64_t *static_bits;
    void **static_slots;
    // The fatal check of a slot search after growth, in the owner's words.
    const char *grow_file;
    int grow_line;
    const char *grow_text;
};

static inline bool id_invalid(int32_t id) { return (id & 0x8000) != 0; }
static inline int id_slot(int32_t id) { return (int16_t)(id & 0xffff); }

// Start-up: static_slots and static_bits hold `start` slots.
void idt_init(id_table *t, void **static_slots, uint64_t *static_bits, int32_t start, int32_t max,
              const char *grow_file, int grow_line, const char *grow_text);
// The lowest free slot, marked used; -EOVERFLOW or -ENOMEM.
int idt_take(id_table *t);
// Stores p in a taken slot (a slot that holds something aborts the process)
// and returns its id, advancing the generation.
int32_t idt_store(id_table *t, int slot, void *p);
// Clears the slot's pointer when it still holds p; true when it did.
bool idt_clear(id_table *t, int slot, void *p);
// Marks the slot free again.
void idt_release(id_table *t, int slot);
// Lock held for reading: what the id's slot holds, or null (invalid id, out
// of range, empty). The caller still compares the id it stored.
static inline void *idt_slot(const id_table *t, int32_t id)
{
    if (id_invalid(id))
        return nullptr;
    int s = id_slot(id);
    return s < t->size ? t->slots[s] : nullptr;
}
// The entry the id names with one reference taken, or null. Entries keep
// their id and their reference count as int32 fields at the given offsets.
void *idt_get(id_table *t, int32_t id, size_t id_offset, size_t refs_offset);
static inline int32_t idt_size(const id_table *t) { return __atomic_load_n(&t->size, __ATOMIC_RELAXED); }
