/*
 * Exercises a read-write lock on two levels: an rwlock, which pairs a semaphore with a writer
 * mutex and an upgrade flag, and the rw_semaphore on its own. The tests compare the raw count,
 * flag, mutex owner and wait list with the values each kind of hold must produce. Concurrent tests
 * poll until threads are in the wait list, release the blocking hold and then check who got in and
 * in what order. A stress test mixes all kinds of holds on one lock. Cases that must abort, and a
 * race that must not, run in child processes judged by signal, exit code or stderr.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/linux/kernel/rwlock.h"

namespace {

// As a signed number this is 1 - 2^32: the low half counts the one active holder and the high half
// makes the count negative.
constexpr intptr_t kWriteBias = (intptr_t)0xFFFFFFFF00000001ull;
// Adding 1 gives the same bits as kWriteBias, so one reader with waiters and a lone writer look
// alike. Tests that must tell them apart also check the queue length or a flag.
constexpr intptr_t kWaitingBias = (intptr_t)0xFFFFFFFF00000000ull;

intptr_t count_of(const rw_semaphore *sem) { return __atomic_load_n(&sem->count, __ATOMIC_SEQ_CST); }
intptr_t count_of(const rwlock *lk) { return count_of(&lk->sem); }
int32_t upgrade_of(const rwlock *lk) { return __atomic_load_n(&lk->upgrade, __ATOMIC_SEQ_CST); }
// Looks at the owner field instead of trying the lock, since yarx_rwlock_trywrlock blocks while
// another thread holds the mutex.
bool writer_mutex_free(const rwlock *lk) { return __atomic_load_n(&lk->writer_lock.owner_threadid, __ATOMIC_SEQ_CST) == 0; }

// Waiters listed in the semaphore, counted under its wait lock.
int queued(rw_semaphore *sem)
{
    int n = 0;
    // Other threads may be linking or unlinking themselves, and a walk without the lock could
    // follow a changing link.
    os_lock_lock(&sem->wait_lock);
    list_for_each(p, &sem->wait_list) n++;
    os_lock_unlock(&sem->wait_lock);
    return n;
}
int queued(rwlock *lk) { return queued(&lk->sem); }

// Has no timeout, so the awaited state must be sure to come. It must also last until it is seen: a
// state shorter than the 100 microsecond pause can be missed.
template <class Pred> void wait_until(Pred pred)
{
    while (!pred())
        yarx_usleep(100);
}

struct RwlockTest : ::testing::Test {
    rwlock *lk = yarx_rwlock_create();
    // The lock is created before SetUp runs. The check sits here because a fatal assertion cannot
    // be used in a constructor; on failure the test body is skipped, but the destructor still runs
    // and therefore tests for null.
    void SetUp() override { ASSERT_NE(lk, nullptr); }
    ~RwlockTest() override
    {
        if (lk)
            yarx_rwlock_destroy(lk);
    }
    // Call it only when no other thread is using the lock. A zero count alone would not reveal a
    // mutex still owned or an upgrade flag left set.
    void expect_free()
    {
        EXPECT_EQ(count_of(lk), 0);
        EXPECT_EQ(upgrade_of(lk), 0);
        EXPECT_TRUE(writer_mutex_free(lk));
        EXPECT_EQ(queued(lk), 0);
    }
};

/* ---- count values of single-threaded holds ---- */

struct HoldCase {
    const char *name;
    // take must leave exactly the state described by the fields below, and release must undo it
    // fully, because the next row reuses the same lock.
    void (*take)(rwlock *);
    void (*release)(rwlock *);
    intptr_t count;
    // Tells an upgraded writer (1) from one that locked directly (0); count and mutex are the same
    // for both.
    int32_t upgrade;
    bool writer_mutex_held;
};

const HoldCase kHoldCases[] = {
    {"free", [](rwlock *) {}, [](rwlock *) {}, 0, 0, false},
    {"one reader", [](rwlock *l) { yarx_rwlock_rdlock(l); }, [](rwlock *l) { yarx_rwlock_rdunlock(l); }, 1, 0, false},
    {"two readers",
     [](rwlock *l) {
         yarx_rwlock_rdlock(l);
         EXPECT_EQ(yarx_rwlock_tryrdlock(l), 1);
     },
     [](rwlock *l) {
         yarx_rwlock_rdunlock(l);
         yarx_rwlock_rdunlock(l);
     },
     2, 0, false},
    {"writer", [](rwlock *l) { yarx_rwlock_wrlock(l); }, [](rwlock *l) { yarx_rwlock_wrunlock(l); }, kWriteBias, 0, true},
    {"try writer", [](rwlock *l) { EXPECT_EQ(yarx_rwlock_trywrlock(l), 1); }, [](rwlock *l) { yarx_rwlock_wrunlock(l); },
     kWriteBias, 0, true},
    {"upgraded reader",
     [](rwlock *l) {
         yarx_rwlock_rdlock(l);
         // The upgrade trades the read unit for the write bias: the count goes from 1 to
         // 0xFFFFFFFF00000001. Keeping the read unit as well would give 0xFFFFFFFF00000002.
         yarx_rwlock_rd2wrlock(l);
     },
     [](rwlock *l) { yarx_rwlock_wrunlock(l); }, kWriteBias, 1, true},
    {"upgraded then downgraded",
     [](rwlock *l) {
         yarx_rwlock_rdlock(l);
         yarx_rwlock_rd2wrlock(l);
         // Besides turning the count back to 1, the downgrade has to clear the flag and give up
         // the writer mutex, so the hold then ends with a read unlock.
         yarx_rwlock_wr2rdlock(l);
     },
     [](rwlock *l) { yarx_rwlock_rdunlock(l); }, 1, 0, false},
    {"downgraded writer",
     [](rwlock *l) {
         yarx_rwlock_wrlock(l);
         yarx_rwlock_wr2rdlock(l);
     },
     [](rwlock *l) { yarx_rwlock_rdunlock(l); }, 1, 0, false},
};

TEST_F(RwlockTest, CountFlagAndMutexPerHold)
{
    for (const HoldCase &c : kHoldCases) {
        // Names the row in failures, including those reported from expect_free.
        SCOPED_TRACE(c.name);
        c.take(lk);
        EXPECT_EQ(count_of(lk), c.count);
        EXPECT_EQ(upgrade_of(lk), c.upgrade);
        EXPECT_EQ(!writer_mutex_free(lk), c.writer_mutex_held);
        c.release(lk);
        expect_free();
    }
}

TEST_F(RwlockTest, TryLocksRefuseWithoutSideEffects)
{
    yarx_rwlock_wrlock(lk);
    std::thread([&] { EXPECT_EQ(yarx_rwlock_tryrdlock(lk), 0); }).join();
    EXPECT_EQ(count_of(lk), kWriteBias);
    yarx_rwlock_wrunlock(lk);

    yarx_rwlock_rdlock(lk);
    yarx_rwlock_rdlock(lk);
    std::thread([&] { EXPECT_EQ(yarx_rwlock_trywrlock(lk), 0); }).join();
    EXPECT_EQ(count_of(lk), 2);
    // A refused write try must not keep the mutex, or the next writer would block on it.
    EXPECT_TRUE(writer_mutex_free(lk));
    yarx_rwlock_rdunlock(lk);
    yarx_rwlock_rdunlock(lk);
    expect_free();
}

TEST_F(RwlockTest, TryWriteWaitsForTheWriterMutex)
{
    std::atomic<bool> released{false};
    // -1 means the try has not returned yet, as distinct from 0 for refused and 1 for taken.
    std::atomic<int> result{-1};
    yarx_rwlock_wrlock(lk);
    std::thread t([&] {
        result = yarx_rwlock_trywrlock(lk);
        EXPECT_TRUE(released.load()); // not before the holder let go
        if (result == 1)
            yarx_rwlock_wrunlock(lk);
    });
    yarx_msleep(20); // let it reach the mutex
    EXPECT_EQ(result.load(), -1);
    // Set before the unlock; in the other order the thread could get the mutex and still read
    // false.
    released = true;
    yarx_rwlock_wrunlock(lk);
    t.join();
    EXPECT_EQ(result.load(), 1);
    expect_free();
}

TEST_F(RwlockTest, WriteLockWaitsForTheLastReader)
{
    std::atomic<int> readers_left{2};
    yarx_rwlock_rdlock(lk);
    yarx_rwlock_rdlock(lk);
    std::thread w([&] {
        yarx_rwlock_wrlock(lk);
        EXPECT_EQ(readers_left.load(), 0);
        EXPECT_EQ(count_of(lk), kWriteBias);
        yarx_rwlock_wrunlock(lk);
    });
    yarx_msleep(5);
    // Lowered before each unlock, so a writer let in by the last one is sure to read 0. If it got
    // in after the first unlock, it would read 1.
    readers_left--;
    yarx_rwlock_rdunlock(lk);
    yarx_msleep(5);
    readers_left--;
    yarx_rwlock_rdunlock(lk);
    w.join();
    expect_free();
}

// The upgrader queues in the semaphore until the other reader leaves; while
// it waits new readers are refused.
TEST_F(RwlockTest, UpgradeWaitsForOtherReadersAndShutsOutNewOnes)
{
    std::atomic<bool> upgraded{false};
    yarx_rwlock_rdlock(lk);
    std::thread u([&] {
        yarx_rwlock_rdlock(lk);
        yarx_rwlock_rd2wrlock(lk);
        upgraded = true;
        EXPECT_EQ(count_of(lk), kWriteBias);
        yarx_rwlock_wrunlock(lk);
    });
    // One active reader plus the waiting bias: the upgrader is queued.
    wait_until([&] { return queued(lk) == 1 && count_of(lk) == kWaitingBias + 1; });
    // The count just awaited equals kWriteBias, so it cannot show by itself that the upgrade is
    // still pending.
    EXPECT_FALSE(upgraded.load());
    EXPECT_EQ(upgrade_of(lk), 1);
    // Refused even though this thread already holds a read lock: the waiting bias makes the count
    // negative. The refusals must leave the count as it was.
    EXPECT_EQ(yarx_rwlock_tryrdlock(lk), 0);
    std::thread([&] { EXPECT_EQ(yarx_rwlock_tryrdlock(lk), 0); }).join();
    EXPECT_EQ(count_of(lk), kWaitingBias + 1);

    yarx_rwlock_rdunlock(lk);
    u.join();
    EXPECT_TRUE(upgraded.load());
    expect_free();
}

TEST_F(RwlockTest, ReadersQueuedBehindAWriterAreGrantedTogether)
{
    constexpr int kReaders = 3;
    std::atomic<int> inside{0};
    // Keeps the readers inside until the count has been checked; otherwise the first could leave
    // before the last arrives and a count of 3 might never be seen.
    std::atomic<bool> checked{false};
    yarx_rwlock_wrlock(lk);
    std::vector<std::thread> rs;
    for (int i = 0; i < kReaders; i++)
        rs.emplace_back([&] {
            yarx_rwlock_rdlock(lk);
            inside++;
            wait_until([&] { return checked.load(); });
            yarx_rwlock_rdunlock(lk);
        });
    wait_until([&] { return queued(lk) == kReaders; });
    // This is kWriteBias + kWaitingBias: the three waiters together add the waiting bias once, not
    // once each.
    EXPECT_EQ(count_of(lk), (intptr_t)0xFFFFFFFE00000001ull); // writer with waiters
    EXPECT_EQ(inside.load(), 0);

    yarx_rwlock_wrunlock(lk);
    wait_until([&] { return inside.load() == kReaders; });
    // Exactly 3 also proves that the waiting bias went away with the last queued reader.
    EXPECT_EQ(count_of(lk), kReaders);
    EXPECT_EQ(queued(lk), 0);
    checked = true;
    for (auto &t : rs)
        t.join();
    expect_free();
}

TEST_F(RwlockTest, ReaderQueuedBehindAQueuedWriterComesAfterIt)
{
    // Each thread takes the next number from seq on entry, so 0 means not in yet and the final
    // values give the order of grants.
    std::atomic<int> seq{0}, writer_seq{0}, reader_seq{0};
    // This hold keeps the upgrader queued while the second reader lines up behind it.
    yarx_rwlock_rdlock(lk);
    std::thread u([&] {
        yarx_rwlock_rdlock(lk);
        yarx_rwlock_rd2wrlock(lk);
        writer_seq = ++seq;
        yarx_msleep(5); // give a wrongly granted reader time to show
        EXPECT_EQ(reader_seq.load(), 0);
        yarx_rwlock_wrunlock(lk);
    });
    // Fixes the queue order: the reader is started only once the upgrader is listed.
    wait_until([&] { return queued(lk) == 1; });
    std::thread r([&] {
        yarx_rwlock_rdlock(lk);
        reader_seq = ++seq;
        yarx_rwlock_rdunlock(lk);
    });
    wait_until([&] { return queued(lk) == 2; });

    yarx_rwlock_rdunlock(lk);
    u.join();
    r.join();
    EXPECT_EQ(writer_seq.load(), 1);
    EXPECT_EQ(reader_seq.load(), 2);
    expect_free();
}

// A reader queued behind an upgrader is let in by its write unlock and can
// upgrade in turn (the writer mutex may still be held as it tries).
TEST_F(RwlockTest, ReaderLetInByAnUpgradersUnlockUpgrades)
{
    std::atomic<bool> upgraded{false};
    yarx_rwlock_rdlock(lk);
    // With no other reader present, the upgrade completes without queueing.
    yarx_rwlock_rd2wrlock(lk);
    std::thread r([&] {
        yarx_rwlock_rdlock(lk); // queued until the upgrader leaves
        // The first holder has left by now, so this is the sole read hold and the upgrade needs no
        // further unlock from another thread.
        yarx_rwlock_rd2wrlock(lk);
        upgraded = true;
        yarx_rwlock_wrunlock(lk);
    });
    wait_until([&] { return queued(lk) == 1; });
    yarx_rwlock_wrunlock(lk);
    r.join();
    EXPECT_TRUE(upgraded.load());
    expect_free();
}

/* ---- the semaphore alone ---- */

struct RwsemTest : ::testing::Test {
    // Used without the rwlock around it, so neither writer mutex nor upgrade flag plays a part
    // here.
    rw_semaphore sem;
    void SetUp() override { __rwsem_init(&sem); }
    void TearDown() override { __rwsem_fini(&sem); }
};

TEST_F(RwsemTest, TryLocksFollowTheCount)
{
    EXPECT_EQ(__rwsem_down_read_trylock(&sem), 1);
    EXPECT_EQ(__rwsem_down_write_trylock(&sem), 0);
    EXPECT_EQ(count_of(&sem), 1);
    __rwsem_up_read(&sem);
    EXPECT_EQ(__rwsem_down_write_trylock(&sem), 1);
    EXPECT_EQ(__rwsem_down_read_trylock(&sem), 0);
    // Refused at once even though this same thread is the writer: the semaphore grants by count,
    // not by owner.
    EXPECT_EQ(__rwsem_down_write_trylock(&sem), 0);
    EXPECT_EQ(count_of(&sem), kWriteBias);
    __rwsem_up_write(&sem);
    EXPECT_EQ(count_of(&sem), 0);

    // Waiters queued but nobody active: the write trylock goes ahead of them.
    __rwsem_atomic_add(&sem, kWaitingBias);
    // The bias was added by hand with nobody in the list. A reader is refused by the negative
    // count, while a writer needs just the low half to be zero.
    EXPECT_EQ(__rwsem_down_read_trylock(&sem), 0);
    EXPECT_EQ(__rwsem_down_write_trylock(&sem), 1);
    EXPECT_EQ(count_of(&sem), kWaitingBias + kWriteBias);
    // Undone by arithmetic to match: the count claimed waiters that were not in the list, so there
    // is nobody for an unlock to wake.
    __rwsem_atomic_add(&sem, -kWaitingBias - kWriteBias);
    EXPECT_EQ(count_of(&sem), 0);
}

TEST_F(RwsemTest, DowngradeWriteGrantsTheQueuedReaders)
{
    std::atomic<int> inside{0};
    std::atomic<bool> checked{false};
    __rwsem_down_write(&sem);
    std::vector<std::thread> rs;
    for (int i = 0; i < 2; i++)
        rs.emplace_back([&] {
            __rwsem_down_read(&sem);
            inside++;
            wait_until([&] { return checked.load(); });
            __rwsem_up_read(&sem);
        });
    // Both must be queued before the downgrade, so that it is the downgrade that lets them in.
    wait_until([&] { return queued(&sem) == 2; });
    __rwsem_downgrade_write(&sem);
    wait_until([&] { return inside.load() == 2; });
    EXPECT_EQ(count_of(&sem), 3); // the downgraded holder and both readers
    EXPECT_EQ(queued(&sem), 0);
    checked = true;
    for (auto &t : rs)
        t.join();
    // The former writer now counts as a reader and must leave as one.
    __rwsem_up_read(&sem);
    EXPECT_EQ(count_of(&sem), 0);
}

// Reader, writer, reader queued behind a writer: the wake grants the head
// reader only, and the rest follow in queue order.
TEST_F(RwsemTest, WaitersAreServedInQueueOrderAcrossAWriter)
{
    std::atomic<int> seq{0}, r1{0}, w{0}, r2{0};
    // Holds the first reader inside, so the state with one reader in and two waiters stays put
    // while it is checked.
    std::atomic<bool> release_r1{false};
    __rwsem_down_write(&sem);
    std::thread t1([&] {
        __rwsem_down_read(&sem);
        r1 = ++seq;
        wait_until([&] { return release_r1.load(); });
        __rwsem_up_read(&sem);
    });
    // Starting threads in sequence does not fix the order in which they queue, so each is seen in
    // the list before the next is created.
    wait_until([&] { return queued(&sem) == 1; });
    std::thread t2([&] {
        __rwsem_down_write(&sem);
        w = ++seq;
        __rwsem_up_write(&sem);
    });
    wait_until([&] { return queued(&sem) == 2; });
    std::thread t3([&] {
        __rwsem_down_read(&sem);
        r2 = ++seq;
        __rwsem_up_read(&sem);
    });
    wait_until([&] { return queued(&sem) == 3; });

    __rwsem_up_write(&sem);
    wait_until([&] { return r1.load() != 0; });
    // The second reader stays out although a reader is active, because the writer stands ahead of
    // it.
    EXPECT_EQ(count_of(&sem), kWaitingBias + 1); // one reader in, two queued
    EXPECT_EQ(queued(&sem), 2);
    EXPECT_EQ(w.load(), 0);
    EXPECT_EQ(r2.load(), 0);
    release_r1 = true;
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(r1.load(), 1);
    EXPECT_EQ(w.load(), 2);
    EXPECT_EQ(r2.load(), 3);
    EXPECT_EQ(count_of(&sem), 0);
    EXPECT_EQ(queued(&sem), 0);
}

/* ---- stress ---- */

// Readers, writers, one upgrader and one downgrader on one lock: a reader is
// never inside with a writer, two writers never meet, and all finish.
TEST_F(RwlockTest, StressKeepsReadersAndWritersApart)
{
    constexpr int kIters = 20000;
    // Kept apart from the lock's own count, so a wrong grant shows up even if that count looks
    // right.
    std::atomic<int> readers{0}, writers{0}, faults{0};

    // Both sides announce themselves first and look for the other second. If a reader and a writer
    // overlap, at least one of them then sees the other; looking first could let both miss it.
    auto enter_read = [&] {
        readers++;
        if (writers.load() != 0)
            faults++;
    };
    auto leave_read = [&] { readers--; };
    auto enter_write = [&] {
        if (++writers != 1 || readers.load() != 0)
            faults++;
    };
    auto leave_write = [&] { writers--; };
    // Yielding inside the lock on every eighth pass gives other threads a chance to run into the
    // hold.
    auto work = [](int i) {
        if (i % 8 == 0)
            std::this_thread::yield();
    };

    auto reader = [&](bool trying) {
        for (int i = 0; i < kIters; i++) {
            // Odd passes use the try form, and a refusal skips the pass, so these threads may
            // enter fewer than 20000 times.
            if (trying && (i & 1)) {
                if (!yarx_rwlock_tryrdlock(lk))
                    continue;
            } else {
                yarx_rwlock_rdlock(lk);
            }
            enter_read();
            work(i);
            leave_read();
            yarx_rwlock_rdunlock(lk);
        }
    };
    auto writer = [&] {
        for (int i = 0; i < kIters / 4; i++) {
            if (i & 1) {
                if (!yarx_rwlock_trywrlock(lk))
                    continue;
            } else {
                yarx_rwlock_wrlock(lk);
            }
            enter_write();
            work(i);
            leave_write();
            yarx_rwlock_wrunlock(lk);
        }
    };
    auto downgrader = [&] {
        for (int i = 0; i < kIters / 4; i++) {
            yarx_rwlock_wrlock(lk);
            enter_write();
            // Must come before the downgrade: from then on other readers may enter, and they would
            // count a fault if writers were still 1.
            leave_write();
            yarx_rwlock_wr2rdlock(lk);
            enter_read();
            work(i);
            leave_read();
            yarx_rwlock_rdunlock(lk);
        }
    };
    // Just one thread may run this, as a second upgrade of the same lock at the same time aborts.
    auto upgrader = [&] {
        for (int i = 0; i < kIters / 2; i++) {
            yarx_rwlock_rdlock(lk);
            enter_read();
            // The thread's own read entry has to be taken back before the upgrade, or enter_write
            // would see readers at 1 and count a fault.
            leave_read();
            yarx_rwlock_rd2wrlock(lk);
            enter_write();
            work(i);
            leave_write();
            // Alternates the two ways out of an upgrade: odd passes unlock directly, even ones
            // downgrade first.
            if (i & 1) {
                yarx_rwlock_wrunlock(lk);
                continue;
            }
            yarx_rwlock_wr2rdlock(lk);
            enter_read();
            leave_read();
            yarx_rwlock_rdunlock(lk);
        }
    };

    std::vector<std::thread> ts;
    ts.emplace_back(reader, false);
    ts.emplace_back(reader, false);
    ts.emplace_back(reader, true);
    ts.emplace_back(reader, true);
    ts.emplace_back(writer);
    ts.emplace_back(writer);
    ts.emplace_back(downgrader);
    ts.emplace_back(upgrader);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(faults.load(), 0);
    expect_free();
}

/* ---- aborts ---- */

void stderr_sink(int, const char *fmt, va_list ap) { vfprintf(stderr, fmt, ap); }

// Re-executed children: the parent may still run threads of other tests.
struct RwlockDeathTest : ::testing::Test {
    // The style is a global flag, so it is saved before SetUp changes it and put back for later
    // tests.
    std::string saved_style = GTEST_FLAG_GET(death_test_style);
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, saved_style); }
};

// Two upgraders of one lock would wait for each other's read hold.
TEST_F(RwlockDeathTest, SecondUpgraderAborts)
{
    // The main thread's read hold keeps the first upgrader waiting, so its flag stays 1 and the
    // next upgrade is certainly the second. Should that call return, the child exits with 0 and
    // the expectation fails.
    EXPECT_EXIT(
        {
            rwlock *lk = yarx_rwlock_create();
            yarx_rwlock_rdlock(lk);
            std::thread([lk] {
                yarx_rwlock_rdlock(lk);
                yarx_rwlock_rd2wrlock(lk);
            }).detach();
            wait_until([lk] { return upgrade_of(lk) == 1; });
            yarx_rwlock_rd2wrlock(lk);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(RwlockDeathTest, WriteUnlockByANonHolderIsFatal)
{
    // The pattern is matched against the child's stderr, which is why the log is routed there
    // first. Each child makes its own lock, and the log setting does not reach the parent.
    EXPECT_DEATH(
        {
            yarx_set_vlog_func(stderr_sink);
            rwlock *lk = yarx_rwlock_create();
            yarx_rwlock_wrunlock(lk);
        },
        "lk->owner_threadid != GetCurrentThreadId");
    // A read hold is no licence to downgrade: the count is 1, but the writer mutex is not owned.
    EXPECT_DEATH(
        {
            yarx_set_vlog_func(stderr_sink);
            rwlock *lk = yarx_rwlock_create();
            yarx_rwlock_rdlock(lk);
            yarx_rwlock_wr2rdlock(lk);
        },
        "lk->owner_threadid != GetCurrentThreadId");
}

// An upgrader leaving by wrunlock or a downgrade lets in a reader that at once upgrades and
// finds the writer mutex still held: it must back off, not take the leaver
// for a rival upgrader. Queued readers widen the window in which the
// spinning reader gets in while the leaver is still inside the release.
// Exits 0 when all went through and the lock ended free.
[[noreturn]] void upgrade_after_unlock_race()
{
    rwlock *lk = yarx_rwlock_create();
    std::mutex gate; // one upgrade under way at a time
    std::atomic<bool> done{false};
    auto upgrader = [&] {
        for (int i = 0; i < 3000; i++) {
            gate.lock();
            // Spins on the try form so that it does not join the queue and can slip in as soon as
            // the count allows.
            while (!yarx_rwlock_tryrdlock(lk)) {
            }
            yarx_rwlock_rd2wrlock(lk);
            // Released while the write lock is still held, so the other upgrader is already
            // spinning when the unlock comes.
            gate.unlock();
            // Holds the write lock a little longer, giving the readers time to queue.
            for (int k = 0; k < 200; k++)
                __builtin_ia32_pause();
            if (i & 1) {
                yarx_rwlock_wrunlock(lk);
            } else {
                yarx_rwlock_wr2rdlock(lk);
                yarx_rwlock_rdunlock(lk);
            }
        }
    };
    auto reader = [&] {
        while (!done.load()) {
            yarx_rwlock_rdlock(lk);
            yarx_rwlock_rdunlock(lk);
        }
    };
    std::thread r1(reader);
    std::thread r2(reader);
    std::thread a(upgrader);
    std::thread b(upgrader);
    a.join();
    b.join();
    // Set after both upgraders have finished, so the readers keep up the pressure for the whole
    // run.
    done = true;
    r1.join();
    r2.join();
    bool ok = count_of(lk) == 0 && upgrade_of(lk) == 0;
    yarx_rwlock_destroy(lk);
    // The exit code is the only result the parent gets: 1 for a count or flag left over, while an
    // abort ends the child by signal instead.
    _exit(ok ? 0 : 1);
}

TEST_F(RwlockDeathTest, UpgradeRightAfterAnUpgraderLeavesDoesNotAbort)
{
    EXPECT_EXIT(upgrade_after_unlock_race(), ::testing::ExitedWithCode(0), "");
}

} // namespace
