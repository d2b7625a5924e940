// Stall detection, on real time: a queue stuck in one call is reported
// after about 9 s and again after about 18 s. These tests take 12 to 20 s
// each and run beside the others.
#include "tests/kernel/angel_support.h"

#include <mutex>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/tracer.h"

namespace {

struct Report {
    int max_seconds;
    std::vector<angel_stall_entry> entries;
};

std::mutex mu;
std::vector<Report> first_hook, second_hook;

void record(std::vector<Report> *to, int max_seconds, size_t n, const angel_stall_entry *e)
{
    std::lock_guard<std::mutex> g(mu);
    to->push_back({max_seconds, std::vector<angel_stall_entry>(e, e + n)});
}

void first(int max_seconds, size_t n, const angel_stall_entry *e) { record(&first_hook, max_seconds, n, e); }
void second(int max_seconds, size_t n, const angel_stall_entry *e) { record(&second_hook, max_seconds, n, e); }

size_t reports()
{
    std::lock_guard<std::mutex> g(mu);
    return first_hook.size();
}

template <class P> bool within_s(int s, P pred)
{
    for (int i = 0; i < s * 100; i++) {
        if (pred())
            return true;
        yarx_msleep(10);
    }
    return pred();
}

const char kLongName[] = "a-stalled-queue-with-a-rather-long-name";

// Each test counts its own reports, also when both run in one process.
class AngelStall : public testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(mu);
        first_hook.clear();
        second_hook.clear();
    }
};

TEST_F(AngelStall, AQueueStuckInOneCallIsReportedAtNineAndEighteenSeconds)
{
    LogCapture log;
    ASSERT_EQ(angel_stall_hook_register(first), 0);
    ASSERT_EQ(angel_stall_hook_register(second), 0);
    TestQueue idle("stall-idle");
    BusyQueue unwatched("stall-unwatched", YARX_MPQ_NOLOCK, false);
    BusyQueue stuck(kLongName, 0, false);

    ASSERT_TRUE(within_s(23, [] { return reports() >= 2; })) << reports() << " report(s)";
    stuck.release();
    unwatched.release();
    EXPECT_EQ(angel_stall_hook_unregister(first), 0);
    EXPECT_EQ(angel_stall_hook_unregister(second), 0);

    std::lock_guard<std::mutex> g(mu);
    ASSERT_GE(second_hook.size(), 2u) << "every hook gets every report";
    for (auto *hook : {&first_hook, &second_hook}) {
        for (size_t i = 0; i < 2; i++) {
            const Report &r = (*hook)[i];
            // A check each second: the stall is seen 9 checks after its start,
            // so at 9 s and up to a second more.
            int at = 9 * (int)(i + 1);
            EXPECT_GE(r.max_seconds, at);
            EXPECT_LE(r.max_seconds, at + 1);
            ASSERT_EQ(r.entries.size(), 1u) << "only the stuck queue is reported";
            EXPECT_EQ(r.entries[0].tid, stuck.tid);
            EXPECT_STREQ(r.entries[0].name, "a-stalled-queue-with-a-rather-l");
        }
    }
    int logged = 0;
    for (auto &m : log.messages()) {
        if (m.format != "yarx: System stalling detected: thread<%s> stalled for %d calc cycles, at least %dms!")
            continue;
        logged++;
        EXPECT_EQ(m.level, 2);
        int passes = 0, ms = 0;
        char name[64] = {};
        ASSERT_EQ(sscanf(m.text.c_str(), "yarx: System stalling detected: thread<%63[^>]> stalled for %d calc cycles, "
                                         "at least %dms!", name, &passes, &ms), 3) << m.text;
        EXPECT_STREQ(name, kLongName);
        EXPECT_EQ(passes, 9);
        EXPECT_GE(ms, 9000 * logged);
    }
    EXPECT_EQ(logged, (int)first_hook.size());
}

TEST_F(AngelStall, NothingIsReportedWhileADebuggerIsAttached)
{
    Tracer tracer;
    if (tracer.error() != 0)
        GTEST_SKIP() << "ptrace refused here: errno " << tracer.error();
    ASSERT_EQ(angel_stall_hook_register(first), 0);
    {
        BusyQueue stuck("stall-debugged", 0, false);
        // Past the first report's time, with a second to spare.
        yarx_msleep(11500);
    }
    EXPECT_EQ(angel_stall_hook_unregister(first), 0);
    EXPECT_EQ(reports(), 0u);
}

} // namespace
