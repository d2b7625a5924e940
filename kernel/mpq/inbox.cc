// The inbox's places and blocks (see inbox.h): a sender's reservation, the
// queue thread's taking and walking, blocks handed back and freed.
#include <cstdlib>
#include <cstring>

#include "kernel/mpq/inbox_ops.h"
#include "kernel/mpq/mpq.h"
#include "os/linux/mem.h"

/* ---- blocks ---- */

// A block for the installer of place start: one of the queue's spares, or a new
// one whose ready words are half the tag range away from its places, so
// they match no place it is ever used for (blocks are reused, or freed,
// long before places move on that far).
static mpq_block *block_take(mpq *q, int64_t start)
{
    mpq_block *b = nullptr;
    for (int i = 0; i < MPQ_SPARE_BLOCKS && !b; i++)
        if (__atomic_load_n(&q->spare_blocks[i], __ATOMIC_RELAXED))
            b = __atomic_exchange_n(&q->spare_blocks[i], nullptr, __ATOMIC_ACQUIRE);
    if (!b) {
        b = (mpq_block *)os_alloc_lines(sizeof(mpq_block));
        if (!b)
            abort(); // out of memory, as for a call's own copy
        for (int i = 0; i < MPQ_BLOCK_CELLS; i++)
            b->cells[i].ready = mpq_cell_tag(start + i) ^ 0x80000000u;
    }
    b->next = nullptr;
    b->start = start;
    return b;
}

// A block nobody reaches any more: one of the queue's spares while one is
// free (senders a little ahead of the queue then take no new ones), else freed.
static void block_give(mpq *q, mpq_block *b)
{
    for (int i = 0; i < MPQ_SPARE_BLOCKS; i++) {
        mpq_block *none = nullptr;
        if (!__atomic_load_n(&q->spare_blocks[i], __ATOMIC_RELAXED) &&
            __atomic_compare_exchange_n(&q->spare_blocks[i], &none, b, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
            return;
    }
    yarx_free(b);
}

__attribute__((target("cx16"))) static inline bool tail_cas(mpq_tail *t, mpq_tail *expect, mpq_tail want)
{
    unsigned __int128 e, w;
    memcpy(&e, expect, sizeof e);
    memcpy(&w, &want, sizeof w);
    unsigned __int128 old = __sync_val_compare_and_swap((unsigned __int128 *)t, e, w);
    if (old == e)
        return true;
    memcpy(expect, &old, sizeof old);
    return false;
}

/* ---- the sender's side ---- */

// Whether place n is below q's maximum. A sender reads the queue thread's
// finished count only when its last look (finished_seen) says the queue is
// full, so a sender far from the maximum reads no line the queue thread writes.
static inline bool below_max(mpq *q, int64_t n)
{
    if (n - __atomic_load_n(&q->finished_seen, __ATOMIC_RELAXED) < q->max)
        return true;
    int64_t f = __atomic_load_n(&q->finished, __ATOMIC_SEQ_CST);
    if (n - f >= q->max)
        return false;
    __atomic_store_n(&q->finished_seen, f, __ATOMIC_RELAXED);
    return true;
}

#define MPQ_TAIL_LOSSES 2 // exchanges lost in a row before a sender naps

mpq_cell *inbox_reserve(mpq *q, bool force, uint32_t *tag)
{
    mpq_tail cur;
    // Ask for the line to write at once: a plain load would fetch it shared
    // and the exchange would then ask for it a second time.
    arch_prefetch_write(&q->tail);
    cur.sent = __atomic_load_n(&q->tail.sent, __ATOMIC_RELAXED);
    cur.block = __atomic_load_n(&q->tail.block, __ATOMIC_RELAXED);
    mpq_block *fresh = nullptr;
    int lost = 0;
    for (;;) {
        if (!force && !below_max(q, cur.sent)) {
            if (fresh)
                block_give(q, fresh);
            return nullptr;
        }
        int32_t idx = (int32_t)(cur.sent % MPQ_BLOCK_CELLS);
        mpq_tail want = {cur.sent + 1, cur.block};
        if (idx == 0) {
            if (fresh && fresh->start != cur.sent) {
                block_give(q, fresh);
                fresh = nullptr;
            }
            if (!fresh)
                fresh = block_take(q, cur.sent);
            want.block = fresh;
        }
        mpq_block *prev = cur.block;
        if (!tail_cas(&q->tail, &cur, want)) {
            // Losing twice running means several senders fight over the
            // line: this one steps aside for a while, so the others each
            // send a run with the line to themselves (as the waiters of a
            // contended lock do) instead of all taking it in turn per call.
            if (++lost == MPQ_TAIL_LOSSES) {
                os_thread_nap();
                lost = 0;
            }
            continue;
        }
        if (idx == 0) {
            // Reached by the queue thread only through this link; the
            // previous block stays until the queue thread has followed it.
            __atomic_store_n(prev ? &prev->next : &q->first, fresh, __ATOMIC_RELEASE);
            // Own the cells' first lines now, all at once: a lone sender
            // then fills the block without one miss per call.
            for (int i = 1; i < MPQ_BLOCK_CELLS; i++)
                arch_prefetch_write(&fresh->cells[i]);
        } else if (fresh) {
            block_give(q, fresh);
        }
        *tag = mpq_cell_tag(cur.sent);
        return idx == 0 ? &fresh->cells[0] : &prev->cells[idx];
    }
}

/* ---- the queue thread's side ---- */

// The cell at c if its sender has filled it, moving c onto the next
// block when it stood at the end of one; null otherwise.
static inline mpq_cell *cell_ready(mpq *q, mpq_inbox_cursor *c)
{
    if (!c->blk || c->idx == MPQ_BLOCK_CELLS) {
        mpq_block *next = __atomic_load_n(c->blk ? &c->blk->next : &q->first, __ATOMIC_ACQUIRE);
        if (!next)
            return nullptr;
        *c = {next, 0};
    }
    mpq_cell *cell = &c->blk->cells[c->idx];
    return __atomic_load_n(&cell->ready, __ATOMIC_ACQUIRE) == mpq_cell_tag(c->blk->start + c->idx) ? cell : nullptr;
}

bool mpq_calls_ready(mpq *q)
{
    mpq_inbox_cursor c = q->taken;
    return cell_ready(q, &c) != nullptr;
}

int inbox_take(mpq *q, mpq_inbox_cursor *from)
{
    mpq_inbox_cursor c = q->taken;
    int n = 0;
    while (cell_ready(q, &c)) {
        if (!n)
            *from = c;
        c.idx++;
        n++;
    }
    q->taken = c;
    return n;
}

mpq_cell *inbox_walk(mpq_inbox_cursor *c)
{
    if (c->idx == MPQ_BLOCK_CELLS)
        *c = {__atomic_load_n(&c->blk->next, __ATOMIC_ACQUIRE), 0};
    return &c->blk->cells[c->idx++];
}

// The oldest block not yet given back, null before the first call.
static inline mpq_block *oldest_block(mpq *q) { return q->keep ? q->keep : __atomic_load_n(&q->first, __ATOMIC_ACQUIRE); }

void inbox_release(mpq *q)
{
    mpq_block *b = oldest_block(q);
    while (b && b != q->taken.blk) {
        mpq_block *next = __atomic_load_n(&b->next, __ATOMIC_ACQUIRE);
        block_give(q, b);
        b = next;
    }
    q->keep = q->taken.blk;
}

void mpq_free_inbox(mpq *q)
{
    mpq_block *b = oldest_block(q);
    while (b) {
        mpq_block *next = __atomic_load_n(&b->next, __ATOMIC_ACQUIRE);
        yarx_free(b);
        b = next;
    }
    for (int i = 0; i < MPQ_SPARE_BLOCKS; i++)
        yarx_free(__atomic_exchange_n(&q->spare_blocks[i], nullptr, __ATOMIC_ACQUIRE));
}
