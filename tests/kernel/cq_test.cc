// Call queues: entries in order on the target, call and run, the limit,
// clearing, the running entry's words, the "GENP" binding under load,
// destruction, and bad ids.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/cq/cq.h"
#include "tests/kernel/task_support.h"
#include "tests/support/helpers.h"
#include "tests/support/runs.h"

using tasktest::block_queue;
using tasktest::Gate;
using tasktest::Queue;

namespace {

// One row per callback, taken down on the thread that ran it: the tag, whether it was a discard,
// whether the object came as YARX_INVALID_REFOBJ, and where it ran. The tests compare these rows
// instead of checking inside the callback.
struct Ran {
    uintptr_t tag;
    int discarded;
    bool invalid;
    int qid;
    pid_t tid;
    int64_t queued_ms;
};

struct Runs : RunLog<Ran> {
    // Tags in the order the callbacks logged them, which for an entry held at a gate is after the
    // gate, not when it was entered.
    std::vector<uintptr_t> tags()
    {
        std::vector<uintptr_t> v;
        for (const Ran &r : all())
            v.push_back(r.tag);
        return v;
    }
};

// argv: [0] Runs *, [1] tag, then optionally [2] a Gate to pass first.
void rec_fn(refobj *obj, int discarded, const int64_t *queued_ms, uintptr_t argc, uintptr_t argv[])
{
    Runs *r = (Runs *)argv[0];
    // enter and leave bracket the whole callback, gate included, so that most_inside shows whether
    // two threads were ever in callbacks together.
    r->enter();
    // Some callers pass only two words, so the count is checked before the third is read. A zero
    // third word means no gate.
    if (argc > 2 && argv[2])
        ((Gate *)argv[2])->pass();
    r->add({argv[1], discarded, (void *)obj == YARX_INVALID_REFOBJ, yarx_mpq_this(), gettid(), *queued_ms});
    r->leave();
}

// A qid of -1 makes an object with no fixed target; anything else binds it to that queue.
int make_cq(int qid)
{
    int id = yarx_queue_create(nullptr, nullptr, qid);
    EXPECT_NE(id, -1) << "errno " << *yarx_errno_ptr();
    return id;
}

// Appends one entry and returns without waiting for it. The gate, if given, must outlive the
// callback, and so must runs.
int add(int id, Runs &runs, uintptr_t tag, Gate *g = nullptr)
{
    return yarx_queue_add(id, "entry", rec_fn, 3, (uintptr_t)&runs, tag, (uintptr_t)g);
}

/* ---- order, call and run ---- */

TEST(CallQueue, EntriesRunInOrderOnTheTarget)
{
    Queue q("cq-target");
    int id = make_cq(q.id);
    Runs runs;
    // Taken before the first add: queued_ms is a point on the yarx_tick_now clock, not a time
    // spent waiting, so it can be no earlier than this.
    int64_t before = (int64_t)yarx_tick_now();
    for (uintptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(add(id, runs, i), 0);
    ASSERT_TRUE(eventually([&] { return runs.size() == 3; }));
    EXPECT_EQ(runs.tags(), (std::vector<uintptr_t>{1, 2, 3}));
    for (const Ran &r : runs.all()) {
        EXPECT_EQ(r.qid, q.id);
        EXPECT_EQ(r.discarded, 0);
        EXPECT_FALSE(r.invalid);
        EXPECT_GE(r.queued_ms, before);
    }
    EXPECT_EQ(yarx_queue_count(id), 0);
    yarx_ref_destroy(id, 1);
}

TEST(CallQueue, CallReturnsOnlyAfterItsOwnEntryRanWithThoseBeforeIt)
{
    Queue q("cq-call");
    int id = make_cq(q.id);
    Runs runs;
    Gate busy;
    // With the target's thread held at the gate nothing can run, so the pending count can be
    // checked without a race.
    block_queue(q.id, busy);
    ASSERT_EQ(add(id, runs, 1), 0);
    ASSERT_EQ(add(id, runs, 2), 0);
    std::atomic<int> returned{0};
    std::thread caller([&] {
        EXPECT_EQ(yarx_queue_call(id, "call", rec_fn, 2, (uintptr_t)&runs, 3), 0);
        // Checked on the calling thread right after the return, with no polling: entries 1 and 2
        // were queued earlier, so they must have run before the call's own 3.
        EXPECT_EQ(runs.tags(), (std::vector<uintptr_t>{1, 2, 3}));
        returned = 1;
    });
    // The count reaches 3 only when the caller's own entry is queued too, so the caller is by then
    // inside the call and must still be waiting.
    ASSERT_TRUE(eventually([&] { return yarx_queue_count(id) == 3; }));
    EXPECT_EQ(returned.load(), 0);
    busy.release();
    caller.join();
    EXPECT_EQ(returned.load(), 1);
    yarx_ref_destroy(id, 1);
}

TEST(CallQueue, RunOnTheTargetRunsThePendingEntriesInline)
{
    Queue q("cq-run");
    int id = make_cq(q.id);
    Runs runs;
    pid_t qtid = 0;
    // This lambda occupies the target's own thread, so entries added here stay pending until run
    // or call works through them. The log can be checked without polling at each step.
    on_queue(q.id, [&] {
        qtid = gettid();
        ASSERT_EQ(add(id, runs, 1), 0);
        ASSERT_EQ(add(id, runs, 2), 0);
        EXPECT_EQ(runs.size(), 0u) << "this thread is busy here";
        ASSERT_EQ(yarx_queue_run(id, "run", rec_fn, 2, (uintptr_t)&runs, 3), 0);
        EXPECT_EQ(runs.tags(), (std::vector<uintptr_t>{1, 2, 3}));
        // call on the target is inline too
        ASSERT_EQ(yarx_queue_call(id, "call", rec_fn, 2, (uintptr_t)&runs, 4), 0);
        EXPECT_EQ(runs.size(), 4u);
    });
    for (const Ran &r : runs.all())
        EXPECT_EQ(r.tid, qtid);
    // From another thread run only queues.
    Gate busy;
    // With the target blocked, a run from this thread shows that it neither executes the entry
    // here nor waits for it: the log stays at 4 until the release.
    block_queue(q.id, busy);
    ASSERT_EQ(yarx_queue_run(id, "run", rec_fn, 2, (uintptr_t)&runs, 5), 0);
    EXPECT_EQ(runs.size(), 4u);
    busy.release();
    ASSERT_TRUE(eventually([&] { return runs.size() == 5; }));
    yarx_ref_destroy(id, 1);
}

TEST(CallQueue, AnEntryThatCallsItsOwnQueueRunsTheRestUpToItsEntryFirst)
{
    Queue q("cq-nested");
    int id = make_cq(q.id);
    Runs runs;
    // The callback is a plain function pointer, so the lambda below cannot capture. It reaches the
    // log and the id through these statics, which must be set before the entry is queued.
    static Runs *nested_runs;
    static int nested_id;
    nested_runs = &runs;
    nested_id = id;
    auto outer = [](refobj *, int, const int64_t *, uintptr_t, uintptr_t[]) {
        nested_runs->add({100, 0, false, yarx_mpq_this(), gettid(), 0});
        // At this point 1 and 2 are pending behind the running entry, and the call appends 3. It
        // may return only after 3 ran, and order is kept, so 1, 2 and 3 all run nested inside this
        // entry.
        EXPECT_EQ(yarx_queue_call(nested_id, "inner", rec_fn, 2, (uintptr_t)nested_runs, 3), 0);
        nested_runs->add({101, 0, false, yarx_mpq_this(), gettid(), 0});
    };
    Gate busy;
    // Holds the queue until all three entries are in. Otherwise the outer entry could start with
    // nothing behind it and the log might read 100, 3, 101, 1, 2.
    block_queue(q.id, busy);
    ASSERT_EQ(yarx_queue_add(id, "outer", outer, 0), 0);
    ASSERT_EQ(add(id, runs, 1), 0);
    ASSERT_EQ(add(id, runs, 2), 0);
    busy.release();
    ASSERT_TRUE(eventually([&] { return runs.size() == 5; }));
    EXPECT_EQ(runs.tags(), (std::vector<uintptr_t>{100, 1, 2, 3, 101}));
    yarx_ref_destroy(id, 1);
}

/* ---- the limit and clearing ---- */

TEST(CallQueue, SetMaxLimitsPendingEntries)
{
    Queue q("cq-max");
    int id = make_cq(q.id);
    Runs runs;
    Gate busy;
    block_queue(q.id, busy);
    // Zero is refused outright instead of making a queue that takes nothing, and the entries added
    // next show that the former limit still holds.
    EXPECT_EQ(errno_after(yarx_queue_set_max(id, 0)), EINVAL);
    ASSERT_EQ(add(id, runs, 1), 0);
    // Lowering the limit to the number already pending drops nothing; it only refuses what comes
    // next.
    EXPECT_EQ(yarx_queue_set_max(id, 1), 0);
    EXPECT_EQ(errno_after(add(id, runs, 2)), EAGAIN);
    // A call meets the same limit and fails at once. It does not wait for room, which on this
    // blocked queue would hang the test.
    EXPECT_EQ(errno_after(yarx_queue_call(id, "c", rec_fn, 2, (uintptr_t)&runs, 3)), EAGAIN);
    EXPECT_EQ(yarx_queue_count(id), 1);
    EXPECT_EQ(yarx_queue_set_max(id, -1), 0) << "a large unsigned limit";
    EXPECT_EQ(add(id, runs, 4), 0);
    busy.release();
    ASSERT_TRUE(eventually([&] { return runs.size() == 2; }));
    // The refused entries 2 and 3 left nothing behind: only the one queued before the limit and
    // the one added after it was raised have run.
    EXPECT_EQ(runs.tags(), (std::vector<uintptr_t>{1, 4}));
    yarx_ref_destroy(id, 1);
}

TEST(CallQueue, ClearCallsEachPendingEntryDiscardedHereAndTheObjectWorksOn)
{
    Queue q("cq-clear");
    int id = make_cq(q.id);
    Runs runs;
    {
        // The scope ends the gate without a release() call. The gate's end has to let the queue
        // go, or the on_queue below would never return.
        Gate busy;
        block_queue(q.id, busy);
        for (uintptr_t i = 1; i <= 3; i++)
            ASSERT_EQ(add(id, runs, i), 0);
        // The callbacks run on the clearing thread before clear returns, in queue order and with
        // the discarded argument set. The object is still passed as a valid one, unlike when it is
        // destroyed.
        EXPECT_EQ(yarx_queue_clear(id), 3);
        EXPECT_EQ(yarx_queue_count(id), 0);
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs.tags(), (std::vector<uintptr_t>{1, 2, 3}));
        for (const Ran &r : runs.all()) {
            EXPECT_EQ(r.discarded, 1);
            EXPECT_EQ(r.tid, gettid());
            EXPECT_FALSE(r.invalid);
        }
    }
    on_queue(q.id, [] {}); // the process calls already sent find nothing
    EXPECT_EQ(runs.size(), 3u);
    ASSERT_EQ(add(id, runs, 4), 0);
    ASSERT_TRUE(eventually([&] { return runs.size() == 4; }));
    EXPECT_EQ(runs.all()[3].discarded, 0);
    // Clearing an empty queue is no error: it returns 0 discarded entries.
    EXPECT_EQ(yarx_queue_clear(id), 0);
    yarx_ref_destroy(id, 1);
}

/* ---- the running entry's words ---- */

struct ArgProbe {
    // Filled in by probe_fn on the target's thread and checked by the test afterwards. It can live
    // on the test's stack because yarx_queue_call returns only once the callback has run.
    int id;
    int r0, r1, r9, e9, null_out;
    uintptr_t w0, w1;
};

void probe_fn(refobj *, int, const int64_t *, uintptr_t, uintptr_t argv[])
{
    ArgProbe *p = (ArgProbe *)argv[0];
    p->r0 = yarx_queue_run_func_arg(p->id, 0, &p->w0);
    p->r1 = yarx_queue_run_func_arg(p->id, 1, &p->w1);
    // A null output pointer is accepted for a word that exists, so a caller can ask whether there
    // is one.
    p->null_out = yarx_queue_run_func_arg(p->id, 1, nullptr);
    // The entry is queued with two words, so index 2 is the first one past the end and gives
    // ENOENT.
    p->r9 = yarx_queue_run_func_arg(p->id, 2, nullptr);
    // Read straight after the failing lookup and on the same thread, before another library call
    // could replace the value.
    p->e9 = *yarx_errno_ptr();
}

TEST(CallQueueRunFuncArg, InsideAnEntryGivesItsWordsAndOutsideRefuses)
{
    Queue q("cq-arg");
    Queue other("cq-other");
    int id = make_cq(q.id);
    ArgProbe p{};
    p.id = id;
    ASSERT_EQ(yarx_queue_call(id, "probe", probe_fn, 2, (uintptr_t)&p, (uintptr_t)0xabc), 0);
    EXPECT_EQ(p.r0, 0);
    // Index 0 is the entry's first word, here the probe's own address; the words come back as they
    // were passed.
    EXPECT_EQ(p.w0, (uintptr_t)&p);
    EXPECT_EQ(p.r1, 0);
    EXPECT_EQ(p.w1, 0xabcu);
    EXPECT_EQ(p.null_out, 0);
    EXPECT_EQ(p.r9, -1);
    EXPECT_EQ(p.e9, ENOENT);

    uintptr_t out = 0;
    EXPECT_EQ(errno_after(yarx_queue_run_func_arg(id, 0, &out)), EINVAL) << "a thread without a queue";
    int on_target = 0, on_other = 0, no_object = 0;
    on_queue(q.id, [&] {
        on_target = errno_after(yarx_queue_run_func_arg(id, 0, &out));
        // An id without an object gives EINVAL here, while the other operations answer ENOENT for
        // the same id in the lookup test below.
        no_object = errno_after(yarx_queue_run_func_arg(0x7ff00001, 0, &out));
    });
    on_queue(other.id, [&] { on_other = errno_after(yarx_queue_run_func_arg(id, 0, &out)); });
    EXPECT_EQ(on_target, EPERM) << "outside an entry";
    EXPECT_EQ(on_other, EPERM) << "off the target";
    EXPECT_EQ(no_object, EINVAL);
    // Even on a queue's thread an object with no target refuses: nothing binds it to the queue
    // that asks.
    int unbound = make_cq(-1);
    on_queue(q.id, [&] { on_target = errno_after(yarx_queue_run_func_arg(unbound, 0, &out)); });
    EXPECT_EQ(on_target, EPERM) << "an unbound object";
    yarx_ref_destroy(unbound, 1);
    yarx_ref_destroy(id, 1);
}

// An entry on the target while a clear runs another elsewhere: each sees
// its own words, and no stale entry is left behind.
struct Overlap {
    // Shared by both callbacks and the test. In word, -2 means the target's callback has not
    // looked yet, -1 that its lookup failed, and anything else is the word it got.
    int id;
    Gate target_in, clear_in;
    std::atomic<int> word{-2}, after{-2}, after_err{0};
};

void overlap_target(refobj *, int, const int64_t *, uintptr_t, uintptr_t argv[])
{
    Overlap *o = (Overlap *)argv[0];
    // Waits here first, so that the lookup happens while the other thread is inside its cleared
    // entry. That is the moment when one running entry could be taken for the other.
    o->target_in.pass();
    uintptr_t w = 0;
    o->word = yarx_queue_run_func_arg(o->id, 1, &w) == 0 ? (int)w : -1;
}

void overlap_cleared(refobj *, int discarded, const int64_t *, uintptr_t, uintptr_t argv[])
{
    ((Overlap *)argv[0])->clear_in.pass();
}

TEST(CallQueueRunFuncArg, AClearElsewhereLeavesTheTargetsEntryAlone)
{
    Queue q("cq-overlap");
    Overlap o;
    o.id = make_cq(q.id);
    ASSERT_EQ(yarx_queue_add(o.id, "target", overlap_target, 2, (uintptr_t)&o, (uintptr_t)11), 0);
    // The first entry must have left the pending list before the second is added; otherwise the
    // clear could take both and return 2.
    ASSERT_TRUE(eventually([&] { return o.target_in.entered.load() == 1; }));
    ASSERT_EQ(yarx_queue_add(o.id, "cleared", overlap_cleared, 2, (uintptr_t)&o, (uintptr_t)22), 0);
    // The clear runs its callback inline and stays in it until clear_in opens, so it needs a
    // thread of its own while the test goes on.
    std::thread clearer([&] { EXPECT_EQ(yarx_queue_clear(o.id), 1); });
    ASSERT_TRUE(eventually([&] { return o.clear_in.entered.load() == 1; }));
    o.target_in.release();
    ASSERT_TRUE(eventually([&] { return o.word.load() != -2; }));
    // The target sees its own word 11, not the 22 of the entry being cleared at the same time.
    EXPECT_EQ(o.word.load(), 11);
    o.clear_in.release();
    clearer.join();
    // Both entries are over, and this runs on the target outside any entry. A record left by
    // either would make the lookup succeed with 11 or 22 instead of failing with EPERM.
    on_queue(q.id, [&] {
        uintptr_t w;
        o.after_err = errno_after(yarx_queue_run_func_arg(o.id, 1, &w));
    });
    EXPECT_EQ(o.after_err.load(), EPERM);
    yarx_ref_destroy(o.id, 1);
}

/* ---- without a fixed target ---- */

TEST(CallQueueGenp, EntriesFromFourThreadsNeverOverlapAndKeepEachThreadsOrder)
{
    const int threads = 4, each = 400;
    int id = make_cq(-1);
    Runs runs;
    std::vector<std::thread> ts;
    std::atomic<int> calls_ok{0};
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < each; i++) {
                // The thread goes into the high bits and the running number into the low 16:
                // thread 2 with number 5 gives 131077. Numbers stay below 400, so they never reach
                // the thread's bits.
                uintptr_t tag = (uintptr_t)(t << 16 | i);
                // Every tenth a call: it returns only once its entry ran.
                if (i % 10 == 9) {
                    // An ASSERT inside this lambda ends only this thread's loop, not the test. The
                    // total of 1600 entries checked after the joins would then fall short.
                    ASSERT_EQ(yarx_queue_call(id, "call", rec_fn, 2, (uintptr_t)&runs, tag), 0);
                    bool seen = false;
                    for (const Ran &r : runs.all())
                        seen = seen || r.tag == tag;
                    EXPECT_TRUE(seen) << "call returned before its entry ran";
                    calls_ok++;
                } else {
                    ASSERT_EQ(add(id, runs, tag), 0);
                }
            }
        });
    for (auto &t : ts)
        t.join();
    ASSERT_TRUE(eventually([&] { return runs.size() == (size_t)(threads * each); }));
    // Without a fixed target the entries may run on different threads over time, but never on two
    // at once.
    EXPECT_EQ(runs.most_inside.load(), 1) << "two threads ran entries at once";
    // Next number expected from each thread. The threads may interleave freely in the log, but
    // each one's numbers must rise without a gap.
    int next[threads] = {};
    for (const Ran &r : runs.all()) {
        int t = (int)(r.tag >> 16), i = (int)(r.tag & 0xffff);
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    // Takes a reference so that the fields can be read directly; it has to be given back with
    // refobj_put before the object is destroyed below.
    cq *c = (cq *)refobj_get(id);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(eventually([&] {
        // Both fields are read under the lock that guards them, so the pair is consistent. Polling
        // is needed because the last callback has logged its row before its process call is
        // finished.
        os_lock_lock(&c->entries_lock);
        bool unbound = c->q_refs == 0 && c->target_qid == -1;
        os_lock_unlock(&c->entries_lock);
        return unbound;
    })) << "every process call finished: the binding ends";
    refobj_put(&c->base);
    yarx_ref_destroy(id, 1);
}

TEST(CallQueueGenp, AClearKeepsNoBindingOnceItsProcessCallsEnd)
{
    int id = make_cq(-1);
    Runs runs;
    Gate first;
    // Entry 0 stays inside its callback at the gate, so the next three are surely pending when the
    // clear comes.
    ASSERT_EQ(add(id, runs, 0, &first), 0);
    ASSERT_TRUE(eventually([&] { return first.entered.load() == 1; }));
    for (uintptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(add(id, runs, i), 0);
    // The clear takes the entries away but not the process calls already sent for them. Those must
    // still drop their hold on the binding when they find nothing to do.
    EXPECT_EQ(yarx_queue_clear(id), 3);
    first.release();
    cq *c = (cq *)refobj_get(id);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(eventually([&] {
        os_lock_lock(&c->entries_lock);
        bool unbound = c->q_refs == 0 && c->target_qid == -1;
        os_lock_unlock(&c->entries_lock);
        return unbound;
    }));
    refobj_put(&c->base);
    // A fresh entry after the binding has ended shows that the object can bind again.
    ASSERT_EQ(add(id, runs, 9), 0);
    ASSERT_TRUE(eventually([&] { return runs.size() == 5; }));
    // The three discarded entries log first, while entry 0 is still at its gate. The log therefore
    // reads 1, 2, 3, 0, 9, and the new entry is row 4.
    EXPECT_EQ(runs.all()[4].tag, 9u);
    yarx_ref_destroy(id, 1);
}

/* ---- destruction and bad ids ---- */

TEST(CallQueue, DestroyDiscardsPendingEntriesOnceTheLastReferenceGoes)
{
    Queue q("cq-destroy");
    int id = make_cq(q.id);
    Runs runs;
    Gate busy;
    block_queue(q.id, busy);
    ASSERT_EQ(add(id, runs, 1), 0);
    ASSERT_EQ(add(id, runs, 2), 0);
    // This drops the last reference, so the discards happen before the call returns, and the log
    // can be checked with the queue still blocked. The object is on its way out, so the callbacks
    // get YARX_INVALID_REFOBJ.
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs.tags(), (std::vector<uintptr_t>{1, 2}));
    for (const Ran &r : runs.all()) {
        EXPECT_TRUE(r.invalid);
        EXPECT_EQ(r.discarded, 1);
    }
    busy.release();
    // Lets the process calls already sent go through the queue. They must find no object and run
    // nothing a second time.
    on_queue(q.id, [] {});
    EXPECT_EQ(runs.size(), 2u);
}

TEST(CallQueue, DestroyedWithoutRemoveRefusesButCounts)
{
    Queue q("cq-dead");
    int id = make_cq(q.id);
    Runs runs;
    Gate busy;
    block_queue(q.id, busy);
    ASSERT_EQ(add(id, runs, 1), 0);
    // With 0 as second argument the id stays known but the object counts as destroyed. New entries
    // are refused with EPERM and a clear with EINVAL, while the count still answers.
    ASSERT_EQ(yarx_ref_destroy(id, 0), 0);
    EXPECT_EQ(errno_after(add(id, runs, 2)), EPERM);
    EXPECT_EQ(errno_after(yarx_queue_call(id, "c", rec_fn, 2, (uintptr_t)&runs, 3)), EPERM);
    EXPECT_EQ(errno_after(yarx_queue_run(id, "r", rec_fn, 2, (uintptr_t)&runs, 4)), EPERM);
    EXPECT_EQ(errno_after(yarx_queue_clear(id)), EINVAL);
    EXPECT_EQ(yarx_queue_count(id), 1);
    busy.release();
    on_queue(q.id, [] {}); // its process call gets INVALID_REFOBJ
    EXPECT_EQ(runs.size(), 0u);
    // Only now does the object go, and the entry that was pending all along gets its one
    // discarding callback.
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs.all()[0].invalid);
}

// A count no allocation can hold ends the process, as a failed allocation
// of an entry does, rather than wrapping the size and copying past it.
TEST(CallQueueDeathTest, AWordCountNoAllocationCanHoldAborts)
{
    // In this style the child runs the test binary afresh instead of going on from a bare fork,
    // which matters where other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With 8-byte words the count is 2^61 - 1, which makes 2^64 - 8 bytes of words. That still
    // fits a size_t, but adding a header of 8 bytes or more would wrap to a tiny size. The one
    // word behind the pointer is never to be copied.
    EXPECT_EXIT(
        {
            int id = yarx_queue_create(nullptr, nullptr, -1);
            uintptr_t w = 0;
            yarx_queue_add_argv(id, "huge", rec_fn, SIZE_MAX / sizeof(uintptr_t), &w);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

// Turns its variable arguments into the va_list that yarx_queue_add_args takes, so that this form
// can be tested like the others.
int va_add(int id, yarx_queue_fn f, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = yarx_queue_add_args(id, "va", f, argc, ap);
    va_end(ap);
    return r;
}

TEST(CallQueueLookup, UnknownIdsAreEnoentOtherKindsEinvalAndWordsAreBounded)
{
    Runs runs;
    // Two live objects that are not call queues: their ids are found, so the refusal must come
    // from the check of the kind.
    int plain = yarx_ref_create(nullptr, nullptr, 1, 1);
    int input = yarx_input_create(nullptr, nullptr, 0, -1);
    using Op = int (*)(int, Runs *);
    // Each operation is wrapped to the same signature, so that one loop puts the same bad ids to
    // all six. A new operation on call queues belongs in this table.
    struct Case {
        const char *what;
        Op op;
    } cases[] = {
        {"add", [](int id, Runs *r) { return add(id, *r, 1); }},
        {"call", [](int id, Runs *r) { return yarx_queue_call(id, "c", rec_fn, 2, (uintptr_t)r, 1); }},
        {"run", [](int id, Runs *r) { return yarx_queue_run(id, "r", rec_fn, 2, (uintptr_t)r, 1); }},
        {"clear", [](int id, Runs *) { return yarx_queue_clear(id); }},
        {"count", [](int id, Runs *) { return yarx_queue_count(id); }},
        {"set max", [](int id, Runs *) { return yarx_queue_set_max(id, 3); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errno_after(c.op(0x7ff00001, &runs)), ENOENT);
        EXPECT_EQ(errno_after(c.op(-1, &runs)), ENOENT);
        for (int other : {plain, input})
            EXPECT_EQ(errno_after(c.op(other, &runs)), EINVAL);
    }
    // A refused entry is dropped without a callback, not even a discarding one.
    EXPECT_EQ(runs.size(), 0u);

    Queue q("cq-words");
    int id = make_cq(q.id);
    // 100 words go through the array form, while the variadic and va_list forms stop at 64. The
    // callback looks at the first three only: the log, the tag 7 and an empty gate.
    std::vector<uintptr_t> words(100, 7);
    words[0] = (uintptr_t)&runs;
    words[2] = 0; // no gate
    EXPECT_EQ(yarx_queue_call_argv(id, "wide", rec_fn, words.size(), words.data()), 0);
    // No words follow the count, so it has to be refused before a single argument is read.
    EXPECT_EQ(errno_after(yarx_queue_add(id, "x", rec_fn, 65)), E2BIG);
    EXPECT_EQ(errno_after(va_add(id, rec_fn, 65)), E2BIG);
    EXPECT_EQ(errno_after(yarx_queue_add(id, "x", nullptr, 0)), EINVAL);
    // A null array is refused because the count says there are two words to copy.
    EXPECT_EQ(errno_after(yarx_queue_add_argv(id, "x", rec_fn, 2, nullptr)), EINVAL);
    EXPECT_EQ(va_add(id, rec_fn, 2, (uintptr_t)&runs, 8), 0);
    // The wide entry has already run, since its call waited, so only the one with tag 8 can still
    // be on its way.
    ASSERT_TRUE(eventually([&] { return runs.size() == 2; }));
    EXPECT_EQ(runs.tags(), (std::vector<uintptr_t>{7, 8}));
    for (int other : {plain, input, id})
        yarx_ref_destroy(other, 1);
}

} // namespace
