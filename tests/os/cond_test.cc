/*
 * Tests condition variables and events with real threads. A signal sent before anyone waits is
 * lost, so the tests look into the cond's waiter list and go on only when the expected number of
 * threads is on it. The event tests do the same through the cond inside the event, and also read
 * the event's state directly to see whether a pulse was consumed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "os/linux/kernel/cond.h"

namespace {

// Counts the waiters listed on a cond (under its lock).
static int listed(cond *c)
{
    int n = 0;
    os_lock_lock(&c->lock);
    list_for_each(p, &c->waiters) n++;
    os_lock_unlock(&c->lock);
    return n;
}

// Returns once at least n waiters are listed. There is no time limit, so a waiter that never
// arrives hangs the test.
static void wait_listed(cond *c, int n)
{
    while (listed(c) < n)
        usleep(200);
}

struct CondFixture : ::testing::Test {
    yarx_lock *lk = yarx_lock_create(0);
    yarx_cond *cv = yarx_cond_create();
    ~CondFixture() override
    {
        yarx_cond_destroy(cv);
        yarx_lock_destroy(lk);
    }
};

TEST_F(CondFixture, SignalWithoutWaiterIsNotRemembered)
{
    yarx_cond_signal(cv);
    yarx_lock_lock(lk);
    // Both calls return 0 for a time-out. Had the earlier signal been kept, one of them would have
    // returned 1.
    EXPECT_EQ(yarx_cond_timedwait(cv, lk, 0), 0);
    EXPECT_EQ(yarx_cond_timedwait(cv, lk, 20), 0);
    yarx_lock_unlock(lk);
}

TEST_F(CondFixture, SignalWakesTheWaiterWhichHoldsTheLockAgain)
{
    // Starts at a value that neither wait is expected to return, so a result that was never stored
    // cannot pass.
    std::atomic<int> result{-5};
    std::thread t([&] {
        yarx_lock_lock(lk);
        result = yarx_cond_wait(cv, lk);
        EXPECT_EQ(yarx_lock_trylock(lk), 0); // held by this thread again
        yarx_lock_unlock(lk);
    });
    wait_listed(cv, 1);
    yarx_cond_signal(cv);
    t.join();
    EXPECT_EQ(result.load(), 0);

    std::thread t2([&] {
        yarx_lock_lock(lk);
        // A wake-up is reported as 1 by the timed wait but as 0 by yarx_cond_wait above, so the
        // two results must not be tested the same way.
        result = yarx_cond_timedwait(cv, lk, -1);
        yarx_lock_unlock(lk);
    });
    wait_listed(cv, 1);
    yarx_cond_signal(cv);
    t2.join();
    EXPECT_EQ(result.load(), 1);
}

TEST_F(CondFixture, SignalWakesTheFirstArrivalAndTwoQuickSignalsWakeTwo)
{
    // Needs no lock of its own: each push happens while lk is held, and the check after the first
    // join runs while the other two threads are still waiting.
    std::vector<int> order;
    std::thread t[3];
    for (int i = 0; i < 3; i++) {
        t[i] = std::thread([&, i] {
            yarx_lock_lock(lk);
            yarx_cond_wait(cv, lk);
            order.push_back(i);
            yarx_lock_unlock(lk);
        });
        // Listing each thread before the next one starts makes the arrival order equal to the
        // index.
        wait_listed(cv, i + 1);
    }
    yarx_cond_signal(cv);
    t[0].join(); // the head, the first to arrive
    EXPECT_EQ(order, (std::vector<int>{0}));
    // The second signal passes over the first-woken waiter if it is still
    // listed, so both remaining waiters wake.
    yarx_cond_signal(cv);
    yarx_cond_signal(cv);
    t[1].join();
    t[2].join();
    // Only the count is checked, because the last two threads race for lk once they are awake.
    EXPECT_EQ(order.size(), 3u);
    EXPECT_EQ(listed(cv), 0);
}

TEST_F(CondFixture, BroadcastWakesOnlyTheWaitersListedAtThatMoment)
{
    std::atomic<int> woken{0};
    std::vector<std::thread> t;
    for (int i = 0; i < 3; i++)
        t.emplace_back([&] {
            yarx_lock_lock(lk);
            if (yarx_cond_wait(cv, lk) == 0)
                woken++;
            yarx_lock_unlock(lk);
        });
    wait_listed(cv, 3);
    yarx_cond_broadcast(cv);
    for (auto &x : t)
        x.join();
    EXPECT_EQ(woken.load(), 3);
    yarx_lock_lock(lk);
    EXPECT_EQ(yarx_cond_timedwait(cv, lk, 20), 0); // arrived after the broadcast
    yarx_lock_unlock(lk);
}

/* ---- events ---- */

struct EventFixture : ::testing::Test {
    yarx_event *ev = yarx_event_create();
    ~EventFixture() override { yarx_event_destroy(ev); }
    cond *cv() { return &((event *)ev)->cv; }
};

TEST_F(EventFixture, SetLetsEveryWaiterThroughUntilReset)
{
    yarx_event_set(ev);
    yarx_event_set(ev);
    for (int i = 0; i < 3; i++) {
        // A wait on a set event returns 1 and consumes nothing, so the loop can repeat it.
        EXPECT_EQ(yarx_event_timedwait(ev, 0), 1);
        yarx_event_wait(ev);
    }
    yarx_event_reset(ev);
    EXPECT_EQ(yarx_event_timedwait(ev, 10), 0);
}

TEST_F(EventFixture, PulseWithoutWaiterIsConsumedByTheNextWait)
{
    yarx_event_pulse(ev);
    yarx_event_pulse(ev); // already pulsed: nothing more
    EXPECT_EQ(yarx_event_timedwait(ev, 0), 1);
    EXPECT_EQ(yarx_event_timedwait(ev, 10), 0);
}

TEST_F(EventFixture, PulsingASetEventMakesItPulsed)
{
    yarx_event_set(ev);
    yarx_event_pulse(ev);
    EXPECT_EQ(((event *)ev)->state, EVENT_PULSED);
    // The pulse replaced the set state, so one wait gets through and consumes it, and the next one
    // times out.
    EXPECT_EQ(yarx_event_timedwait(ev, 0), 1);
    EXPECT_EQ(yarx_event_timedwait(ev, 0), 0);
}

TEST_F(EventFixture, PulseWakesOneWaiter)
{
    std::atomic<int> woken{0};
    std::vector<std::thread> t;
    for (int i = 0; i < 2; i++)
        t.emplace_back([&] {
            // The limit lets the waiter that is not woken leave by itself with 0, so both threads
            // can be joined.
            if (yarx_event_timedwait(ev, 300) == 1)
                woken++;
        });
    wait_listed(cv(), 2);
    yarx_event_pulse(ev);
    for (auto &x : t)
        x.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(((event *)ev)->state, EVENT_RESET);
}

TEST_F(EventFixture, SetWakesAllWaiters)
{
    std::atomic<int> woken{0};
    std::vector<std::thread> t;
    for (int i = 0; i < 3; i++)
        t.emplace_back([&] {
            yarx_event_wait(ev);
            woken++;
        });
    wait_listed(cv(), 3);
    yarx_event_set(ev);
    for (auto &x : t)
        x.join();
    EXPECT_EQ(woken.load(), 3);
}

TEST_F(EventFixture, TimedOutWaitStillConsumesALatePulse)
{
    event *e = (event *)ev;
    // Hold the event's lock so the waiter times out, then pulse before it
    // can retake the lock.
    std::atomic<int> r{-1};
    std::thread t([&] { r = yarx_event_timedwait(ev, 30); });
    wait_listed(cv(), 1);
    os_lock_lock(&e->lock);
    // 60 ms is longer than the waiter's 30 ms, so its time has run out before the lock is
    // released.
    usleep(60000);
    e->state = EVENT_PULSED; // what a pulse does, while the waiter is unsignalled
    os_lock_unlock(&e->lock);
    t.join();
    // The wait still reports a time-out, yet the state went back to reset. A later wait will
    // therefore not see this pulse.
    EXPECT_EQ(r.load(), 0);
    EXPECT_EQ(e->state, EVENT_RESET);
}

TEST_F(EventFixture, DestroyWaitsForListedWaitersToLeave)
{
    // The test destroys this event itself, so it cannot use the fixture's, which the destructor
    // also destroys.
    yarx_event *local = yarx_event_create();
    std::thread t([&] { yarx_event_wait(local); });
    wait_listed(&((event *)local)->cv, 1);
    yarx_event_set(local);
    yarx_event_destroy(local); // must not free what the waiter still touches
    t.join();
}

} // namespace
