/*
 * Checks the locks, thread creation, thread handles and sleeps. Lock ownership belongs to a
 * thread, so the lock tests use a second thread to see whether a lock is really held or free.
 * Misuse that must stop the process runs inside a death test, with the log sent to stderr where
 * the message can be matched. Started threads report back through a StartProbe, filled by probe_fn
 * and read after wait_done. SpinningThread supplies a busy thread with an open handle for the time
 * and instruction-pointer tests.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "os/linux/kernel/cond.h"
#include "os/linux/kernel/thread.h"
#include "tests/support/log_capture.h"

namespace {

/* ---- locks ---- */

TEST(Lock, OwnerTrylockFailsWithEbusyOthersFailSilently)
{
    // The argument selects the kind: 0 for a plain lock, 1 for a recursive one.
    yarx_lock *lk = yarx_lock_create(0);
    ASSERT_NE(lk, nullptr);
    yarx_lock_lock(lk);
    *yarx_errno_ptr() = 0;
    // The owner asking again is told EBUSY, while another thread below gets the same 0 with its
    // errno cell left alone.
    EXPECT_EQ(yarx_lock_trylock(lk), 0);
    EXPECT_EQ(*yarx_errno_ptr(), EBUSY);

    std::thread([&] {
        *yarx_errno_ptr() = 77;
        EXPECT_EQ(yarx_lock_trylock(lk), 0);
        EXPECT_EQ(*yarx_errno_ptr(), 77); // busy: the cell is untouched
    }).join();

    yarx_lock_unlock(lk);
    std::thread([&] {
        EXPECT_EQ(yarx_lock_trylock(lk), 1);
        // The thread that took the lock must also release it, as an unlock by any other thread is
        // fatal for a plain lock.
        yarx_lock_unlock(lk);
    }).join();
    yarx_lock_destroy(lk);
}

TEST(Lock, RecursiveLockNeedsAsManyUnlocks)
{
    yarx_lock *lk = yarx_lock_create(1);
    yarx_lock_lock(lk);
    // The depth goes 1, 2, 3 with the three takes; a trylock by the holder counts like a lock. Two
    // unlocks bring it to 1, so the other thread is still refused until the third.
    EXPECT_EQ(yarx_lock_trylock(lk), 1);
    yarx_lock_lock(lk);
    yarx_lock_unlock(lk);
    yarx_lock_unlock(lk);
    std::thread([&] { EXPECT_EQ(yarx_lock_trylock(lk), 0); }).join(); // still held once
    yarx_lock_unlock(lk);
    std::thread([&] {
        EXPECT_EQ(yarx_lock_trylock(lk), 1);
        yarx_lock_unlock(lk);
    }).join();
    yarx_lock_destroy(lk);
}

TEST(Lock, ExcludesUnderContention)
{
    yarx_lock *lk = yarx_lock_create(0);
    // Deliberately not atomic: if two threads were ever inside together, increments could be lost
    // and the sum fall short of 4 * 50000 = 200000.
    long counter = 0;
    std::thread t[4];
    for (auto &x : t)
        x = std::thread([&] {
            for (int i = 0; i < 50000; i++) {
                yarx_lock_lock(lk);
                counter++;
                yarx_lock_unlock(lk);
            }
        });
    for (auto &x : t)
        x.join();
    EXPECT_EQ(counter, 200000);
    yarx_lock_destroy(lk);
}

// Holders take a recursive lock twice while others wait on it: the count
// shows no two holders overlapped, and each unlock of a nested take keeps
// the lock held.
TEST(Lock, RecursiveExcludesUnderContention)
{
    yarx_lock *lk = yarx_lock_create(1);
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::thread t[4];
    for (auto &x : t)
        x = std::thread([&] {
            for (int i = 0; i < 20000; i++) {
                yarx_lock_lock(lk);
                yarx_lock_lock(lk);
                if (inside.fetch_add(1) != 0)
                    overlap = true;
                // From here the lock is held only by the first take. If this unlock released it,
                // another thread could enter while inside is still 1 and set overlap.
                yarx_lock_unlock(lk);
                counter++;
                // This has to precede the last unlock, or the next holder could still see 1 and
                // report an overlap that did not happen.
                inside.fetch_sub(1);
                yarx_lock_unlock(lk);
            }
        });
    for (auto &x : t)
        x.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, 80000);
    yarx_lock_destroy(lk);
}

// An unlock by a thread that does not hold a recursive lock leaves it held.
TEST(Lock, RecursiveUnlockByANonHolderDoesNothing)
{
    yarx_lock *lk = yarx_lock_create(1);
    yarx_lock_lock(lk);
    std::thread([&] {
        yarx_lock_unlock(lk);
        // The stray unlock must leave the depth alone: the lock is still refused here, and the
        // holder's single unlock below then frees it.
        EXPECT_EQ(yarx_lock_trylock(lk), 0);
    }).join();
    yarx_lock_unlock(lk);
    std::thread([&] {
        EXPECT_EQ(yarx_lock_trylock(lk), 1);
        yarx_lock_unlock(lk);
    }).join();
    yarx_lock_destroy(lk);
}

TEST(LockDeathTest, UnlockByANonHolderIsFatal)
{
    auto run = [] {
        // EXPECT_DEATH matches only what the dying process writes to stderr, so the log has to go
        // there.
        yarx_set_vlog_func(stderr_sink);
        yarx_lock *lk = yarx_lock_create(0);
        yarx_lock_lock(lk);
        std::thread([&] { yarx_lock_unlock(lk); }).join();
    };
    // The pattern includes the position of the check in thread.cc, so it must be updated when code
    // above that check moves. The condition in the message is the one that was true when the check
    // fired.
    EXPECT_DEATH(run(), "cut here.*\nBUG\\(thread-thread/0x[0-9a-f]+\\): os/linux/kernel/thread.cc:352, "
                        "caller=0x[0-9a-f]+\nlk->owner_threadid != GetCurrentThreadId \\(\\)");
}

TEST(LockDeathTest, UnlockOfAFreeLockIsFatal)
{
    auto run = [] {
        yarx_set_vlog_func(stderr_sink);
        yarx_lock *lk = yarx_lock_create(0);
        yarx_lock_unlock(lk);
    };
    // A free lock has no owner, so it trips the same check as an unlock by the wrong thread.
    EXPECT_DEATH(run(), "lk->owner_threadid != GetCurrentThreadId \\(\\)");
}

TEST(LockDeathTest, RelockByTheOwnerStopsInsteadOfProceeding)
{
    auto run = [] {
        yarx_set_vlog_func(stderr_sink);
        yarx_lock *lk = yarx_lock_create(0);
        yarx_lock_lock(lk);
        // The condition is the reverse here: a plain lock already owned by the caller must neither
        // be granted again nor leave the thread waiting for itself.
        yarx_lock_lock(lk);
    };
    EXPECT_DEATH(run(), "lk->owner_threadid == GetCurrentThreadId \\(\\)");
}

/* ---- threads ---- */

struct StartProbe {
    // Atomic because the test that expects no start reads it without the lock. The plain fields
    // are read only after wait_done has seen done under lk.
    std::atomic<int> ran{0};
    std::string name;
    int nice_value = 0;
    uint32_t tid = 0;
    os_lock lk;
    cond cv;
    int done = 0;
    StartProbe() { os_lock_init(&lk); __cond_init(&cv); }
    ~StartProbe() { __cond_fini(&cv); os_lock_destroy(&lk); }
    void wait_done()
    {
        os_lock_lock(&lk);
        // The loop covers a thread that finished before the wait began, when no signal would come
        // any more, as well as a wake-up with done still 0.
        while (!done)
            __cond_wait(&cv, &lk);
        os_lock_unlock(&lk);
    }
};

static void probe_fn(void *arg)
{
    StartProbe *p = (StartProbe *)arg;
    p->name = os_thread_name();
    p->tid = os_thread_self_id();
    errno = 0;
    // On Linux, nice values belong to threads, and 0 here means the calling thread.
    p->nice_value = getpriority(PRIO_PROCESS, 0);
    p->ran = 1;
    os_lock_lock(&p->lk);
    p->done = 1;
    // Signalling with the lock held keeps cv alive: wait_done cannot return, and the test cannot
    // destroy the probe, before the lock is released.
    __cond_signal(&p->cv);
    os_lock_unlock(&p->lk);
}

TEST(Thread, CreateRefusesLevelAboveFiveAndStartsNothing)
{
    StartProbe p;
    uint32_t tid = 0;
    EXPECT_EQ(__thread_create(&tid, "never", 6, probe_fn, &p), -EINVAL);
    // Gives a wrongly started thread 20 ms to show itself while p still exists.
    usleep(20000);
    EXPECT_EQ(p.ran.load(), 0);
}

TEST(Thread, NamesAreKeptWholeUpTo31AndCutBeyond)
{
    struct Case { std::string given; std::string kept; } cases[] = {
        {std::string(31, 'a'), std::string(31, 'a')},
        {std::string(32, 'b'), std::string(31, 'b')},
        {std::string(40, 'c'), std::string(31, 'c')},
        {"short", "short"},
    };
    for (const auto &c : cases) {
        StartProbe p;
        uint32_t tid = 0;
        // The 32-character name loses one character and the 40-character name nine; neither makes
        // creation fail.
        ASSERT_EQ(__thread_create(&tid, c.given.c_str(), 0, probe_fn, &p), 0);
        p.wait_done();
        EXPECT_EQ(p.name, c.kept);
        // The id handed to the creator must be the one the new thread sees for itself.
        EXPECT_EQ(tid, p.tid);
        EXPECT_NE(tid, 0u);
    }
}

static void name_probe(void *arg)
{
    char *out = (char *)arg;
    // Linux keeps 15 characters and a terminator, hence 16 bytes. Byte 31 of the same buffer lies
    // beyond them and serves as the finished flag.
    pthread_getname_np(pthread_self(), out, 16);
    __atomic_store_n(&out[31], 1, __ATOMIC_RELEASE);
}

TEST(Thread, KernelGetsTheFirstFifteenCharacters)
{
    char out[32] = {};
    uint32_t tid;
    ASSERT_EQ(__thread_create(&tid, "a-long-queue-thread-name", 0, name_probe, out), 0);
    // The acquire load pairs with the release store, so the name is complete once the flag is
    // seen. Waiting also keeps out, a local array, alive until the thread's last access to it.
    while (!__atomic_load_n(&out[31], __ATOMIC_ACQUIRE))
        usleep(100);
    EXPECT_STREQ(out, "a-long-queue-th");
}

TEST(Thread, UnnamedThreadStaysUnnamedAndLevelZeroKeepsPriority)
{
    StartProbe p;
    uint32_t tid;
    errno = 0;
    // A new thread inherits the nice value of its creator, so level 0 must show the same number as
    // here.
    int mine = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(__thread_create(&tid, nullptr, 0, probe_fn, &p), 0);
    p.wait_done();
    EXPECT_EQ(p.name, "");
    EXPECT_EQ(p.nice_value, mine);
}

TEST(Thread, BelowNormalLevelLowersThePriority)
{
    StartProbe p;
    uint32_t tid;
    ASSERT_EQ(__thread_create(&tid, "low", 1, probe_fn, &p), 0);
    p.wait_done();
    // A higher nice value means a lower priority, and raising it needs no privilege.
    EXPECT_GT(p.nice_value, 0);
}

TEST(Thread, SelfIdIsTheKernelThreadId)
{
    EXPECT_EQ(yarx_thread_self_id(), (uintptr_t)gettid());
    EXPECT_EQ(yarx_thread_self(), yarx_thread_self_id());
    uintptr_t other = 0;
    std::thread([&] { other = yarx_thread_self_id(); }).join();
    EXPECT_NE(other, yarx_thread_self_id());
}

static void spin_until_stopped(void *arg)
{
    auto *stop = (std::atomic<int> *)arg;
    // volatile makes the compiler keep the additions, so the thread really uses processor time.
    volatile uint64_t x = 0;
    while (!stop->load(std::memory_order_relaxed))
        x = x + 1;
}

struct SpinningThread {
    std::atomic<int> stop{0};
    std::atomic<os_thread *> handle{nullptr};
    std::thread t;
    // The handle must be opened by the thread it stands for. The constructor returns only once it
    // is set, so a test can use it at once.
    SpinningThread()
    {
        t = std::thread([this] {
            handle = os_thread_open_self();
            spin_until_stopped(&stop);
        });
        while (!handle.load())
            usleep(100);
    }
    ~SpinningThread()
    {
        // The order matters: the thread ends only after stop is set, and the handle is given back
        // after the join.
        stop = 1;
        t.join();
        os_thread_handle_put(handle);
    }
};

TEST(Thread, TimesOfAnotherThreadGrowWhileItRuns)
{
    SpinningThread s;
    int kind = 0;
    uint64_t k0, u0, k1, u1;
    ASSERT_EQ(yarx_get_thread_times(s.handle, &kind, &k0, &u0), 0);
    EXPECT_EQ(kind, 2);
    usleep(100000);
    ASSERT_EQ(yarx_get_thread_times(s.handle, nullptr, &k1, &u1), 0);
    EXPECT_GE(k1, k0);
    // The growth is checked on the sum, because time may be charged to either the user or the
    // kernel side; the kernel part alone may stand still.
    EXPECT_GT(u1 + k1, u0 + k0);
}

TEST(Thread, TimesOfAnEndedThreadFailAndWriteNothing)
{
    os_thread *h = nullptr;
    // The join comes first, so the handle certainly refers to an ended thread; it stays usable
    // until it is put back.
    std::thread([&] { h = os_thread_open_self(); }).join();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_thread_alive(h), 0);
    uint64_t k = 123, u = 456;
    *yarx_errno_ptr() = 0;
    EXPECT_EQ(yarx_get_thread_times(h, nullptr, &k, &u), -1);
    // Both outputs keep their preset values, and the errno cell stays 0 although the call returns
    // -1.
    EXPECT_EQ(k, 123u);
    EXPECT_EQ(u, 456u);
    EXPECT_EQ(*yarx_errno_ptr(), 0);
    os_thread_handle_put(h);
}

TEST(Thread, CallingThreadTimesNeedNoHandle)
{
    uint64_t k = 0, u = 0;
    EXPECT_EQ(yarx_get_thread_times(nullptr, nullptr, &k, &u), 0);
    os_thread *self = os_thread_open_self();
    EXPECT_EQ(os_thread_alive(self), 1);
    // A null output is skipped, so a caller can ask for one of the two times.
    EXPECT_EQ(yarx_get_thread_times(self, nullptr, &k, nullptr), 0);
    os_thread_handle_put(self);
}

TEST(Thread, SampledInstructionAddressLiesInTheSpinLoop)
{
#ifdef YARX_UNDER_TSAN
    // ThreadSanitizer catches the sampling signal and runs the handler later,
    // at the thread's next atomic operation or interceptor; the spinning
    // thread spends most of its time inside the runtime's __tsan_atomic32_load,
    // so the interrupted RIP handed to the handler lies in libtsan, not here.
    GTEST_SKIP() << "instruction-pointer sampling by signal: TSan defers the handler "
                    "and the sampled RIP lies in its runtime";
#endif
    SpinningThread s;
    uintptr_t lo = (uintptr_t)&spin_until_stopped;
    // A sample gives up after about 2 ms; on a loaded machine the target may
    // not run that soon, so only samples that came back are judged.
    int inside = 0, taken = 0;
    // Stops at 20 good samples or 2000 tries; at about 2 ms for a failed try that is some 4
    // seconds at worst.
    for (int i = 0; i < 2000 && taken < 20; i++) {
        uintptr_t pc = os_thread_get_pc(s.handle);
        if (pc == 0)
            continue;
        taken++;
        if (pc >= lo && pc < lo + 512)
            inside++;
    }
    ASSERT_GT(taken, 0);
    // One hit is enough: a sample may also land in a function the loop calls, such as the atomic
    // load in an unoptimised build.
    EXPECT_GT(inside, 0);
    EXPECT_EQ(os_thread_get_pc(nullptr), 0u);
}

TEST(Thread, SleepsWaitAtLeastTheirTime)
{
    uint64_t t0 = yarx_tick_us();
    yarx_usleep(0);
    yarx_usleep(2000);
    uint64_t t1 = yarx_tick_us();
    // Only lower limits are checked, since the scheduler may wake a sleeper late. The zero sleep
    // adds nothing to the 2000 us expected.
    EXPECT_GE(t1 - t0, 2000u);
    yarx_msleep(3);
    EXPECT_GE(yarx_tick_us() - t1, 3000u);
}

} // namespace
