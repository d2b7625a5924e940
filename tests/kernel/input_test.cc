// Inputs: synchronous submissions and their word limit, waiting lists with
// their bound, head removal and runners on one thread, the "GENP" binding,
// a full target, destruction, and bad ids.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/input/input.h"
#include "tests/kernel/task_support.h"
#include "tests/support/helpers.h"
#include "tests/support/runs.h"

using tasktest::block_queue;
using tasktest::Gate;
using tasktest::Queue;

namespace {

// One entry per run of a submitted function, filled in on the thread that ran it. The tests
// compare tid and qid with their own values to learn where the run happened.
struct Ran {
    uintptr_t tag;
    int discarded;
    bool invalid; // got INVALID_REFOBJ
    int object_id;
    int qid;      // the queue it ran on (-1: none)
    pid_t tid;
};

using Runs = RunLog<Ran>;

// argv: [0] Runs *, [1] tag, then optionally [2] a Gate to pass first.
void rec_fn(refobj *obj, int discarded, uintptr_t argc, uintptr_t argv[])
{
    Runs *r = (Runs *)argv[0];
    // enter and leave bracket the whole body, the gate included, so a second run that started
    // meanwhile would show in most_inside.
    r->enter();
    if (argc > 2 && argv[2])
        ((Gate *)argv[2])->pass();
    // The marker is compared as a plain pointer before any use of obj. A discarded call can carry
    // it instead of the input, and then -1 is recorded rather than asking the marker for an id.
    bool invalid = (void *)obj == YARX_INVALID_REFOBJ;
    r->add({argv[1], discarded, invalid, invalid ? -1 : yarx_refobj_id(obj), yarx_mpq_this(), gettid()});
    r->leave();
}

int make_input(uintptr_t max_waitings, int qid)
{
    int id = yarx_input_create(nullptr, nullptr, max_waitings, qid);
    EXPECT_NE(id, -1) << "errno " << *yarx_errno_ptr();
    return id;
}

int va_exec(int id, yarx_input_fn f, uintptr_t argc, ...)
{
    // Turns the words after argc into a va_list for the args form. With a refused count the tests
    // pass no words at all, so the count has to be rejected before the list is read.
    va_list ap;
    va_start(ap, argc);
    int r = yarx_input_exec_args(id, "va", f, argc, ap);
    va_end(ap);
    return r;
}

/* ---- without a waiting list ---- */

TEST(InputSync, ReturnsOnceTheFunctionRanOnItsQueueWithTheInputAsObject)
{
    Queue q("input-q");
    int fixed = make_input(0, q.id);
    int borrowed = make_input(0, -1);
    struct Case {
        const char *what;
        int id;
    } cases[] = {{"fixed queue", fixed}, {"no fixed queue", borrowed}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Runs runs;
        for (uintptr_t i = 0; i < 20; i++) {
            ASSERT_EQ(yarx_input_exec(c.id, "sync", rec_fn, 2, (uintptr_t)&runs, i), 0);
            ASSERT_EQ(runs.size(), i + 1) << "returned before the function ran";
        }
        for (const Ran &r : runs.all()) {
            EXPECT_EQ(r.discarded, 0);
            EXPECT_EQ(r.object_id, c.id);
            EXPECT_NE(r.tid, gettid());
            if (c.id == fixed)
                EXPECT_EQ(r.qid, q.id);
            else
                EXPECT_NE(r.qid, -1) << "a \"GENP\" thread";
        }
    }
    // From the fixed queue's own thread it runs inline.
    Runs runs;
    pid_t qtid = 0;
    // qtid and runs are read after this without a lock, which relies on on_queue returning once
    // the lambda has finished. Queuing the submission here would make the thread wait for itself.
    on_queue(q.id, [&] {
        qtid = gettid();
        EXPECT_EQ(yarx_input_exec(fixed, "inline", rec_fn, 2, (uintptr_t)&runs, 7), 0);
        EXPECT_EQ(runs.size(), 1u);
    });
    EXPECT_EQ(runs.all()[0].tid, qtid);
    yarx_ref_destroy(fixed, 1);
    yarx_ref_destroy(borrowed, 1);
}

// argv[0] Runs *, then argc - 1 words that must read 1, 2, ...
void count_fn(refobj *obj, int discarded, uintptr_t argc, uintptr_t argv[])
{
    // The record's fields carry other meanings here: tag holds argc, and invalid holds whether
    // some word differed from its index. The log pointer sits in word 0, so the check starts at 1.
    bool ok = true;
    for (uintptr_t i = 1; i < argc; i++)
        ok = ok && argv[i] == i;
    ((Runs *)argv[0])->add({argc, discarded, !ok, yarx_refobj_id(obj), yarx_mpq_this(), gettid()});
}

TEST(InputSync, SixtyThreeWordsRunAndSixtyFourAreE2bigInEveryForm)
{
    Runs runs;
    uintptr_t words[ARGV_MAX_WORDS + 1];
    words[0] = (uintptr_t)&runs;
    for (uintptr_t i = 1; i <= ARGV_MAX_WORDS; i++)
        words[i] = i;
    int id = make_input(0, -1);
    // A count of 63 makes count_fn compare words 1 to 62; 64 is the first count refused by an
    // input without a waiting list.
    EXPECT_EQ(yarx_input_exec_argv(id, "wide", count_fn, 63, words), 0);
    EXPECT_EQ(errno_after(yarx_input_exec_argv(id, "too-wide", count_fn, 64, words)), E2BIG);
    EXPECT_EQ(errno_after(yarx_input_exec(id, "x", count_fn, 65)), E2BIG);
    EXPECT_EQ(errno_after(va_exec(id, count_fn, 65)), E2BIG);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs.all()[0].tag, 63u);
    EXPECT_FALSE(runs.all()[0].invalid) << "the words arrive in order";
    EXPECT_EQ(va_exec(id, rec_fn, 2, (uintptr_t)&runs, 5), 0);
    EXPECT_EQ(runs.size(), 2u);
    yarx_ref_destroy(id, 1);
}

// The two queries report the lack of a list differently: the count gives ENOENT, while head
// removal gives EINVAL.
TEST(InputSync, HasNoWaitingList)
{
    int id = make_input(0, -1);
    EXPECT_EQ(errno_after(yarx_input_waitings_count(id)), ENOENT);
    EXPECT_EQ(errno_after(yarx_input_remove_waitings_head(id)), EINVAL);
    yarx_ref_destroy(id, 1);
}

TEST(InputSync, AFixedQueueThatIsGoneIsEsrch)
{
    int qid = yarx_mpq_create(0, 100, "gone-q", nullptr, nullptr, nullptr);
    ASSERT_NE(qid, -1);
    int id = make_input(0, qid);
    // The input keeps the id of a queue that no longer exists. Waiting here makes sure the queue
    // is gone before the submission, which then fails with no run.
    yarx_mpq_destroy_wait(qid);
    Runs runs;
    EXPECT_EQ(errno_after(yarx_input_exec(id, "x", rec_fn, 2, (uintptr_t)&runs, 1)), ESRCH);
    EXPECT_EQ(runs.size(), 0u);
    yarx_ref_destroy(id, 1);
}

/* ---- waiting lists ---- */

TEST(InputWaiting, ABusyThreadFillsTheListAndHeadRemovalCallsTheOldestHere)
{
    Queue q("input-w");
    Gate busy;
    // With the queue's thread held in the gate, no runner can take a record, so the counts below
    // stay fixed until something here changes them.
    block_queue(q.id, busy);
    int id = make_input(2, q.id);
    Runs runs;
    EXPECT_EQ(yarx_input_exec(id, "w", rec_fn, 2, (uintptr_t)&runs, 1), 0);
    EXPECT_EQ(yarx_input_exec(id, "w", rec_fn, 2, (uintptr_t)&runs, 2), 0);
    // The bound of 2 is reached by tags 1 and 2; the third is refused and its function is not
    // called, not even as discarded.
    EXPECT_EQ(errno_after(yarx_input_exec(id, "w", rec_fn, 2, (uintptr_t)&runs, 3)), EBUSY);
    EXPECT_EQ(yarx_input_waitings_count(id), 2);
    EXPECT_EQ(runs.size(), 0u) << "submissions return at once";

    EXPECT_EQ(yarx_input_remove_waitings_head(id), 0);
    EXPECT_EQ(yarx_input_waitings_count(id), 1);
    ASSERT_EQ(runs.size(), 1u);
    Ran removed = runs.all()[0];
    EXPECT_EQ(removed.tag, 1u) << "the oldest";
    EXPECT_EQ(removed.discarded, 1);
    EXPECT_EQ(removed.tid, gettid()) << "on the caller's thread";
    EXPECT_EQ(removed.object_id, id);

    busy.release();
    ASSERT_TRUE(eventually([&] { return runs.size() == 2 && yarx_input_waitings_count(id) == 0; }));
    Ran ran = runs.all()[1];
    EXPECT_EQ(ran.tag, 2u);
    EXPECT_EQ(ran.discarded, 0);
    EXPECT_EQ(ran.qid, q.id);
    // Both runners have run: the one of the removed record found one fewer.
    on_queue(q.id, [] {});
    EXPECT_EQ(runs.size(), 2u);
    EXPECT_EQ(errno_after(yarx_input_remove_waitings_head(id)), ENOENT);
    yarx_ref_destroy(id, 1);
}

TEST(InputWaiting, AFullTargetIsEagainWithNothingAppended)
{
    int qid = yarx_mpq_create(0, 1, "input-full", nullptr, nullptr, nullptr);
    ASSERT_NE(qid, -1);
    // The list has room for 8, so a refusal can come only from the queue, whose limit is 1.
    int id = make_input(8, qid);
    Runs runs;
    {
        Gate busy;
        block_queue(qid, busy); // the call it runs fills the queue's one place
        EXPECT_EQ(errno_after(yarx_input_exec(id, "w", rec_fn, 2, (uintptr_t)&runs, 1)), EAGAIN);
        // The refused record must not stay in the list, where it would wait with no runner queued
        // for it.
        EXPECT_EQ(yarx_input_waitings_count(id), 0);
    }
    // The blocking call may still hold the one place for a moment after the scope ends, so the
    // submission is retried until it is accepted.
    ASSERT_TRUE(eventually([&] { return yarx_input_exec(id, "w", rec_fn, 2, (uintptr_t)&runs, 2) == 0; }));
    ASSERT_TRUE(eventually([&] { return runs.size() == 1; }));
    EXPECT_EQ(runs.all()[0].tag, 2u);
    yarx_ref_destroy(id, 1);
    yarx_mpq_destroy_wait(qid);
}

TEST(InputWaiting, ArgvFormHasNoBoundOfItsOwnAndTheOthersStopAboveSixtyFour)
{
    Queue q("input-argv");
    int id = make_input(4, q.id);
    Runs runs;
    std::vector<uintptr_t> words(100);
    words[0] = (uintptr_t)&runs;
    for (uintptr_t i = 1; i < words.size(); i++)
        words[i] = i;
    // With a list, the array form takes 100 words; count_fn checks words 1 to 99 on the queue's
    // thread. The two variadic forms still refuse 65.
    EXPECT_EQ(yarx_input_exec_argv(id, "wide", count_fn, words.size(), words.data()), 0);
    EXPECT_EQ(errno_after(yarx_input_exec(id, "x", count_fn, 65)), E2BIG);
    EXPECT_EQ(errno_after(va_exec(id, count_fn, 65)), E2BIG);
    EXPECT_EQ(va_exec(id, rec_fn, 2, (uintptr_t)&runs, 9), 0);
    ASSERT_TRUE(eventually([&] { return runs.size() == 2; }));
    EXPECT_EQ(runs.all()[0].tag, 100u);
    EXPECT_FALSE(runs.all()[0].invalid);
    EXPECT_EQ(runs.all()[1].tag, 9u);
    yarx_ref_destroy(id, 1);
}

// Submissions from four threads onto one input without a fixed queue: the
// functions never overlap, and each thread's calls run in its order.
TEST(InputWaiting, WithoutAFixedQueueCallsRunOneAtATimeInSubmissionOrder)
{
    const int threads = 4, each = 300;
    // The bound equals all 4 * 300 = 1200 submissions, so the list can't fill and EBUSY can't
    // occur; EAGAIN is the one error the loop accepts.
    int id = make_input(threads * each, -1);
    Runs runs;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < each; i++) {
                // The tag packs the thread from bit 16 up and the call index below: thread 2, call
                // 5 gives 0x20005. An index up to 299 fits in the low 16 bits.
                int r;
                // A full "GENP" thread refuses for a moment; the order must hold regardless.
                while ((r = yarx_input_exec(id, "w", rec_fn, 2, (uintptr_t)&runs, (uintptr_t)(t << 16 | i))) != 0)
                    ASSERT_EQ(*yarx_errno_ptr(), EAGAIN);
            }
        });
    for (auto &t : ts)
        t.join();
    ASSERT_TRUE(eventually([&] { return runs.size() == (size_t)(threads * each); }));
    EXPECT_EQ(runs.most_inside.load(), 1);
    int next[threads] = {};
    for (const Ran &r : runs.all()) {
        int t = (int)(r.tag >> 16), i = (int)(r.tag & 0xffff);
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        EXPECT_EQ(r.discarded, 0);
    }
    // This reference keeps the input alive while its fields are read, and the put below has to
    // match it.
    input *in = (input *)refobj_get(id);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(eventually([&] {
        // q_refs and qid are read under the list's lock, so the pair belongs to one moment.
        os_lock_lock(&input_wl_of(in)->waitings_lock);
        bool unbound = in->q_refs == 0 && in->qid == -1;
        os_lock_unlock(&input_wl_of(in)->waitings_lock);
        return unbound;
    })) << "every runner finished: the binding ends";
    refobj_put(&in->base);
    yarx_ref_destroy(id, 1);
}

TEST(InputWaiting, WhileCallsAreOutstandingTheyStayOnOneGenpThread)
{
    int id = make_input(100, -1);
    Runs runs;
    Gate first;
    ASSERT_EQ(yarx_input_exec(id, "w", rec_fn, 3, (uintptr_t)&runs, 0, (uintptr_t)&first), 0);
    // Once the first call is inside the gate the input is bound to a thread, and that call stays
    // outstanding while the other 19 are submitted.
    ASSERT_TRUE(eventually([&] { return first.entered.load() == 1; }));
    for (uintptr_t i = 1; i < 20; i++)
        ASSERT_EQ(yarx_input_exec(id, "w", rec_fn, 2, (uintptr_t)&runs, i), 0);
    first.release();
    ASSERT_TRUE(eventually([&] { return runs.size() == 20; }));
    std::vector<Ran> all = runs.all();
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_EQ(all[i].tag, i);
        EXPECT_EQ(all[i].qid, all[0].qid);
    }
    yarx_ref_destroy(id, 1);
}

TEST(InputWaiting, DestroyDiscardsWhatStillWaitsOnceTheLastReferenceGoes)
{
    Queue q("input-destroy");
    Gate busy;
    block_queue(q.id, busy);
    int id = make_input(4, q.id);
    Runs runs;
    ASSERT_EQ(yarx_input_exec(id, "w", rec_fn, 2, (uintptr_t)&runs, 1), 0);
    ASSERT_EQ(yarx_input_exec(id, "w", rec_fn, 2, (uintptr_t)&runs, 2), 0);
    // The discards run inside this call: the queue's thread is still held, yet both records are in
    // the log right after.
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
    ASSERT_EQ(runs.size(), 2u);
    for (const Ran &r : runs.all()) {
        // The input is already gone when its records are discarded, so the function gets the
        // marker in place of the object.
        EXPECT_TRUE(r.invalid);
        EXPECT_EQ(r.discarded, 1);
    }
    EXPECT_EQ(runs.all()[0].tag, 1u);
    busy.release();
    on_queue(q.id, [] {}); // the runners find the input gone and do nothing
    EXPECT_EQ(runs.size(), 2u);
}

TEST(InputWaiting, DestroyedWithoutRemoveRefusesAndItsRunnersDoNothing)
{
    Queue q("input-dead");
    Gate busy;
    block_queue(q.id, busy);
    int id = make_input(4, q.id);
    Runs runs;
    ASSERT_EQ(yarx_input_exec(id, "w", rec_fn, 2, (uintptr_t)&runs, 1), 0);
    // With 0 the input refuses new work but its id still answers, and tag 1 stays in the list. The
    // later destroy with 1 is what discards it.
    ASSERT_EQ(yarx_ref_destroy(id, 0), 0);
    EXPECT_EQ(errno_after(yarx_input_exec(id, "w", rec_fn, 2, (uintptr_t)&runs, 2)), EINVAL);
    EXPECT_EQ(errno_after(yarx_input_remove_waitings_head(id)), EINVAL);
    EXPECT_EQ(yarx_input_waitings_count(id), 1);
    busy.release();
    on_queue(q.id, [] {});
    EXPECT_EQ(runs.size(), 0u);
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs.all()[0].invalid);
    EXPECT_EQ(runs.all()[0].discarded, 1);
}

// A count no allocation can hold ends the process, as a failed allocation
// of a record does, rather than wrapping the size and copying past it.
TEST(InputWaitingDeathTest, AWordCountNoAllocationCanHoldAborts)
{
    // On a 64-bit platform the count is 2^61 - 1 words, or 2^64 - 8 bytes: that fits size_t alone,
    // but adding a record header of 8 bytes or more would wrap it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int id = yarx_input_create(nullptr, nullptr, 4, -1);
            uintptr_t w = 0;
            yarx_input_exec_argv(id, "huge", rec_fn, SIZE_MAX / sizeof(uintptr_t), &w);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

/* ---- bad ids and arguments ---- */

TEST(InputLookup, UnknownIdsAreEnoentAndOtherKindsEinval)
{
    Runs runs;
    int plain = yarx_ref_create(nullptr, nullptr, 1, 1);
    int cq = yarx_queue_create(nullptr, nullptr, -1);
    int task = yarx_task_create(nullptr, nullptr, 0, 0, -1, 0, nullptr);
    struct Case {
        const char *what;
        // Lambdas without captures convert to this pointer type, which lets three different calls
        // share one loop.
        int (*op)(int id, Runs *runs);
        int unknown;
    } cases[] = {
        {"exec", [](int id, Runs *r) { return yarx_input_exec(id, "x", rec_fn, 2, (uintptr_t)r, 1); }, ENOENT},
        {"remove head", [](int id, Runs *) { return yarx_input_remove_waitings_head(id); }, ENOENT},
        {"count", [](int id, Runs *) { return yarx_input_waitings_count(id); }, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errno_after(c.op(0x7ff00001, &runs)), c.unknown);
        EXPECT_EQ(errno_after(c.op(-1, &runs)), c.unknown);
        for (int other : {plain, cq, task})
            EXPECT_EQ(errno_after(c.op(other, &runs)), EINVAL);
    }
    EXPECT_EQ(runs.size(), 0u);
    int id = make_input(1, -1);
    EXPECT_EQ(errno_after(yarx_input_exec(id, "x", nullptr, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_input_exec_argv(id, "x", rec_fn, 2, nullptr)), EINVAL);
    EXPECT_EQ(yarx_input_waitings_count(id), 0);
    for (int other : {plain, cq, task, id})
        yarx_ref_destroy(other, 1);
}

} // namespace
