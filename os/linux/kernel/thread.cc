#include "os/linux/kernel/thread.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/base/err.h"
#include "lib/base/log.h"
#include "os/linux/crash_sig.h"
#include "os/linux/kernel/clock.h"
#include "os/linux/kernel/cond.h"
#include "os/linux/kernel/futex.h"
#include "os/linux/kernel/tls_slots.h"

__thread uint32_t os_self_tid __attribute__((tls_model("initial-exec")));

uint32_t os_thread_fetch_id(void)
{
    os_self_tid = (uint32_t)syscall(SYS_gettid);
    return os_self_tid;
}

/* ---- locks ---- */

void os_lock_init(os_lock *lk)
{
    lk->recursive = 0;
    lk->owner_threadid = 0;
    lk->depth = 0;
}

void os_lock_init_recursive(os_lock *lk)
{
    lk->recursive = 1;
    lk->owner_threadid = 0;
    lk->depth = 0;
}

// Nothing to give back: the lock is its word.
void os_lock_destroy(os_lock *) {}

static inline uint32_t owner_of(const os_lock *lk)
{
    return __atomic_load_n(&lk->owner_threadid, __ATOMIC_RELAXED) & ~OS_LOCK_WAITERS;
}

// A waiter marks the word before it sleeps and takes a freed lock with the
// mark set again (others may still sleep), so the unlock of a marked word
// always wakes one sleeper.
static void take_word(os_lock *lk, uint32_t self)
{
    for (int i = 0; i < 64; i++) { // a holder usually leaves within a few hundred cycles
        uint32_t v = 0;
        if (__atomic_compare_exchange_n(&lk->owner_threadid, &v, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        __builtin_ia32_pause();
    }
    for (;;) {
        uint32_t v = __atomic_load_n(&lk->owner_threadid, __ATOMIC_RELAXED);
        if (v == 0) {
            if (__atomic_compare_exchange_n(&lk->owner_threadid, &v, self | OS_LOCK_WAITERS, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED))
                return;
            continue;
        }
        if (!(v & OS_LOCK_WAITERS) &&
            !__atomic_compare_exchange_n(&lk->owner_threadid, &v, v | OS_LOCK_WAITERS, false, __ATOMIC_RELAXED,
                                         __ATOMIC_RELAXED))
            continue;
        os_futex_wait(&lk->owner_threadid, v | OS_LOCK_WAITERS, nullptr);
    }
}

void os_lock_lock_slow(os_lock *lk)
{
    uint32_t self = os_thread_self_id();
    if (lk->recursive) {
        if (owner_of(lk) == self) {
            lk->depth++;
            return;
        }
        take_word(lk, self);
        lk->depth = 1;
        return;
    }
    // Taking an owner-checked lock twice would let the holder run as if it
    // had it a second time; stop instead.
    YARX_BUG_ON(owner_of(lk) == self, 301, "lk->owner_threadid == GetCurrentThreadId ()");
    take_word(lk, self);
}

int os_lock_trylock(os_lock *lk)
{
    uint32_t self = os_thread_self_id();
    if (lk->recursive) {
        if (owner_of(lk) == self) {
            lk->depth++;
            return 1;
        }
        uint32_t v = 0;
        if (!__atomic_compare_exchange_n(&lk->owner_threadid, &v, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return 0;
        lk->depth = 1;
        return 1;
    }
    if (owner_of(lk) == self) {
        err_set(EBUSY);
        return 0;
    }
    uint32_t v = 0;
    return __atomic_compare_exchange_n(&lk->owner_threadid, &v, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void os_lock_unlock_slow(os_lock *lk)
{
    uint32_t self = os_thread_self_id();
    if (lk->recursive) {
        if (owner_of(lk) != self || --lk->depth)
            return;
        if (__atomic_compare_exchange_n(&lk->owner_threadid, &self, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
            return;
    } else {
        YARX_BUG_ON(owner_of(lk) != self, 352, "lk->owner_threadid != GetCurrentThreadId ()");
    }
    // Others only add the waiters' mark to a held word, so here it is the
    // holder's id with that mark.
    __atomic_store_n(&lk->owner_threadid, 0, __ATOMIC_RELEASE);
    os_futex_wake(&lk->owner_threadid, 1);
}

/* ---- the per-thread exit hook ----
 * One pthread key whose destructor runs the exit work once (thread.h gives
 * its order). The key's value is set once per thread, so glibc's repeated
 * destructor rounds find nothing to do. */

static pthread_key_t exit_key;
static __thread int exit_state __attribute__((tls_model("initial-exec"))); // 0 unarmed, 1 armed, 2 ran
static __thread os_thread *self_handle __attribute__((tls_model("initial-exec")));
static __thread char self_name[32] __attribute__((tls_model("initial-exec")));

// Set at start-up, before any thread can end; read-only after.
static void (*exit_work[OS_EXIT_STEPS])(void);

void os_thread_set_exit_work(os_exit_step step, void (*work)(void)) { exit_work[step] = work; }

static inline void run_exit_work(os_exit_step step)
{
    if (exit_work[step])
        exit_work[step]();
}

static void thread_exit_hook(void *)
{
    run_exit_work(OS_EXIT_KEYS);
    exit_state = 2;
    os_tls_slots_free();
    run_exit_work(OS_EXIT_CACHES);
    os_altstack_release();
    if (os_thread *h = self_handle) {
        self_handle = nullptr;
        __atomic_store_n(&h->alive, 0, __ATOMIC_RELEASE);
        os_thread_handle_put(h);
    }
}

bool os_thread_arm_exit_hook(void)
{
    if (__builtin_expect(exit_state == 1, 1))
        return true;
    if (exit_state == 2)
        return false;
    if (pthread_setspecific(exit_key, (void *)1) != 0)
        abort();
    exit_state = 1;
    return true;
}

/* ---- thread handles ---- */

os_thread *os_thread_open_self(void)
{
    if (!self_handle) {
        if (!os_thread_arm_exit_hook())
            return nullptr;
        os_thread *h = (os_thread *)yarx_malloc(sizeof(*h));
        if (!h)
            return nullptr;
        h->refs = 1; // the thread's own, dropped by its exit hook
        h->alive = 1;
        h->tid = os_thread_self_id();
        h->pthread = pthread_self();
        self_handle = h;
    }
    os_thread_handle_get(self_handle);
    return self_handle;
}

void os_thread_handle_get(os_thread *t) { __atomic_add_fetch(&t->refs, 1, __ATOMIC_RELAXED); }

void os_thread_handle_put(os_thread *t)
{
    if (__atomic_sub_fetch(&t->refs, 1, __ATOMIC_ACQ_REL) == 0)
        yarx_free(t);
}

int os_thread_alive(const os_thread *t) { return __atomic_load_n(&t->alive, __ATOMIC_ACQUIRE) != 0; }

/* ---- CPU times ---- */

// utime and stime of a thread of this process, in clock ticks, from
// /proc/self/task/<tid>/stat.
static int read_task_times(uint32_t tid, uint64_t *utime, uint64_t *stime)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n;
    do
        n = pread(fd, buf, sizeof buf - 1, 0);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    char *p = strrchr(buf, ')');
    if (!p)
        return -1;
    p++;
    // Fields from 3 (state) on; utime is field 14, stime 15.
    unsigned long long ut, st;
    if (sscanf(p, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
        return -1;
    *utime = ut;
    *stime = st;
    return 0;
}

int os_get_thread_times(os_thread *t, int *kind, uint64_t *kernel_us, uint64_t *user_us)
{
    uint64_t k, u;
    if (!t || t->tid == os_thread_self_id()) {
        struct rusage ru;
        if (getrusage(RUSAGE_THREAD, &ru) != 0)
            return -1;
        k = (uint64_t)ru.ru_stime.tv_sec * 1000000u + (uint64_t)ru.ru_stime.tv_usec;
        u = (uint64_t)ru.ru_utime.tv_sec * 1000000u + (uint64_t)ru.ru_utime.tv_usec;
    } else {
        if (!os_thread_alive(t))
            return -1;
        uint64_t ut, st;
        if (read_task_times(t->tid, &ut, &st) != 0)
            return -1;
        static long hz = sysconf(_SC_CLK_TCK);
        k = st * 1000000u / (uint64_t)hz;
        u = ut * 1000000u / (uint64_t)hz;
    }
    if (kind)
        *kind = 2;
    if (kernel_us)
        *kernel_us = k;
    if (user_us)
        *user_us = u;
    return 0;
}

/* ---- instruction-pointer sampling and thread snapshots ----
 * The sampler sends a signal to the thread; its handler stores the
 * interrupted RIP (or copies registers and stack into the sampler's
 * snapshot) and wakes the sampler. One request at a time (the register
 * lock); a handler that comes too late for its request finds the request
 * gone and stores nothing. */

static os_lock register_lock;
static int sample_signo;
static struct {
    uint32_t target;     // thread asked for
    uint32_t pending;    // 1 while a request waits for its handler
    uint32_t done;       // futex word: the handler has stored its answer
    uintptr_t pc;
    os_thread_snap *snap; // a snapshot request, else a pc request
} sample;

// The System V red zone: a leaf may keep data below its stack pointer.
#define RED_ZONE 128
#define PAGE_BYTES 4096u
#define GUARD_PAGES_SKIPPED 16

void os_thread_snap_from(const ucontext_t *uc, os_thread_snap *s)
{
    memcpy(s->gregs, uc->uc_mcontext.gregs, sizeof s->gregs);
    s->has_fp = uc->uc_mcontext.fpregs != nullptr;
    if (s->has_fp)
        memcpy(&s->fp, uc->uc_mcontext.fpregs, sizeof s->fp);
    uintptr_t sp = (uintptr_t)uc->uc_mcontext.gregs[REG_RSP];
    s->stack_start = sp > RED_ZONE ? sp - RED_ZONE : 0;
    s->stack_len = 0;
    if (!s->stack || !s->stack_cap)
        return;
    // After an overflow the stack pointer lies in the guard pages: the
    // stack starts at the first page above them that can be read.
    for (int page = 0; page < GUARD_PAGES_SKIPPED && s->stack_len == 0; page++) {
        if (page)
            s->stack_start = (s->stack_start | (PAGE_BYTES - 1)) + 1;
        s->stack_len = os_mem_read(s->stack, s->stack_start, s->stack_cap);
    }
}

static void sample_handler(int, siginfo_t *, void *uc)
{
    int saved = errno;
    uint32_t one = 1;
    if (__atomic_load_n(&sample.target, __ATOMIC_ACQUIRE) == os_thread_self_id() &&
        __atomic_compare_exchange_n(&sample.pending, &one, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        if (sample.snap)
            os_thread_snap_from((const ucontext_t *)uc, sample.snap);
        else
            sample.pc = (uintptr_t)((ucontext_t *)uc)->uc_mcontext.gregs[REG_RIP];
        __atomic_store_n(&sample.done, 1, __ATOMIC_RELEASE);
        os_futex_wake(&sample.done, 1);
    }
    errno = saved;
}

// Register lock held: asks tid's handler and waits up to ms for it. True when
// the handler answered.
static bool sample_request(uint32_t tid, os_thread_snap *snap, int64_t ms)
{
    sample.done = 0;
    sample.snap = snap;
    __atomic_store_n(&sample.target, tid, __ATOMIC_RELEASE);
    __atomic_store_n(&sample.pending, 1, __ATOMIC_RELEASE);
    if (syscall(SYS_tgkill, getpid(), tid, sample_signo) == 0) {
        struct timespec deadline = os_deadline_ms(ms);
        while (!__atomic_load_n(&sample.done, __ATOMIC_ACQUIRE)) {
            if (os_futex_wait(&sample.done, 0, &deadline) == -ETIMEDOUT)
                break;
        }
    }
    uint32_t one = 1;
    bool answered = false;
    // Withdraw the request; when the handler claimed it first, its answer is ours.
    if (!__atomic_compare_exchange_n(&sample.pending, &one, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        while (!__atomic_load_n(&sample.done, __ATOMIC_ACQUIRE))
            __builtin_ia32_pause();
        answered = true;
    }
    __atomic_store_n(&sample.target, 0, __ATOMIC_RELEASE);
    sample.snap = nullptr;
    return answered;
}

uintptr_t os_thread_get_pc(os_thread *t)
{
    if (!t || !os_thread_alive(t) || t->tid == os_thread_self_id())
        return 0;
    os_lock_lock(&register_lock);
    uintptr_t pc = sample_request(t->tid, nullptr, 2) ? sample.pc : 0;
    os_lock_unlock(&register_lock);
    return pc;
}

bool os_thread_capture(uint32_t tid, os_thread_snap *s, int64_t ms)
{
    if (tid == 0 || tid == os_thread_self_id())
        return false;
    // The lock's holder may be the thread that crashed: tried, never waited on.
    struct timespec deadline = os_deadline_ms(ms);
    while (!os_lock_trylock(&register_lock)) {
        if (os_deadline_passed(&deadline))
            return false;
        yarx_msleep(1);
    }
    bool ok = sample_request(tid, s, ms);
    os_lock_unlock(&register_lock);
    return ok;
}

/* ---- names and priority ---- */

const char *os_thread_name(void) { return self_name; }

void os_raise_thread_name(uint32_t tid, const char *name)
{
    char kname[16];
    snprintf(kname, sizeof kname, "%s", name);
    if (tid == os_thread_self_id()) {
        snprintf(self_name, sizeof self_name, "%s", name);
        pthread_setname_np(pthread_self(), kname);
        return;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u/comm", tid);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t r = write(fd, kname, strlen(kname));
        (void)r;
        close(fd);
    }
}

void os_thread_set_name(const char *name) { os_raise_thread_name(os_thread_self_id(), name); }

// Levels 1..5 (below normal .. time critical) as nice values. Best effort: a
// refusal (no CAP_SYS_NICE) leaves the priority as it was.
void os_thread_set_priority(int level)
{
    static const int nice_of[6] = {0, 5, 0, -5, -10, -15};
    if (level < 1 || level > 5)
        return;
    setpriority(PRIO_PROCESS, (id_t)os_thread_self_id(), nice_of[level]);
}

void os_thread_exit(void) { pthread_exit(nullptr); }

void os_angel_hook(void) {}

/* ---- thread start ---- */

struct thread_start {
    const char *name;
    os_thread_start_fn fn;
    void *arg;
    int level;
    os_handshake started; // the new thread's id, 0 until it runs
};

static void *__thread_entry(void *p)
{
    thread_start *ts = (thread_start *)p;
    if (ts->name) {
        char cut[32];
        snprintf(cut, sizeof cut, "%s", ts->name); // a name of 32 or more keeps its first 31
        os_thread_set_name(cut);
    }
    if (ts->level >= 1 && ts->level <= 5)
        os_thread_set_priority(ts->level);
    // Crash handlers run on it; the exit hook frees it.
    if (os_thread_arm_exit_hook())
        os_altstack_ensure();
    os_thread_start_fn fn = ts->fn;
    void *arg = ts->arg;
    os_handshake_finish(&ts->started, os_thread_self_id());
    // The record lived on the creator's stack and may be gone from here on.
    fn(arg);
    return nullptr;
}

static int create_detached(void *(*entry)(void *), void *arg, size_t stack_bytes)
{
    pthread_attr_t a;
    pthread_t t;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    if (stack_bytes && pthread_attr_setstacksize(&a, stack_bytes) != 0) {
        pthread_attr_destroy(&a);
        return -1;
    }
    int r = pthread_create(&t, &a, entry, arg);
    pthread_attr_destroy(&a);
    return r == 0 ? 0 : -1;
}

int os_thread_create(uint32_t *tid, void *(*entry)(void *), void *arg)
{
    if (create_detached(entry, arg, 0) != 0)
        return -1;
    if (tid)
        *tid = 0;
    return 0;
}

int __thread_create(uint32_t *tid, const char *name, unsigned level, os_thread_start_fn fn, void *arg)
{
    return __thread_create_sized(tid, name, level, 0, fn, arg);
}

int __thread_create_sized(uint32_t *tid, const char *name, unsigned level, size_t stack_bytes, os_thread_start_fn fn,
                          void *arg)
{
    if (level > 5)
        return -EINVAL;
    thread_start ts = {name, fn, arg, (int)level, {}};
    os_handshake_init(&ts.started, 0);
    int r = create_detached(__thread_entry, &ts, stack_bytes);
    if (r == 0) {
        uint32_t started = (uint32_t)os_handshake_wait(&ts.started, 0, -1);
        if (tid)
            *tid = started;
    }
    os_handshake_fini(&ts.started);
    return r;
}

/* ---- start-up ---- */

void os_thread_init(void)
{
    os_lock_init(&register_lock);
    if (pthread_key_create(&exit_key, thread_exit_hook) != 0)
        abort();
    sample_signo = SIGRTMIN + 4;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = sample_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sample_signo, &sa, nullptr);
}

/* ---- exports ---- */


struct yarx_lock *yarx_lock_create(int recursive)
{
    os_lock *lk = (os_lock *)yarx_malloc(sizeof(*lk));
    if (!lk)
        return nullptr;
    if (recursive)
        os_lock_init_recursive(lk);
    else
        os_lock_init(lk);
    return lk;
}

void yarx_lock_destroy(struct yarx_lock *lock)
{
    os_lock_destroy(lock);
    yarx_free(lock);
}

void yarx_lock_lock(struct yarx_lock *lock) { os_lock_lock(lock); }
int yarx_lock_trylock(struct yarx_lock *lock) { return os_lock_trylock(lock); }
void yarx_lock_unlock(struct yarx_lock *lock) { os_lock_unlock(lock); }

uintptr_t yarx_thread_self(void) { return os_thread_self_id(); }
uintptr_t yarx_thread_self_id(void) { return os_thread_self_id(); }

int yarx_get_thread_times(struct yarx_thread *thread, int *kind, uint64_t *kernel_us, uint64_t *user_us)
{
    return os_get_thread_times(thread, kind, kernel_us, user_us);
}

static void sleep_until(struct timespec deadline)
{
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void yarx_msleep(uint32_t ms) { sleep_until(os_deadline_ms(ms)); }

void yarx_usleep(uint32_t us)
{
    if (us == 0)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += us / 1000000u;
    ts.tv_nsec += (long)(us % 1000000u) * 1000;
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000;
    }
    sleep_until(ts);
}

