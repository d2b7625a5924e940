#include "diag/crash_kit.h"

#include <errno.h>
#include <setjmp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/xdump_stats.h"
#include "lib/base/log.h"
#include "os/linux/crash_sig.h"
#include "os/linux/kernel/clock.h"
#include "os/linux/kernel/cond.h"
#include "os/linux/kernel/futex.h"
#include "os/linux/mem.h"
#include "os/linux/sysinfo.h"

#define SIG_SLOTS 65
#define CRASH_THREADS_MAX 1024
#define CRASH_MODULES_MAX 512
#define CRASH_STACK_CRASHED (256 * 1024)
#define CRASH_STACK_OTHER (32 * 1024)
#define CRASH_CAPTURE_MS 100
// All the other threads' copies together: beyond it the dump goes on with
// those it has (a thread holding the sampler's lock stops every copy).
#define CRASH_CAPTURE_ALL_MS 3000

static const int fault_sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
static const int stop_sigs[] = {SIGABRT, SIGINT, SIGTERM};

// A crash handed to the dump thread; on the crashed thread's stack.
struct crash_request {
    crash_event e;
    uint32_t done;   // futex word: the dump thread is through with it
    int32_t handled; // the filter agreed and the callback reported success
};

struct crash_handler {
    int types;
    bool dump_debug;
    char dir[MD_PATH_MAX];
    crash_filter_fn filter;
    crash_done_fn done;
    void *ctx;
    bool installed[SIG_SLOTS];
    uint32_t dump_tid;
    // The dump thread's mailbox: a request, or the quit mark, and the word
    // it sleeps on.
    crash_request *request;
    int32_t quit;
    uint32_t seq;
    os_handshake ended;
};

static crash_handler the_handler;
// A destroy from the dump thread itself left that thread's end to be waited
// for by the next init.
static bool end_pending;
static crash_handler *active; // the_handler while it exists
// Set before the handlers go in and left after they come out, so a signal
// that races with destroy still finds where to go.
static struct sigaction prev_action[SIG_SLOTS];
static int32_t captured_errno;
// The tid whose crash is being dumped, 0 when none: one crash at a time.
static uint32_t gate;
// The dump thread's way out of a fault of its own.
static sigjmp_buf recover;
static int32_t recover_armed;

int32_t crash_captured_errno(void) { return __atomic_load_n(&captured_errno, __ATOMIC_RELAXED); }

static bool is_one_of(int sig, const int *set, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (set[i] == sig)
            return true;
    return false;
}

static bool wants_dump(const crash_handler *h, int sig)
{
    if ((h->types & CRASH_TYPE_FAULTS) && is_one_of(sig, fault_sigs, 5))
        return sig != SIGTRAP || h->dump_debug;
    return (h->types & CRASH_TYPE_SIGNALS) && is_one_of(sig, stop_sigs, 3);
}

// Claims the gate for self: false when self holds it already (a crash
// inside its own crash handling) or the wait for another dump ran out.
static bool claim_gate(uint32_t self)
{
    struct timespec deadline = os_deadline_ms(CRASH_DUMP_WAIT_MS);
    for (;;) {
        uint32_t cur = 0;
        if (__atomic_compare_exchange_n(&gate, &cur, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return true;
        if (cur == self)
            return false;
        if (os_futex_wait(&gate, cur, &deadline) == -ETIMEDOUT)
            return false;
    }
}

static void release_gate(void)
{
    __atomic_store_n(&gate, 0, __ATOMIC_RELEASE);
    os_futex_wake(&gate, 0x7fffffff);
}

static void post_request(crash_handler *h, crash_request *r)
{
    __atomic_store_n(&h->request, r, __ATOMIC_RELEASE);
    __atomic_add_fetch(&h->seq, 1, __ATOMIC_RELEASE);
    os_futex_wake(&h->seq, 1);
}

static void wait_done(crash_request *r)
{
    struct timespec deadline = os_deadline_ms(CRASH_DUMP_WAIT_MS);
    while (!__atomic_load_n(&r->done, __ATOMIC_ACQUIRE))
        if (os_futex_wait(&r->done, 0, &deadline) == -ETIMEDOUT)
            break;
}

// On the crashed thread: hands the crash to the dump thread and waits.
// With ends set the signal's default ends the process next: the gate then
// stays taken, so a fault of another thread meanwhile writes no dump of
// its own in the moment before the process is gone.
static void dump_crash(crash_handler *h, int sig, siginfo_t *info, const ucontext_t *uc, int err, bool ends)
{
    uint32_t self = os_thread_self_id();
    if (!claim_gate(self))
        return;
    md_assertion assertion;
    memset(&assertion, 0, sizeof assertion);
    assertion.type = MD_ASSERT_SIGNAL;
    bool fault = is_one_of(sig, fault_sigs, 5);
    crash_request r;
    memset(&r, 0, sizeof r);
    r.e.tid = self;
    r.e.sig = sig;
    r.e.code = info ? info->si_code : 0;
    r.e.fault_data = fault && info ? (uintptr_t)info->si_addr : 0;
    r.e.pc = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
    r.e.address = fault ? r.e.pc : 0;
    r.e.uc = uc;
    r.e.assertion = fault ? nullptr : &assertion;
    r.e.err = err;
    post_request(h, &r);
    wait_done(&r);
    // Not taken back after a time-out: the dump thread may still read it,
    // and the signal's default ends the process meanwhile.
    if (!ends)
        release_gate();
}

static void on_crash_signal(int sig, siginfo_t *info, void *ucv)
{
    int err = errno;
    __atomic_store_n(&captured_errno, err, __ATOMIC_RELAXED);
    crash_handler *h = __atomic_load_n(&active, __ATOMIC_ACQUIRE);
    if (h && os_thread_self_id() == __atomic_load_n(&h->dump_tid, __ATOMIC_RELAXED)) {
        if (__atomic_load_n(&recover_armed, __ATOMIC_RELAXED))
            siglongjmp(recover, 1);
    } else if (h && ucv && wants_dump(h, sig)) {
        dump_crash(h, sig, info, (const ucontext_t *)ucv, err,
                   sig > 0 && sig < SIG_SLOTS && os_sig_passes_to_default(&prev_action[sig]));
    }
    errno = err;
    if (sig > 0 && sig < SIG_SLOTS)
        os_sig_pass_on(sig, info, ucv, &prev_action[sig]);
}

bool crash_guarded(bool (*fn)(void *arg), void *arg)
{
    if (sigsetjmp(recover, 1)) {
        __atomic_store_n(&recover_armed, 0, __ATOMIC_RELAXED);
        return false;
    }
    __atomic_store_n(&recover_armed, 1, __ATOMIC_RELAXED);
    bool r = fn(arg);
    __atomic_store_n(&recover_armed, 0, __ATOMIC_RELAXED);
    return r;
}

/* ---- the crash dump, on the dump thread ---- */

static int take_tid(const char *name, void *arg)
{
    struct tid_list {
        uint32_t *tids;
        int max, n;
    } *l = (tid_list *)arg;
    if (l->n == l->max)
        return 1;
    l->tids[l->n++] = (uint32_t)strtoul(name, nullptr, 10);
    return 0;
}

int crash_list_threads(uint32_t *tids, int max)
{
    struct {
        uint32_t *tids;
        int max, n;
    } l = {tids, max, 0};
    return os_list_dir("/proc/self/task", take_tid, &l) < 0 ? -1 : l.n;
}

// The dump's room, mapped for one dump: modules, tids, threads, stacks.
struct crash_room {
    os_map_module modules[CRASH_MODULES_MAX];
    uint32_t tids[CRASH_THREADS_MAX];
    md_thread threads[CRASH_THREADS_MAX];
    mpq_thread_name names[MD_THREAD_NAMES_MAX];
    uint8_t stats[MD_STATS_BYTES];
    uint8_t crashed_stack[CRASH_STACK_CRASHED];
    uint8_t stacks[CRASH_THREADS_MAX][CRASH_STACK_OTHER];
};

struct crash_write {
    crash_handler *h;
    crash_request *r;
    crash_room *room;
    int fd;
    char id[37];
    char path[MD_PATH_MAX];
};

// The crashed thread first, from the context its handler got; then every
// other thread but this one, each stopped only while it copies itself.
static int capture_threads(crash_write *cw, int ntids)
{
    crash_room *room = cw->room;
    md_thread *t = &room->threads[0];
    t->tid = cw->r->e.tid;
    t->snap.stack = room->crashed_stack;
    t->snap.stack_cap = sizeof room->crashed_stack;
    os_thread_snap_from(cw->r->e.uc, &t->snap);
    int n = 1;
    uint32_t self = os_thread_self_id();
    struct timespec deadline = os_deadline_ms(CRASH_CAPTURE_ALL_MS);
    for (int i = 0; i < ntids && n < CRASH_THREADS_MAX && !os_deadline_passed(&deadline); i++) {
        uint32_t tid = room->tids[i];
        if (tid == self || tid == cw->r->e.tid)
            continue;
        t = &room->threads[n];
        t->tid = tid;
        t->snap.stack = room->stacks[n];
        t->snap.stack_cap = CRASH_STACK_OTHER;
        if (os_thread_capture(tid, &t->snap, CRASH_CAPTURE_MS))
            n++;
    }
    return n;
}

static bool write_crash(void *arg)
{
    crash_write *cw = (crash_write *)arg;
    if (!cw->h->dir[0])
        return false;
    cw->fd = minidump_create(cw->h->dir, cw->path, cw->id);
    if (cw->fd < 0)
        return false;
    crash_room *room = cw->room;
    int ntids = crash_list_threads(room->tids, CRASH_THREADS_MAX);
    minidump_job job;
    memset(&job, 0, sizeof job);
    job.threads = room->threads;
    job.thread_count = capture_threads(cw, ntids > 0 ? ntids : 0);
    job.exception_thread = 0;
    job.exception_code = (uint32_t)cw->r->e.sig;
    job.exception_flags = (uint32_t)cw->r->e.code;
    job.exception_address = cw->r->e.pc;
    job.fault_data = cw->r->e.fault_data;
    job.dump_tid = os_thread_self_id();
    job.requesting_tid = cw->r->e.tid;
    job.assertion = cw->r->e.assertion;
    job.module_count = os_map_modules(room->modules, CRASH_MODULES_MAX);
    if (job.module_count < 0)
        job.module_count = 0;
    job.modules = room->modules;
    int names = mpq_thread_names(room->tids, ntids > 0 ? (size_t)ntids : 0, room->names, MD_THREAD_NAMES_MAX,
                                 CRASH_LOCK_TRY_MS);
    job.names = room->names;
    job.name_count = names > 0 ? names : 0;
    xdump_collect_stats(room->stats);
    room->stats[XDUMP_STATS_KIND_AT] = XDUMP_KIND_CRASH;
    int64_t err = cw->r->e.err; // sign-extended
    memcpy(room->stats + XDUMP_STATS_ERRNO_AT, &err, sizeof err);
    job.stats = room->stats;
    return minidump_write(cw->fd, &job);
}

static bool run_filter(void *arg)
{
    crash_write *cw = (crash_write *)arg;
    return cw->h->filter(cw->h->ctx, &cw->r->e);
}

static void handle_request(crash_handler *h, crash_request *r)
{
    crash_write cw;
    memset(&cw, 0, sizeof cw);
    cw.h = h;
    cw.r = r;
    cw.fd = -1;
    bool handled = false;
    if (!h->filter || crash_guarded(run_filter, &cw)) {
        cw.room = (crash_room *)os_pages_map(sizeof(crash_room));
        bool ok = cw.room && crash_guarded(write_crash, &cw);
        if (cw.fd >= 0)
            close(cw.fd);
        os_pages_unmap(cw.room, sizeof(crash_room));
        handled = h->done ? h->done(h->dir, ok ? cw.id : nullptr, h->ctx, &r->e, ok) : ok;
    }
    r->handled = handled;
    __atomic_store_n(&r->done, 1, __ATOMIC_RELEASE);
    os_futex_wake(&r->done, 1);
}

static void dump_thread_main(void *arg)
{
    crash_handler *h = (crash_handler *)arg;
    // Signals meant for the process go to the host's threads, not here.
    static const int process_sigs[] = {SIGINT, SIGTERM};
    os_sig_block(process_sigs, 2);
    __atomic_store_n(&h->dump_tid, os_thread_self_id(), __ATOMIC_RELEASE);
    for (;;) {
        uint32_t seq = __atomic_load_n(&h->seq, __ATOMIC_ACQUIRE);
        if (crash_request *r = __atomic_exchange_n(&h->request, (crash_request *)nullptr, __ATOMIC_ACQ_REL)) {
            handle_request(h, r);
            continue;
        }
        if (__atomic_load_n(&h->quit, __ATOMIC_ACQUIRE))
            break;
        os_futex_wait(&h->seq, seq, nullptr);
    }
    os_handshake_finish(&h->ended, 1);
}

/* ---- set-up and tear-down ---- */

static void install_set(crash_handler *h, const int *sigs, int n)
{
    for (int i = 0; i < n; i++)
        h->installed[sigs[i]] = os_sig_install(sigs[i], on_crash_signal, &prev_action[sigs[i]]) == 0;
}

crash_handler *crash_handler_init(const char *dir, crash_filter_fn filter, crash_done_fn done, void *ctx, int types,
                                  bool dump_debug)
{
    crash_handler *h = &the_handler;
    if (__atomic_load_n(&active, __ATOMIC_ACQUIRE))
        return nullptr;
    if (end_pending) {
        os_handshake_wait(&h->ended, 0, -1);
        os_handshake_fini(&h->ended);
        end_pending = false;
    }
    memset(h, 0, sizeof *h);
    h->types = types;
    h->dump_debug = dump_debug;
    snprintf(h->dir, sizeof h->dir, "%s", dir ? dir : "");
    h->filter = filter;
    h->done = done;
    h->ctx = ctx;
    os_handshake_init(&h->ended, 0);
    uint32_t tid = 0;
    if (__thread_create_sized(&tid, nullptr, 0, CRASH_DUMP_THREAD_STACK, dump_thread_main, h) != 0) {
        os_handshake_fini(&h->ended);
        return nullptr;
    }
    __atomic_store_n(&h->dump_tid, tid, __ATOMIC_RELEASE);
    // The attaching thread crashes on a stack of its own too.
    if (os_thread_arm_exit_hook())
        os_altstack_ensure();
    __atomic_store_n(&active, h, __ATOMIC_RELEASE);
    if (types & CRASH_TYPE_FAULTS)
        install_set(h, fault_sigs, 5);
    if (types & CRASH_TYPE_SIGNALS)
        install_set(h, stop_sigs, 3);
    return h;
}

void crash_handler_destroy(crash_handler *h)
{
    if (!h)
        return;
    for (int s = 0; s < SIG_SLOTS; s++)
        if (h->installed[s]) {
            os_sig_restore(s, &prev_action[s]);
            h->installed[s] = false;
        }
    // From the dump thread itself (a host callback that exits): it neither
    // waits for the crash it is dumping nor for its own end.
    bool on_dump_thread = os_thread_self_id() == __atomic_load_n(&h->dump_tid, __ATOMIC_RELAXED);
    // Elsewhere a crash being dumped finishes first.
    bool gated = !on_dump_thread && claim_gate(os_thread_self_id());
    __atomic_store_n(&active, (crash_handler *)nullptr, __ATOMIC_RELEASE);
    if (gated)
        release_gate();
    __atomic_store_n(&h->quit, 1, __ATOMIC_RELEASE);
    __atomic_add_fetch(&h->seq, 1, __ATOMIC_RELEASE);
    os_futex_wake(&h->seq, 1);
    if (on_dump_thread) {
        end_pending = true; // the thread ends once its callback returns
        return;
    }
    os_handshake_wait(&h->ended, 0, -1);
    os_handshake_fini(&h->ended);
}
