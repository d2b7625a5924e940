// The thread layer: locks, thread start, names, identity, CPU times and
// instruction-pointer sampling, and the per-thread exit hook.
#pragma once

#include <sched.h>
#include <time.h>

#include <pthread.h>
#include <sys/single_threaded.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "yarx.h"

// The lock behind every mutex of the library.
// Owner-checked (recursive == 0): owner_threadid is the lock itself, a futex
// word holding the holder's kernel id (0 while free), with OS_LOCK_WAITERS
// set while a thread may sleep on it. It is taken by a compare-exchange
// from 0 to the caller's id and left by one from that id back to 0; only
// the holder changes it away from its id, so a thread that reads its own id
// there holds the lock; others read it without the lock only for that
// comparison. The owner never takes it twice.
// Recursive (recursive == 1): the same futex word, taken and left the same
// way, with no checks at all; depth counts the holder's takes and is read
// and written by the holder only, so the word goes back to 0 at the last
// unlock. An unlock by a thread that does not hold it does nothing.
#define OS_LOCK_WAITERS 0x80000000u
struct yarx_lock {
    int32_t recursive;
    uint32_t owner_threadid;
    uint32_t depth; // recursive only: the holder's takes, 0 while free
};
typedef struct yarx_lock os_lock;

void os_lock_init(os_lock *lk);
void os_lock_init_recursive(os_lock *lk);
void os_lock_destroy(os_lock *lk);
int os_lock_trylock(os_lock *lk); // 1 taken, 0 not (EBUSY in the cell for the owner)
// The checks, the waits and the recursive kind, out of line.
void os_lock_lock_slow(os_lock *lk);
void os_lock_unlock_slow(os_lock *lk);

// The calling thread's kernel id (gettid), cached per thread.
extern __thread uint32_t os_self_tid __attribute__((tls_model("initial-exec")));
uint32_t os_thread_fetch_id(void);
static inline uint32_t os_thread_self_id(void)
{
    uint32_t t = os_self_tid;
    return t ? t : os_thread_fetch_id();
}

// A free owner-checked lock is taken inline; everything else out of line.
// While the process has one thread (glibc's flag, cleared for good before a
// second thread starts) nobody else can touch the word, so it is changed
// without a locked instruction, as glibc's own mutex does.
static inline void os_lock_lock(os_lock *lk)
{
    if (__builtin_expect(!lk->recursive, 1)) {
        uint32_t self = os_thread_self_id();
        if (__libc_single_threaded) {
            if (__atomic_load_n(&lk->owner_threadid, __ATOMIC_RELAXED) == 0) {
                __atomic_store_n(&lk->owner_threadid, self, __ATOMIC_RELAXED);
                return;
            }
        } else {
            uint32_t free_word = 0;
            if (__atomic_compare_exchange_n(&lk->owner_threadid, &free_word, self, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED))
                return;
        }
    }
    os_lock_lock_slow(lk);
}

// The holder's id back to 0 inline when nobody waits; the rest out of line.
static inline void os_lock_unlock(os_lock *lk)
{
    if (__builtin_expect(!lk->recursive, 1)) {
        uint32_t self = os_thread_self_id();
        if (__libc_single_threaded) {
            if (__atomic_load_n(&lk->owner_threadid, __ATOMIC_RELAXED) == self) {
                __atomic_store_n(&lk->owner_threadid, 0, __ATOMIC_RELAXED);
                return;
            }
        } else if (__atomic_compare_exchange_n(&lk->owner_threadid, &self, 0, false, __ATOMIC_RELEASE,
                                               __ATOMIC_RELAXED)) {
            return;
        }
    }
    os_lock_unlock_slow(lk);
}

static inline bool os_lock_held_by_me(const os_lock *lk)
{
    return (__atomic_load_n(&lk->owner_threadid, __ATOMIC_RELAXED) & ~OS_LOCK_WAITERS) == os_thread_self_id();
}

// A handle on a thread: reference counted; alive is cleared by the thread's
// exit hook. The kernel id alone is not enough since Linux reuses ids.
struct yarx_thread {
    int refs;
    int alive;
    uint32_t tid;
    pthread_t pthread;
};
typedef struct yarx_thread os_thread;

// A handle on the calling thread (one reference); null when memory is short.
os_thread *os_thread_open_self(void);
void os_thread_handle_get(os_thread *t);
void os_thread_handle_put(os_thread *t);
int os_thread_alive(const os_thread *t);
// The thread's current instruction address; 0 when it cannot be read.
uintptr_t os_thread_get_pc(os_thread *t);

// A thread's registers and the top of its stack, copied at one instant.
struct os_thread_snap {
    gregset_t gregs;
    struct _libc_fpstate fp; // valid when has_fp
    int has_fp;
    uintptr_t stack_start; // the lowest byte copied: the stack pointer less the red zone
    size_t stack_len;      // bytes copied
    uint8_t *stack;        // the caller's buffer of stack_cap bytes
    size_t stack_cap;
};
// From a context this thread holds (its own, or one a signal handed it):
// registers and the stack above the context's stack pointer, up to the
// buffer's size or the first byte that cannot be read.
void os_thread_snap_from(const ucontext_t *uc, os_thread_snap *s);
// The same for thread tid of this process, which the sampling signal stops
// only while its handler copies. Waits at most ms for the sampler's lock and
// as long again for the handler: true when copied, false (nothing copied)
// when the thread is gone, blocks the signal or is the caller.
bool os_thread_capture(uint32_t tid, os_thread_snap *s, int64_t ms);
int os_get_thread_times(os_thread *t, int *kind, uint64_t *kernel_us, uint64_t *user_us);

typedef void (*os_thread_start_fn)(void *arg);

// Starts a detached thread that names itself (full name kept, the kernel
// gets the first 15 characters) and sets its priority level, then runs
// fn(arg). Returns once the new thread has begun: 0; -EINVAL for a level
// above 5; -1 when the platform refuses the thread.
int __thread_create(uint32_t *tid, const char *name, unsigned level, os_thread_start_fn fn, void *arg);
// The same on a stack of stack_bytes (0: the platform's default size).
int __thread_create_sized(uint32_t *tid, const char *name, unsigned level, size_t stack_bytes, os_thread_start_fn fn,
                          void *arg);
int os_thread_create(uint32_t *tid, void *(*entry)(void *), void *arg);
void os_thread_set_name(const char *name);
void os_raise_thread_name(uint32_t tid, const char *name);
// The calling thread's full name as the library set it; "" when unnamed.
const char *os_thread_name(void);
void os_thread_set_priority(int level);
[[noreturn]] void os_thread_exit(void);
void os_angel_hook(void);
// Start-up of the thread layer.
void os_thread_init(void);

// The thread-exit hook. One pthread key's destructor runs it once per thread
// that used the library, in this order:
//  1. OS_EXIT_KEYS: the thread-local key destructors (they may still call
//     into the library, fail calls and read the error cell);
//  2. the hook marks itself ran: from here on nothing new is armed and late
//     calls get a static error cell;
//  3. the thread's slot array is freed;
//  4. OS_EXIT_CACHES: per-thread state that calls may have taken until
//     step 2 (the thread's brief-reference count);
//  5. the thread's handle is marked dead and its reference dropped.
// Start-up wires the work of higher layers in before any thread can end.
enum os_exit_step { OS_EXIT_KEYS, OS_EXIT_CACHES, OS_EXIT_STEPS };
void os_thread_set_exit_work(os_exit_step step, void (*work)(void));

// Makes sure the calling thread's exit hook will run. Returns false once the
// hook has already run for this thread (late calls from other exit handlers).
bool os_thread_arm_exit_hook(void);

// Lets another thread ready on this processor run first (a spinning wait's courtesy).
static inline void os_thread_yield(void) { sched_yield(); }

// Gives the processor up briefly (the kernel's timer slack, some tens of
// microseconds): for a thread that keeps losing a race to others.
static inline void os_thread_nap(void)
{
    struct timespec ts = {0, 1000};
    nanosleep(&ts, nullptr);
}
