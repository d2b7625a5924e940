/*
 * Turns a code address into the text range around it, keeps that range in a list, and answers
 * whether later addresses fall in a listed range. Registration finds the range and allocates the
 * record first, then tests for a duplicate and appends under one write lock, so two threads cannot
 * both add the same module. Lookups scan from the head under the read lock.
 */
#include "diag/so.h"

#include <errno.h>

#include "lib/base/err.h"
#include "os/linux/kernel/clock.h"
#include "os/linux/kernel/rwlock.h"
#include "os/linux/module_walk.h"
#include "yarx.h"

static rwlock so_lock;
static so_rec *so_head, *so_tail;
static uint64_t so_count;

void so_init(void) { __rwlock_init(&so_lock); }

namespace {
struct text_find {
    uintptr_t addr;
    uintptr_t start, end;
};
} // namespace

// Returning 1 ends the module walk at the match. The end is exclusive: 0x1000 to 0x2000 holds
// 0x1FFF but not 0x2000.
static int hold_addr(const char *, uintptr_t start, uintptr_t end, void *arg)
{
    text_find *f = (text_find *)arg;
    if (f->addr < start || f->addr >= end)
        return 0;
    f->start = start;
    f->end = end;
    return 1;
}

// Lock held: the record whose range holds addr, else null.
static so_rec *find_locked(uintptr_t addr)
{
    for (so_rec *r = so_head; r; r = r->next)
        if (r->code_start <= addr && addr < r->code_end)
            return r;
    return nullptr;
}

// An address in no loaded module's ".text" is not code the host can name.
static int text_of(uintptr_t addr, text_find *f)
{
    *f = {addr, 0, 0};
    int r = os_enum_module_text(hold_addr, f);
    if (r == 1)
        return 0;
    return r < 0 ? -ENOMEM : -EINVAL;
}

static int so_register(void *tag, uintptr_t addr)
{
    text_find f;
    int r = text_of(addr, &f);
    if (r < 0)
        return r;
    so_rec *rec = (so_rec *)yarx_malloc(sizeof *rec);
    if (!rec)
        return -ENOMEM;
    *rec = {tag, nullptr, f.start, f.end};
    __rwlock_wrlock(&so_lock);
    // Only the start is tested: the ranges of loaded modules never overlap.
    bool known = find_locked(f.start) != nullptr;
    // A second address in a listed module ends in -EEXIST, and the first tag stays. The new record
    // was never linked, so it can be freed below.
    if (!known) {
        if (so_tail)
            so_tail->next = rec;
        else
            so_head = rec;
        so_tail = rec;
        so_count++;
    }
    __rwlock_wrunlock(&so_lock);
    if (known) {
        yarx_free(rec);
        return -EEXIST;
    }
    return 0;
}

so_rec *so_find_by_addr(uintptr_t addr)
{
    __rwlock_rdlock(&so_lock);
    so_rec *r = find_locked(addr);
    __rwlock_rdunlock(&so_lock);
    return r;
}

int so_holds_addr_tried(uintptr_t addr, int64_t ms)
{
    struct timespec deadline = os_deadline_ms(ms);
    // The lock is tried before the clock is read, so even a deadline already passed allows one
    // try.
    while (!__rwlock_tryrdlock(&so_lock)) {
        if (os_deadline_passed(&deadline))
            return -EBUSY;
        yarx_msleep(1);
    }
    int r = find_locked(addr) != nullptr;
    __rwlock_rdunlock(&so_lock);
    return r;
}

int yarx_so_register(void *tag, const void *addr)
{
    if (!addr)
        return (int)err_ret(-EINVAL);
    return (int)err_ret(so_register(tag, (uintptr_t)addr));
}
