// The stack walker: walks a thread's call stack from a saved processor
// context, one frame at a time, with libunwind (linked in, so a crash loads
// nothing).
//
// One walk at a time per walker; a walk lasts from begin to end. The walker's
// only user is the crash filter on the dump thread, so it takes no lock.
// Calling order: create; then load, begin, step until false, end; release.
#pragma once

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <ucontext.h>

#include <cstdint>

// One frame: its program counter, the address it returns to (0 at the
// stack's end) and its stack pointer.
struct stack_frame {
    uintptr_t pc;
    uintptr_t ret;
    uintptr_t sp;
};

struct stack_walker {
    bool loaded;
    bool walking;  // begin done, end not yet
    bool ended;    // no frame left to yield
    ucontext_t context; // the walker's own copy, the cursor reads from it
    unw_cursor_t cursor;
    stack_frame *frame; // the caller's, during a walk
};

void stack_walker_create(stack_walker *w);
// Always true: the unwinder is part of the library.
bool stack_walker_load(stack_walker *w);
// Starts at ctx, which may come from a signal handler (a signal frame).
void stack_walker_begin(stack_walker *w, const ucontext_t *ctx, stack_frame *frame);
// One more frame into the caller's record: true; false at the stack's end,
// on failure, or when not loaded.
bool stack_walker_step(stack_walker *w);
void stack_walker_end(stack_walker *w);
void stack_walker_release(stack_walker *w);
