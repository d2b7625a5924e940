/*
 * Checks which messages get past the level filter and in what form they arrive. LogCapture
 * collects what reaches the sink, and the tests compare level, format and finished text. The level
 * outlives a test, so tests that change it in this process hold a LevelGuard, and the first test
 * relies on finding 3. The fatal tests install their sink inside the death statement, which runs
 * in a child process, so their changes end with it.
 */
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "tests/support/log_capture.h"

namespace {

// The level is read when the guard is constructed, so declare it before the first
// yarx_set_log_level of a test.
struct LevelGuard {
    int saved = yarx_get_log_level();
    ~LevelGuard() { yarx_set_log_level(saved); }
};

TEST(Log, StartLevelIsThreeAndOnlyLevelsUpToItPass)
{
    LevelGuard g;
    ASSERT_EQ(yarx_get_log_level(), 3);
    LogCapture cap;
    yarx_log(3, "three %d", 3);
    yarx_log(4, "four");
    // The filter is only an upper bound: -1 is not above 3, so it passes, while 4 and 8 are
    // dropped.
    yarx_log(-1, "negative");
    yarx_log(8, "eight");
    auto m = cap.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].level, 3);
    EXPECT_EQ(m[0].format, "three %d"); // the caller's format, untouched
    EXPECT_EQ(m[0].text, "three 3");
    EXPECT_EQ(m[1].level, -1);
}

TEST(Log, SetLevelIgnoresValuesOutsideZeroToSeven)
{
    LevelGuard g;
    // The rows depend on their order. A refused value returns the level left by an earlier row, so
    // 8 and -1 still give 5, and 100 gives the 7 set just before.
    struct Case { int set; int expect; } cases[] = {{5, 5}, {8, 5}, {-1, 5}, {0, 0}, {7, 7}, {100, 7}};
    for (const auto &c : cases)
        EXPECT_EQ(yarx_set_log_level(c.set), c.expect) << "set " << c.set;
    EXPECT_EQ(yarx_get_log_level(), 7);
}

// A va_list can only be started inside a variadic function, hence these small wrappers.
static void call_vlog(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    yarx_vlog(level, fmt, ap);
    va_end(ap);
}

static void call_vsyslog(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(level, fmt, ap);
    va_end(ap);
}

static void call_vprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    yarx_vprintf(fmt, ap);
    va_end(ap);
}

TEST(Log, EveryEntryPointReachesTheSinkWithItsLevel)
{
    LevelGuard g;
    yarx_set_log_level(0);
    LogCapture cap;
    yarx_printf("p %s", "x");
    call_vprintf("vp %d", 1);
    syslog(0, "s %d", 2);
    call_vsyslog(0, "vs %d", 3);
    call_vlog(0, "vl %d", 4);
    syslog(1, "filtered"); // above the level in force
    auto m = cap.messages();
    ASSERT_EQ(m.size(), 5u);
    const char *texts[] = {"p x", "vp 1", "s 2", "vs 3", "vl 4"};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(m[i].level, 0);
        EXPECT_EQ(m[i].text, texts[i]);
    }
}

TEST(Log, NullSinkSilencesLaterMessages)
{
    {
        LogCapture cap;
        yarx_set_vlog_func(nullptr);
        yarx_log(0, "lost");
        EXPECT_TRUE(cap.messages().empty());
    }
}

TEST(Log, WarningsLogHeadingAndBugLineAtLevelFour)
{
    LevelGuard g;
    {
        LogCapture cap;
        __warn_on("x.cc", 7, nullptr); // level 3 in force: nothing
        EXPECT_TRUE(cap.messages().empty());
    }
    yarx_set_log_level(4);
    LogCapture cap;
    __warn_on("x.cc", 7, (void *)0x1234);
    __warn("y.cc", 9, nullptr, "count %d", 5);
    auto m = cap.messages();
    // Two messages come from __warn_on, then three from __warn, whose formatted text is last, at
    // index 4.
    ASSERT_EQ(m.size(), 5u);
    for (auto &x : m)
        EXPECT_EQ(x.level, 4);
    EXPECT_EQ(m[0].text, "------------[ cut here ]------------\n");
    EXPECT_EQ(m[1].format, "BUG(thread-%s/%p): %s:%d, caller=%p\n");
    char want[128];
    snprintf(want, sizeof want, "BUG(thread-thread/%p): x.cc:7, caller=%p\n", (void *)yarx_thread_self_id(),
             (void *)0x1234);
    EXPECT_EQ(m[1].text, want);
    EXPECT_EQ(m[4].text, "count 5");
}

TEST(LogDeathTest, FatalCheckLogsThreeMessagesAtLevelZeroThenAborts)
{
    auto check = [] {
        yarx_set_vlog_func(stderr_sink);
        yarx_set_log_level(0); // the report passes at any level
        int x = 1;
        // 42 is passed in as the line to report, so edits that move this statement do not break
        // the pattern below.
        YARX_BUG_ON(x == 1, 42, "x == 1");
    };
    EXPECT_DEATH(check(), "------------\\[ cut here \\]------------\n"
                          "BUG\\(thread-thread/0x[0-9a-f]+\\): tests/lib/base/log_test.cc:42, caller=0x[0-9a-f]+\n"
                          "x == 1");
}

TEST(LogDeathTest, PanicAbortsEvenWithoutASink)
{
    // The empty pattern matches any output, so only the death itself is checked here.
    EXPECT_DEATH(yarx_panic("gone %d", 1), "");
    auto with_sink = [] {
        yarx_set_vlog_func(stderr_sink);
        yarx_panic("gone %d", 2);
    };
    EXPECT_DEATH(with_sink(), "gone 2");
}

} // namespace
