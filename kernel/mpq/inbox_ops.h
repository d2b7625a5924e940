// The inbox's operations, for the call path (kernel/mpq/call.cc). The layout
// and its rules are in inbox.h.
#pragma once

#include "kernel/mpq/mpq.h"

// Senders. A place below q's maximum (any place when forced) and the cell
// for it, or null when q is full; *tag is the place's ready word. The
// caller fills the cell and publishes it.
mpq_cell *inbox_reserve(mpq *q, bool force, uint32_t *tag);

// The cell's fields are visible to the queue thread once it reads this.
static inline void inbox_publish(mpq_cell *c, uint32_t tag) { __atomic_store_n(&c->ready, tag, __ATOMIC_RELEASE); }

// The queue thread. Takes the cells ready from q's cursor on and moves the
// cursor past them: their count, the first at *from (unset for 0).
int inbox_take(mpq *q, mpq_inbox_cursor *from);
// The cell at c among those taken, moving c to the next.
mpq_cell *inbox_walk(mpq_inbox_cursor *c);
// Hands back the blocks the cursor has left; only when no step runs.
void inbox_release(mpq *q);
