// Queue threads and the queue table: creation with the start handshake,
// adoption of the calling thread, lookups, quitting, teardown on the queue's
// own thread, destroy waiters, the main queue and the query exports.
#include "kernel/mpq/mpq.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "kernel/mpq/angel.h"
#include "kernel/mpq/angel_priv.h"
#include "kernel/mpqp/mpqp.h"
#include "kernel/timer/timer.h"
#include "lib/base/err.h"
#include "lib/base/log.h"
#include "os/linux/arch.h"
#include "os/linux/mem.h"
#include "os/linux/kernel/clock.h"

// The queue owned by the calling thread, or null. __mpq_thread_entry and yarx_mpq_create_current
// set it; __mpq_destroy clears it again.
__thread mpq *mpq_current __attribute__((tls_model("initial-exec")));

/* ---- the queue table ---- */

id_table mpq_ids;
// One bit per slot, 64 to a word, so MPQ_TABLE_START has to be a multiple of 64 or the last slots
// would have no bit.
static uint64_t mpq_static_bits[MPQ_TABLE_START / 64];
static void *mpq_static_slots[MPQ_TABLE_START];

// Changed under the table's write lock. The first registered queue starts the angel; when the
// count is back at 0 the angel stops, provided its own registry is empty too.
int mpq_registered_count;
int mpq_stall_watched_count;
int mpq_library_threads;

// -1: no main queue; 0: a start is in progress; else the main queue's id.
static int32_t main_id = -1;
// Becomes 1 at the first successful yarx_main_start, so the exit handler is registered once
// however often the main queue is started again.
static int32_t main_exit_handler;

// Put-away records, linked by next_free, under free_lock (a leaf: records
// are taken while the table's lock is held, when the watchdog starts).
static os_lock free_lock;
static mpq *free_records;

void mpq_table_init(void)
{
    os_lock_init(&free_lock);
    idt_init(&mpq_ids, mpq_static_slots, mpq_static_bits, MPQ_TABLE_START, MPQ_TABLE_MAX, __FILE__, 212,
             "mpq_id >= (int)mpq_table_size");
}

static inline mpq *slot_queue(int s) { return (mpq *)idt_at(&mpq_ids, s); }

// Without the table's lock, so no lookup writes a line every sender of the
// process shares: take a reference on what the slot holds, then check that
// the slot still holds it and that it still has the id. A destroy clears
// the slot before it waits for the references to go (both sides with full
// barriers), so a lookup either sees the slot cleared or is waited for. One
// that loses the race only raised and lowered the count of a record that
// is never freed (see mpq_record_take).
mpq *mpq_get(int32_t id)
{
    mpq *q = (mpq *)idt_peek(&mpq_ids, id);
    if (!q)
        return nullptr;
    __atomic_add_fetch(&q->refs, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&q->id, __ATOMIC_SEQ_CST) == id && idt_peek(&mpq_ids, id) == q)
        return q;
    mpq_put(q);
    return nullptr;
}

// Dropping a reference frees nothing: the queue's own thread does that once the count is back at
// the 1 set on creation. The caller must not touch q afterwards.
void mpq_put(mpq *q) { arch_atomic_dec(&q->refs); }

// The caller's own queue when id names it (-2 or its id), null for an
// invalid id; *other when id names another queue, to be looked up.
static inline mpq *own_queue(int32_t id, bool *other)
{
    mpq *self = mpq_current;
    *other = false;
    if (id == MPQ_ID_SELF)
        return self;
    if (id_invalid(id))
        return nullptr;
    if (self && self->id == id)
        return self;
    *other = true;
    return nullptr;
}

mpq *mpq_get_or_this(int32_t id)
{
    bool other;
    mpq *q = own_queue(id, &other);
    return other ? mpq_get(id) : q;
}

mpq *mpq_get_brief_or_this(int32_t id, int *shard)
{
    bool other;
    mpq *q = own_queue(id, &other);
    if (!other)
        *shard = -1;
    return other ? mpq_get_brief(id, shard) : q;
}

// Call it on the thread that did the lookup: the comparison with mpq_current is what tells whether
// a reference was taken.
void mpq_put_unless_this(mpq *q)
{
    if (q != mpq_current)
        mpq_put(q);
}

// Table write lock held: the lowest free slot, and the counters.
static int __mpq_id_alloc(uint32_t flags)
{
    int slot = idt_take(&mpq_ids);
    if (slot < 0)
        return slot;
    mpq_library_threads++;
    if (++mpq_registered_count == 1)
        __angel_start();
    if (!(flags & MPQ_F_NOLOCK) && ++mpq_stall_watched_count == 1)
        angel_stall_detect(1);
    return slot;
}

/* ---- queue records ---- */


// A zeroed record with one reference and no id: a put-away one (zeroed
// around its count and id, which late lookups may still touch) or a new one.
static mpq *mpq_record_take(void)
{
    os_lock_lock(&free_lock);
    mpq *q = free_records;
    if (q)
        free_records = q->next_free;
    os_lock_unlock(&free_lock);
    if (!q) {
        q = (mpq *)os_zalloc_lines(sizeof(mpq));
        if (q) {
            __atomic_store_n(&q->refs, 1, __ATOMIC_RELAXED);
            __atomic_store_n(&q->id, MPQ_ID_UNTABLED, __ATOMIC_RELAXED);
        }
        return q;
    }
    char *b = (char *)q;
    size_t keep_end = offsetof(mpq, ref_shards) + sizeof(q->ref_shards);
    memset(b, 0, offsetof(mpq, refs));
    memset(b + keep_end, 0, sizeof(mpq) - keep_end);
    return q;
}

// The record back on the free list; its one reference stays.
static void mpq_record_put(mpq *q)
{
    __atomic_store_n(&q->id, MPQ_ID_UNTABLED, __ATOMIC_SEQ_CST);
    os_lock_lock(&free_lock);
    q->next_free = free_records;
    free_records = q;
    os_lock_unlock(&free_lock);
}

/* ---- building and tearing down a queue ---- */

mpq *__mpq_create(const char *name, uint32_t flags, int max)
{
    mpq *q = mpq_record_take();
    if (!q) {
        err_set(ENOMEM);
        return nullptr;
    }
    if (name && !(q->name = yarx_strdup(name))) {
        mpq_record_put(q);
        err_set(ENOMEM);
        return nullptr;
    }
    q->ops = (flags & MPQ_F_IOCP) ? &iocp_backend_ops : &event_backend_ops;
    q->flags = q->reg_flags = flags;
    int r = q->ops->init(q);
    if (r < 0) {
        yarx_free(q->name);
        mpq_record_put(q);
        err_set(-r);
        return nullptr;
    }
    q->max = max;
    __mpq_timers_init(q);
    q->tid = q->os_tid = os_thread_self_id();
    q->thread = os_thread_open_self();
    if (!q->thread)
        abort();
    os_lock_init(&q->call_lock);
    __cond_init(&q->room);
    q->running_done_qid = -1;
    q->cur_ctx = &q->base_ctx;
    q->wait_start = q->wait_end = yarx_tick_us();
    q->activity_tick = (uint32_t)yarx_tick_now();
    os_get_thread_times(q->thread, nullptr, &q->cpu.kernel_us, &q->cpu.user_us);
    q->cpu.last_kernel_us = q->cpu.kernel_us;
    q->cpu.last_user_us = q->cpu.user_us;
    if (flags & MPQ_F_NOTABLE)
        return q;

    __rwlock_wrlock(&mpq_ids.lock);
    int slot = __mpq_id_alloc(flags);
    if (slot < 0) {
        __rwlock_wrunlock(&mpq_ids.lock);
        os_lock_destroy(&q->call_lock);
        __cond_fini(&q->room);
        q->ops->fini(q);
        os_thread_handle_put(q->thread);
        __mpq_kill_timers(q);
        yarx_free(q->name);
        mpq_record_put(q);
        err_set(-slot);
        return nullptr;
    }
    YARX_BUG_ON(slot >= idt_size(&mpq_ids) + MIN_MPQ_ID, 268, "mpq_id >= (int)mpq_table_size + MIN_MPQ_ID");
    __atomic_store_n(&q->id, idt_store(&mpq_ids, slot, q), __ATOMIC_RELEASE);
    __rwlock_wrunlock(&mpq_ids.lock);
    return q;
}


void __mpq_destroy(mpq *q, mpq_fini_fn finish, void *arg)
{
    int32_t id = q->id;
    bool in_table = id != MPQ_ID_UNTABLED;
    int slot = id_slot(id);
    if (in_table) {
        __rwlock_wrlock(&mpq_ids.lock);
        YARX_BUG_ON(slot < MIN_MPQ_ID, 402, "mpq_id < MIN_MPQ_ID");
        YARX_BUG_ON(slot >= idt_size(&mpq_ids), 403, "mpq_id >= (int)mpq_table_size");
        idt_clear(&mpq_ids, slot, q);
        __rwlock_wrunlock(&mpq_ids.lock);
        mpq_brief_refs_settle();
    }
    // Holders of a reference may still send; keep running what they send.
    while (mpq_refs_held(q) > 1) {
        if (__mpq_run_calls(q) == 0)
            yarx_msleep(1);
    }
    while (__mpq_run_calls(q) > 0) {
    }
    if (finish) {
        finish(arg);
        // What the finish callback sent to its own queue still runs here:
        // nothing would take it later.
        while (__mpq_run_calls(q) > 0) {
        }
    }
    mpq_current = nullptr;

    os_lock_lock(&q->call_lock);
    mpq_destroy_waiter *waiters = q->waiters_head;
    q->waiters_head = q->waiters_tail = nullptr;
    os_lock_unlock(&q->call_lock);
    os_thread *handle = q->thread;

    q->ops->fini(q);
    __mpq_kill_timers(q);
    mpq_free_inbox(q);
    os_lock_destroy(&q->call_lock);
    __cond_fini(&q->room);

    if (in_table) {
        angel_stopping stopping{};
        __rwlock_wrlock(&mpq_ids.lock);
        YARX_BUG_ON(slot < 0 || slot >= idt_size(&mpq_ids), 447, "mpq_id < 0 || mpq_id >= (int)mpq_table_size");
        idt_release(&mpq_ids, slot);
        if (!(q->reg_flags & MPQ_F_NOLOCK) && --mpq_stall_watched_count == 0)
            angel_stall_detect(0);
        mpq_library_threads--;
        if (--mpq_registered_count == 0 && angel_registry_empty())
            __angel_stop(&stopping);
        __rwlock_wrunlock(&mpq_ids.lock);
        // The watchdog ends without the table's lock: its hooks may look queues up.
        angel_stop_wait(&stopping);
        int32_t expect = id;
        if (__atomic_compare_exchange_n(&main_id, &expect, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            mpqp_shrink_resources();
    }
    yarx_free(q->name);
    mpq_record_put(q);

    for (mpq_destroy_waiter *w = waiters, *next; w; w = next) {
        next = w->next;
        os_handshake_finish(&w->done, MPQ_WAITER_GONE);
    }
    os_thread_handle_put(handle);
}

/* ---- queue threads ---- */

namespace {
struct mpq_start {
    const char *name;
    mpq_init_fn init;
    mpq_fini_fn finish;
    void *arg;
    uint32_t flags;
    int max;
    int error;
    os_handshake started; // the new queue, or 0 when it failed; START_PENDING until then
};
} // namespace

#define START_PENDING 123u

static void __mpq_thread_entry(void *p)
{
    mpq_start *st = (mpq_start *)p;
    mpq_init_fn init = st->init;
    mpq_fini_fn finish = st->finish;
    void *arg = st->arg;
    mpq *q = __mpq_create(st->name, st->flags, st->max);
    int e = *yarx_errno_ptr();
    if (q) {
        q->q_arg = arg;
        mpq_current = q;
        // This frame is the base of the thread's context keys: the frame
        // itself, which no sanitizer moves off the stack as it may a local.
        q->base_ctx.key_base = (uintptr_t)__builtin_frame_address(0);
        if (init && init(arg) < 0) {
            e = *yarx_errno_ptr();
            q->quit = q->exited = 1;
            __mpq_destroy(q, finish, arg);
            q = nullptr;
        }
    } else if (finish) {
        finish(arg);
    }
    st->error = e;
    os_handshake_finish(&st->started, (uintptr_t)q);
    // The start record belongs to the creator again.
    if (q) {
        q->base_ctx.key_base = (uintptr_t)__builtin_frame_address(0);
        __mpq_loop(q);
        __mpq_destroy(q, finish, arg);
    }
}

mpq *__mpq_create_thread(uint32_t flags, int level, int max, const char *name, mpq_init_fn init,
                         mpq_fini_fn finish, void *arg)
{
    if (max < 1 || max > MPQ_MAX_LIMIT) {
        err_set(EINVAL);
        return nullptr;
    }
    mpq_start st = {name, init, finish, arg, flags, max, 0, {}};
    os_handshake_init(&st.started, START_PENDING);
    uint32_t tid;
    int r = __thread_create(&tid, name, (unsigned)level, __mpq_thread_entry, &st);
    if (r < 0) {
        int e = r == -1 ? EPERM : -r;
        os_handshake_fini(&st.started);
        err_set(e);
        yarx_log(2, "yarx: Create thread <%s> failed: error=%d!", name ? name : "", e);
        return nullptr;
    }
    mpq *q = (mpq *)(uintptr_t)os_handshake_wait(&st.started, START_PENDING, -1);
    os_handshake_fini(&st.started);
    if (!q)
        err_set(st.error);
    return q;
}

void __mpq_quit(mpq *q)
{
    __atomic_store_n(&q->quit, 1, __ATOMIC_RELEASE);
    mpq *c = mpq_current;
    if (q != c)
        mpq_wakeup(q);
    if (c) {
        // A sender blocked on this thread's own queue re-tests its quit flag.
        os_lock_lock(&c->call_lock);
        // A waker takes the senders it woke off blocked (see wait_for_room).
        if (c->blocked > 0)
            __atomic_sub_fetch(&c->blocked, __cond_broadcast(&c->room), __ATOMIC_RELAXED);
        os_lock_unlock(&c->call_lock);
    }
}

/* ---- destroy waiters ---- */

void __mpq_add_waiter(mpq *q, mpq_destroy_waiter *w)
{
    os_handshake_init(&w->done, 0);
    w->next = nullptr;
    w->handle = q->thread;
    os_thread_handle_get(w->handle);
    os_lock_lock(&q->call_lock);
    if (q->waiters_tail)
        q->waiters_tail->next = w;
    else
        q->waiters_head = w;
    q->waiters_tail = w;
    os_lock_unlock(&q->call_lock);
}

int __mpq_wait_waiter(mpq_destroy_waiter *w)
{
    int r = 0;
    // A queue thread that died without its teardown never finishes the wait.
    while (os_handshake_wait(&w->done, 0, 100) != MPQ_WAITER_GONE) {
        if (!os_thread_alive(w->handle)) {
            r = -ESRCH;
            break;
        }
    }
    os_handshake_fini(&w->done);
    os_thread_handle_put(w->handle);
    return r;
}

int __mpq_wait(int32_t id, int quit, int refuse_system)
{
    mpq *q = mpq_get(id);
    if (!q)
        return -EINVAL;
    if (q == mpq_current) {
        mpq_put(q);
        return -EBUSY;
    }
    if (quit && refuse_system && (mpq_flags(q) & MPQ_F_SYSTEM)) {
        mpq_put(q);
        return -EPERM;
    }
    mpq_destroy_waiter w;
    __mpq_add_waiter(q, &w);
    if (quit)
        __mpq_quit(q);
    mpq_put(q);
    return __mpq_wait_waiter(&w);
}

/* ---- the main queue and exit ---- */

static void __main_exit_wait_atexit(void) { yarx_main_exit_wait(); }

// Exit handlers must not run on a queue thread: its queue could never be torn down.
static void __mpq_atexit_check(void)
{
    if (mpq_current)
        abort();
}

void mpq_register_atexit_check(void) { atexit(__mpq_atexit_check); }

/* ---- exports ---- */


int yarx_mpq_create_flags(uint32_t flags, int level, int max, const char *name, yarx_mpq_init_fn init,
                                   yarx_mpq_fini_fn finish, void *arg)
{
    if (flags > MPQ_F_HOST_MASK)
        return (int)err_ret(-EINVAL);
    mpq *q = __mpq_create_thread(flags, level, max, name, init, finish, arg);
    return q ? q->id : -1;
}

int yarx_mpq_create(int level, int max, const char *name, yarx_mpq_init_fn init, yarx_mpq_fini_fn finish,
                             void *arg)
{
    return yarx_mpq_create_flags(0, level, max, name, init, finish, arg);
}

int yarx_mpq_create_current(void)
{
    if (mpq *q = mpq_current)
        return q->id;
    mpq *q = __mpq_create(nullptr, MPQ_F_IOCP, 10000);
    if (!q)
        return -1;
    mpq_current = q;
    return q->id;
}

void yarx_mpq_loop(void)
{
    mpq *q = mpq_current;
    // Not from inside a call of its own loop: the outer loop still uses q.
    if (!q || q->in_loop)
        return;
    q->base_ctx.key_base = (uintptr_t)__builtin_frame_address(0);
    __mpq_loop(q);
    __mpq_destroy(q, nullptr, nullptr);
}

int yarx_mpq_destroy(int qid)
{
    mpq *q = mpq_get(qid);
    if (!q)
        return (int)err_ret(-ESRCH);
    int r = 0;
    if (mpq_flags(q) & MPQ_F_SYSTEM)
        r = -EPERM;
    else
        __mpq_quit(q);
    mpq_put(q);
    return (int)err_ret(r);
}

int yarx_mpq_destroy_wait(int qid) { return (int)err_ret(__mpq_wait(qid, 1, 1)); }
int yarx_mpq_wait(int qid) { return (int)err_ret(__mpq_wait(qid, 0, 1)); }

int yarx_main_start(int level, yarx_mpq_init_fn init, yarx_mpq_fini_fn finish, void *arg)
{
    int32_t expect = -1;
    if (!__atomic_compare_exchange_n(&main_id, &expect, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return (int)err_ret(-EEXIST);
    mpq *q = __mpq_create_thread(MPQ_F_SYSTEM | MPQ_F_IOCP | MPQ_F_EAGAIN, level, 100000, "yarx_main", init, finish,
                                 arg);
    if (!q) {
        __atomic_store_n(&main_id, -1, __ATOMIC_RELEASE);
        return -1;
    }
    __atomic_store_n(&main_id, q->id, __ATOMIC_RELEASE);
    int32_t zero = 0;
    if (__atomic_compare_exchange_n(&main_exit_handler, &zero, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        atexit(__main_exit_wait_atexit);
    return 0;
}

int yarx_main_exit(void)
{
    mpq *q = mpq_get(__atomic_load_n(&main_id, __ATOMIC_ACQUIRE));
    if (!q)
        return (int)err_ret(-ESRCH);
    __mpq_quit(q);
    mpq_put(q);
    return 0;
}

int yarx_main_exit_wait(void) { return (int)err_ret(__mpq_wait(__atomic_load_n(&main_id, __ATOMIC_ACQUIRE), 1, 0)); }
int yarx_main_wait(void) { return (int)err_ret(__mpq_wait(__atomic_load_n(&main_id, __ATOMIC_ACQUIRE), 0, 0)); }

int yarx_mpq_this(void)
{
    mpq *q = mpq_current;
    return q ? q->id : -1;
}

int yarx_mpq_main(void)
{
    int32_t id = __atomic_load_n(&main_id, __ATOMIC_ACQUIRE);
    return id_invalid(id) ? -1 : id;
}

int yarx_mpq_is_main(void)
{
    mpq *q = mpq_current;
    return q && q->id == __atomic_load_n(&main_id, __ATOMIC_ACQUIRE) ? 1 : 0;
}

int yarx_mpq_thrd_exist(int qid)
{
    mpq *q = mpq_get_or_this(qid);
    if (!q)
        return 0;
    int r = q == mpq_current ? 1 : os_thread_alive(q->thread);
    mpq_put_unless_this(q);
    return r;
}

int yarx_mpq_queued_count(int qid)
{
    mpq *q = mpq_get_or_this(qid);
    if (!q)
        return (int)err_ret(-ESRCH);
    int n = mpq_queued(q);
    mpq_put_unless_this(q);
    return n;
}

int yarx_mpq_get_flags(int qid)
{
    mpq *q = mpq_get_or_this(qid);
    if (!q)
        return (int)err_ret(-ESRCH);
    os_lock_lock(&q->call_lock);
    uint32_t f = q->flags;
    os_lock_unlock(&q->call_lock);
    mpq_put_unless_this(q);
    return (int)f;
}

// The back end and the teardown's counters keep using the flags as they
// were at registration (reg_flags), whatever a host changes here.
int yarx_mpq_change_flags(int qid, int op, uint32_t value)
{
    mpq *q = mpq_get_or_this(qid);
    if (!q)
        return (int)err_ret(-EINVAL);
    os_lock_lock(&q->call_lock);
    if (op == 0)
        __atomic_or_fetch(&q->flags, value, __ATOMIC_RELAXED);
    else if (op == 1)
        __atomic_and_fetch(&q->flags, value, __ATOMIC_RELAXED);
    else if (op == 2)
        __atomic_xor_fetch(&q->flags, value, __ATOMIC_RELAXED);
    os_lock_unlock(&q->call_lock);
    mpq_put_unless_this(q);
    return 0;
}

void *yarx_mpq_get_q_arg(void)
{
    mpq *q = mpq_current;
    if (!q)
        return err_ret_ptr(err_ptr(-EINVAL));
    return q->q_arg;
}

int yarx_mpq_set_q_arg(void *arg)
{
    mpq *q = mpq_current;
    if (!q)
        return (int)err_ret(-EINVAL);
    q->q_arg = arg;
    return 0;
}

int yarx_mpq_exec_counters(uint64_t *calls, uint64_t *timers, uint64_t *completions)
{
    mpq *q = mpq_current;
    if (!q)
        return (int)err_ret(-EPERM);
    if (calls)
        *calls = q->calls_run;
    if (timers)
        *timers = q->timers_fired;
    if (completions)
        *completions = (q->reg_flags & MPQ_F_IOCP) ? q->be.iocp.completions : 0;
    return 0;
}

int yarx_mpq_last_costs(uint64_t *busy_us, uint64_t *wait_us)
{
    mpq *q = mpq_current;
    if (!q)
        return (int)err_ret(-EPERM);
    if (busy_us)
        *busy_us = q->last_busy;
    if (wait_us)
        *wait_us = q->last_wait;
    return 0;
}

static void copy_name(const mpq *q, char *buf, size_t len)
{
    // With length 0, len - 1 would wrap around to a huge size.
    if (len == 0)
        return;
    if (!q->name) {
        buf[0] = 0;
        return;
    }
    // strncpy adds no terminator when the name fills the space: "queue" with len 4 copies "que",
    // and the next line ends it.
    strncpy(buf, q->name, len - 1);
    buf[len - 1] = 0;
}

// Table lock held: tid's queue name into buf, 0; -ESRCH when no queue runs on tid.
static int name_of_locked(uint64_t tid, char *buf, size_t len)
{
    if (const mpq *w = angel_queue(); w && w->os_tid == tid) {
        copy_name(w, buf, len);
        return 0;
    }
    for (int s = 0; s < idt_size(&mpq_ids); s++) {
        const mpq *q = slot_queue(s);
        if (q && q->os_tid == tid) {
            copy_name(q, buf, len);
            return 0;
        }
    }
    return -ESRCH;
}

int yarx_thrd_getname(uint64_t tid, char *buf, size_t len)
{
    __rwlock_rdlock(&mpq_ids.lock);
    int r = name_of_locked(tid, buf, len);
    __rwlock_rdunlock(&mpq_ids.lock);
    return (int)err_ret(r);
}

// The table's read lock without waiting on it: on the watchdog by its own
// rule, elsewhere tried every 1 ms for ms.
static bool table_tryrdlock_for(int64_t ms)
{
    if (angel *a = angel_self())
        return angel_table_tryrdlock(a);
    struct timespec deadline = os_deadline_ms(ms);
    while (!__rwlock_tryrdlock(&mpq_ids.lock)) {
        if (os_deadline_passed(&deadline))
            return false;
        yarx_msleep(1);
    }
    return true;
}

int mpq_thread_names(const uint32_t *tids, size_t n, mpq_thread_name *out, size_t max, int64_t ms)
{
    if (!table_tryrdlock_for(ms))
        return -EBUSY;
    size_t count = 0;
    for (size_t i = 0; i < n && count < max; i++) {
        memset(out[count].name, 0, sizeof out[count].name);
        if (name_of_locked(tids[i], out[count].name, sizeof out[count].name) == 0)
            out[count++].tid = tids[i];
    }
    __rwlock_rdunlock(&mpq_ids.lock);
    return (int)count;
}

int yarx_shrink_resources(void)
{
    mpqp_shrink_resources();
    return 0;
}

