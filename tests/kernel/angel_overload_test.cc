// Overload detection: the measure, and busy threads seen by a hook.
#include "tests/kernel/angel_support.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "kernel/mpq/angel_priv.h"

namespace {

/* ---- overload ---- */

TEST(AngelOverload, PercentOfOneProcessorAgainstTheThreshold)
{
    // k and u are the kernel and user times now, lk and lu the previous readings, all in
    // microseconds; dms is the interval in milliseconds. In the fourth row, 500000 of kernel time
    // plus 490000 of new user time over 1000 ms gives 99 %.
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
        // The comparison includes the threshold, which the row at exactly 95.0 pins down.
        EXPECT_EQ(pct >= ANGEL_OVERLOAD_PCT, c.reported) << c.k << "/" << c.u;
    }
}

TEST(AngelOverload, AThreadWhoseTimesCannotBeReadKeepsItsBaseline)
{
    os_thread *gone = nullptr;
    // The thread opens a handle to itself and is then joined, so the handle refers to a thread
    // that has certainly ended.
    std::thread([&] { gone = os_thread_open_self(); }).join();
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(os_thread_alive(gone), 0);
    // Nonzero baselines and an odd percentage, so any write by the failed measurement would show.
    // pct starts at -1 for the same reason.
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
    // A zero interval cannot be divided by, but the current times are still stored, so the next
    // call counts only what was used since this one.
    EXPECT_FALSE(angel_overload_measure(self, &c, 0, &pct));
    EXPECT_GT(c.last_kernel_us + c.last_user_us, 0u);
    // The 1000 ms is merely what the caller claims has passed; the processor time used between the
    // two calls is set against it.
    EXPECT_TRUE(angel_overload_measure(self, &c, 1000, &pct));
    EXPECT_EQ(c.cpu_pct, pct);
    EXPECT_GE(pct, 0.0);
    EXPECT_LT(pct, 95.0) << "the test thread idles between the two reads";
    os_thread_handle_put(self);
}

// Guards both containers: the hook adds to them while the test thread polls through
// ovl_reported().
std::mutex ovl_mu;
// Answers whether a thread was ever reported; ovl_records keeps every report, so each one can be
// checked.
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

// A busy thread stays unreported only when it did not get its processor: on
// a loaded machine it may not. Then the run proves nothing and is skipped.
struct Share {
    uint32_t tid;
    uint64_t cpu0;
    double t0;
    double of_a_processor() const
    {
        // Both differences are in microseconds, so 1.0 means one whole processor since
        // share_from_now().
        return (double)(cpu_us_of(tid) - cpu0) / ((yarx_tick_us() - t0) * 1.0);
    }
};

Share share_from_now(uint32_t tid) { return {tid, cpu_us_of(tid), (double)yarx_tick_us()}; }

TEST(AngelOverload, BusyThreadsAreReportedAndIdleOnesNot)
{
    ovl_seen.clear();
    ovl_records.clear();
    BusyQueue busy("ovl-busy", YARX_MPQ_NOCPU, true);
    TestQueue idle_q("ovl-idle");
    uint32_t idle = idle_q.tid();
    ProfiledThread host(0, "ovl-host", true);
    ASSERT_EQ(host.registered(), 0);
    // Taken before the hook is registered, so the shares cover the whole time in which a report
    // could come.
    Share sq = share_from_now(busy.tid), sh = share_from_now(host.tid());
    ASSERT_EQ(yarx_angel_ovl_register(ovl_collect), 0);
    bool both = within_15s([&] { return ovl_reported(busy.tid) && ovl_reported(host.tid()); });
    // Read before the threads are released, because idle time after that would lower the shares.
    double got_q = sq.of_a_processor(), got_h = sh.of_a_processor();
    busy.release();
    host.join();
    EXPECT_EQ(yarx_angel_ovl_unregister(ovl_collect), 0);
    profile_clear_registered();
    std::lock_guard<std::mutex> g(ovl_mu);
    EXPECT_EQ(ovl_seen.count(idle), 0u);
    for (auto &r : ovl_records) {
        // Applies to every record, including threads that the test did not start.
        EXPECT_GE(r.cpu_pct, 95.0f);
        if (r.tid == busy.tid) {
            EXPECT_STREQ(r.name, "ovl-busy");
        } else if (r.tid == host.tid()) {
            EXPECT_STREQ(r.name, "ovl-host");
        }
    }
    // Skips only when a report is missing and both threads were starved. If just one was, the
    // checks below excuse that one and still hold the other to being reported: at 0.90 a missing
    // report passes, at 0.99 it fails.
    if (!both && got_q < 0.97 && got_h < 0.97)
        GTEST_SKIP() << "loaded machine: the busy threads got " << got_q * 100 << " % and " << got_h * 100
                     << " % of a processor";
    EXPECT_TRUE(ovl_seen.count(busy.tid) || got_q < 0.97) << "busy queue, " << got_q * 100 << " % of a processor";
    EXPECT_TRUE(ovl_seen.count(host.tid()) || got_h < 0.97) << "profiled thread, " << got_h * 100 << " %";
}

// Detection runs on a watchdog while its overload timer is armed.
bool overload_detection_runs()
{
    bool on = false;
    // The timer is read on the watchdog itself, through its own angel_self(). If the call cannot
    // be run there, the expectation fails and the result stays false.
    EXPECT_TRUE(on_watchdog([&] { on = angel_self()->overload_timer != -1; }));
    return on;
}

TEST(AngelOverload, HooksListedBeforeAWatchdogStartItsDetection)
{
    // A watchdog already running would make the first round test a late registration instead of an
    // early one.
    ASSERT_EQ(watchdog_tid(), 0u) << "a watchdog runs before the test";
    ASSERT_EQ(yarx_angel_ovl_register(ovl_collect), 0);
    // Destroying the only queue ends the watchdog, so the second round shows that the hook list
    // outlives it and starts detection in the next one.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "registered before the first watchdog" : "kept across a stop and a start");
        int q = yarx_mpq_create(0, 10, "ovl-early", nullptr, nullptr, nullptr);
        EXPECT_TRUE(overload_detection_runs());
        EXPECT_EQ(yarx_mpq_destroy_wait(q), 0);
        EXPECT_EQ(watchdog_tid(), 0u);
    }
    EXPECT_EQ(yarx_angel_ovl_unregister(ovl_collect), 0);
    // With the list emptied, a new watchdog starts no detection.
    int q = yarx_mpq_create(0, 10, "ovl-none", nullptr, nullptr, nullptr);
    EXPECT_FALSE(overload_detection_runs());
    // From here the same watchdog stays up, kept by q, and detection has to follow the list while
    // it runs. That is why q is destroyed last.
    EXPECT_EQ(yarx_angel_ovl_register(ovl_collect), 0);
    EXPECT_TRUE(overload_detection_runs()) << "a hook added to an empty list starts it";
    EXPECT_EQ(yarx_angel_ovl_unregister(ovl_collect), 0);
    EXPECT_FALSE(overload_detection_runs()) << "the list's last hook gone stops it";
    EXPECT_EQ(yarx_mpq_destroy_wait(q), 0);
}

} // namespace
