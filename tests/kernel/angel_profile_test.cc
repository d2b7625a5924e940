// The profiled-thread registry, the thread walk and the sampling windows.
#include "tests/kernel/angel_support.h"

#include <cerrno>
#include <vector>

namespace {

/* ---- the registry ---- */

TEST(AngelRegistry, RefusesNoNameQueueThreadsAndASecondRegistration)
{
    // The registering calls name no thread, so they act on the caller. A short-lived thread makes
    // them, which keeps the test's own thread out of the registry.
    int results[3] = {0, 0, 0};
    std::thread([&] {
        results[0] = profile_register_thread(1, nullptr);
        results[1] = profile_register_thread(1, "twice");
        results[2] = profile_register_thread(0, "twice");
    }).join();
    EXPECT_EQ(results[0], -EINVAL);
    EXPECT_EQ(results[1], 0);
    // The second try differs in flag and is still refused: one record per thread, whatever the
    // arguments. Errors come back as negative return values, not through errno.
    EXPECT_EQ(results[2], -EEXIST);
    TestQueue q("no-profiling");
    int on_q = 0;
    on_queue(q.id, [&] { on_q = profile_register_thread(1, "queue"); });
    EXPECT_EQ(on_q, -EPERM);
    // Once a thread has registered, the watchdog outlives the last queue until a clear. Without
    // this call, tests in the same process that first assert that no watchdog runs would fail.
    profile_clear_registered();
}

struct Seen {
    uint32_t tid;
    std::string name;
    int flag;
};

// Callback for __walk_threads, with arg the vector to fill. A null name is replaced because
// std::string cannot be built from a null pointer.
void collect(os_thread *h, const char *name, int flag, mpq_cpu_rec *, void *arg)
{
    ((std::vector<Seen> *)arg)->push_back({h->tid, name ? name : "(null)", flag});
}

std::vector<Seen> walk()
{
    std::vector<Seen> seen;
    EXPECT_EQ(__walk_threads(collect, &seen), 0);
    return seen;
}

TEST(AngelRegistry, AThreadClearedBeforeItsExitIsFreedOnce)
{
    // A thread cleared while it runs, one that registers again after the
    // clear, and one never cleared: each ends with the registry's records
    // intact (ASan would report a record freed twice or left behind).
    for (int again = 0; again < 2; again++) {
        // Handshake: the thread sets 1 once registered, the test sets 2 once it has cleared. The
        // clear therefore hits a live thread, and the second registration on the later pass surely
        // follows the clear.
        std::atomic<int> phase{0};
        std::thread t([&] {
            EXPECT_EQ(profile_register_thread(0, "cleared"), 0);
            phase = 1;
            while (phase != 2)
                yarx_msleep(1);
            if (again) {
                EXPECT_EQ(profile_register_thread(0, "again"), 0);
            }
        });
        while (phase != 1)
            yarx_msleep(1);
        profile_clear_registered();
        EXPECT_TRUE(walk().empty());
        phase = 2;
        t.join();
        EXPECT_TRUE(walk().empty()) << "the ended thread left its record behind";
    }
    {
        // The constructor returns only after registration, so the walk sees exactly one record.
        // The destructor joins at the closing brace, and the record must leave with the thread,
        // with no clear involved.
        ProfiledThread kept(1, "kept", false);
        ASSERT_EQ(walk().size(), 1u);
    }
    EXPECT_TRUE(walk().empty());
    profile_clear_registered();
}

TEST(AngelWalk, VisitsQueuesInSlotOrderThenProfiledThreadsWithTheirFlags)
{
    // Creation order decides the slots, so walk-counted comes first. YARX_MPQ_NOCPU turns a
    // queue's flag to 0 but does not hide the queue from the walk.
    TestQueue counted("walk-counted"), left_out("walk-left-out", YARX_MPQ_NOCPU);
    uint32_t qa = counted.tid(), qb = left_out.tid();
    ProfiledThread zero(0, "walk-zero", false), seven(7, "walk-seven", false);
    ASSERT_EQ(zero.registered(), 0);
    ASSERT_EQ(seven.registered(), 0);

    std::vector<Seen> seen = walk();
    ASSERT_EQ(seen.size(), 4u) << "the watchdog is in no table";
    EXPECT_EQ(seen[0].tid, qa);
    EXPECT_EQ(seen[0].name, "walk-counted");
    EXPECT_EQ(seen[0].flag, 1);
    EXPECT_EQ(seen[1].tid, qb);
    EXPECT_EQ(seen[1].flag, 0);
    // No order among profiled threads is promised, so they are matched by thread id. The flag
    // arrives as 0 or 1: the 7 given at registration is seen as 1.
    for (int i = 2; i < 4; i++) {
        bool is_zero = seen[i].tid == zero.tid();
        EXPECT_TRUE(is_zero || seen[i].tid == seven.tid());
        EXPECT_EQ(seen[i].name, is_zero ? "walk-zero" : "walk-seven");
        EXPECT_EQ(seen[i].flag, is_zero ? 0 : 1);
    }
    zero.join();
    seven.join();
    profile_clear_registered();
}

/* ---- sampling windows ---- */

int32_t state_of(uint32_t tid)
{
    // The walk takes a plain function pointer, so the lambda captures nothing and the search
    // travels through arg. A result of -1 means that no visited thread had this id.
    struct Find {
        uint32_t tid;
        int32_t state;
    } f = {tid, -1};
    __walk_threads(
        [](os_thread *h, const char *, int, mpq_cpu_rec *c, void *arg) {
            Find *f = (Find *)arg;
            if (h->tid == f->tid)
                f->state = cpu_state(c);
        },
        &f);
    return f.state;
}

TEST(AngelProfile, WindowsOfNoLengthOfNoEndAndOfALength)
{
    // Three kinds of answer are told apart in this test: -ESRCH before any window, -EBUSY while
    // one is open, and otherwise the last window's length in milliseconds.
    EXPECT_EQ(profile_last_period(), -ESRCH) << "before any window";
    profile_start(-1); // no watchdog: nothing
    TestQueue q("profiled-queue");
    uint32_t tid = q.tid();
    // The barrier returns once the watchdog has worked through the commands sent before it.
    // Reading the period or a state without it could show the time before the start or stop took
    // effect.
    ASSERT_EQ(angel_barrier(), 0);
    EXPECT_EQ(profile_last_period(), -ESRCH);

    profile_start(0);
    ASSERT_EQ(angel_barrier(), 0);
    EXPECT_EQ(profile_last_period(), -ESRCH);
    EXPECT_EQ(state_of(tid), CPU_IDLE) << "a window of 0 ms samples nothing";

    profile_start(-1);
    ASSERT_EQ(angel_barrier(), 0);
    EXPECT_EQ(profile_last_period(), -EBUSY);
    EXPECT_TRUE(eventually([&] { return state_of(tid) == CPU_SAMPLING; }));
    profile_start(30); // a window is open: ignored
    ASSERT_EQ(angel_barrier(), 0);
    // 100 ms is well past the 30 ms just asked for. Had that request replaced the open window, it
    // would have ended by now and the period would be a number instead of -EBUSY.
    yarx_msleep(100);
    EXPECT_EQ(profile_last_period(), -EBUSY) << "a second window replaced the first";
    profile_stop();
    ASSERT_EQ(angel_barrier(), 0);
    EXPECT_GE(profile_last_period(), 100);
    EXPECT_EQ(state_of(tid), CPU_ENDED);

    // A record left ended is not sampled again; the next window's end
    // makes it idle.
    profile_start(-1);
    profile_stop();
    ASSERT_EQ(angel_barrier(), 0);
    EXPECT_EQ(state_of(tid), CPU_IDLE);

    // The record is idle again, so this window samples it and leaves it ended. The barrier matters
    // here: before the start is handled, the period still holds the previous window's length and
    // the poll would succeed at once.
    profile_start(150);
    ASSERT_EQ(angel_barrier(), 0);
    EXPECT_TRUE(eventually([] { return profile_last_period() != -EBUSY; }));
    EXPECT_GE(profile_last_period(), 150);
    EXPECT_EQ(state_of(tid), CPU_ENDED);
}

TEST(AngelProfile, AnOpenWindowEndsWithTheWatchdog)
{
    ASSERT_EQ(watchdog_tid(), 0u) << "a watchdog runs before the test";
    int q = yarx_mpq_create(0, 10, "last", nullptr, nullptr, nullptr);
    profile_start(-1);
    ASSERT_EQ(angel_barrier(), 0);
    EXPECT_EQ(profile_last_period(), -EBUSY);
    yarx_msleep(5);
    // No stop and no barrier: destroying the last queue also waits for the watchdog's end, which
    // has to settle the period. The 5 ms sleep lies inside the window, hence the lower bound.
    ASSERT_EQ(yarx_mpq_destroy_wait(q), 0);
    EXPECT_EQ(watchdog_tid(), 0u);
    EXPECT_GE(profile_last_period(), 5) << "the watchdog's end closes its window";
}

TEST(AngelProfile, AsleepQueuesAreNeverSignalledProfiledThreadsAlways)
{
    TestQueue asleep("asleep");
    uint32_t q = asleep.tid();
    ProfiledThread host(1, "sleeper", false);
    ASSERT_EQ(host.registered(), 0);
    yarx_msleep(50); // both settle into their waits
    // A thread woken from a wait by a signal goes back to sleep and so adds a voluntary switch.
    // The counts start after the pause because asking the queue for its thread id had woken it.
    long q0 = voluntary_switches(q), h0 = voluntary_switches(host.tid());
    profile_start(-1);
    yarx_msleep(400);
    profile_stop();
    ASSERT_EQ(angel_barrier(), 0);
    long dq = voluntary_switches(q) - q0, dh = voluntary_switches(host.tid()) - h0;
    EXPECT_LT(dq, 5) << "the asleep queue was woken";
    // The host thread sleeps in steps of 10 ms, which alone gives about 40 switches in 400 ms.
    // Only sampling takes it clearly beyond that.
    EXPECT_GT(dh, 40) << "the profiled thread was hardly sampled: the measure says nothing";
    host.join();
    profile_clear_registered();
}

// A profiled thread's library waits, each sampled many times, last as long
// as they should and end as they should.
TEST(AngelProfile, SampledThreadsKeepEveryLibraryWait)
{
    TestQueue q("slow-callee");
    yarx_lock *lk = yarx_lock_create(0);
    yarx_cond *cv = yarx_cond_create();
    yarx_event *ev = yarx_event_create();
    yarx_rwlock *rw = yarx_rwlock_create();
    std::atomic<bool> callee_done{false}, at_rwlock{false}, write_released{false};
    long sampled = 0;
    // Taken before the thread starts, so that its own write lock later has to wait for this one.
    yarx_rwlock_wrlock(rw);
    std::thread t([&] {
        EXPECT_EQ(profile_register_thread(1, "waiter"), 0);
        uint32_t self = (uint32_t)yarx_thread_self_id();
        profile_start(-1);
        long s0 = voluntary_switches(self);
        // Gives the microseconds a wait took. A wait of 150 ms cut short by a sampling signal
        // would show as less than 150000.
        auto lasts = [](auto wait) {
            uint64_t t0 = yarx_tick_us();
            wait();
            return yarx_tick_us() - t0;
        };
        EXPECT_GE(lasts([] { yarx_msleep(150); }), 150000u);
        EXPECT_GE(lasts([] { yarx_usleep(150000); }), 150000u);
        yarx_lock_lock(lk);
        // Starts at 1 so that the 0 checked below must come from the timed wait. Nobody signals
        // the condition or the event, so each can end only by its timeout.
        int woken = 1;
        EXPECT_GE(lasts([&] { woken = yarx_cond_timedwait(cv, lk, 150); }), 150000u);
        EXPECT_EQ(woken, 0);
        yarx_lock_unlock(lk);
        EXPECT_GE(lasts([&] { woken = yarx_event_timedwait(ev, 150); }), 150000u);
        EXPECT_EQ(woken, 0);
        on_queue(q.id, [&] {
            yarx_msleep(150);
            callee_done = true;
        });
        EXPECT_TRUE(callee_done);
        // The writer's wait polls, so it is left out of the count.
        sampled = voluntary_switches(self) - s0;
        at_rwlock = true;
        yarx_rwlock_wrlock(rw);
        EXPECT_TRUE(write_released);
        yarx_rwlock_wrunlock(rw);
    });
    while (!at_rwlock)
        yarx_msleep(1);
    yarx_msleep(150);
    // Set before the unlock: a waiter let in too early would find it false.
    write_released = true;
    yarx_rwlock_wrunlock(rw);
    t.join();
    // Five waits of 150 ms make about 750 ms, so over 100 switches means a sample at least every 7
    // ms or so. The plain long is read after the join, which orders it after the thread's write.
    EXPECT_GT(sampled, 100) << "the thread was hardly sampled: the waits were not put to the test";
    profile_stop();
    ASSERT_EQ(angel_barrier(), 0);
    profile_clear_registered();
    yarx_rwlock_destroy(rw);
    yarx_event_destroy(ev);
    yarx_cond_destroy(cv);
    yarx_lock_destroy(lk);
}

} // namespace
