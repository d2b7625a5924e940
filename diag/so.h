// The registry of the host's own modules: the ".text" range of each module
// the host named by one code address in it.
//
// An append-only singly linked list in registration order under one leaf
// rwlock: registration takes it for writing, lookups for reading; the module
// walk runs before it is taken. Records are never freed, so a record a
// lookup returned stays valid after the lock is released.
#pragma once

#include <cstdint>

struct so_rec {
    void *tag; // the host's, kept and never read
    so_rec *next;
    uintptr_t code_start;
    uintptr_t code_end; // just past the code
};

// Start-up: the registry's lock; the registry starts empty.
void so_init(void);
// The first record in registration order whose range holds addr, else null.
so_rec *so_find_by_addr(uintptr_t addr);
// The same without waiting on the lock, which a crashed thread may hold: it
// is tried every 1 ms for ms. 1 when a record holds addr, 0 when none does,
// -EBUSY when the lock could not be had.
int so_holds_addr_tried(uintptr_t addr, int64_t ms);
