// A queue's inbox: the calls sent to it, in the order their senders took
// their places, stored in cells of fixed size inside blocks of MPQ_BLOCK_CELLS.
//
// A sender takes its place (its ticket, the count of calls sent so far) and
// the block holding that place in one 16-byte compare-exchange on the tail
// pair {sent, block}. The ticket that opens a block installs it: the block
// is taken (the queue's spare or a new one) and zeroed before the exchange,
// and linked behind the previous block right after it. The sender then
// fills its cell and stores the cell's ready word last (release).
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

// Arguments and the name copy of a call fit in the cell up to this many bytes; larger ones live in one heap copy.
#define MPQ_CELL_INLINE 64
#define MPQ_CELL_READY 1u
#define MPQ_CELL_HEAP_ARGS 1u // the heap copy starts at args (args first, then the name)
#define MPQ_CELL_HEAP_NAME 2u // the heap copy is the name alone

// One call. Written by its sender before `ready`, read by the queue thread after it.
struct alignas(ARCH_CACHE_LINE) mpq_cell {
    uint32_t ready;
    uint32_t heap; // MPQ_CELL_HEAP_*: what the runner frees, 0 for none
    mpq_fn f;
    int64_t tick; // the enqueue tick, passed to f by address
    int32_t done_qid;
    int32_t ref_id;
    uint64_t argc_word;
    char *name;
    const void *args;   // the cell's data, the heap copy, or a synchronous caller's own
    os_handshake *sync; // a synchronous call's: released once it ran
    alignas(8) char data[MPQ_CELL_INLINE];
};
static_assert(sizeof(mpq_cell) == 2 * ARCH_CACHE_LINE, "a cell takes two whole lines: senders of neighbouring cells share none");

#define MPQ_BLOCK_CELLS 31
struct mpq_block {
    mpq_block *next; // the next block; set once, by its installer
    mpq_cell cells[MPQ_BLOCK_CELLS];
};
static_assert(sizeof(mpq_block) <= 4096, "a block fits one page");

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
