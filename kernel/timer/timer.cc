// Timers: the id table, the per-queue due trees, arming, the loop's timer
// step and teardown, and the exports.
#include "kernel/timer/timer.h"

#include <errno.h>

#include <cstdarg>
#include <cstring>

#include "kernel/mpq/mpq.h"
#include "kernel/task/resume_ctx.h"
#include "lib/bitmap/bitmap.h"
#include "lib/base/err.h"
#include "lib/base/log.h"
#include "lib/argv.h"
#include "lib/idtable.h"
#include "lib/rbtree.h"
#include "os/linux/arch.h"
#include "os/linux/kernel/rwlock.h"

/* ---- the id table ---- */

static id_table timer_tab;
static uint64_t timer_static_bits[TIMER_TABLE_START / 64];
static void *timer_static_slots[TIMER_TABLE_START];

void timer_init(void)
{
    idt_init(&timer_tab, timer_static_slots, timer_static_bits, TIMER_TABLE_START, TIMER_TABLE_MAX, __FILE__, 161,
             "timer_id >= timer_table_size");
}

/* ---- records ----
 * A record of up to TIMER_CELL_ARGS words is a cell carved from a block of
 * TIMER_CELL_BLOCK bytes; a cell whose timer is gone waits on a free list for
 * the next timer and is never given back to the heap (no more than
 * TIMER_TABLE_MAX timers exist at once, so no more cells are ever made).
 * Cells are taken and given back in the table lock's sections that take and
 * release the slot, so a record costs no allocation call of its own and the
 * heap grows a block at a time. Larger records come from the heap. */

#define TIMER_CELL_ARGS 4
#define TIMER_CELL_SIZE (sizeof(mpq_timer) + TIMER_CELL_ARGS * sizeof(uintptr_t))
#define TIMER_CELL_BLOCK 65536

// All under the table's write lock.
static struct {
    mpq_timer *free;     // cells of gone timers, chained through their first word
    char *carve, *end;   // the newest block's cells not yet handed out
} timer_cells;

static inline bool timer_in_cell(uintptr_t argc) { return argc <= TIMER_CELL_ARGS; }

// Table write lock held: a cell, or null when memory is short.
static mpq_timer *cell_take(void)
{
    if (mpq_timer *t = timer_cells.free) {
        timer_cells.free = *(mpq_timer **)t;
        return t;
    }
    if (timer_cells.carve == timer_cells.end) {
        char *b = (char *)yarx_malloc(TIMER_CELL_BLOCK);
        if (!b)
            return nullptr;
        timer_cells.carve = b;
        timer_cells.end = b + TIMER_CELL_BLOCK / TIMER_CELL_SIZE * TIMER_CELL_SIZE;
    }
    mpq_timer *t = (mpq_timer *)timer_cells.carve;
    timer_cells.carve += TIMER_CELL_SIZE;
    return t;
}

// Table write lock held.
static void cell_give(mpq_timer *t)
{
    *(mpq_timer **)t = timer_cells.free;
    timer_cells.free = t;
}

// Table write lock held: a slot taken and t stored in it; 0 with t's id set,
// or the table's failure (nothing taken).
static int timer_register(mpq_timer *t)
{
    int slot = idt_take(&timer_tab);
    if (slot < 0)
        return slot;
    YARX_BUG_ON(slot >= idt_size(&timer_tab) + MIN_TIMER_ID, 214, "timer_id >= timer_table_size + MIN_TIMER_ID");
    t->id = idt_store(&timer_tab, slot, t);
    return 0;
}

// Clears t's slot if it still holds t; true when it did (the caller then
// drops the table's reference). The slot's bit stays until the last reference.
static bool timer_unregister(mpq_timer *t)
{
    int slot = id_slot(t->id);
    __rwlock_wrlock(&timer_tab.lock);
    YARX_BUG_ON(slot < MIN_TIMER_ID, 243, "timer_id < MIN_TIMER_ID");
    YARX_BUG_ON(slot >= idt_size(&timer_tab), 244, "timer_id >= timer_table_size");
    bool held = idt_clear(&timer_tab, slot, t);
    __rwlock_wrunlock(&timer_tab.lock);
    return held;
}

mpq_timer *timer_get(int32_t id)
{
    return (mpq_timer *)idt_get(&timer_tab, id, offsetof(mpq_timer, id), offsetof(mpq_timer, refs));
}

void timer_put(mpq_timer *t)
{
    if (!arch_atomic_dec_and_test(&t->refs))
        return;
    if (t->dtor)
        t->dtor(t->argc, t->argv);
    os_lock_destroy(&t->lock);
    int slot = id_slot(t->id);
    bool cell = timer_in_cell(t->argc);
    __rwlock_wrlock(&timer_tab.lock);
    YARX_BUG_ON(slot < 0 || slot >= idt_size(&timer_tab), 290, "timer_id < 0 || timer_id >= timer_table_size");
    idt_release(&timer_tab, slot);
    if (cell)
        cell_give(t);
    __rwlock_wrunlock(&timer_tab.lock);
    if (!cell)
        yarx_free(t);
}

/* ---- the due tree (queue timer lock held) ---- */

// next is also read without a lock by the active query.
static inline mpq_timer *next_of(const mpq_timer *t) { return __atomic_load_n(&t->next, __ATOMIC_RELAXED); }
static inline void set_next(mpq_timer *t, mpq_timer *n) { __atomic_store_n(&t->next, n, __ATOMIC_RELAXED); }
static inline int64_t interval_of(const mpq_timer *t) { return __atomic_load_n(&t->interval, __ATOMIC_RELAXED); }
static inline void set_interval(mpq_timer *t, int64_t v) { __atomic_store_n(&t->interval, v, __ATOMIC_RELAXED); }

// A due tick not after now, by the signed difference (ticks may wrap).
static inline bool due_by(uint64_t now, int64_t due) { return (int64_t)(now - (uint64_t)due) >= 0; }

// 1 when t became the earliest.
static int __timer_tree_insert(mpq_timer_state *s, mpq_timer *t)
{
    rb_node **link = &s->due.node, *parent = nullptr;
    mpq_timer *pred = nullptr;
    uint64_t due = (uint64_t)t->due;
    while (*link) {
        parent = *link;
        mpq_timer *c = rb_entry(parent, mpq_timer, node);
        if ((uint64_t)c->due <= due) {
            pred = c;
            link = &parent->right;
        } else {
            link = &parent->left;
        }
    }
    rb_link_node(&t->node, parent, link);
    __rb_insert_fixup(&t->node, &s->due);
    if (pred) {
        mpq_timer *n = next_of(pred);
        t->prev = pred;
        set_next(t, n);
        if (n)
            n->prev = t;
        set_next(pred, t);
        return 0;
    }
    mpq_timer *n = s->earliest;
    t->prev = nullptr;
    set_next(t, n);
    if (n)
        n->prev = t;
    s->earliest = t;
    return 1;
}

static void timer_tree_remove(mpq_timer_state *s, mpq_timer *t)
{
    mpq_timer *n = next_of(t);
    if (n == TIMER_UNLINKED_NEXT)
        return;
    if (s->earliest == t) {
        s->earliest = n;
        if (n)
            n->prev = nullptr;
    } else {
        set_next(t->prev, n);
        if (n)
            n->prev = t->prev;
    }
    set_next(t, TIMER_UNLINKED_NEXT);
    t->prev = TIMER_UNLINKED_PREV;
    __rb_erase(&t->node, &s->due);
}

// Timer lock and queue timer lock held. Puts t in the due tree: at *due when
// given (t becomes one-shot), else at now + interval. A one-shot timer with
// no tick, or a given tick of 0, is due at once. Returns 1 when t became the
// earliest; the queue's arm sequence then moves on, so a wait chosen before
// this arm does not sleep past it.
static int __timer_sched(mpq *q, mpq_timer *t, const int64_t *due)
{
    if (due) {
        set_interval(t, -1);
        t->due = *due ? *due : (int64_t)os_tick_ms_quick();
    } else if (t->interval != -1) {
        t->due = (int64_t)(os_tick_ms_quick() + (uint64_t)t->interval);
    } else {
        t->due = (int64_t)os_tick_ms_quick();
    }
    int first = __timer_tree_insert(&q->timers, t);
    if (first)
        __atomic_store_n(&q->timers.seq, q->timers.seq + 1, __ATOMIC_SEQ_CST);
    return first;
}

/* ---- owners ---- */

// The owner queue of t, or null when it is gone; *ref tells whether a
// reference was taken. The calling thread's own queue is recognised by
// pointer first: a queue kept out of the table has no id to be found by.
static mpq *timer_owner(const mpq_timer *t, bool *ref)
{
    *ref = false;
    mpq *self = mpq_this();
    if (self && self == t->owner && self->id == t->owner_qid)
        return self;
    mpq *q = mpq_get(t->owner_qid);
    if (q && q != t->owner) {
        mpq_put(q);
        q = nullptr;
    }
    *ref = q != nullptr;
    return q;
}

// An arm that made a timer the earliest: the queue recomputes its wait.
static inline void timer_wake(mpq *q)
{
    if (q != mpq_this())
        mpq_wakeup(q);
}

/* ---- operations ---- */

// Fills a new record: unlinked, not yet registered, held by the table and
// the list.
static void timer_fill(mpq_timer *t, mpq *q, int arm, int64_t interval, yarx_timer_fn f, yarx_timer_dtor dtor,
                       uintptr_t argc, const uintptr_t *argv)
{
    list_mark_unlinked(&t->link);
    t->node = {};
    t->prev = TIMER_UNLINKED_PREV;
    t->next = TIMER_UNLINKED_NEXT;
    t->id = -1;
    __atomic_store_n(&t->refs, 2, __ATOMIC_RELAXED); // the table's and the list's
    os_lock_init_recursive(&t->lock);
    t->flags = TIMER_F_ALIVE | (arm ? TIMER_F_ARMED : 0);
    t->owner_qid = q->id;
    t->owner = q;
    t->interval = interval;
    t->due = -1;
    t->f = f;
    t->dtor = dtor;
    t->argc = argc;
    if (argc)
        memcpy(t->argv, argv, argc * sizeof(uintptr_t));
}

int __timer_create(mpq *q, int arm, int64_t interval, const int64_t *due, yarx_timer_fn f, yarx_timer_dtor dtor,
                   uintptr_t argc, const uintptr_t *argv)
{
    mpq_timer *t = nullptr;
    if (!timer_in_cell(argc)) {
        t = (mpq_timer *)yarx_malloc(sizeof(mpq_timer) + argc * sizeof(uintptr_t));
        if (!t)
            return -ENOMEM;
    }
    // Stored and listed in one section of the queue timer lock: a kill or
    // re-arm that guessed the id waits on that lock until the timer is
    // listed, and armed when asked.
    mpq_timer_state *s = &q->timers;
    os_lock_lock(&s->lock);
    __rwlock_wrlock(&timer_tab.lock);
    int r = 0;
    if (!t && !(t = cell_take())) {
        r = -ENOMEM;
    } else {
        timer_fill(t, q, arm, interval, f, dtor, argc, argv);
        r = timer_register(t);
        if (r < 0 && timer_in_cell(argc))
            cell_give(t);
    }
    __rwlock_wrunlock(&timer_tab.lock);
    if (r < 0) {
        os_lock_unlock(&s->lock);
        if (t && !timer_in_cell(argc))
            yarx_free(t);
        return r;
    }
    list_add_tail(&t->link, &s->list);
    s->count++;
    int first = arm ? __timer_sched(q, t, due) : 0;
    int id = t->id;
    os_lock_unlock(&s->lock);
    if (first)
        timer_wake(q);
    return id;
}

int __timer_resched(mpq_timer *t, int64_t interval, const int64_t *due)
{
    os_lock_lock(&t->lock);
    if (!(t->flags & TIMER_F_ALIVE)) {
        os_lock_unlock(&t->lock);
        return -ENOENT;
    }
    if (!due && interval == -1 && t->interval == -1) {
        os_lock_unlock(&t->lock);
        return -EINVAL;
    }
    bool ref;
    mpq *q = timer_owner(t, &ref);
    if (!q) {
        os_lock_unlock(&t->lock);
        return -ESRCH;
    }
    int r = -ESRCH, first = 0;
    os_lock_lock(&q->timers.lock);
    // A timer out of every list outlived its queue's teardown.
    if (list_linked(&t->link)) {
        timer_tree_remove(&q->timers, t);
        if (!due && interval != -1)
            set_interval(t, interval);
        first = __timer_sched(q, t, due);
        t->flags |= TIMER_F_ARMED;
        r = 0;
    }
    os_lock_unlock(&q->timers.lock);
    os_lock_unlock(&t->lock);
    if (first)
        timer_wake(q);
    if (ref)
        mpq_put(q);
    return r;
}

int timer_cancel(mpq_timer *t)
{
    os_lock_lock(&t->lock);
    t->flags &= ~TIMER_F_ARMED;
    bool ref;
    mpq *q = timer_owner(t, &ref);
    if (q) {
        os_lock_lock(&q->timers.lock);
        timer_tree_remove(&q->timers, t);
        os_lock_unlock(&q->timers.lock);
        if (ref)
            mpq_put(q);
    }
    os_lock_unlock(&t->lock);
    return 0;
}

int timer_kill(mpq_timer *t)
{
    int r = 0;
    // The caller holds a reference, so neither drop below is the last.
    if (timer_unregister(t))
        timer_put(t);
    else
        r = -ENOENT;
    bool unlisted = false;
    os_lock_lock(&t->lock);
    t->flags &= ~(TIMER_F_ALIVE | TIMER_F_ARMED);
    bool ref;
    mpq *q = timer_owner(t, &ref);
    if (q) {
        os_lock_lock(&q->timers.lock);
        timer_tree_remove(&q->timers, t);
        if (list_linked(&t->link)) {
            list_del(&t->link);
            q->timers.count--;
            unlisted = true;
        }
        os_lock_unlock(&q->timers.lock);
        if (ref)
            mpq_put(q);
    }
    os_lock_unlock(&t->lock);
    if (unlisted)
        timer_put(t);
    return r;
}

/* ---- the queue's side ---- */

void __mpq_timers_init(mpq *q)
{
    mpq_timer_state *s = &q->timers;
    os_lock_init(&s->lock);
    list_init(&s->list);
    s->count = 0;
    s->due.node = nullptr;
    s->due.cmp = nullptr;
    s->due.count = 0;
    s->earliest = nullptr;
    s->seq = 0;
    q->wait_seq = 0;
}

int __mpq_run_timers(mpq *q)
{
    mpq_timer_state *s = &q->timers;
    const int64_t now = (int64_t)os_tick_ms_quick();
    int fired = 0;
    for (;;) {
        os_lock_lock(&s->lock);
        mpq_timer *t = s->earliest;
        if (!t || !due_by((uint64_t)now, t->due)) {
            os_lock_unlock(&s->lock);
            break;
        }
        arch_atomic_inc(&t->refs);
        os_lock_unlock(&s->lock);

        bool unlisted = false;
        os_lock_lock(&t->lock);
        if (t->flags & TIMER_F_ARMED) {
            if (due_by((uint64_t)now, t->due)) {
                os_lock_lock(&s->lock);
                timer_tree_remove(s, t);
                if (t->interval == -1) {
                    t->flags &= ~TIMER_F_ARMED;
                } else {
                    t->due = (int64_t)(os_tick_ms_quick() + (uint64_t)t->interval);
                    __timer_tree_insert(s, t);
                }
                os_lock_unlock(&s->lock);
                t->f(t->id, &now, (uintptr_t)t->argc, t->argv);
                __resume_ctx_reset(q->cur_ctx);
                fired++;
            }
        } else {
            // Disarmed by a thread that could not reach this queue (one kept
            // out of the table): drop it here, or it would stay the earliest
            // and the step would meet it again and again.
            os_lock_lock(&s->lock);
            timer_tree_remove(s, t);
            if (!(t->flags & TIMER_F_ALIVE) && list_linked(&t->link)) {
                list_del(&t->link);
                s->count--;
                unlisted = true;
            }
            os_lock_unlock(&s->lock);
        }
        os_lock_unlock(&t->lock);
        if (unlisted)
            timer_put(t);
        timer_put(t);
        __atomic_store_n(&q->activity_tick, (uint32_t)os_tick_ms_quick(), __ATOMIC_RELAXED);
    }
    return fired;
}

int64_t mpq_timer_wait_ms(mpq *q)
{
    mpq_timer_state *s = &q->timers;
    int64_t ms = -1;
    os_lock_lock(&s->lock);
    if (s->earliest) {
        int64_t d = (int64_t)((uint64_t)s->earliest->due - os_tick_ms_quick());
        ms = d < 0 ? 0 : d;
    }
    q->wait_seq = s->seq;
    os_lock_unlock(&s->lock);
    return ms;
}

void __mpq_kill_timers(mpq *q)
{
    mpq_timer_state *s = &q->timers;
    // One timer at a time: a destructor run by a drop below may still create
    // timers on this queue.
    for (;;) {
        os_lock_lock(&s->lock);
        if (list_empty(&s->list)) {
            os_lock_unlock(&s->lock);
            break;
        }
        mpq_timer *t = list_entry(s->list.next, mpq_timer, link);
        timer_tree_remove(s, t);
        list_del(&t->link);
        s->count--;
        os_lock_unlock(&s->lock);
        if (timer_unregister(t))
            timer_put(t);
        timer_put(t); // the list's
    }
    s->count = 0;
    os_lock_destroy(&s->lock);
}

/* ---- exports ---- */

static int timer_create_va(int qid, int arm, int64_t interval, const int64_t *due, yarx_timer_fn f,
                           yarx_timer_dtor dtor, uintptr_t argc, va_list ap)
{
    mpq *q = mpq_get_or_this(qid);
    if (!q)
        return -EPERM;
    int r;
    if (!f) {
        r = -EINVAL;
    } else if (argc > TIMER_MAX_ARGS) {
        r = -E2BIG;
    } else {
        uintptr_t words[ARGV_MAX_WORDS];
        r = __timer_create(q, arm, interval, due, f, dtor, argc, argv_from_va(words, argc, ap));
    }
    mpq_put_unless_this(q);
    return r;
}


int yarx_mpq_create_timer(int qid, int64_t interval_ms, yarx_timer_fn f, yarx_timer_dtor dtor,
                                   uintptr_t argc, ...)
{
    if (interval_ms < 0)
        return (int)err_ret(-EINVAL);
    va_list ap;
    va_start(ap, argc);
    int r = timer_create_va(qid, 0, interval_ms, nullptr, f, dtor, argc, ap);
    va_end(ap);
    return (int)err_ret(r);
}

int yarx_mpq_create_oneshot_timer(int qid, yarx_timer_fn f, yarx_timer_dtor dtor, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = timer_create_va(qid, 0, -1, nullptr, f, dtor, argc, ap);
    va_end(ap);
    return (int)err_ret(r);
}

int yarx_mpq_set_timer(int qid, int64_t interval_ms, yarx_timer_fn f, yarx_timer_dtor dtor,
                                uintptr_t argc, ...)
{
    if (interval_ms < 0)
        return (int)err_ret(-EINVAL);
    va_list ap;
    va_start(ap, argc);
    int r = timer_create_va(qid, 1, interval_ms, nullptr, f, dtor, argc, ap);
    va_end(ap);
    return (int)err_ret(r);
}

int yarx_mpq_set_oneshot_timer(int qid, int64_t due_tick, yarx_timer_fn f, yarx_timer_dtor dtor,
                                        uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = timer_create_va(qid, 1, -1, &due_tick, f, dtor, argc, ap);
    va_end(ap);
    return (int)err_ret(r);
}

int yarx_mpq_resched_timer(int timer_id, int64_t interval_ms)
{
    mpq_timer *t = timer_get(timer_id);
    if (!t)
        return (int)err_ret(-ENOENT);
    int r = __timer_resched(t, interval_ms < 0 ? -1 : interval_ms, nullptr);
    timer_put(t);
    return (int)err_ret(r);
}

int yarx_mpq_resched_oneshot_timer(int timer_id, int64_t due_tick)
{
    if (due_tick == 0)
        return (int)err_ret(-EINVAL);
    mpq_timer *t = timer_get(timer_id);
    if (!t)
        return (int)err_ret(-ENOENT);
    int r = __timer_resched(t, -1, &due_tick);
    timer_put(t);
    return (int)err_ret(r);
}

int yarx_mpq_cancel_timer(int timer_id)
{
    mpq_timer *t = timer_get(timer_id);
    if (!t)
        return (int)err_ret(-ENOENT);
    int r = timer_cancel(t);
    timer_put(t);
    return (int)err_ret(r);
}

int yarx_mpq_kill_timer(int timer_id)
{
    mpq_timer *t = timer_get(timer_id);
    if (!t)
        return (int)err_ret(-ENOENT);
    int r = timer_kill(t);
    timer_put(t);
    return (int)err_ret(r);
}

int yarx_mpq_timer_active(int timer_id, int *active)
{
    mpq_timer *t = timer_get(timer_id);
    if (!t)
        return (int)err_ret(-ENOENT);
    if (active)
        *active = next_of(t) != TIMER_UNLINKED_NEXT;
    timer_put(t);
    return 0;
}

int yarx_mpq_timer_arg(int timer_id, uintptr_t n, uintptr_t *arg)
{
    mpq_timer *t = timer_get(timer_id);
    if (!t)
        return (int)err_ret(-ENOENT);
    int r = 0;
    if (n >= t->argc)
        r = -ENOENT;
    else if (arg)
        *arg = t->argv[n];
    timer_put(t);
    return (int)err_ret(r);
}

int yarx_mpq_timer_interval(int timer_id, int64_t *interval_ms)
{
    mpq_timer *t = timer_get(timer_id);
    if (!t)
        return (int)err_ret(-ENOENT);
    if (interval_ms)
        *interval_ms = interval_of(t);
    timer_put(t);
    return 0;
}

