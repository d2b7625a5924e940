// A queue's inbox: the calls sent to it, in the order their senders took
// their places, stored in cells of fixed size inside blocks of MPQ_BLOCK_CELLS.
//
// A sender takes its place (its ticket, the count of calls sent so far) and
// the block holding that place in one 16-byte compare-exchange on the tail
// pair {sent, block}. The ticket that opens a block installs it: the block
// is taken (the queue's spare or a new one) and given its first place before
// the exchange, and linked behind the previous block right after it. The
// sender then fills its cell and stores the cell's ready word last
// (release): its own place's tag, so nothing needs zeroing between uses.
//
// The queue thread reads cells in ticket order and writes nothing senders
// write: it follows the links from block to block and hands a block it has
// passed back as the queue's one spare (or frees it). A step takes the cells
// ready from its cursor on, moves the cursor past them, then runs them in
// place; a nested step (a call that runs the step itself) starts where the
// outer one's taking ended. Blocks are given back only when the outermost
// step ends, so no cell still to run is reused.
//
// Invariants: ticket t lives in cell t % MPQ_BLOCK_CELLS of the block that
// ticket t - t % MPQ_BLOCK_CELLS installed; a block is linked before any of
// its cells is ready; a block is given back only after every cell in it ran
// and its successor is linked and reached, so an installer linking behind
// it, or a sender filling a cell of it, never touches a reused block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/linux/arch.h"

struct os_handshake;

typedef void (*mpq_fn)(const int64_t *enqueue_tick_ms, void *object, uintptr_t argc, uintptr_t argv[]);

// One call, written by its sender before `ready` and read by the queue
// thread after it. A small call (arguments and name within the first line's
// data) touches one line; the second line holds the rest of the data.
// data, by kind:
//  - asynchronous: the argument copy, then the name copy (MPQ_CELL_NAMED);
//    with MPQ_CELL_HEAP the first word instead points to one heap copy of both.
//  - synchronous (MPQ_CELL_SYNC): the caller's argument pointer, its
//    handshake, then the name copy (or, with MPQ_CELL_HEAP, a pointer to it).
#define MPQ_CELL_NAMED 1u
#define MPQ_CELL_HEAP 2u
#define MPQ_CELL_SYNC 4u
#define MPQ_CELL_DATA 96 // bytes of data in a cell

struct alignas(ARCH_CACHE_LINE) mpq_cell {
    uint32_t ready;     // the low 32 bits of its place + 1 once filled
    uint32_t kind;      // MPQ_CELL_*
    mpq_fn f;
    uint32_t tick_low;  // the enqueue tick's low 32 bits (the full tick is rebuilt when it runs)
    uint32_t argc_word; // as passed to f: the word count, or MPQ_DATA_BIT and the byte count
    int32_t done_qid;
    int32_t ref_id;
    alignas(8) char data[MPQ_CELL_DATA];
};
static_assert(sizeof(mpq_cell) == 2 * ARCH_CACHE_LINE, "a cell takes two whole lines: senders of neighbouring cells share none");
static_assert(offsetof(mpq_cell, data) == 32, "32 bytes of data on the cell's first line");

// A block's first line: the link, set once by its installer, and the place
// of its first cell. Cells of a reused block keep the ready words of their
// last use, which never match a new place (a block is reused, or freed,
// long before the places move on by 2^32); a new block's ready words are
// set half that range away from its own.
#define MPQ_BLOCK_CELLS 31
struct mpq_block {
    mpq_block *next;
    int64_t start;
    alignas(ARCH_CACHE_LINE) mpq_cell cells[MPQ_BLOCK_CELLS];
};
static_assert(sizeof(mpq_block) <= 4096, "a block fits one page");

static inline uint32_t mpq_cell_tag(int64_t place) { return (uint32_t)(place + 1); }

// The tail pair, changed only by the one 16-byte compare-exchange.
struct alignas(16) mpq_tail {
    int64_t sent;      // calls ever given a place (taken below the maximum or forced)
    mpq_block *block;  // the block holding place sent - 1, null before the first call
};

// The queue thread's place in the inbox: the next cell to take is cell idx
// of blk, or cell 0 of the block after blk when idx is MPQ_BLOCK_CELLS or
// blk is null (the first block, linked at `first`).
struct mpq_inbox_cursor {
    mpq_block *blk;
    int32_t idx;
};
