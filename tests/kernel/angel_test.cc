// The watchdog's life, its stop while its hooks run, and the summed CPU
// times.
#include "tests/kernel/angel_support.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "kernel/mpq/angel_priv.h"

namespace {

int used_slots()
{
    __rwlock_rdlock(&mpq_ids.lock);
    int n = 0;
    for (int s = 0; s < mpq_ids.size; s++)
        n += mpq_ids.slots[s] != nullptr;
    __rwlock_rdunlock(&mpq_ids.lock);
    return n;
}

/* ---- the watchdog's life ---- */

TEST(AngelLife, RunsBesideTheQueuesOutsideTheTableAndEndsWithTheLast)
{
    ASSERT_EQ(watchdog_tid(), 0u) << "a watchdog runs before the test";
    EXPECT_EQ(yarx_perf_set_callback(nullptr), 0);
    int q = yarx_mpq_create(0, 10, "first", nullptr, nullptr, nullptr);
    ASSERT_GT(q, 0);
    uint32_t w = watchdog_tid();
    ASSERT_NE(w, 0u);
    EXPECT_EQ(thread_name(w), "yarx_angel");
    EXPECT_EQ(used_slots(), 1) << "the watchdog holds no slot";
    EXPECT_EQ(errno_after(yarx_perf_set_callback(nullptr)), EPERM);

    // A second queue shares the same watchdog.
    int q2 = yarx_mpq_create(0, 10, "second", nullptr, nullptr, nullptr);
    EXPECT_EQ(watchdog_tid(), w);
    ASSERT_EQ(yarx_mpq_destroy_wait(q), 0);
    EXPECT_EQ(watchdog_tid(), w);
    ASSERT_EQ(yarx_mpq_destroy_wait(q2), 0);
    // The last teardown waited for the watchdog's end.
    EXPECT_EQ(watchdog_tid(), 0u);
    EXPECT_EQ(yarx_perf_set_callback(nullptr), 0);
    EXPECT_TRUE(eventually([] { return !watchdog_thread_left(); }));

    // It starts again with the next queue.
    q = yarx_mpq_create(0, 10, "again", nullptr, nullptr, nullptr);
    EXPECT_NE(watchdog_tid(), 0u);
    EXPECT_EQ(yarx_mpq_destroy_wait(q), 0);
    EXPECT_EQ(watchdog_tid(), 0u);
}

TEST(AngelLife, AProfiledThreadStartsItAndOnlyAClearEndsIt)
{
    ASSERT_EQ(watchdog_tid(), 0u) << "a watchdog runs before the test";
    {
        ProfiledThread t(0, "profiled", false);
        ASSERT_EQ(t.registered(), 0);
        EXPECT_NE(watchdog_tid(), 0u);
    }
    // The thread has ended and left the registry; the watchdog stays.
    __rwlock_rdlock(&mpq_ids.lock);
    EXPECT_TRUE(angel_registry_empty());
    __rwlock_rdunlock(&mpq_ids.lock);
    EXPECT_NE(watchdog_tid(), 0u);
    EXPECT_EQ(errno_after(yarx_perf_set_callback(nullptr)), EPERM);
    profile_clear_registered();
    EXPECT_EQ(watchdog_tid(), 0u);
    EXPECT_EQ(yarx_perf_set_callback(nullptr), 0);

    // A registered thread outlives the last queue's teardown with it.
    ProfiledThread t(0, "profiled", false);
    int q = yarx_mpq_create(0, 10, "passing", nullptr, nullptr, nullptr);
    ASSERT_EQ(yarx_mpq_destroy_wait(q), 0);
    EXPECT_NE(watchdog_tid(), 0u);
    profile_clear_registered();
    EXPECT_EQ(watchdog_tid(), 0u);
}

/* ---- a stop while the watchdog runs host code ---- */

// Hooks run on the watchdog thread like its commands; a command stands in
// for a hook here, so the test does not wait for a report.
TEST(AngelStop, CodeOnTheWatchdogThatLooksQueuesUpDoesNotHoldUpTheStop)
{
    ASSERT_EQ(watchdog_tid(), 0u) << "a watchdog runs before the test";
    int q = yarx_mpq_create(0, 10, "the-last", nullptr, nullptr, nullptr);
    ASSERT_GT(q, 0);
    static std::atomic<int> entered{0}, done{0};
    static std::atomic<bool> gone{false};
    static int last = q;
    static const std::function<void()> look = [] {
        entered = 1;
        yarx_msleep(300); // the last queue's teardown starts meanwhile
        char buf[32];
        yarx_thrd_getname(yarx_thread_self_id(), buf, sizeof buf);
        yarx_mpq_queue(last, -1, -1, "late", [](const int64_t *, void *, uintptr_t, uintptr_t *) {}, 0);
        done = 1;
    };
    ASSERT_TRUE(send_to_watchdog(&look));
    while (!entered)
        yarx_msleep(1);
    std::thread([] {
        yarx_mpq_destroy_wait(last); // waits for the queue, and so for the watchdog
        gone = true;
    }).detach();
    ASSERT_TRUE(within_15s([] { return gone.load(); }))
        << "the last queue's teardown waits for a watchdog that waits for the table's lock";
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(watchdog_tid(), 0u);
}

TEST(AngelStop, AClearOnTheWatchdogEndsIt)
{
    ASSERT_EQ(watchdog_tid(), 0u) << "a watchdog runs before the test";
    ProfiledThread t(0, "cleared-there", false);
    ASSERT_EQ(t.registered(), 0);
    static const std::function<void()> clear = [] { profile_clear_registered(); };
    ASSERT_TRUE(send_to_watchdog(&clear));
    EXPECT_TRUE(eventually([] { return watchdog_tid() == 0 && !watchdog_thread_left(); }));
    // It counted itself gone: the performance hook may be set again.
    EXPECT_TRUE(eventually([] { return yarx_perf_set_callback(nullptr) == 0; }));
    t.join(); // its record went with the clear
}

/* ---- summed times ---- */

void burn_ms(int ms)
{
    uint64_t k0 = 0, u0 = 0, k = 0, u = 0;
    yarx_get_thread_times(nullptr, nullptr, &k0, &u0);
    do
        yarx_get_thread_times(nullptr, nullptr, &k, &u);
    while ((k + u) - (k0 + u0) < (uint64_t)ms * 1000);
}

TEST(AngelTimes, SumQueuesOutsideNocpuAndProfiledThreads)
{
    TestQueue counted("counted"), left_out("left-out", YARX_MPQ_NOCPU);
    uint32_t a = 0, b = 0;
    on_queue(counted.id, [&] { a = (uint32_t)yarx_thread_self_id(); burn_ms(60); });
    on_queue(left_out.id, [&] { b = (uint32_t)yarx_thread_self_id(); burn_ms(300); });
    std::atomic<bool> burnt{false}, stop{false};
    uint32_t r = 0;
    std::thread host([&] {
        EXPECT_EQ(profile_register_thread(1, "summed"), 0);
        r = (uint32_t)yarx_thread_self_id();
        burn_ms(60);
        burnt = true;
        sleep_until(stop);
    });
    while (!burnt)
        yarx_msleep(1);
    // Every thread is idle now, so the sum holds still.
    uint64_t want = cpu_us_of(a) + cpu_us_of(r);
    uint64_t k = 0, u = 0;
    yarx_get_times(&k, &u);
    EXPECT_GE(k + u, want);
    EXPECT_LT(k + u, want + 100000) << "the queue left out burnt 300 ms";
    uint64_t u2 = 0;
    yarx_get_times(nullptr, &u2);
    EXPECT_GE(u2, u);
    yarx_get_times(nullptr, nullptr);
    stop = true;
    host.join();
    profile_clear_registered();
}

} // namespace
