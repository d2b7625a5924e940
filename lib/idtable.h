// The id table behind queue, timer and reference-object ids.
//
// An id is (16-bit generation << 16) | 16-bit slot; bit 15 set means
// invalid, so no valid id is -1 and the generation is never 0. The slots
// live in chunks of ID_TABLE_STEP pointers that never move once made: the
// first chunks are the static storage the owner gives, further ones are
// allocated one at a time as the table grows, up to a limit (EOVERFLOW
// beyond it), and kept for the process's life, so growing copies nothing
// and a slot may be read without the lock (idt_peek). A bitmap of used
// slots starts in static storage too and is replaced, larger, as the table
// grows (replaced dynamic bitmaps are freed, the static one never). Slots are
// handed out lowest first.
//
// A slot's bit and its pointer are separate: the owner of the table decides
// when each is set and cleared (a slot may stay used after its pointer is
// cleared, until its last reference is gone). Every operation but the
// lookups is made with the table's lock held for writing; idt_get holds it
// for reading. Slot pointers and the size are stored atomically (a chunk is
// in place before the size counts it), for idt_peek. The lock is a leaf.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/linux/kernel/rwlock.h"

#define ID_TABLE_STEP 64
#define ID_TABLE_LIMIT 32768 // slots a 15-bit slot number can name
#define ID_TABLE_CHUNKS (ID_TABLE_LIMIT / ID_TABLE_STEP)

struct id_table {
    rwlock lock;
    uint64_t *bits;
    void **chunks[ID_TABLE_CHUNKS]; // chunk c holds slots c * ID_TABLE_STEP on; set once
    int32_t size;
    int32_t max;
    uint16_t generation; // the next id's; never 0
    int32_t first_free;  // no slot below it is free: searches start here
    uint64_t *static_bits;
    // The fatal check of a slot search after growth, in the owner's words.
    const char *grow_file;
    int grow_line;
    const char *grow_text;
};

static inline bool id_invalid(int32_t id) { return (id & 0x8000) != 0; }
static inline int id_slot(int32_t id) { return (int16_t)(id & 0xffff); }

// Start-up: static_slots and static_bits hold `start` slots, a multiple of
// ID_TABLE_STEP; max is at most ID_TABLE_LIMIT.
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
static inline int32_t idt_size(const id_table *t) { return __atomic_load_n(&t->size, __ATOMIC_ACQUIRE); }
// What slot s (below the size) holds now.
static inline void *idt_at(const id_table *t, int s)
{
    return __atomic_load_n(&t->chunks[s / ID_TABLE_STEP][s % ID_TABLE_STEP], __ATOMIC_SEQ_CST);
}
// With or without the lock: what the id's slot holds, or null (invalid id,
// out of range, empty). The caller still compares the id it stored; without
// the lock the entry may be on its way out (the owner decides what that
// needs, see mpq_get).
static inline void *idt_peek(const id_table *t, int32_t id)
{
    if (id_invalid(id))
        return nullptr;
    int s = id_slot(id);
    return s < idt_size(t) ? idt_at(t, s) : nullptr;
}
// The entry the id names with one reference taken, or null. Entries keep
// their id and their reference count as int32 fields at the given offsets.
void *idt_get(id_table *t, int32_t id, size_t id_offset, size_t refs_offset);
