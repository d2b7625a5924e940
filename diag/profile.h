// The profiler's counters: one pair of 32-bit counters per sampled code
// address, kept per module code section in a 16-way trie keyed by the
// address's offset from the section's start.
//
// The range table: a tree of profile_range records by code start under the
// table lock (a leaf rwlock). Ranges are added, never removed or changed, so
// a range found under the lock stays valid after it is released. Invariants:
// every range is 1 to 0xFFFFFFFF bytes long (offsets fit in 32 bits) and no
// two ranges overlap (a new one that would reach into a known one is cut
// where the known one starts).
//
// A range's trie: nodes of 16 child slots, eight levels deep; at level L the
// slot is picked by the offset's hexadecimal digit 7 - L, so a walk that
// takes slots in index order meets the leaves in ascending offset order.
// The slot chosen in a level-7 node holds the leaf. Nodes and leaves are made
// on a first sample and freed only by a free walk. Guarded by the range's
// own lock: counting holds it for writing (so no walk sees a half-made path),
// freeing for writing, every other walk for reading; counters are read and
// zeroed atomically, as readers may zero concurrently.
//
// Lock order: the table lock before a range's lock. Counting takes them one
// after the other, never nested; the walks nest them.
#pragma once

#include <cstdint>

#include "os/linux/kernel/rwlock.h"
#include "yarx.h"

struct profile_leaf {
    uint32_t count[2]; // [0] samples with a non-zero flag, [1] with flag 0; wrap at 2^32
};

struct profile_node {
    void *slot[16]; // child nodes, or leaves below level 7
};

struct profile_range {
    rb_node node;    // in the table, by code start
    char *file;      // the module's file name, a private copy
    uintptr_t start; // [start, end): the code section
    uintptr_t end;
    rwlock lock;        // over root and the trie below it
    profile_node *root; // null until the first sample
};

enum profile_op { PROFILE_ZERO, PROFILE_FREE, PROFILE_REPORT };

// What a walk does at each leaf: zero it, free it, or report its counters
// that flags select (bit 0 counter 0 as flag 1, bit 1 counter 1 as flag 0;
// higher bits select nothing) and that reach threshold (0: any).
struct profile_walk {
    profile_op op;
    uint32_t flags;
    uint32_t threshold;
    yarx_profile_data_fn fn; // PROFILE_REPORT only
    void *arg;
};

// Start-up: the table, then one walk of the loaded modules adding every code
// section.
void __profile_init(void);

// Counts one sample at pc with the sampled thread's flag. A pc in no known
// range walks the modules again when modules were loaded or unloaded since
// the last walk, else the sample is dropped. Aborts when a node or leaf
// cannot be allocated.
void __profile_hit(uintptr_t pc, int flag);

// A module walk callback: adds [start, end) of file as a range unless it is
// empty, longer than 0xFFFFFFFF bytes, or starts inside a known range; cut
// short where the next known range starts. Adds 1 to *(int *)arg, when arg is
// not null, for a range added. Always 0, so a walk covers every section.
int __profile_add_range(const char *file, uintptr_t start, uintptr_t end, void *arg);

// Every range in the table's pre-order, under the table's read lock, each
// walked as __profile_range_walk does.
void __profile_walk_all(const profile_walk *w);
// One range's trie under the range's lock (write for freeing, read else).
void __profile_range_walk(profile_range *r, const profile_walk *w);

// Reports the counters to fn, then (fn not null) the end call
// fn(NULL, 0, 0, flags, 0, arg), still under the table's read lock.
void __profile_data(yarx_profile_data_fn fn, uint32_t flags, uint32_t threshold, void *arg);
// Zeroes every counter (the tries stay) and sets idle the CPU record of
// every thread the thread walk visits.
void __profile_reset(void);
