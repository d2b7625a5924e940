/*
 * Checks the library's clocks against each other and against the system's. Several assertions rest
 * on call order: a clock read later must not show less than one read before it. Values in
 * different units are compared after integer division, and the comparisons with the system's
 * clocks leave a second or two of slack.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "os/linux/kernel/clock.h"
#include "yarx.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

TEST(Clock, TimevalConversions)
{
    // Results are cut toward zero and either part may be negative: {0, -1500} is -1500 us and so
    // -1 ms, not -2, while {-1, 500000} is -1000000 + 500000 = -500000 us.
    struct Case { long sec; long usec; int64_t ms, us, ns; } cases[] = {
        {1, 999999, 1999, 1999999, 1999999000},
        {0, -1500, -1, -1500, -1500000},
        {-1, 500000, -500, -500000, -500000000},
        {2, 5, 2000, 2000005, 2000005000},
    };
    for (const auto &c : cases) {
        struct timeval tv = {c.sec, c.usec};
        EXPECT_EQ(yarx_ms_from_tv(&tv), c.ms) << c.sec << "." << c.usec;
        EXPECT_EQ(yarx_us_from_tv(&tv), c.us) << c.sec << "." << c.usec;
        EXPECT_EQ(yarx_ns_from_tv(&tv), c.ns) << c.sec << "." << c.usec;
    }
}

TEST(Clock, TicksAreMonotonicAndUnitsAgree)
{
    uint64_t ns = yarx_tick_ns();
    uint64_t us = yarx_tick_us();
    uint64_t ms = yarx_tick_now();
    // us was read after ns, so it cannot lie behind it; reading them the other way round would let
    // this fail.
    EXPECT_GE(us, ns / 1000);
    EXPECT_GE(ms, ns / 1000000);
    EXPECT_LE(ms, us / 1000);
    uint64_t prev = yarx_tick_ns();
    for (int i = 0; i < 1000; i++) {
        uint64_t t = yarx_tick_ns();
        ASSERT_GE(t, prev);
        prev = t;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    EXPECT_NEAR((double)yarx_tick_now(), ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6, 1000.0);
}

TEST(Clock, WallClockCountsFromTheEpoch)
{
    uint64_t us = yarx_time_us();
    uint64_t sec = yarx_time_sec();
    // sec is read second, so the difference is 0, or 1 across an edge. Were sec behind, the
    // unsigned subtraction would wrap and fail too.
    EXPECT_LE(sec - us / 1000000, 1u);
    EXPECT_NEAR((double)sec, (double)time(nullptr), 2.0);
    EXPECT_NEAR((double)yarx_time_ms(), us / 1000.0, 1000.0);
}

TEST(Clock, StartValuesAreSetOnceAtLoad)
{
    uint64_t st = yarx_start_tick_ns();
    ASSERT_NE(st, 0u);
    EXPECT_LE(st, yarx_tick_ns());
    EXPECT_EQ(yarx_start_tick_us(), st / 1000);
    EXPECT_EQ(yarx_start_tick_ms(), st / 1000000);
    uint64_t sw = yarx_start_time_us();
    ASSERT_NE(sw, 0u);
    EXPECT_LE(sw, yarx_time_us());
    EXPECT_EQ(yarx_start_time_ms(), sw / 1000);
    EXPECT_EQ(yarx_start_time_sec(), sw / 1000000);
    // Read again after the other calls, to show that none of them moved it.
    EXPECT_EQ(yarx_start_tick_ns(), st);
}

// The quick tick is yarx_tick_now's value, on either side of many
// millisecond edges, on several threads at once; where the kernel's clock
// runs on the time-stamp counter it reads the counter once it has measured it.
TEST(Clock, QuickTickIsTheTickOnEveryThread)
{
    std::ifstream src("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string source;
    src >> source;
    auto check = [](int *bad) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 1000; i++) {
                uint64_t before = yarx_tick_now();
                uint64_t quick = os_tick_ms_quick();
                uint64_t after = yarx_tick_now();
                // Two readings bracket the quick one because a millisecond may turn between calls:
                // 5, 6, 6 is right, though a plain comparison with the first would fail.
                if (quick < before || quick > after)
                    ++*bad;
            }
        }
    };
    // One counter per thread, read only after the joins, so plain ints do.
    int bad[4] = {};
    std::vector<std::thread> t;
    for (int k = 0; k < 4; k++)
        t.emplace_back(check, &bad[k]);
    for (auto &x : t)
        x.join();
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(bad[k], 0) << "thread " << k;
    // If the file could not be read, source is empty and this check is left out.
    if (source == "tsc") {
        EXPECT_TRUE(os_tick_quick_on()) << "the clock runs on the counter, so the quick tick should read it";
    }
}
