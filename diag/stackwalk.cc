/*
 * Yields a saved context's call stack through a libunwind cursor, overwriting the caller's one
 * frame record at every step. Loading has to come before begin, which marks the walk ended when
 * the walker is not loaded.
 */
#include "diag/stackwalk.h"

#include <cstring>

void stack_walker_create(stack_walker *w) { memset(w, 0, sizeof *w); }

bool stack_walker_load(stack_walker *w)
{
    w->loaded = true;
    return true;
}

void stack_walker_begin(stack_walker *w, const ucontext_t *ctx, stack_frame *frame)
{
    memset(frame, 0, sizeof *frame);
    frame->pc = (uintptr_t)ctx->uc_mcontext.gregs[REG_RIP];
    frame->sp = (uintptr_t)ctx->uc_mcontext.gregs[REG_RSP];
    memcpy(&w->context, ctx, sizeof w->context);
    w->frame = frame;
    w->walking = true;
    // A context taken in a signal handler resumes at its pc, not after a call.
    w->ended = !w->loaded || unw_init_local2(&w->cursor, (unw_context_t *)&w->context, UNW_INIT_SIGNAL_FRAME) != 0;
}

static uintptr_t cursor_reg(unw_cursor_t *c, int reg)
{
    unw_word_t v = 0;
    // A register that cannot be read comes back as 0.
    return unw_get_reg(c, reg, &v) == 0 ? (uintptr_t)v : 0;
}

bool stack_walker_step(stack_walker *w)
{
    if (!w->loaded || !w->walking || w->ended)
        return false;
    stack_frame *f = w->frame;
    f->pc = cursor_reg(&w->cursor, UNW_REG_IP);
    f->sp = cursor_reg(&w->cursor, UNW_REG_SP);
    f->ret = 0;
    // Once the cursor has moved to the caller, its program counter is the return address of the
    // frame being yielded. The last frame still returns true, with ret 0; the next call returns
    // false.
    if (unw_step(&w->cursor) > 0)
        f->ret = cursor_reg(&w->cursor, UNW_REG_IP);
    else
        w->ended = true;
    return true;
}

void stack_walker_end(stack_walker *w)
{
    memset(&w->context, 0, sizeof w->context);
    w->frame = nullptr;
    w->walking = false;
    w->ended = true;
}

void stack_walker_release(stack_walker *w)
{
    if (w->walking)
        stack_walker_end(w);
    w->loaded = false;
}
