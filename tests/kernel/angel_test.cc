// The watchdog's life, its hook lists, overload detection and the summed
// CPU times.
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

/* ---- hook lists ---- */

struct HookLog {
    std::mutex mu;
    std::vector<std::vector<yarx_ovl_record>> ovl;
    std::vector<std::pair<int, std::vector<angel_stall_entry>>> stall;
};
HookLog hook_log;

void ovl_logger(size_t n, const yarx_ovl_record *r)
{
    std::lock_guard<std::mutex> g(hook_log.mu);
    hook_log.ovl.emplace_back(r, r + n);
}

void stall_logger(int max_seconds, size_t n, const angel_stall_entry *e)
{
    std::lock_guard<std::mutex> g(hook_log.mu);
    hook_log.stall.emplace_back(max_seconds, std::vector<angel_stall_entry>(e, e + n));
}

TEST(AngelHooks, OverloadHookListedTwiceRunsTwiceAndLeavesWithOneUnregister)
{
    hook_log.ovl.clear();
    EXPECT_EQ(errno_after(yarx_angel_ovl_register(nullptr)), EINVAL);
    EXPECT_EQ(errno_after(yarx_angel_ovl_unregister(ovl_logger)), ENOENT);
    ASSERT_EQ(yarx_angel_ovl_register(ovl_logger), 0);
    ASSERT_EQ(yarx_angel_ovl_register(ovl_logger), 0);
    yarx_ovl_record r = {42, "busy", 99.5f};
    angel_run_ovl_hooks(1, &r);
    ASSERT_EQ(hook_log.ovl.size(), 2u);
    for (auto &call : hook_log.ovl) {
        ASSERT_EQ(call.size(), 1u);
        EXPECT_EQ(call[0].tid, 42u);
        EXPECT_STREQ(call[0].name, "busy");
        EXPECT_EQ(call[0].cpu_pct, 99.5f);
    }
    EXPECT_EQ(yarx_angel_ovl_unregister(ovl_logger), 0);
    angel_run_ovl_hooks(1, &r);
    EXPECT_EQ(hook_log.ovl.size(), 2u);
    EXPECT_EQ(errno_after(yarx_angel_ovl_unregister(ovl_logger)), ENOENT);
}

TEST(AngelHooks, StallHookListedTwiceRunsTwiceAndLeavesWithOneUnregister)
{
    hook_log.stall.clear();
    EXPECT_EQ(angel_stall_hook_unregister(stall_logger), -ENOENT);
    ASSERT_EQ(angel_stall_hook_register(stall_logger), 0);
    ASSERT_EQ(angel_stall_hook_register(stall_logger), 0);
    angel_stall_entry e = {7, "stuck"};
    angel_run_stall_hooks(9, 1, &e);
    ASSERT_EQ(hook_log.stall.size(), 2u);
    for (auto &call : hook_log.stall) {
        EXPECT_EQ(call.first, 9);
        ASSERT_EQ(call.second.size(), 1u);
        EXPECT_EQ(call.second[0].tid, 7u);
        EXPECT_STREQ(call.second[0].name, "stuck");
    }
    EXPECT_EQ(angel_stall_hook_unregister(stall_logger), 0);
    angel_run_stall_hooks(9, 1, &e);
    EXPECT_EQ(hook_log.stall.size(), 2u);
    EXPECT_EQ(angel_stall_hook_unregister(stall_logger), -ENOENT);
}

TEST(AngelHooks, ReportNamesAreCutOrMarkedNone)
{
    struct Case { const char *name, *want; } cases[] = {
        {nullptr, "<NONE>"},
        {"", ""},
        {"short", "short"},
        {"0123456789012345678901234567890", "0123456789012345678901234567890"},   // 31
        {"0123456789012345678901234567890123", "0123456789012345678901234567890"}, // 34
    };
    for (auto c : cases) {
        char out[32];
        memset(out, 'x', sizeof out);
        angel_report_name(out, c.name);
        EXPECT_STREQ(out, c.want) << (c.name ? c.name : "(null)");
    }
}

TEST(AngelHooks, ReportsGrowPastTheirFirst32EntriesInSteps)
{
    angel_report<angel_stall_entry> r;
    for (uint64_t i = 0; i < 100; i++) {
        angel_stall_entry *e = r.add();
        ASSERT_NE(e, nullptr);
        e->tid = i;
    }
    EXPECT_EQ(r.count, 100u);
    EXPECT_EQ(r.cap, 32u + 16u * 5u);
    for (uint64_t i = 0; i < 100; i++)
        EXPECT_EQ(r.items[i].tid, i);
}

/* ---- overload ---- */

TEST(AngelOverload, PercentOfOneProcessorAgainstTheThreshold)
{
    struct Case {
        uint64_t k, u, lk, lu;
        int32_t dms;
        double pct;
        bool reported;
    } cases[] = {
        {1000, 990000, 1000, 0, 1000, 99.0, true},       // 990 ms of user time in a second
        {0, 940000, 0, 0, 1000, 94.0, false},            // 940 ms: below 95 %
        {950000, 0, 0, 0, 1000, 95.0, true},             // exactly at the threshold
        {500000, 1490000, 0, 1000000, 1000, 99.0, true}, // kernel and user together
        {500000, 0, 0, 0, 500, 100.0, true},             // half a second, all of it
        {0, 0, 0, 0, 1000, 0.0, false},
    };
    for (auto c : cases) {
        double pct = angel_overload_percent(c.k, c.u, c.lk, c.lu, c.dms);
        EXPECT_DOUBLE_EQ(pct, c.pct) << c.k << "/" << c.u;
        EXPECT_EQ(pct >= ANGEL_OVERLOAD_PCT, c.reported) << c.k << "/" << c.u;
    }
}

TEST(AngelOverload, AThreadWhoseTimesCannotBeReadKeepsItsBaseline)
{
    os_thread *gone = nullptr;
    std::thread([&] { gone = os_thread_open_self(); }).join();
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(os_thread_alive(gone), 0);
    mpq_cpu_rec c = {CPU_IDLE, 0, 0, 5000, 7000, 12.5};
    double pct = -1;
    EXPECT_FALSE(angel_overload_measure(gone, &c, 1000, &pct));
    EXPECT_EQ(c.last_kernel_us, 5000u);
    EXPECT_EQ(c.last_user_us, 7000u);
    EXPECT_EQ(c.cpu_pct, 12.5);
    EXPECT_EQ(pct, -1);
    os_thread_handle_put(gone);

    // A readable thread: no interval gives no percentage but moves the baseline.
    os_thread *self = os_thread_open_self();
    c = {CPU_IDLE, 0, 0, 0, 0, 0};
    EXPECT_FALSE(angel_overload_measure(self, &c, 0, &pct));
    EXPECT_GT(c.last_kernel_us + c.last_user_us, 0u);
    EXPECT_TRUE(angel_overload_measure(self, &c, 1000, &pct));
    EXPECT_EQ(c.cpu_pct, pct);
    EXPECT_GE(pct, 0.0);
    EXPECT_LT(pct, 95.0) << "the test thread idles between the two reads";
    os_thread_handle_put(self);
}

std::mutex ovl_mu;
std::set<uint64_t> ovl_seen;
std::vector<yarx_ovl_record> ovl_records;

void ovl_collect(size_t n, const yarx_ovl_record *r)
{
    std::lock_guard<std::mutex> g(ovl_mu);
    for (size_t i = 0; i < n; i++) {
        ovl_seen.insert(r[i].tid);
        ovl_records.push_back(r[i]);
    }
}

bool ovl_reported(uint64_t tid)
{
    std::lock_guard<std::mutex> g(ovl_mu);
    return ovl_seen.count(tid) != 0;
}

// Up to 15 s for a busy thread to be seen above the threshold: on a loaded
// machine it may not get a whole processor every second.
template <class P> bool within_15s(P pred)
{
    for (int i = 0; i < 1500; i++) {
        if (pred())
            return true;
        yarx_msleep(10);
    }
    return pred();
}

TEST(AngelOverload, BusyThreadsAreReportedAndIdleOnesNot)
{
    ovl_seen.clear();
    ovl_records.clear();
    BusyQueue busy("ovl-busy", YARX_MPQ_NOCPU, true);
    TestQueue idle_q("ovl-idle");
    uint32_t idle = idle_q.tid();
    ProfiledThread host(0, "ovl-host", true);
    ASSERT_EQ(host.registered(), 0);
    ASSERT_EQ(yarx_angel_ovl_register(ovl_collect), 0);
    EXPECT_TRUE(within_15s([&] { return ovl_reported(busy.tid) && ovl_reported(host.tid()); }))
        << "busy queue " << ovl_reported(busy.tid) << ", profiled thread " << ovl_reported(host.tid());
    busy.release();
    host.join();
    EXPECT_EQ(yarx_angel_ovl_unregister(ovl_collect), 0);
    std::lock_guard<std::mutex> g(ovl_mu);
    EXPECT_EQ(ovl_seen.count(idle), 0u);
    for (auto &r : ovl_records) {
        EXPECT_GE(r.cpu_pct, 95.0f);
        if (r.tid == busy.tid) {
            EXPECT_STREQ(r.name, "ovl-busy");
        } else if (r.tid == host.tid()) {
            EXPECT_STREQ(r.name, "ovl-host");
        }
    }
    profile_clear_registered();
}

TEST(AngelOverload, HooksListedBeforeAWatchdogStartItsDetection)
{
    ASSERT_EQ(watchdog_tid(), 0u) << "a watchdog runs before the test";
    ovl_seen.clear();
    ASSERT_EQ(yarx_angel_ovl_register(ovl_collect), 0);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "registered before the first watchdog" : "kept across a stop and a start");
        {
            std::lock_guard<std::mutex> g(ovl_mu);
            ovl_seen.clear();
        }
        {
            BusyQueue busy("ovl-early", 0, true);
            EXPECT_TRUE(within_15s([&] { return ovl_reported(busy.tid); }));
        }
        EXPECT_EQ(watchdog_tid(), 0u);
    }
    EXPECT_EQ(yarx_angel_ovl_unregister(ovl_collect), 0);
}

/* ---- a stop while a hook runs ---- */

std::atomic<uint32_t> looked_up_tid{0};
std::atomic<int> hook_entered{0}, hook_done{0};

// Looks queues up on the watchdog thread while the last queue goes.
void looking_hook(size_t n, const yarx_ovl_record *r)
{
    uint32_t want = looked_up_tid;
    bool mine = false;
    for (size_t i = 0; i < n; i++)
        mine |= r[i].tid == want;
    if (!mine || hook_entered.exchange(1))
        return;
    yarx_msleep(300); // the test starts the last teardown meanwhile
    char buf[32];
    yarx_thrd_getname(want, buf, sizeof buf);
    yarx_mpq_queue(0x10000, -1, -1, "late", [](const int64_t *, void *, uintptr_t, uintptr_t *) {}, 0);
    hook_done = 1;
}

TEST(AngelStop, AHookThatLooksQueuesUpDoesNotHoldUpTheStop)
{
    ASSERT_EQ(watchdog_tid(), 0u) << "a watchdog runs before the test";
    ASSERT_EQ(yarx_angel_ovl_register(looking_hook), 0);
    auto *busy = new BusyQueue("ovl-last", 0, true);
    looked_up_tid = busy->tid;
    ASSERT_TRUE(within_15s([] { return hook_entered.load() != 0; }));
    static std::atomic<bool> gone{false};
    std::thread([busy] {
        delete busy; // ends the call, then waits for the queue and the watchdog
        gone = true;
    }).detach();
    bool ended = within_15s([] { return gone.load(); });
    ASSERT_TRUE(ended) << "the last queue's teardown waits for a watchdog that waits for the table's lock";
    EXPECT_EQ(hook_done.load(), 1);
    EXPECT_EQ(watchdog_tid(), 0u);
    EXPECT_EQ(yarx_angel_ovl_unregister(looking_hook), 0);
}

std::atomic<int> clears{0};

// Clears the registry from the watchdog's own thread.
void clearing_hook(size_t, const yarx_ovl_record *)
{
    if (clears.exchange(1) == 0)
        profile_clear_registered();
}

TEST(AngelStop, AClearFromAHookEndsTheWatchdogItRunsOn)
{
    ASSERT_EQ(watchdog_tid(), 0u) << "a watchdog runs before the test";
    ASSERT_EQ(yarx_angel_ovl_register(clearing_hook), 0);
    {
        ProfiledThread busy(0, "cleared-by-hook", true);
        ASSERT_EQ(busy.registered(), 0);
        EXPECT_TRUE(within_15s([] { return clears.load() != 0; }));
    }
    EXPECT_TRUE(eventually([] { return watchdog_tid() == 0 && !watchdog_thread_left(); }));
    // It counted itself gone: the performance hook may be set again.
    EXPECT_TRUE(eventually([] { return yarx_perf_set_callback(nullptr) == 0; }));
    EXPECT_EQ(yarx_angel_ovl_unregister(clearing_hook), 0);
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

uint64_t times_of(uint32_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    unsigned long long ut = 0, st = 0;
    if (const char *p = strrchr(buf, ')'))
        sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st);
    return (ut + st) * 1000000ull / (uint64_t)sysconf(_SC_CLK_TCK);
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
    uint64_t want = times_of(a) + times_of(r);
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
