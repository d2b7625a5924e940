#include <gtest/gtest.h>

#include "tests/support/helpers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kernel/mpq/mpq.h"
#include "kernel/timer/timer.h"
#include "lib/rbtree.h"
#include "os/linux/mem.h"

namespace {

// Generous bound for anything that must happen "soon"; a lost wake-up or a
// stuck loop waits for ever instead.
constexpr int kSoonMs = 10000;

static bool wait_until(const std::function<bool()> &pred, int ms = kSoonMs)
{
    for (int i = 0; i < ms; i++) {
        if (pred())
            return true;
        usleep(1000);
    }
    return pred();
}

static int64_t now_tick() { return (int64_t)yarx_tick_now(); }

// A queue thread for one test.
struct Queue {
    int id;
    explicit Queue(const char *name = "timer-q")
    {
        id = yarx_mpq_create(0, 10000, name, nullptr, nullptr, nullptr);
        EXPECT_GT(id, 0) << "errno " << *yarx_errno_ptr();
    }
    ~Queue()
    {
        if (id > 0)
            yarx_mpq_destroy_wait(id);
    }
    void end()
    {
        ASSERT_EQ(yarx_mpq_destroy_wait(id), 0);
        id = -1;
    }
};

using Fn = std::function<void()>;
static void run_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[]) { (*(Fn *)argv[0])(); }

// Runs fn on the queue's thread and returns when it has run.
static void on_queue(int qid, Fn fn) { ASSERT_EQ(yarx_mpq_call(qid, -1, "timer-test", run_fn, 1, (uintptr_t)&fn), 0); }

// What timer callbacks and destructors saw, in order.
struct Log {
    std::mutex mu;
    std::vector<int> ids;      // timer ids, one per firing
    std::vector<int64_t> nows; // *now_ms of each firing
    std::vector<int> dtors;    // argv[1] of each destructor run
    std::function<void(int)> hook;

    size_t fired()
    {
        std::lock_guard<std::mutex> g(mu);
        return ids.size();
    }
    size_t dtor_runs()
    {
        std::lock_guard<std::mutex> g(mu);
        return dtors.size();
    }
    // Copies, so no test holds mu while it calls into timers (callbacks take
    // mu under their timer's lock).
    std::vector<int> fired_ids()
    {
        std::lock_guard<std::mutex> g(mu);
        return ids;
    }
    std::vector<int64_t> fired_nows()
    {
        std::lock_guard<std::mutex> g(mu);
        return nows;
    }
    std::vector<int> dtor_tags()
    {
        std::lock_guard<std::mutex> g(mu);
        return dtors;
    }
};

// argv[0] is the Log, argv[1] a tag for the destructor.
static void log_fire(int id, const int64_t *now, uintptr_t argc, uintptr_t argv[])
{
    Log *l = (Log *)argv[0];
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> g(l->mu);
        l->ids.push_back(id);
        l->nows.push_back(*now);
        hook = l->hook;
    }
    if (hook)
        hook(id);
}

static void log_dtor(uintptr_t argc, uintptr_t argv[])
{
    Log *l = (Log *)argv[0];
    std::lock_guard<std::mutex> g(l->mu);
    l->dtors.push_back(argc > 1 ? (int)argv[1] : -1);
}

static void noop_fire(int, const int64_t *, uintptr_t, uintptr_t *) {}

#define W8(b) b + 0, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7
#define W64 W8(100), W8(108), W8(116), W8(124), W8(132), W8(140), W8(148), W8(156)

/* ---- creation, errors and queries ---- */

TEST(TimerCreate, ChecksInOrderIntervalQueueCallbackCount)
{
    Queue q;
    int gone = yarx_mpq_create(0, 10, "gone", nullptr, nullptr, nullptr);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(yarx_mpq_destroy_wait(gone), 0);
    const int good = q.id;
    struct Case {
        const char *what;
        int kind; // 0 create, 1 set, 2 create one-shot, 3 set one-shot
        int qid;
        int64_t interval;
        bool f;
        uintptr_t argc;
        int err;
    } cases[] = {
        {"negative interval before the queue", 0, gone, -1, false, 65, EINVAL},
        {"negative interval on set", 1, good, -5, true, 0, EINVAL},
        {"queue before the callback", 0, gone, 10, false, 65, EPERM},
        {"invalid queue id", 1, -1, 10, true, 0, EPERM},
        {"-2 off a queue thread", 2, -2, 0, true, 0, EPERM},
        {"one-shot on a gone queue", 3, gone, 0, true, 0, EPERM},
        {"callback before the count", 0, good, 10, false, 65, EINVAL},
        {"null callback, one-shot", 3, good, 0, false, 0, EINVAL},
        {"too many words", 1, good, 10, true, 65, E2BIG},
        {"too many words, one-shot", 2, good, 0, true, 65, E2BIG},
    };
    for (const Case &c : cases) {
        yarx_timer_fn f = c.f ? noop_fire : nullptr;
        int r = -1;
        *yarx_errno_ptr() = 0;
        switch (c.kind) {
        case 0: r = yarx_mpq_create_timer(c.qid, c.interval, f, nullptr, c.argc); break;
        case 1: r = yarx_mpq_set_timer(c.qid, c.interval, f, nullptr, c.argc); break;
        case 2: r = yarx_mpq_create_oneshot_timer(c.qid, f, nullptr, c.argc); break;
        case 3: r = yarx_mpq_set_oneshot_timer(c.qid, now_tick() + 100000, f, nullptr, c.argc); break;
        }
        EXPECT_EQ(r, -1) << c.what;
        EXPECT_EQ(*yarx_errno_ptr(), c.err) << c.what;
    }
}

TEST(TimerCreate, SixtyFourWordsAreCopiedAndQueried)
{
    Log log; // outlives the queue and its timers' destructors
    Queue q;
    int id = yarx_mpq_create_timer(q.id, 250, log_fire, nullptr, 64, W64);
    ASSERT_GT(id, 0);
    EXPECT_EQ(id & 0x8000, 0);
    uintptr_t a = 0;
    ASSERT_EQ(yarx_mpq_timer_arg(id, 0, &a), 0);
    EXPECT_EQ(a, 100u);
    ASSERT_EQ(yarx_mpq_timer_arg(id, 63, &a), 0);
    EXPECT_EQ(a, 163u);
    EXPECT_EQ(yarx_mpq_timer_arg(id, 5, nullptr), 0);
    EXPECT_EQ(errno_after(yarx_mpq_timer_arg(id, 64, &a)), ENOENT);
    int64_t iv = 0;
    ASSERT_EQ(yarx_mpq_timer_interval(id, &iv), 0);
    EXPECT_EQ(iv, 250);
    EXPECT_EQ(yarx_mpq_timer_interval(id, nullptr), 0);
    int active = -1;
    ASSERT_EQ(yarx_mpq_timer_active(id, &active), 0);
    EXPECT_EQ(active, 0); // created, not armed
    EXPECT_EQ(yarx_mpq_timer_active(id, nullptr), 0);

    int one = yarx_mpq_create_oneshot_timer(q.id, log_fire, nullptr, 0);
    ASSERT_GT(one, 0);
    EXPECT_NE(one, id);
    ASSERT_EQ(yarx_mpq_timer_interval(one, &iv), 0);
    EXPECT_EQ(iv, -1);
    EXPECT_EQ(errno_after(yarx_mpq_timer_arg(one, 0, &a)), ENOENT);
    EXPECT_EQ(yarx_mpq_kill_timer(id), 0);
    EXPECT_EQ(yarx_mpq_kill_timer(one), 0);
}

// What each destructor saw: its word count and first word.
static std::mutex reuse_mu;
static std::vector<std::pair<uintptr_t, uintptr_t>> reuse_dtors;
static void reuse_dtor(uintptr_t argc, uintptr_t argv[])
{
    std::lock_guard<std::mutex> g(reuse_mu);
    reuse_dtors.emplace_back(argc, argc ? argv[0] : 0);
}

// Records are reused as timers come and go: a timer made where others were
// killed carries only its own words, interval and state (small and large
// records alike), and each destructor sees its own timer's words.
TEST(TimerCreate, ReusedRecordsCarryOnlyTheirOwnTimer)
{
    Queue q;
    struct Made {
        int id;
        uintptr_t argc, base;
        int64_t interval;
    };
    std::vector<Made> live;
    auto make = [&](uintptr_t argc, uintptr_t base, int64_t interval) {
        int id = interval < 0 ? yarx_mpq_set_oneshot_timer(q.id, now_tick() + 3600000, noop_fire, reuse_dtor, argc, base,
                                                           base + 1, base + 2, base + 3, base + 4, base + 5)
                              : yarx_mpq_create_timer(q.id, interval, noop_fire, reuse_dtor, argc, base, base + 1,
                                                      base + 2, base + 3, base + 4, base + 5);
        ASSERT_NE(id, -1) << "errno " << *yarx_errno_ptr();
        live.push_back({id, argc, base, interval});
    };
    reuse_dtors.clear();
    for (uintptr_t i = 0; i < 300; i++)
        make(i % 7, 1000 * i, i % 2 ? -1 : (int64_t)i);
    // Kill every other one, then make new ones of other kinds in their place.
    std::vector<Made> kept;
    std::vector<std::pair<uintptr_t, uintptr_t>> want;
    for (size_t i = 0; i < live.size(); i++) {
        if (i % 2) {
            kept.push_back(live[i]);
            continue;
        }
        ASSERT_EQ(yarx_mpq_kill_timer(live[i].id), 0);
        want.emplace_back(live[i].argc, live[i].argc ? live[i].base : 0);
    }
    EXPECT_EQ(reuse_dtors, want);
    live = kept;
    for (uintptr_t i = 0; i < 150; i++)
        make((i + 3) % 7, 7000000 + 1000 * i, i % 2 ? (int64_t)(i + 5) : -1);
    for (const Made &m : live) {
        int active = -1;
        int64_t iv = -2;
        ASSERT_EQ(yarx_mpq_timer_active(m.id, &active), 0);
        EXPECT_EQ(active, m.interval < 0 ? 1 : 0) << m.id;
        ASSERT_EQ(yarx_mpq_timer_interval(m.id, &iv), 0);
        EXPECT_EQ(iv, m.interval) << m.id;
        for (uintptr_t k = 0; k < m.argc; k++) {
            uintptr_t a = 0;
            ASSERT_EQ(yarx_mpq_timer_arg(m.id, k, &a), 0);
            EXPECT_EQ(a, m.base + k) << m.id;
        }
        uintptr_t a;
        EXPECT_EQ(errno_after(yarx_mpq_timer_arg(m.id, m.argc, &a)), ENOENT) << m.id;
    }
    for (const Made &m : live)
        ASSERT_EQ(yarx_mpq_kill_timer(m.id), 0);
    EXPECT_EQ(reuse_dtors.size(), 150u + live.size());
}

TEST(TimerCreate, UnknownAndKilledIdsAreENOENTEverywhere)
{
    Log log; // outlives the queue and its timers' destructors
    Queue q;
    int killed = yarx_mpq_create_timer(q.id, 1000, log_fire, log_dtor, 2, &log, 7);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(yarx_mpq_kill_timer(killed), 0);
    EXPECT_EQ(log.dtor_runs(), 1u);
    // A killed id, a slot beyond the table, an id with bit 15 set, -1.
    for (int id : {killed, (1 << 16) | 0x7000, killed | 0x8000, -1}) {
        int active;
        int64_t iv;
        uintptr_t a;
        EXPECT_EQ(errno_after(yarx_mpq_resched_timer(id, 5)), ENOENT) << id;
        EXPECT_EQ(errno_after(yarx_mpq_resched_oneshot_timer(id, now_tick() + 5)), ENOENT) << id;
        EXPECT_EQ(errno_after(yarx_mpq_cancel_timer(id)), ENOENT) << id;
        EXPECT_EQ(errno_after(yarx_mpq_kill_timer(id)), ENOENT) << id;
        EXPECT_EQ(errno_after(yarx_mpq_timer_active(id, &active)), ENOENT) << id;
        EXPECT_EQ(errno_after(yarx_mpq_timer_arg(id, 0, &a)), ENOENT) << id;
        EXPECT_EQ(errno_after(yarx_mpq_timer_interval(id, &iv)), ENOENT) << id;
    }
    EXPECT_EQ(log.dtor_runs(), 1u);
}

// Unregistering twice: the second kill reports ENOENT but still leaves the
// timer disarmed and unlinked.
TEST(TimerCreate, SecondKillOfAHeldTimerIsENOENT)
{
    Log log; // outlives the queue and its timers' destructors
    Queue q;
    int id = yarx_mpq_set_timer(q.id, 100000, log_fire, log_dtor, 2, &log, 1);
    ASSERT_GT(id, 0);
    mpq_timer *t = timer_get(id);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(yarx_mpq_kill_timer(id), 0);
    EXPECT_EQ(timer_kill(t), -ENOENT);
    EXPECT_EQ(t->flags & (TIMER_F_ALIVE | TIMER_F_ARMED), 0);
    EXPECT_FALSE(list_linked(&t->link));
    EXPECT_EQ(t->next, TIMER_UNLINKED_NEXT);
    EXPECT_EQ(__timer_resched(t, 5, nullptr), -ENOENT);
    EXPECT_EQ(log.dtor_runs(), 0u); // still held here
    timer_put(t);
    EXPECT_EQ(log.dtor_runs(), 1u);
}

/* ---- re-arming ---- */

TEST(TimerResched, IntervalsAndKinds)
{
    Queue q;
    const int64_t far = 100000;
    struct Case {
        const char *what;
        bool oneshot;            // the timer as created (unarmed)
        bool by_tick;            // resched_oneshot instead of resched
        int64_t arg;             // interval, or due tick offset from now (0: tick 0)
        int err;                 // 0 success
        int64_t interval_after;
        int active_after;
    } cases[] = {
        {"negative keeps a periodic interval", false, false, -1, 0, 777, 1},
        {"negative on a one-shot", true, false, -3, EINVAL, -1, 0},
        {"interval makes a one-shot periodic", true, false, far, 0, far, 1},
        {"new interval replaces the old", false, false, far + 1, 0, far + 1, 1},
        {"due tick makes a periodic one-shot", false, true, far, 0, -1, 1},
        {"due tick on a one-shot", true, true, far, 0, -1, 1},
        {"due tick 0", false, true, 0, EINVAL, 777, 0},
    };
    for (const Case &c : cases) {
        int id = c.oneshot ? yarx_mpq_create_oneshot_timer(q.id, noop_fire, nullptr, 0)
                           : yarx_mpq_create_timer(q.id, 777, noop_fire, nullptr, 0);
        ASSERT_GT(id, 0) << c.what;
        int r;
        if (c.by_tick)
            r = yarx_mpq_resched_oneshot_timer(id, c.arg ? now_tick() + c.arg : 0);
        else
            r = yarx_mpq_resched_timer(id, c.arg);
        if (c.err)
            EXPECT_EQ(errno_after(r), c.err) << c.what;
        else
            EXPECT_EQ(r, 0) << c.what;
        int64_t iv = 0;
        int active = -1;
        ASSERT_EQ(yarx_mpq_timer_interval(id, &iv), 0);
        ASSERT_EQ(yarx_mpq_timer_active(id, &active), 0);
        EXPECT_EQ(iv, c.interval_after) << c.what;
        EXPECT_EQ(active, c.active_after) << c.what;
        ASSERT_EQ(yarx_mpq_cancel_timer(id), 0);
        ASSERT_EQ(yarx_mpq_timer_active(id, &active), 0);
        EXPECT_EQ(active, 0) << c.what;
        EXPECT_EQ(yarx_mpq_cancel_timer(id), 0) << "cancelling an unarmed timer";
        EXPECT_EQ(yarx_mpq_kill_timer(id), 0);
    }
}

/* ---- firing ---- */

TEST(TimerFire, DueOrderThenArmingOrder)
{
    Log log; // outlives the queue and its timers' destructors
    Queue q;
    int a = 0, b = 0, c = 0, d = 0, e = 0;
    on_queue(q.id, [&] {
        int64_t now = now_tick();
        a = yarx_mpq_set_oneshot_timer(-2, now + 60, log_fire, nullptr, 1, &log);
        b = yarx_mpq_set_oneshot_timer(-2, now + 40, log_fire, nullptr, 1, &log);
        c = yarx_mpq_set_oneshot_timer(-2, now + 60, log_fire, nullptr, 1, &log);
        // A periodic timer re-armed to b's tick goes after b.
        d = yarx_mpq_set_timer(yarx_mpq_this(), 5, log_fire, nullptr, 1, &log);
        EXPECT_EQ(yarx_mpq_resched_oneshot_timer(d, now + 40), 0);
        // Already past: the next pass.
        e = yarx_mpq_set_oneshot_timer(-2, now - 1000, log_fire, nullptr, 1, &log);
    });
    ASSERT_TRUE(wait_until([&] { return log.fired() >= 5; }));
    usleep(20000); // nothing more may come: all were one-shot
    EXPECT_EQ(log.fired_ids(), (std::vector<int>{e, b, d, a, c}));
    for (int id : {a, b, c, d, e}) {
        int active = -1;
        EXPECT_EQ(yarx_mpq_timer_active(id, &active), 0);
        EXPECT_EQ(active, 0) << "a fired one-shot timer is not armed";
        yarx_mpq_kill_timer(id);
    }
}

// Tick 0 asks for "at once": the timer must not wait behind later timers.
TEST(TimerFire, SetOneshotAtTickZeroIsDueAtOnce)
{
    Log log; // outlives the queue and its timers' destructors
    Queue q;
    int later = yarx_mpq_set_oneshot_timer(q.id, now_tick() + 60000, log_fire, nullptr, 1, &log);
    ASSERT_GT(later, 0);
    int zero = yarx_mpq_set_oneshot_timer(q.id, 0, log_fire, nullptr, 1, &log);
    ASSERT_GT(zero, 0);
    ASSERT_TRUE(wait_until([&] { return log.fired() >= 1; }));
    EXPECT_EQ(log.fired_ids(), std::vector<int>{zero});
    int active = -1;
    ASSERT_EQ(yarx_mpq_timer_active(later, &active), 0);
    EXPECT_EQ(active, 1);
    yarx_mpq_kill_timer(later);
    yarx_mpq_kill_timer(zero);
}

TEST(TimerFire, PeriodicStaysArmedAndIsReArmedFromItsFiringTick)
{
    Log log; // outlives the queue and its timers' destructors
    Queue q;
    // The first firing outlasts several intervals; a re-arm from the old due
    // tick would catch up with a burst of firings sharing one pass's tick.
    log.hook = [&log](int) {
        if (log.fired() == 1)
            usleep(40000);
    };
    int id = yarx_mpq_set_timer(q.id, 5, log_fire, nullptr, 1, &log);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return log.fired() >= 6; }));
    int active = -1;
    ASSERT_EQ(yarx_mpq_timer_active(id, &active), 0);
    EXPECT_EQ(active, 1);
    ASSERT_EQ(yarx_mpq_kill_timer(id), 0);
    std::vector<int64_t> nows = log.fired_nows();
    for (size_t i = 1; i < nows.size(); i++)
        EXPECT_GT(nows[i], nows[i - 1]) << "firing " << i;
    EXPECT_GE(nows[1] - nows[0], 40);
}

TEST(TimerFire, IntervalZeroRefiresWithinThePass)
{
    Log log; // outlives the queue and its timers' destructors
    Queue q;
    constexpr size_t kFirings = 200;
    log.hook = [&log](int id) {
        if (log.fired() == kFirings) {
            EXPECT_EQ(yarx_mpq_cancel_timer(id), 0); // own timer, lock held
        }
    };
    int id = yarx_mpq_set_timer(q.id, 0, log_fire, nullptr, 1, &log);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return log.fired() >= kFirings; }));
    usleep(20000);
    std::vector<int64_t> nows = log.fired_nows();
    EXPECT_EQ(nows.size(), kFirings) << "the cancel from the callback holds";
    bool shared = false;
    for (size_t i = 1; i < nows.size(); i++)
        shared |= nows[i] == nows[i - 1];
    EXPECT_TRUE(shared) << "firings of one pass see that pass's tick";
    yarx_mpq_kill_timer(id);
}

// The timer lock is held while the callback runs: a cancel from another
// thread returns only after the running callback, and nothing runs after it.
TEST(TimerFire, CancelWaitsForTheRunningCallback)
{
    std::atomic<int> begun{0}, ended{0};
    Log log; // outlives the queue and its timers' destructors
    Queue q;
    log.hook = [&](int) {
        begun++;
        usleep(50000);
        ended++;
    };
    int id = yarx_mpq_set_timer(q.id, 60, log_fire, nullptr, 1, &log);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return begun.load() >= 1; }));
    ASSERT_EQ(yarx_mpq_cancel_timer(id), 0);
    EXPECT_EQ(begun.load(), ended.load());
    int after = begun.load();
    usleep(150000);
    EXPECT_EQ(begun.load(), after);
    ASSERT_EQ(yarx_mpq_kill_timer(id), 0);
}

TEST(TimerFire, CallbackKillingItsTimerRunsTheDestructorAfterwards)
{
    Log log; // outlives the queue and its timers' destructors
    Queue q;
    log.hook = [&log](int id) {
        EXPECT_EQ(yarx_mpq_kill_timer(id), 0);
        EXPECT_EQ(log.dtor_runs(), 0u) << "the running step still holds the timer";
    };
    int id = yarx_mpq_set_timer(q.id, 1, log_fire, log_dtor, 2, &log, 9);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return log.dtor_runs() >= 1; }));
    usleep(20000);
    EXPECT_EQ(log.fired(), 1u);
    EXPECT_EQ(log.dtor_runs(), 1u);
    EXPECT_EQ(log.dtor_tags(), std::vector<int>{9});
    EXPECT_EQ(errno_after(yarx_mpq_kill_timer(id)), ENOENT);
}

// A queue that ends with armed and unarmed timers runs none of them again
// and destroys each once; a timer still held elsewhere outlives it.
TEST(TimerFire, QueueEndKillsItsTimers)
{
    Log log; // outlives the queue and its timers' destructors
    Queue q;
    std::vector<int> ids;
    for (int i = 0; i < 3; i++)
        ids.push_back(yarx_mpq_set_timer(q.id, 1, log_fire, log_dtor, 2, &log, i));
    ids.push_back(yarx_mpq_set_oneshot_timer(q.id, now_tick() + 100000, log_fire, log_dtor, 2, &log, 3));
    int held_id = yarx_mpq_create_timer(q.id, 1, log_fire, log_dtor, 2, &log, 4);
    ids.push_back(held_id);
    for (int id : ids)
        ASSERT_GT(id, 0);
    mpq_timer *held = timer_get(held_id);
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(wait_until([&] { return log.fired() >= 6; }));
    q.end();
    size_t fired = log.fired();
    usleep(20000);
    EXPECT_EQ(log.fired(), fired);
    std::vector<int> d = log.dtor_tags();
    std::sort(d.begin(), d.end());
    EXPECT_EQ(d, (std::vector<int>{0, 1, 2, 3}));
    for (int id : ids) {
        int active;
        EXPECT_EQ(errno_after(yarx_mpq_timer_active(id, &active)), ENOENT) << id;
    }
    // Its queue is gone: a re-arm fails and leaves the timer disarmed.
    EXPECT_EQ(__timer_resched(held, 5, nullptr), -ESRCH);
    EXPECT_EQ(held->flags & TIMER_F_ARMED, 0);
    EXPECT_EQ(held->next, TIMER_UNLINKED_NEXT);
    timer_put(held);
    EXPECT_EQ(log.dtor_runs(), 5u);
}

/* ---- arms from other threads ---- */

// An idle queue with no timer sleeps without limit; every arm from another
// thread must reach that wait, also one landing while the loop is between
// choosing its wait and sleeping. The arming thread watches each firing
// closely and arms after a short random delay, so some arms fall into that
// gap.
TEST(TimerWake, ForeignArmsAlwaysReachTheWait)
{
    for (bool resched : {false, true}) {
        std::atomic<int> fired{0};
        Queue q;
        yarx_timer_fn fire = [](int, const int64_t *, uintptr_t, uintptr_t argv[]) {
            ((std::atomic<int> *)argv[0])->fetch_add(1);
        };
        int timer = yarx_mpq_create_oneshot_timer(q.id, fire, nullptr, 1, &fired);
        ASSERT_GT(timer, 0);
        std::mt19937 rng(7);
        for (int i = 1; i <= 500; i++) {
            int id = timer;
            if (resched) {
                ASSERT_EQ(yarx_mpq_resched_oneshot_timer(timer, now_tick() + 1), 0);
            } else {
                ASSERT_GT(id = yarx_mpq_set_oneshot_timer(q.id, now_tick() + 1, fire, nullptr, 1, &fired), 0);
            }
            uint64_t deadline = yarx_tick_ns() + (uint64_t)kSoonMs * 1000000;
            while (fired.load() < i && yarx_tick_ns() < deadline) {
            }
            ASSERT_EQ(fired.load(), i) << (resched ? "re-arm " : "set ") << i << " was never fired";
            uint64_t until = yarx_tick_ns() + rng() % 1000;
            while (yarx_tick_ns() < until) {
            }
            if (!resched)
                yarx_mpq_kill_timer(id);
        }
        yarx_mpq_kill_timer(timer);
    }
}

/* ---- a queue kept out of the table (as the watchdog's) ---- */

// Such a queue has id -2: other threads cannot look it up, its own thread
// finds it by pointer.
class TimerNoIdQueue : public ::testing::Test {
  protected:
    void SetUp() override
    {
        q_ = __mpq_create_thread(MPQ_F_NOTABLE, 0, 1000, "timer-noid", nullptr, nullptr, nullptr);
        ASSERT_NE(q_, nullptr);
    }
    void TearDown() override
    {
        if (stuck_)
            return; // its thread would never end; leave it
        mpq_destroy_waiter w;
        __mpq_add_waiter(q_, &w);
        // A reference across the quit: without one the queue's thread may
        // see quit, tear down and free q_ while __mpq_quit still wakes it.
        __atomic_add_fetch(&q_->refs, 1, __ATOMIC_SEQ_CST);
        __mpq_quit(q_);
        mpq_put(q_);
        EXPECT_EQ(__mpq_wait_waiter(&w), 0);
    }
    void run(Fn fn) { ASSERT_EQ(mpq_call_q(q_, -1, -1, "timer-test", run_fn, 1, (uintptr_t)&fn), 0); }
    // Holds the queue's thread inside a call until release(): nothing fires
    // meanwhile.
    void hold()
    {
        held_ = false;
        release_ = false;
        ASSERT_EQ(mpq_queue_q(q_, -1, -1, "hold", hold_fn, 1, (uintptr_t)this), 0);
        ASSERT_TRUE(wait_until([&] { return held_.load(); }));
    }
    void release() { release_ = true; }
    // The queue still runs calls (its timer step does not spin).
    bool responsive()
    {
        std::atomic<bool> ran{false};
        Fn fn = [&] { ran = true; };
        if (mpq_queue_q(q_, -1, -1, "ping", run_fn, 1, (uintptr_t)&fn) != 0)
            return false;
        bool ok = wait_until([&] { return ran.load(); });
        if (!ok) {
            stuck_ = true;
            ADD_FAILURE() << "the queue no longer runs calls";
        }
        return ok;
    }
    static void hold_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[])
    {
        TimerNoIdQueue *self = (TimerNoIdQueue *)argv[0];
        self->held_ = true;
        wait_until([&] { return self->release_.load(); });
    }

    Log log; // outlives the queue and its timers' destructors
    mpq *q_ = nullptr;
    std::atomic<bool> held_{false}, release_{false};
    bool stuck_ = false;
};

TEST_F(TimerNoIdQueue, OwnThreadArmsCancelsAndKills)
{
    int id = 0, one = 0, active = -1;
    run([&] {
        id = yarx_mpq_set_timer(-2, 100000, log_fire, log_dtor, 2, &log, 1);
        ASSERT_GT(id, 0);
        ASSERT_EQ(yarx_mpq_cancel_timer(id), 0);
        ASSERT_EQ(yarx_mpq_timer_active(id, &active), 0);
        EXPECT_EQ(active, 0) << "cancel on the owner's thread leaves the due tree";
        ASSERT_EQ(yarx_mpq_resched_timer(id, -1), 0);
        ASSERT_EQ(yarx_mpq_timer_active(id, &active), 0);
        EXPECT_EQ(active, 1);
        ASSERT_EQ(yarx_mpq_kill_timer(id), 0);
        EXPECT_EQ(log.dtor_runs(), 1u);
        EXPECT_EQ(q_->timers.count, 0u);
        EXPECT_EQ(q_->timers.earliest, nullptr);
        one = yarx_mpq_set_oneshot_timer(-2, now_tick() + 1, log_fire, nullptr, 1, &log);
        ASSERT_GT(one, 0);
    });
    ASSERT_TRUE(wait_until([&] { return log.fired() >= 1; }));
    yarx_mpq_kill_timer(one);
}

TEST_F(TimerNoIdQueue, ForeignCancelAndFailedReArmStopTheTimer)
{
    int id = 0;
    run([&] { id = yarx_mpq_set_timer(-2, 1, log_fire, nullptr, 1, &log); });
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return log.fired() >= 1; }));
    hold();
    EXPECT_EQ(yarx_mpq_cancel_timer(id), 0);
    // The owner cannot be reached from here; the failed re-arm must not
    // leave the timer armed.
    EXPECT_EQ(errno_after(yarx_mpq_resched_timer(id, 1)), ESRCH);
    size_t fired = log.fired();
    release();
    ASSERT_TRUE(responsive());
    usleep(20000);
    EXPECT_EQ(log.fired(), fired);
    int active = -1;
    run([&] { EXPECT_EQ(yarx_mpq_timer_active(id, &active), 0); });
    EXPECT_EQ(active, 0) << "the step dropped the disarmed timer";
    run([&] { EXPECT_EQ(yarx_mpq_kill_timer(id), 0); });
}

TEST_F(TimerNoIdQueue, ForeignKillEndsTheTimer)
{
    int id = 0;
    run([&] { id = yarx_mpq_set_timer(-2, 1, log_fire, log_dtor, 2, &log, 5); });
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return log.fired() >= 1; }));
    hold();
    EXPECT_EQ(yarx_mpq_kill_timer(id), 0);
    size_t fired = log.fired();
    release();
    ASSERT_TRUE(responsive());
    EXPECT_TRUE(wait_until([&] { return log.dtor_runs() == 1; }));
    EXPECT_EQ(log.fired(), fired);
    run([&] { EXPECT_EQ(q_->timers.count, 0u); });
}

/* ---- the due tree and the wait, on a queue record driven by hand ---- */

class TimerTree : public ::testing::Test {
  protected:
    static void wakeup(mpq *q) { wakeups_++; }
    void SetUp() override
    {
        q_ = (mpq *)os_zalloc_lines(sizeof(mpq)); // the record's alignment
        ops_.wakeup = wakeup;
        q_->ops = &ops_;
        q_->id = -2;
        q_->cur_ctx = &q_->base_ctx;
        __mpq_timers_init(q_);
        wakeups_ = 0;
    }
    void TearDown() override
    {
        mpq_current = nullptr;
        __mpq_kill_timers(q_);
        free(q_);
    }
    int arm_at(int64_t due, Log *log, int tag = 0)
    {
        return __timer_create(q_, 1, -1, &due, log_fire, nullptr, 2, std::vector<uintptr_t>{(uintptr_t)log, (uintptr_t)tag}.data());
    }
    // The in-order links agree with the tree and are sorted.
    void check_links()
    {
        std::vector<mpq_timer *> walk;
        for (rb_node *n = rb_first(&q_->timers.due); n; n = rb_next(n))
            walk.push_back(rb_entry(n, mpq_timer, node));
        std::vector<mpq_timer *> chain;
        mpq_timer *prev = nullptr;
        for (mpq_timer *t = q_->timers.earliest; t; t = t->next) {
            ASSERT_EQ(t->prev, prev);
            chain.push_back(t);
            prev = t;
        }
        EXPECT_EQ(walk, chain);
        EXPECT_EQ((int64_t)walk.size(), q_->timers.due.count);
        for (size_t i = 1; i < chain.size(); i++)
            EXPECT_LE((uint64_t)chain[i - 1]->due, (uint64_t)chain[i]->due);
    }

    mpq *q_ = nullptr;
    mpq_backend_ops ops_ = {};
    static inline std::atomic<int> wakeups_{0};
};

TEST_F(TimerTree, RandomArmsFireByDueThenArmingOrder)
{
    mpq_current = q_; // the test thread plays the queue's thread
    Log log;
    std::mt19937 rng(12345);
    const int64_t now = now_tick();
    struct Armed { int id; int64_t due; int seq; };
    std::vector<Armed> timers;
    int seq = 0;
    for (int i = 0; i < 300; i++) {
        int64_t due = now - 1 - (int64_t)(rng() % 40); // many equal ticks, all past
        int id = arm_at(due, &log);
        ASSERT_GT(id, 0);
        timers.push_back({id, due, seq++});
    }
    check_links();
    // Cancel some, re-arm some (they go behind their equals), kill some.
    std::vector<Armed> expect;
    for (Armed &a : timers) {
        switch (rng() % 5) {
        case 0:
            ASSERT_EQ(yarx_mpq_cancel_timer(a.id), 0);
            break;
        case 1:
            a.due = now - 1 - (int64_t)(rng() % 40);
            ASSERT_EQ(yarx_mpq_resched_oneshot_timer(a.id, a.due), 0);
            a.seq = seq++;
            expect.push_back(a);
            break;
        case 2:
            ASSERT_EQ(yarx_mpq_kill_timer(a.id), 0);
            break;
        default:
            expect.push_back(a);
        }
    }
    check_links();
    std::stable_sort(expect.begin(), expect.end(), [](const Armed &x, const Armed &y) {
        return x.due != y.due ? x.due < y.due : x.seq < y.seq;
    });
    std::vector<int> want;
    for (const Armed &a : expect)
        want.push_back(a.id);
    int armed_future = arm_at(now + 100000, &log);
    EXPECT_EQ(__mpq_run_timers(q_), (int)want.size());
    EXPECT_EQ(log.fired_ids(), want);
    EXPECT_EQ(q_->timers.earliest, timer_get(armed_future)) << "only the future timer is left";
    timer_put(q_->timers.earliest);
    EXPECT_EQ(q_->timers.due.count, 1);
    check_links();
    for (const Armed &a : timers)
        yarx_mpq_kill_timer(a.id);
}

TEST_F(TimerTree, WaitFollowsTheEarliestTimer)
{
    mpq_current = q_;
    Log log;
    EXPECT_EQ(mpq_timer_wait_ms(q_), -1);
    int later = arm_at(now_tick() + 50000, &log);
    int64_t ms = mpq_timer_wait_ms(q_);
    EXPECT_GT(ms, 40000);
    EXPECT_LE(ms, 50000);
    int past = arm_at(now_tick() - 5, &log);
    EXPECT_EQ(mpq_timer_wait_ms(q_), 0);
    EXPECT_EQ(__mpq_run_timers(q_), 1);
    EXPECT_EQ(log.fired_ids(), std::vector<int>{past});
    EXPECT_GT(mpq_timer_wait_ms(q_), 40000);
    ASSERT_EQ(yarx_mpq_cancel_timer(later), 0);
    EXPECT_EQ(mpq_timer_wait_ms(q_), -1);
    EXPECT_EQ(__mpq_run_timers(q_), 0);
}

// An arm that makes a timer the earliest moves the arm sequence on (so a
// wait chosen before it does not sleep) and, from another thread, wakes the
// queue; other arms do neither.
TEST_F(TimerTree, EarliestArmsMoveTheSequenceAndWakeForeignQueues)
{
    Log log;
    struct Step { bool own; int64_t offset; bool earliest; } steps[] = {
        {false, 1000, true}, {false, 2000, false}, {false, 500, true}, {false, 500, false},
        {true, 100, true}, {true, 3000, false},
    };
    uint32_t seq = q_->timers.seq;
    int wakes = 0;
    const int64_t now = now_tick();
    for (const Step &s : steps) {
        mpq_current = s.own ? q_ : nullptr;
        mpq_timer_wait_ms(q_);
        EXPECT_EQ(q_->wait_seq, q_->timers.seq);
        ASSERT_GT(arm_at(now + s.offset, &log), 0);
        if (s.earliest)
            seq++;
        if (s.earliest && !s.own)
            wakes++;
        EXPECT_EQ(q_->timers.seq, seq) << s.offset;
        EXPECT_EQ(wakeups_.load(), wakes) << s.offset;
        EXPECT_EQ(q_->wait_seq != q_->timers.seq, s.earliest) << "the wait must look again";
    }
    mpq_current = nullptr;
    ASSERT_GT(__timer_create(q_, 0, 10, nullptr, log_fire, nullptr, 0, nullptr), 0);
    EXPECT_EQ(q_->timers.seq, seq) << "an unarmed timer moves nothing";
    EXPECT_EQ(wakeups_.load(), wakes);
    EXPECT_EQ(q_->timers.count, 7u);
}

/* ---- the table, in a fresh process ---- */

TEST(TimerTableDeathTest, IdsGenerationsAndTheLimit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // re-executes: a fresh table
    auto run = [] {
        // Not watched for stalls: the watchdog arms no timer of its own.
        int q = yarx_mpq_create_flags(YARX_MPQ_NOLOCK, 0, 10, "timer-table", nullptr, nullptr, nullptr);
        if (q < 0)
            _exit(10);
        int first = yarx_mpq_create_timer(q, 10, noop_fire, nullptr, 0);
        if (first != 0x10000)
            _exit(11); // generation 1, slot 0
        if (yarx_mpq_kill_timer(first) != 0)
            _exit(12);
        // The freed slot comes back with each new generation; the old id
        // names nothing until the generation counter has gone round.
        for (int gen = 2; gen <= 0xffff; gen++) {
            int id = yarx_mpq_create_timer(q, 10, noop_fire, nullptr, 0);
            if (id != ((gen << 16) | 0) || id == first)
                _exit(13);
            if (yarx_mpq_timer_interval(first, nullptr) != -1 || *yarx_errno_ptr() != ENOENT)
                _exit(14);
            yarx_mpq_kill_timer(id);
        }
        int again = yarx_mpq_create_timer(q, 10, noop_fire, nullptr, 0);
        if (again != first)
            _exit(15); // after 0xffff comes 1, never 0
        yarx_mpq_kill_timer(again);

        // 20480 timers, each found again after every growth of the table.
        std::vector<int> ids;
        for (uintptr_t i = 0; i < 20480; i++) {
            int id = yarx_mpq_create_oneshot_timer(q, noop_fire, nullptr, 1, i);
            if (id < 0 || (id & 0xffff) != (int)i)
                _exit(16);
            ids.push_back(id);
        }
        *yarx_errno_ptr() = 0;
        if (yarx_mpq_create_oneshot_timer(q, noop_fire, nullptr, 0) != -1 || *yarx_errno_ptr() != EOVERFLOW)
            _exit(17);
        for (uintptr_t i = 0; i < ids.size(); i++) {
            uintptr_t a = ~0u;
            if (yarx_mpq_timer_arg(ids[i], 0, &a) != 0 || a != i)
                _exit(18);
        }
        // A killed timer's slot is free again once its last reference went.
        if (yarx_mpq_kill_timer(ids[700]) != 0)
            _exit(19);
        int reused = yarx_mpq_create_oneshot_timer(q, noop_fire, nullptr, 0);
        if ((reused & 0xffff) != 700 || reused == ids[700])
            _exit(20);
        // A held timer keeps its slot after the kill.
        mpq_timer *held = timer_get(reused);
        yarx_mpq_kill_timer(reused);
        if (yarx_mpq_create_oneshot_timer(q, noop_fire, nullptr, 0) != -1 || *yarx_errno_ptr() != EOVERFLOW)
            _exit(21);
        timer_put(held);
        if ((yarx_mpq_create_oneshot_timer(q, noop_fire, nullptr, 0) & 0xffff) != 700)
            _exit(22);
        if (yarx_mpq_destroy_wait(q) != 0)
            _exit(23);
        _exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

} // namespace
