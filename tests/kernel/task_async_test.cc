// Asynchronous operations (type 4): completion reports in and out of order,
// the wait function on its "AsyncObjectWait" queue, the forcing timer,
// clearing and destruction with operations in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "kernel/timer/timer.h"
#include "tests/kernel/task_support.h"

using namespace tasktest;

namespace {

int make_async(int serial, int done_q, yarx_task_wait_fn wait_f = nullptr, void *arg = nullptr,
               void (*dtor)(void *) = nullptr)
{
    int id = yarx_task_create(arg, dtor, 4, serial, done_q, 0, wait_f);
    EXPECT_NE(id, -1) << "errno " << *yarx_errno_ptr();
    return id;
}

size_t in_flight(int id)
{
    return with_task(id, [](task *t) { return (size_t)t->async_ops.count; });
}

/* ---- completion order ---- */

TEST(TaskAsync, SerialReportsThreeOneTwoRunDonesOneTwoThree)
{
    Queue dq;
    Log log;
    int id = make_async(1, dq.id);
    on_q(dq.id, [&] {
        for (uintptr_t i = 1; i <= 3; i++)
            EXPECT_EQ(exec_tag(id, log, i), 0);
    });
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DO).size() == 3; })) << "all three start at once";
    ASSERT_EQ(yarx_task_async_done_opaque(id, 3), 0);
    on_q(dq.id, [] {});
    EXPECT_TRUE(log.of_phase(YARX_TASK_DONE).empty());
    ASSERT_EQ(yarx_task_async_done_opaque(id, 1), 0);
    on_q(dq.id, [] {});
    EXPECT_EQ(log.tags(YARX_TASK_DONE), (std::vector<uintptr_t>{1}));
    ASSERT_EQ(yarx_task_async_done_opaque(id, 2), 0);
    on_q(dq.id, [] {});
    EXPECT_EQ(log.tags(YARX_TASK_DONE), (std::vector<uintptr_t>{1, 2, 3}));
    EXPECT_EQ(in_flight(id), 0u);
    yarx_ref_destroy(id, 1);
}

TEST(TaskAsync, NonSerialRunsDonesInReportOrder)
{
    Queue dq;
    Log log;
    int id = make_async(0, dq.id);
    on_q(dq.id, [&] {
        for (uintptr_t i = 1; i <= 3; i++)
            EXPECT_EQ(exec_tag(id, log, i), 0);
    });
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DO).size() == 3; }));
    EXPECT_EQ(yarx_task_async_done_opaque(id, 3), 0);
    EXPECT_EQ(yarx_task_async_done_opaque(id, 1), 0);
    EXPECT_EQ(yarx_task_async_done_opaque(id, 99), 0) << "a number not in flight completes nothing";
    EXPECT_EQ(yarx_task_async_done(id), 0) << "the oldest still in flight: 2";
    EXPECT_EQ(yarx_task_async_done(id), 0) << "nothing in flight: nothing";
    on_q(dq.id, [] {});
    EXPECT_EQ(log.tags(YARX_TASK_DONE), (std::vector<uintptr_t>{3, 1, 2}));
    for (const Call &c : log.of_phase(YARX_TASK_DONE))
        EXPECT_EQ(c.qid, dq.id);
    yarx_ref_destroy(id, 1);
}

TEST(TaskAsync, WithoutAFixedDoneQueueDonesRunOnOneGenpThread)
{
    Log log;
    int id = make_async(0, -1);
    for (uintptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(exec_tag(id, log, i), 0);
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DO).size() == 3; }));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(yarx_task_async_done(id), 0);
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 3; }));
    EXPECT_EQ(log.tags(YARX_TASK_DONE), (std::vector<uintptr_t>{1, 2, 3}));
    ASSERT_TRUE(eventually([&] { return with_task(id, [](task *t) { return t->done_refs; }) == 0; }));
    EXPECT_EQ(with_task(id, [](task *t) { return t->curr_done_q + t->async_q; }), -2);
    yarx_ref_destroy(id, 1);
}

/* ---- the wait function ---- */

struct WaitSeen {
    std::mutex mu;
    std::vector<int64_t> seqs;
    std::vector<uintptr_t> tags;
    std::vector<std::string> threads;
    std::vector<uintptr_t> argcs;
    std::vector<int> do_before; // the operation's do phase had run
};

// Reports the operation's end from the wait queue; argv as op_fn's, then
// [4] WaitSeen *.
void wait_and_report(refobj *task, int64_t seq, uintptr_t argc, uintptr_t argv[])
{
    WaitSeen *w = (WaitSeen *)argv[4];
    Log *log = (Log *)argv[0];
    int did = 0;
    for (const Call &c : log->of_tag(argv[1]))
        did |= c.phase == YARX_TASK_DO;
    {
        std::lock_guard<std::mutex> g(w->mu);
        w->seqs.push_back(seq);
        w->tags.push_back(argv[1]);
        w->threads.push_back(mpq_this() && mpq_this()->name ? mpq_this()->name : "");
        w->argcs.push_back(argc);
        w->do_before.push_back(did);
    }
    EXPECT_EQ(yarx_task_async_done_opaque(yarx_refobj_id(task), seq), 0);
}

TEST(TaskAsync, TheWaitFunctionRunsOncePerOperationAfterItsDoOnItsQueue)
{
    Log log;
    WaitSeen seen;
    int id = make_async(0, -1, wait_and_report);
    int wq = with_task(id, [](task *t) { return t->wait_q; });
    ASSERT_NE(wq, -1);
    for (uintptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(yarx_task_exec(id, "op", op_fn, 5, (uintptr_t)&log, i, 0, 0, (uintptr_t)&seen), 0);
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 3; }));
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ(seen.seqs, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(seen.tags, (std::vector<uintptr_t>{1, 2, 3}));
    EXPECT_EQ(seen.argcs, (std::vector<uintptr_t>{5, 5, 5}));
    EXPECT_EQ(seen.do_before, (std::vector<int>{1, 1, 1}));
    for (const std::string &name : seen.threads)
        EXPECT_EQ(name, "AsyncObjectWait");
    EXPECT_EQ(yarx_mpq_get_flags(wq), (int)YARX_MPQ_EAGAIN);
    yarx_ref_destroy(id, 1);
    EXPECT_TRUE(eventually([&] { return yarx_mpq_thrd_exist(wq) == 0; })) << "the task's end ends its queue";
}

TEST(TaskAsync, AfterAClearLaterOperationsStillGetTheirWaitCall)
{
    Log log;
    WaitSeen seen;
    int id = make_async(0, -1, wait_and_report);
    int before = with_task(id, [](task *t) { return t->wait_q; });
    ASSERT_EQ(yarx_task_exec(id, "op", op_fn, 5, (uintptr_t)&log, 1, 0, 0, (uintptr_t)&seen), 0);
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 1; }));
    ASSERT_EQ(yarx_task_clear(id), 0);
    EXPECT_EQ(yarx_mpq_thrd_exist(before), 0) << "the clear ended the queue and waited for it";
    int after = with_task(id, [](task *t) { return t->wait_q; });
    EXPECT_NE(after, -1);
    ASSERT_EQ(yarx_task_exec(id, "op", op_fn, 5, (uintptr_t)&log, 2, 0, 0, (uintptr_t)&seen), 0);
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 2; }))
        << "the wait function reports the operation's end";
    {
        std::lock_guard<std::mutex> g(seen.mu);
        EXPECT_EQ(seen.tags, (std::vector<uintptr_t>{1, 2}));
        EXPECT_EQ(seen.threads, (std::vector<std::string>{"AsyncObjectWait", "AsyncObjectWait"}));
    }
    yarx_ref_destroy(id, 1);
    EXPECT_TRUE(eventually([&] { return yarx_mpq_thrd_exist(after) == 0; }));
}

TEST(TaskAsync, MoreThanSixtyTwoArgumentsWithAWaitFunctionAreRefused)
{
    Log log;
    WaitSeen seen;
    int id = make_async(0, -1, wait_and_report);
    uintptr_t words[ARGV_MAX_WORDS] = {(uintptr_t)&log, 7, 0, 0, (uintptr_t)&seen};
    EXPECT_EQ(errno_after(yarx_task_exec_argv(id, "wide", op_fn, 63, words)), E2BIG);
    ASSERT_EQ(yarx_task_exec_argv(id, "wide", op_fn, 62, words), 0);
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 1; }));
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ(seen.argcs, (std::vector<uintptr_t>{62}));
    EXPECT_EQ(seen.seqs, (std::vector<int64_t>{1})) << "the refused one took no number";
    yarx_ref_destroy(id, 1);
}

/* ---- the forcing timer ---- */

// The do phase records how many operations still wait when it runs: [0] Log *,
// [1] tag, [2] task id, [3] where the count goes.
void counting_op(refobj *, int phase, int64_t seq, uintptr_t, uintptr_t argv[])
{
    if (phase == YARX_TASK_DO)
        ((std::vector<int> *)argv[3])->push_back(yarx_task_waiting_ops_count((int)argv[2]));
    ((Log *)argv[0])->add({phase, seq, false, argv[1], yarx_mpq_this()});
}

TEST(TaskAsync, FourWaitingBehindAnExclusiveArmTheForcingTimer)
{
    enum Where { FIXED, MAIN, NONE };
    for (Where where : {FIXED, NONE, MAIN}) {
        SCOPED_TRACE(where);
        Queue dq;
        Log log;
        std::vector<int> waiting_seen;
        if (where == MAIN) {
            ASSERT_EQ(yarx_main_start(0, nullptr, nullptr, nullptr), 0);
        }
        int id = make_async(0, where == FIXED ? dq.id : -1);
        auto run = [&](const std::function<void()> &fn) {
            if (where == FIXED)
                on_q(dq.id, fn);
            else
                fn();
        };
        auto op = [&](uintptr_t tag) {
            return yarx_task_exec(id, "op", counting_op, 4, (uintptr_t)&log, tag, (uintptr_t)id,
                                  (uintptr_t)&waiting_seen);
        };
        run([&] { EXPECT_EQ(op(1), 0); });
        ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DO).size() == 1; }));
        run([&] {
            EXPECT_EQ(yarx_task_exclusive_exec(id, op_fn, 2, (uintptr_t)&log, 100), 0);
            for (uintptr_t tag = 2; tag <= 4; tag++)
                EXPECT_EQ(op(tag), 0);
        });
        EXPECT_EQ(with_task(id, [](task *t) { return t->wait_timer; }), -1) << "three waiting arm nothing";
        run([&] { EXPECT_EQ(op(5), 0); });
        int timer = with_task(id, [](task *t) { return t->wait_timer; });
        ASSERT_NE(timer, -1);
        mpq_timer *tm = timer_get(timer);
        ASSERT_NE(tm, nullptr);
        int owner = tm->owner_qid;
        timer_put(tm);
        if (where == FIXED) {
            EXPECT_EQ(owner, dq.id);
        } else if (where == MAIN) {
            EXPECT_EQ(owner, yarx_mpq_main());
        } else if (mpq *q = mpq_get(owner)) {
            EXPECT_EQ(std::string(q->name).rfind("GENP.", 0), 0u) << q->name;
            mpq_put(q);
        }
        ASSERT_TRUE(eventually([&] { return yarx_task_waiting_ops_count(id) == 0; }));
        ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DO).size() == 5; }));
        EXPECT_EQ(waiting_seen, (std::vector<int>{0, 3, 2, 1, 0})) << "one launch per tick";
        EXPECT_TRUE(log.of_tag(100).empty()) << "forced launches pass the exclusive operation";
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(yarx_task_async_done(id), 0);
        ASSERT_TRUE(eventually([&] { return log.of_tag(100).size() == 1; }));
        EXPECT_EQ(log.of_phase(YARX_TASK_DONE).size(), 6u);
        EXPECT_EQ(with_task(id, [](task *t) { return t->wait_timer; }), -1) << "the last completion kills it";
        EXPECT_EQ(timer_get(timer), nullptr);
        yarx_ref_destroy(id, 1);
        if (where == MAIN)
            yarx_main_exit_wait();
    }
}

/* ---- clearing and destruction ---- */

TEST(TaskAsync, AClearDiscardsWhatIsInFlightAndAQueuedDoFindsNothing)
{
    Log log;
    Gate g;
    int id = make_async(1, -1);
    ASSERT_EQ(exec_tag(id, log, 1, &g), 0);
    ASSERT_TRUE(eventually([&] { return g.entered == 1; }));
    ASSERT_EQ(exec_tag(id, log, 2), 0); // its do waits behind the first on the same thread
    ASSERT_EQ(with_task(id, [](task *t) { return t->async_pending; }), 2);
    ASSERT_EQ(yarx_task_clear(id), 0);
    EXPECT_EQ(log.tags(YARX_TASK_DISCARDED), (std::vector<uintptr_t>{1, 2}));
    g.release();
    ASSERT_TRUE(eventually([&] { return with_task(id, [](task *t) { return t->async_pending; }) == 0; }));
    EXPECT_EQ(with_task(id, [](task *t) { return t->async_q; }), -1);
    EXPECT_EQ(log.of_tag(1).size(), 2u) << "its do phase was running";
    EXPECT_EQ(log.of_tag(2).size(), 1u) << "a do that starts after the clear does nothing";
    ASSERT_EQ(exec_tag(id, log, 3), 0);
    ASSERT_TRUE(eventually([&] { return log.of_tag(3).size() == 1; }));
    ASSERT_EQ(yarx_task_async_done(id), 0);
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 1; }));
    EXPECT_EQ(log.of_phase(YARX_TASK_DONE)[0].seq, 3);
    yarx_ref_destroy(id, 1);
}

TEST(TaskAsync, AReportOfTheOldestMadeBeforeAClearCompletesNothingAfterIt)
{
    Queue dq;
    Log log;
    int id = make_async(0, dq.id);
    on_q(dq.id, [&] {
        EXPECT_EQ(exec_tag(id, log, 1), 0);
        EXPECT_EQ(yarx_task_async_done(id), 0); // its processing is queued behind this call
        EXPECT_EQ(yarx_task_clear(id), 0);
        EXPECT_EQ(exec_tag(id, log, 2), 0);
    });
    on_q(dq.id, [] {}); // the report has been processed
    EXPECT_TRUE(log.of_phase(YARX_TASK_DONE).empty()) << "operation 2 has not ended";
    EXPECT_EQ(in_flight(id), 1u);
    EXPECT_EQ(yarx_task_async_done(id), 0);
    on_q(dq.id, [] {});
    EXPECT_EQ(log.tags(YARX_TASK_DONE), (std::vector<uintptr_t>{2}));
    yarx_ref_destroy(id, 1);
}

TEST(TaskAsync, DestroyDiscardsTheOperationsInFlight)
{
    Queue dq;
    Log log;
    std::atomic<int> gone{0};
    int id = make_async(0, dq.id, nullptr, &gone, [](void *a) { ++*(std::atomic<int> *)a; });
    on_q(dq.id, [&] {
        EXPECT_EQ(exec_tag(id, log, 1), 0);
        EXPECT_EQ(exec_tag(id, log, 2), 0);
    });
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DO).size() == 2; }));
    ASSERT_EQ(yarx_ref_destroy(id, 1), 0);
    EXPECT_EQ(gone, 1);
    std::vector<Call> disc = log.of_phase(YARX_TASK_DISCARDED);
    ASSERT_EQ(disc.size(), 2u);
    for (const Call &c : disc)
        EXPECT_TRUE(c.invalid);
}

struct OwnThread {
    std::atomic<int> result{-2}, gone{0};
    int id = -1;
    bool destroy = false;
};

void destroy_here(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    OwnThread *o = (OwnThread *)argv[0];
    o->result = yarx_ref_destroy(o->id, 1);
}

// Clears the task, or has it destroyed by a plain call on the same queue;
// argv as op_fn's, then [4] OwnThread *.
void wait_ends_task(refobj *, int64_t, uintptr_t, uintptr_t argv[])
{
    OwnThread *o = (OwnThread *)argv[4];
    if (o->destroy)
        yarx_mpq_queue(yarx_mpq_this(), -1, -1, "destroy", destroy_here, 1, o);
    else
        o->result = yarx_task_clear(o->id);
}

TEST(TaskAsync, EndedOnItsOwnWaitThreadTheQueueIsAskedToQuit)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "clear");
        OwnThread o;
        o.destroy = destroy;
        Log log;
        o.id = make_async(0, -1, wait_ends_task, &o.gone, [](void *a) { ++*(std::atomic<int> *)a; });
        int wq = with_task(o.id, [](task *t) { return t->wait_q; });
        ASSERT_EQ(yarx_task_exec(o.id, "op", op_fn, 5, (uintptr_t)&log, 1, 0, 0, (uintptr_t)&o), 0);
        ASSERT_TRUE(eventually([&] { return o.result != -2; }));
        EXPECT_EQ(o.result, 0);
        EXPECT_TRUE(eventually([&] { return yarx_mpq_thrd_exist(wq) == 0; })) << "the wait thread ends";
        if (destroy) {
            EXPECT_EQ(o.gone, 1);
        } else {
            int renewed = with_task(o.id, [](task *t) { return t->wait_q; });
            EXPECT_NE(renewed, -1);
            EXPECT_NE(renewed, wq);
            yarx_ref_destroy(o.id, 1);
            EXPECT_TRUE(eventually([&] { return yarx_mpq_thrd_exist(renewed) == 0; }));
        }
    }
}

struct Reporter {
    std::atomic<int> entered{0}, reported{0};
};

// Waits until the clear is ending this queue, then reports to the task.
void report_while_cleared(refobj *task, int64_t, uintptr_t, uintptr_t argv[])
{
    Reporter *r = (Reporter *)argv[1];
    r->entered = 1;
    mpq *self = mpq_this();
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&self->quit, __ATOMIC_ACQUIRE) != 0; }));
    r->reported = yarx_task_async_done(yarx_refobj_id(task)) == 0 ? 1 : -1;
}

TEST(TaskAsync, AClearWaitsForTheWaitQueueWithoutHoldingTheTaskLock)
{
    Reporter rep;
    std::atomic<int> cleared{0};
    int id = make_async(0, -1, report_while_cleared);
    Log log;
    ASSERT_EQ(yarx_task_exec(id, "op", op_fn, 2, (uintptr_t)&log, (uintptr_t)&rep), 0);
    ASSERT_TRUE(eventually([&] { return rep.entered == 1; }));
    std::thread clearer([&] { cleared = yarx_task_clear(id) == 0 ? 1 : -1; });
    bool ok = eventually([&] { return cleared != 0; });
    if (!ok) {
        clearer.detach();
        FAIL() << "the clear and the reporting wait function wait for each other";
    }
    clearer.join();
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(rep.reported, 1);
    yarx_ref_destroy(id, 1);
}

// argv as op_fn's, then [4] a Gate the wait call of operation 1 passes,
// [5] a Log of the wait calls.
void gated_wait(refobj *, int64_t seq, uintptr_t, uintptr_t argv[])
{
    ((Log *)argv[5])->add({0, seq, false, argv[1], yarx_mpq_this()});
    if (argv[1] == 1)
        ((Gate *)argv[4])->pass();
}

TEST(TaskAsync, AWaitCallStillQueuedWhenAClearForgetsItsOperationIsNotMade)
{
    Log log, waits;
    Gate g;
    int id = make_async(0, -1, gated_wait);
    for (uintptr_t tag = 1; tag <= 2; tag++)
        ASSERT_EQ(yarx_task_exec(id, "op", op_fn, 6, (uintptr_t)&log, tag, 0, 0, (uintptr_t)&g, (uintptr_t)&waits),
                  0);
    ASSERT_TRUE(eventually([&] { return g.entered == 1 && log.of_tag(2).size() == 1; }))
        << "operation 2's wait call is queued behind the held one";
    std::thread clearer([&] { EXPECT_EQ(yarx_task_clear(id), 0); });
    ASSERT_TRUE(eventually([&] { return log.of_tag(2).size() == 2; })) << "the clear discards operation 2";
    EXPECT_EQ(log.of_tag(2)[1].phase, YARX_TASK_DISCARDED);
    g.release(); // the clear now waits for the old wait queue, which runs what it holds
    clearer.join();
    EXPECT_EQ(waits.tags(0), (std::vector<uintptr_t>{1})) << "no wait call after the discarded call";
    yarx_ref_destroy(id, 1);
}

} // namespace
