/*
 * Drives queue threads through the yarx_mpq functions and checks creation, limits, ordering,
 * errors and shutdown. A typical test starts a Queue, sends a function with words or bytes, and
 * lets that function write its findings through pointers in argv into the test's locals. The test
 * may read them after a synchronous call, which runs behind the calls sent earlier, or after
 * polling. Where the order of sends matters, a gate first holds the queue's thread so that calls
 * pile up. Tests that need a fresh table or end the process run in a death test child.
 */
#include <gtest/gtest.h>

#include "tests/support/helpers.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/mpq/mpq.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::block_queue;
using testsupport::Gate;

// A queue thread for one test, ended when the test ends.
struct Queue {
    int id;
    explicit Queue(const char *name = "test-q", int max = 10000, uint32_t flags = 0)
    {
        id = yarx_mpq_create_flags(flags, 0, max, name, nullptr, nullptr, nullptr);
        // EXPECT, since gtest's ASSERT needs a function returning void and a constructor is none.
        // A failed creation leaves -1 in id, which the destructor skips.
        EXPECT_GT(id, 0) << "errno " << *yarx_errno_ptr();
    }
    ~Queue()
    {
        // Calls accepted earlier still run during this wait, when locals declared after the Queue
        // are already destroyed.
        if (id > 0)
            yarx_mpq_destroy_wait(id);
    }
};

/* ---- creation and the table ---- */

TEST(MpqCreate, RefusesBadMaximaAndHostFlags)
{
    // The accepted range for max is 1 to 1000000, tested at both ends and one step past each. Flag
    // 0x10000 lies just above the low 16 bits; 0xfffb is all of those but 0x4.
    struct Case { uint32_t flags; int max; bool ok; } cases[] = {
        {0, 0, false}, {0, 1000001, false}, {0x10000, 10, false}, {0, -5, false},
        {0, 1, true}, {0, 1000000, true}, {0xfffb, 10, true}, // every host bit but the back end's
    };
    for (auto c : cases) {
        *yarx_errno_ptr() = 0;
        int id = yarx_mpq_create_flags(c.flags, 0, c.max, "bounds", nullptr, nullptr, nullptr);
        if (c.ok) {
            EXPECT_GT(id, 0) << c.flags << "/" << c.max;
            EXPECT_EQ(yarx_mpq_destroy_wait(id), 0);
        } else {
            EXPECT_EQ(id, -1);
            EXPECT_EQ(*yarx_errno_ptr(), EINVAL) << c.flags << "/" << c.max;
        }
    }
    EXPECT_EQ(errno_after(yarx_mpq_create(6, 10, "level", nullptr, nullptr, nullptr)), EINVAL);
}

static std::atomic<int> finished;
// The error is set before -1 is returned; create has to pass it on even though the finish function
// runs in between.
static int refuse_init(void *) { *yarx_errno_ptr() = ENOTCONN; return -1; }
static void count_finish(void *) { finished++; }

TEST(MpqCreate, RefusedInitRunsFinishAndPassesItsError)
{
    finished = 0;
    *yarx_errno_ptr() = 0;
    EXPECT_EQ(yarx_mpq_create(0, 10, "refused", refuse_init, count_finish, nullptr), -1);
    EXPECT_EQ(*yarx_errno_ptr(), ENOTCONN);
    EXPECT_EQ(finished.load(), 1);
}

static void get_name(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    char *buf = (char *)argv[0];
    snprintf(buf, 64, "%s", os_thread_name());
    *(uintptr_t *)argv[1] = yarx_thread_self_id();
    *(int *)argv[2] = yarx_mpq_this();
}

TEST(MpqCreate, QueueThreadIsNamedAndFindsItself)
{
    Queue q("a-queue-with-a-rather-long-name-indeed");
    char name[64] = {};
    uintptr_t tid = 0;
    int self = 0;
    ASSERT_EQ(yarx_mpq_call(q.id, -1, "name", get_name, 3, name, &tid, &self), 0);
    // The full name has 38 characters; the thread itself keeps the first 31.
    EXPECT_STREQ(name, "a-queue-with-a-rather-long-name");
    EXPECT_EQ(self, q.id);
    char buf[64];
    ASSERT_EQ(yarx_thrd_getname(tid, buf, sizeof buf), 0); // the queue's own copy of its name
    EXPECT_STREQ(buf, "a-queue-with-a-rather-long-name-indeed");
    ASSERT_EQ(yarx_thrd_getname(tid, buf, 8), 0);
    EXPECT_STREQ(buf, "a-queue");
    // The 'x' shows that a size of 1 still gets the terminator written.
    buf[0] = 'x';
    ASSERT_EQ(yarx_thrd_getname(tid, buf, 1), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(errno_after(yarx_thrd_getname(1, buf, sizeof buf)), ESRCH);
    EXPECT_EQ(yarx_mpq_thrd_exist(q.id), 1);
    EXPECT_EQ(yarx_mpq_this(), -1);
}

TEST(MpqCreate, FreedSlotIsReusedWithANewGeneration)
{
    int a = yarx_mpq_create(0, 10, "a", nullptr, nullptr, nullptr);
    ASSERT_GT(a, 0);
    ASSERT_EQ(yarx_mpq_destroy_wait(a), 0);
    int b = yarx_mpq_create(0, 10, "b", nullptr, nullptr, nullptr);
    ASSERT_GT(b, 0);
    // The low 16 bits are the slot and the upper bits a generation. Reusing the slot changes the
    // generation, so the stale id a finds nothing instead of reaching b.
    EXPECT_EQ(b & 0xffff, a & 0xffff);
    EXPECT_NE(b, a);
    EXPECT_EQ(yarx_mpq_thrd_exist(a), 0);
    EXPECT_EQ(errno_after(yarx_mpq_destroy(a)), ESRCH);
    EXPECT_EQ(yarx_mpq_destroy_wait(b), 0);
}

TEST(MpqCreateDeathTest, FreshProcessIdsAndTheTableLimit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // re-executes: a fresh table
    auto run = [] {
        // Before any queue: the hook can be set.
        if (yarx_perf_set_callback(nullptr) != 0)
            _exit(9);
        int first = yarx_mpq_create(0, 10, "first", nullptr, nullptr, nullptr);
        if (first != 0x10000)
            _exit(10);
        // With a queue in existence the hook can no longer be set; after the last one is gone it
        // can again.
        if (yarx_perf_set_callback(nullptr) != -1 || *yarx_errno_ptr() != EPERM)
            _exit(11);
        std::vector<int> ids{first};
        for (int i = 1; i < 2048; i++) {
            int id = yarx_mpq_create(0, 10, nullptr, nullptr, nullptr, nullptr);
            // Generations rise across the whole table, not per slot: slot 0 got 1, and the queue
            // in slot 5 gets 6, so its id is 0x60005.
            if (id < 0 || (id >> 16) != i + 1 || (id & 0xffff) != i)
                _exit(12);
            ids.push_back(id);
        }
        if (yarx_mpq_create(0, 10, nullptr, nullptr, nullptr, nullptr) != -1 || *yarx_errno_ptr() != EOVERFLOW)
            _exit(13);
        for (int id : ids)
            if (yarx_mpq_destroy_wait(id) != 0)
                _exit(15);
        if (yarx_perf_set_callback(nullptr) != 0)
            _exit(14);
        // Each failed check has its own exit code, so the status tells the parent which one it
        // was.
        _exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

/* ---- waiting and destroying ---- */

static void destroy_own(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    *(int *)argv[0] = yarx_mpq_destroy(yarx_mpq_this());
    *(int *)argv[1] = errno_after(yarx_mpq_destroy_wait(yarx_mpq_this()));
    *(int *)argv[2] = errno_after(yarx_mpq_wait(yarx_mpq_this()));
}

TEST(MpqDestroy, FromInsideItsOwnCallEndsTheLoop)
{
    int id = yarx_mpq_create(0, 10, "self", nullptr, nullptr, nullptr);
    int r = -5, busy1 = 0, busy2 = 0;
    ASSERT_EQ(yarx_mpq_call(id, -1, "destroy", destroy_own, 3, &r, &busy1, &busy2), 0);
    EXPECT_EQ(r, 0);
    // A queue may ask itself to quit, but waiting for itself would never end, so both waits give
    // EBUSY.
    EXPECT_EQ(busy1, EBUSY);
    EXPECT_EQ(busy2, EBUSY);
    int w = yarx_mpq_wait(id);
    EXPECT_TRUE(w == 0 || (w == -1 && *yarx_errno_ptr() == EINVAL)); // already gone is fine
}

TEST(MpqDestroy, UnknownIdsAndMinusTwo)
{
    // -2 means the caller's own queue, and this thread has none. Destroying an unknown id gives
    // ESRCH while the waiting forms give EINVAL.
    EXPECT_EQ(errno_after(yarx_mpq_destroy(-2)), ESRCH);
    EXPECT_EQ(errno_after(yarx_mpq_destroy(0x7fff0005)), ESRCH);
    EXPECT_EQ(errno_after(yarx_mpq_destroy_wait(0x8000)), EINVAL);
    EXPECT_EQ(errno_after(yarx_mpq_wait(-1)), EINVAL);
    EXPECT_EQ(yarx_mpq_thrd_exist(0x12345), 0);
}

static void slow(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    // Ten such calls take about 200 ms, so many still wait when the destroy arrives.
    usleep(20000);
    ((std::atomic<int> *)argv[0])->fetch_add(1);
}

TEST(MpqDestroy, CallsAcceptedBeforeTheQuitStillRun)
{
    int id = yarx_mpq_create(0, 1000, "drain", nullptr, nullptr, nullptr);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(yarx_mpq_queue(id, -1, -1, "slow", slow, 1, &ran), 0);
    // Returns once the loop has ended, so a count below 10 would mean that accepted calls were
    // dropped.
    ASSERT_EQ(yarx_mpq_destroy_wait(id), 0);
    EXPECT_EQ(ran.load(), 10);
}

/* ---- calls ---- */

struct Seen {
    // Guards the vectors, which queue threads fill while the test polls. record appends to all
    // four under one lock, so index i describes one run; note_tag appends to args alone.
    std::mutex mu;
    std::vector<std::vector<uintptr_t>> args;
    std::vector<void *> objects;
    std::vector<int> done_ids;
    std::vector<int> queues;
};

static void record(const int64_t *tick, void *obj, uintptr_t argc, uintptr_t argv[])
{
    Seen *s = (Seen *)argv[0];
    std::lock_guard<std::mutex> g(s->mu);
    s->args.emplace_back(argv, argv + argc);
    s->objects.push_back(obj);
    // While a call runs this gives the queue due to run it a second time, or -1 when none follows.
    s->done_ids.push_back(yarx_mpq_run_func_done_qid());
    s->queues.push_back(yarx_mpq_this());
    EXPECT_NE(tick, nullptr);
}

static void wait_for(Seen &s, size_t n)
{
    for (int i = 0; i < 5000; i++) {
        {
            // The lock is held for the size check alone and freed before the sleep, so that record
            // can get in. The 5000 rounds of 1 ms give up after about 5 seconds.
            std::lock_guard<std::mutex> g(s.mu);
            if (s.args.size() >= n)
                return;
        }
        usleep(1000);
    }
    FAIL() << "timed out waiting for " << n << " calls";
}

TEST(MpqCall, EveryFormDeliversItsWords)
{
    Queue q;
    Seen s;
    uintptr_t argv[3] = {(uintptr_t)&s, 7, 8};
    ASSERT_EQ(yarx_mpq_call(q.id, -1, "v", record, 3, &s, 7, 8), 0);
    ASSERT_EQ(yarx_mpq_call_argv(q.id, -1, "argv", record, 3, argv), 0);
    ASSERT_EQ(yarx_mpq_queue(q.id, -1, -1, "q", record, 3, &s, 7, 8), 0);
    ASSERT_EQ(yarx_mpq_queue_argv(q.id, -1, -1, "qargv", record, 3, argv), 0);
    ASSERT_EQ(yarx_mpq_run(q.id, -1, -1, "r", record, 3, &s, 7, 8), 0);
    ASSERT_EQ(yarx_mpq_run_argv(q.id, -1, -1, "rargv", record, 3, argv), 0);
    // The queue and run forms return before the function has run, so the test waits for six
    // entries.
    wait_for(s, 6);
    std::lock_guard<std::mutex> g(s.mu);
    for (auto &a : s.args)
        EXPECT_EQ(a, (std::vector<uintptr_t>{(uintptr_t)&s, 7, 8}));
    for (int id : s.queues)
        EXPECT_EQ(id, q.id);
    for (void *o : s.objects)
        EXPECT_EQ(o, nullptr);
}

static int call_args(int qid, Seen *s, ...)
{
    va_list ap;
    va_start(ap, s);
    int r = yarx_mpq_call_args(qid, -1, "args", record, 2, ap);
    va_end(ap);
    return r;
}

TEST(MpqCall, ArgsFormReadsTheList)
{
    Queue q;
    Seen s;
    ASSERT_EQ(call_args(q.id, &s, &s, (uintptr_t)99), 0);
    ASSERT_EQ(s.args.size(), 1u);
    EXPECT_EQ(s.args[0], (std::vector<uintptr_t>{(uintptr_t)&s, 99}));
}

static void count_words(const int64_t *, void *, uintptr_t argc, uintptr_t argv[])
{
    *(uintptr_t *)argv[0] = argc;
}

static void nop(const int64_t *, void *, uintptr_t, uintptr_t *) {}

static void data_probe(const int64_t *, void *, uintptr_t argc, uintptr_t argv[])
{
    // For a data call argc is the length in bytes and argv points at the bytes. Asking for a
    // single word is therefore refused with EPERM.
    uint64_t len = 0;
    void *data = nullptr;
    EXPECT_EQ(yarx_mpq_run_func_data(&len, &data), 0);
    EXPECT_EQ(len, argc);
    EXPECT_EQ(data, (void *)argv);
    uintptr_t x;
    EXPECT_EQ(errno_after(yarx_mpq_run_func_arg(0, &x)), EPERM);
    // A call of zero bytes has no pointer to read and leaves the length untouched. memcpy takes
    // the pointer out of raw bytes without assuming their alignment.
    if (argc >= sizeof(void *)) {
        std::atomic<size_t> *out;
        memcpy(&out, argv, sizeof out);
        out->store(argc);
    }
}

TEST(MpqCall, WordAndByteLimits)
{
    Queue q;
    uintptr_t words[65];
    uintptr_t got = 0;
    words[0] = (uintptr_t)&got;
    EXPECT_EQ(yarx_mpq_call_argv(q.id, -1, "64", count_words, 64, words), 0);
    EXPECT_EQ(got, 64u);
    EXPECT_EQ(errno_after(yarx_mpq_call_argv(q.id, -1, "65", count_words, 65, words)), E2BIG);
    EXPECT_EQ(errno_after(yarx_mpq_queue_argv(q.id, -1, -1, "65", count_words, 65, words)), E2BIG);
    EXPECT_EQ(errno_after(yarx_mpq_run_argv(q.id, -1, -1, "65", count_words, 65, words)), E2BIG);

    std::vector<char> data(8193);
    std::atomic<size_t> len{0};
    std::atomic<size_t> *lp = &len;
    memcpy(data.data(), &lp, sizeof lp);
    // The first bytes of the buffer hold the address of len, and data_probe stores the size there:
    // 8192 passes, 8193 is one too many.
    EXPECT_EQ(yarx_mpq_call_data(q.id, -1, "8192", data_probe, 8192, data.data()), 0);
    EXPECT_EQ(len.load(), 8192u);
    EXPECT_EQ(errno_after(yarx_mpq_call_data(q.id, -1, "8193", data_probe, 8193, data.data())), EMSGSIZE);
    EXPECT_EQ(errno_after(yarx_mpq_queue_data(q.id, -1, -1, "8193", data_probe, 8193, data.data())), EMSGSIZE);
    // An asynchronous data call carries a copy: the caller's buffer is free at once.
    len = 0;
    ASSERT_EQ(yarx_mpq_queue_data(q.id, -1, -1, "copy", data_probe, 100, data.data()), 0);
    // If the queue shared this buffer, the pointer inside it could now be null. The zero-byte
    // synchronous call then waits for the copy to run without changing len.
    memset(data.data(), 0, 100);
    ASSERT_EQ(yarx_mpq_call_data(q.id, -1, "zero", data_probe, 0, nullptr), 0);
    EXPECT_EQ(len.load(), 100u);
}

static void null_argv(const int64_t *, void *, uintptr_t argc, uintptr_t argv[])
{
    EXPECT_EQ(argc, 0u);
    EXPECT_EQ(argv, nullptr);
    uintptr_t x;
    // run_func_arg tells the cases apart: ENOENT past the last word, EPERM in a data call, ESRCH
    // outside any call.
    EXPECT_EQ(errno_after(yarx_mpq_run_func_arg(0, &x)), ENOENT);
}

TEST(MpqCall, NoWordsSynchronouslyMeansANullArray)
{
    Queue q;
    EXPECT_EQ(yarx_mpq_call(q.id, -1, "none", null_argv, 0), 0);
}

TEST(MpqCall, UnknownIdErrorsDependOnTheForm)
{
    uintptr_t w[1] = {0};
    int bad = 0x7ffe0003;
    // The variadic forms report an unknown id as EINVAL, the array and data forms as ESRCH.
    EXPECT_EQ(errno_after(yarx_mpq_call(bad, -1, "x", nop, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_mpq_queue(bad, -1, -1, "x", nop, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_mpq_run(bad, -1, -1, "x", nop, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_mpq_call_argv(bad, -1, "x", nop, 1, w)), ESRCH);
    EXPECT_EQ(errno_after(yarx_mpq_queue_argv(bad, -1, -1, "x", nop, 1, w)), ESRCH);
    EXPECT_EQ(errno_after(yarx_mpq_run_data(bad, -1, -1, "x", nop, 1, w)), ESRCH);
    // -2 from a thread without a queue names nothing; queue refuses it everywhere.
    EXPECT_EQ(errno_after(yarx_mpq_call(-2, -1, "x", nop, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_mpq_queue(-2, -1, -1, "x", nop, 0)), EINVAL);
}

struct Inline {
    int qid;
    // No lock: entries are added on the queue's own thread, and the test reads them after a
    // synchronous call.
    std::vector<std::string> order;
};

static void note(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    ((Inline *)argv[0])->order.push_back((const char *)argv[1]);
}

static void caller_on_queue(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    Inline *in = (Inline *)argv[0];
    int self = yarx_mpq_this();
    // run with the own id: inline; call: inline; run with -2: queued; queue with -2: refused.
    EXPECT_EQ(yarx_mpq_run(-2, -1, -1, "later", note, 2, in, "queued-by-run-2"), 0);
    EXPECT_EQ(yarx_mpq_run(self, -1, -1, "now", note, 2, in, "run-inline"), 0);
    EXPECT_EQ(yarx_mpq_call(-2, -1, "now", note, 2, in, "call-inline"), 0);
    EXPECT_EQ(yarx_mpq_queue(self, -1, -1, "later", note, 2, in, "queued"), 0);
    EXPECT_EQ(errno_after(yarx_mpq_queue(-2, -1, -1, "x", note, 2, in, "never")), EINVAL);
    // Marks the end of the outer call: what ran inline stands before it, what was queued after it.
    // The list therefore reads run-inline, call-inline, end-of-call, then the two queued notes in
    // send order.
    in->order.push_back("end-of-call");
}

TEST(MpqCall, InlineAndQueuedOnTheCallersOwnQueue)
{
    Queue q;
    Inline in{q.id, {}};
    ASSERT_EQ(yarx_mpq_call(q.id, -1, "outer", caller_on_queue, 1, &in), 0);
    ASSERT_EQ(yarx_mpq_call(q.id, -1, "sync", note, 2, &in, "after"), 0);
    EXPECT_EQ(in.order, (std::vector<std::string>{"run-inline", "call-inline", "end-of-call", "queued-by-run-2",
                                                  "queued", "after"}));
}

TEST(MpqCall, ManyProducersEachCallRunsOnceInOrder)
{
    Queue q("order", 64); // a small limit: producers block for room
    constexpr int P = 4, N = 5000;
    // Static so that the captureless function can reach them, and therefore reset below. last is
    // plain because one thread alone, the queue's, touches it while calls run.
    static std::vector<int> last(P);
    static std::atomic<int> total;
    static std::atomic<int> disorder;
    last.assign(P, -1);
    total = 0;
    disorder = 0;
    auto fn = [](const int64_t *, void *, uintptr_t, uintptr_t argv[]) {
        int p = (int)argv[0], i = (int)argv[1];
        // Starting from -1, call 0 of a producer matches i - 1; a lost, repeated or swapped call
        // breaks the chain and is counted.
        if (last[p] != i - 1)
            disorder++;
        last[p] = i;
        total++;
    };
    std::vector<std::thread> t;
    for (int p = 0; p < P; p++)
        t.emplace_back([&, p] {
            for (int i = 0; i < N; i++)
                ASSERT_EQ(yarx_mpq_queue(q.id, -1, -1, "seq", fn, 2, (uintptr_t)p, (uintptr_t)i), 0);
        });
    for (auto &x : t)
        x.join();
    // All producers have joined, so this call stands behind all 20000 sends and returns after they
    // ran.
    ASSERT_EQ(yarx_mpq_call(q.id, -1, "sync", nop, 0), 0);
    EXPECT_EQ(total.load(), P * N);
    EXPECT_EQ(disorder.load(), 0);
}

static void count_one(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    ((std::atomic<long> *)argv[0])->fetch_add(1, std::memory_order_release);
}

// Bursts of calls fast enough that the queue takes them batch after batch,
// each followed by silence: the queue goes to sleep after each, and the
// last call of every burst must still run without another send to wake it.
TEST(MpqCall, LastCallOfEveryBurstRunsWithoutAnotherSend)
{
    Queue q("bursts", 100000);
    std::atomic<long> ran{0};
    long sent = 0;
    unsigned seed = 1;
    for (int b = 0; b < 300; b++) {
        // A fixed seed gives the same burst sizes on each run, from 1 to 200.
        int k = 1 + (int)((seed = seed * 1103515245u + 12345u) >> 16) % 200;
        for (int i = 0; i < k; i++)
            ASSERT_EQ(yarx_mpq_queue(q.id, -1, -1, "burst", count_one, 1, &ran), 0);
        sent += k;
        // Nothing is sent while polling, so a sleeping queue that overlooked the last call would
        // time out here.
        ASSERT_TRUE(eventually([&] { return ran.load(std::memory_order_acquire) == sent; }))
            << "burst " << b << ": " << ran.load() << " of " << sent << " ran";
        // Long enough for the queue to stop watching and sleep.
        if (b % 4 == 0)
            usleep(200 + b % 7 * 150);
    }
}

static void block_until(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    auto *gate = (std::atomic<int> *)argv[0];
    while (!gate->load())
        usleep(500);
}

// ran_at is stored last, so a test that sees it set can read tick as well.
static void note_ticks(const int64_t *tick, void *, uintptr_t, uintptr_t argv[])
{
    ((std::atomic<int64_t> *)argv[0])->store(*tick);
    ((std::atomic<int64_t> *)argv[1])->store((int64_t)yarx_tick_now());
}

// A call that waits behind another still sees the tick of its send, not
// the tick it ran at.
TEST(MpqCall, EnqueueTickIsTheSendsTickAfterAWait)
{
    Queue q;
    std::atomic<int> gate{0};
    std::atomic<int64_t> tick{-1}, ran_at{-1};
    ASSERT_EQ(yarx_mpq_queue(q.id, -1, -1, "block", block_until, 1, &gate), 0);
    int64_t before = (int64_t)yarx_tick_now();
    ASSERT_EQ(yarx_mpq_queue(q.id, -1, -1, "ticks", note_ticks, 2, &tick, &ran_at), 0);
    int64_t after = (int64_t)yarx_tick_now();
    usleep(30000);
    gate = 1;
    ASSERT_TRUE(eventually([&] { return ran_at.load() >= 0; }));
    EXPECT_GE(tick.load(), before);
    EXPECT_LE(tick.load(), after);
    EXPECT_GE(ran_at.load() - tick.load(), 25) << "the call waited about 30 ms";
}

TEST(MpqCall, FullQueueWithEagainFlagRefusesUntilTheCallHasRun)
{
    Queue q("full", 1, YARX_MPQ_EAGAIN);
    std::atomic<int> gate{0};
    ASSERT_EQ(yarx_mpq_queue(q.id, -1, -1, "block", block_until, 1, &gate), 0);
    // The blocking call still counts against the limit of 1, and with this flag the send is
    // refused instead of blocking.
    EXPECT_EQ(errno_after(yarx_mpq_queue(q.id, -1, -1, "more", nop, 0)), EAGAIN);
    gate = 1;
    int r = -1;
    for (int i = 0; i < 2000 && r != 0; i++) {
        r = yarx_mpq_queue(q.id, -1, -1, "more", block_until, 1, &gate);
        if (r)
            usleep(1000);
    }
    EXPECT_EQ(r, 0);
}

TEST(MpqCall, BlockedSenderWakesWhenRoomAppears)
{
    Queue q("room", 1);
    std::atomic<int> gate{0}, sent{0};
    ASSERT_EQ(yarx_mpq_queue(q.id, -1, -1, "block", block_until, 1, &gate), 0);
    std::thread sender([&] {
        EXPECT_EQ(yarx_mpq_queue(q.id, -1, -1, "waits", block_until, 1, &gate), 0);
        sent = 1;
    });
    // Time for the sender to reach its wait; a send that did not block would set sent by now.
    usleep(50000);
    EXPECT_EQ(sent.load(), 0);
    gate = 1;
    sender.join();
    EXPECT_EQ(sent.load(), 1);
}

static void send_to_full(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    // Word 2 is the gate the target watches; setting it just before the send tells the target that
    // its quit request will soon meet a blocked sender.
    int target = (int)argv[0];
    ((std::atomic<int> *)argv[2])->store(1);
    // Blocks: the target is full. Fails once this queue is asked to quit.
    ((std::atomic<int> *)argv[1])->store(errno_after(yarx_mpq_queue(target, -1, -1, "blocked", nop, 0)));
}

// Runs on the target: keeps it full until the sender is blocked, then asks
// the sender's queue to quit from the target's own thread.
static void block_then_quit(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    auto *gate = (std::atomic<int> *)argv[0];
    while (!gate->load())
        usleep(500);
    usleep(20000); // let the sender reach its wait
    // The sender's id is read after the gate opened. The gate is set by a call on the sender's
    // queue, so the id has been stored by then.
    yarx_mpq_destroy(*(std::atomic<int> *)argv[1]);
    // Stay full until the sender has given up, so it fails rather than
    // finding room.
    auto *err = (std::atomic<int> *)argv[2];
    for (int i = 0; i < 5000 && !err->load(); i++)
        usleep(1000);
}

TEST(MpqCall, SenderBlockedOnAFullQueueFailsWithEintrWhenItsQueueQuits)
{
    Queue target("target", 1);
    std::atomic<int> gate{0}, sender{0}, err{0};
    // The target must be full first: its accepted call takes the one place before the sender's
    // queue even exists.
    ASSERT_EQ(yarx_mpq_queue(target.id, -1, -1, "block", block_then_quit, 3, &gate, &sender, &err), 0);
    sender = yarx_mpq_create(0, 10, "sender", nullptr, nullptr, nullptr);
    ASSERT_EQ(yarx_mpq_queue(sender, -1, -1, "send", send_to_full, 3, (uintptr_t)target.id, &err, &gate), 0);
    EXPECT_EQ(yarx_mpq_wait(sender), 0);
    EXPECT_EQ(err.load(), EINTR);
}

/* ---- done queues ---- */

TEST(MpqDone, SecondRunOnTheDoneQueueWithDoneIdMinusOne)
{
    Queue a("a"), b("b");
    Seen s;
    ASSERT_EQ(yarx_mpq_queue(a.id, b.id, -1, "twice", record, 1, &s), 0);
    wait_for(s, 2);
    std::lock_guard<std::mutex> g(s.mu);
    EXPECT_EQ(s.queues, (std::vector<int>{a.id, b.id}));
    // The first run learns which queue comes next; the second sees -1, since nothing follows it.
    EXPECT_EQ(s.done_ids, (std::vector<int>{b.id, -1}));
}

TEST(MpqDone, DoneQueueItselfRunsTwiceBackToBack)
{
    Queue a("a");
    Seen s;
    ASSERT_EQ(yarx_mpq_call_argv(a.id, -1, "sync", nop, 0, nullptr), 0);
    // Even with one queue in both roles the two runs stay distinct: the first sees its own id as
    // the done queue, the second -1.
    ASSERT_EQ(yarx_mpq_queue(a.id, a.id, -1, "twice", record, 1, &s), 0);
    wait_for(s, 2);
    std::lock_guard<std::mutex> g(s.mu);
    EXPECT_EQ(s.queues, (std::vector<int>{a.id, a.id}));
    EXPECT_EQ(s.done_ids, (std::vector<int>{a.id, -1}));
}

TEST(MpqDone, GoneDoneQueueGetsTheSecondRunHereWithTheMarker)
{
    Queue a("a");
    int b = yarx_mpq_create(0, 10, "b", nullptr, nullptr, nullptr);
    ASSERT_EQ(yarx_mpq_destroy_wait(b), 0);
    Seen s;
    // The first run has a null object because none was asked for. The second can't reach b, so a
    // runs it with the marker, which lets the function tell that this is the fallback.
    ASSERT_EQ(yarx_mpq_queue(a.id, b, -1, "twice", record, 1, &s), 0);
    wait_for(s, 2);
    std::lock_guard<std::mutex> g(s.mu);
    EXPECT_EQ(s.queues, (std::vector<int>{a.id, a.id}));
    EXPECT_EQ(s.objects, (std::vector<void *>{nullptr, INVALID_REFOBJ}));
}

TEST(MpqDone, MissingObjectRunsOnceWithTheMarkerAndNoDoneRun)
{
    Queue a("a"), b("b");
    Seen s;
    ASSERT_EQ(yarx_mpq_queue(a.id, b.id, 0x7ff00001, "gone", record, 1, &s), 0);
    wait_for(s, 1);
    ASSERT_EQ(yarx_mpq_call(b.id, -1, "sync", nop, 0), 0);
    ASSERT_EQ(yarx_mpq_call(a.id, -1, "sync", nop, 0), 0);
    std::lock_guard<std::mutex> g(s.mu);
    // wait_for stops at the first entry, so this comparison of the whole vector is what would show
    // an unwanted second run.
    EXPECT_EQ(s.objects, (std::vector<void *>{INVALID_REFOBJ}));
}

/* ---- the hook, queries and flags ---- */

TEST(MpqQuery, RunningCallQueriesOutsideCalls)
{
    uintptr_t x;
    uint64_t len;
    // This thread has no queue and runs no call; which error comes back depends on the query, and
    // running_refobj simply answers 0.
    EXPECT_EQ(errno_after(yarx_mpq_run_func_arg(0, &x)), ESRCH);
    EXPECT_EQ(errno_after(yarx_mpq_run_func_data(&len, nullptr)), ESRCH);
    EXPECT_EQ(errno_after(yarx_mpq_run_func_done_qid()), EINVAL);
    EXPECT_EQ(errno_after(yarx_mpq_exec_counters(nullptr, nullptr, nullptr)), EPERM);
    EXPECT_EQ(errno_after(yarx_mpq_last_costs(nullptr, nullptr)), EPERM);
    EXPECT_EQ(errno_after(yarx_mpq_set_q_arg(nullptr)), EINVAL);
    EXPECT_EQ(yarx_mpq_get_q_arg(), nullptr);
    EXPECT_EQ(*yarx_errno_ptr(), EINVAL);
    EXPECT_EQ(yarx_mpq_running_refobj(&x), 0);
    EXPECT_EQ(yarx_mpq_itc_ack(), -1);
    EXPECT_EQ(yarx_mpq_is_main(), 0);
}

static void counters(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    uint64_t calls = 99, timers = 99, comps = 99;
    EXPECT_EQ(yarx_mpq_exec_counters(&calls, &timers, &comps), 0);
    *(uint64_t *)argv[0] = calls;
    EXPECT_EQ(comps, 0u);
    EXPECT_EQ(yarx_mpq_set_q_arg((void *)argv[0]), 0);
    EXPECT_EQ(yarx_mpq_get_q_arg(), (void *)argv[0]);
    uintptr_t x;
    EXPECT_EQ(yarx_mpq_run_func_arg(0, &x), 0);
    EXPECT_EQ(x, argv[0]);
    EXPECT_EQ(errno_after(yarx_mpq_run_func_arg(1, &x)), ENOENT);
    EXPECT_EQ(yarx_mpq_running_refobj(nullptr), 0);
}

TEST(MpqQuery, CountersAndQueueArgument)
{
    Queue q;
    uint64_t calls = 0;
    // The counter excludes the running call, so the three calls store 0, 1 and 2 in turn.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(yarx_mpq_call(q.id, -1, "c", counters, 1, &calls), 0);
    EXPECT_EQ(calls, 2u); // the calls before the running one
}

TEST(MpqQuery, ChangeFlagsOperations)
{
    Queue q;
    EXPECT_EQ(yarx_mpq_get_flags(q.id), 0);
    // The operations build on each other: 0 puts in 0x30, 2 takes out 0x10 and leaves 0x20, 1
    // keeps the bits shared with 0x21, again 0x20, and 7 changes nothing yet returns 0.
    struct Case { int op; uint32_t v; int expect; } cases[] = {
        {0, 0x30, 0x30}, {2, 0x10, 0x20}, {1, 0x21, 0x20}, {7, 0xff, 0x20},
    };
    for (auto c : cases) {
        EXPECT_EQ(yarx_mpq_change_flags(q.id, c.op, c.v), 0);
        EXPECT_EQ(yarx_mpq_get_flags(q.id), c.expect) << c.op;
    }
    EXPECT_EQ(errno_after(yarx_mpq_change_flags(0x7fff0009, 0, 1)), EINVAL);
    EXPECT_EQ(errno_after(yarx_mpq_get_flags(0x7fff0009)), ESRCH);
    EXPECT_EQ(errno_after(yarx_mpq_queued_count(0x7fff0009)), ESRCH);
    EXPECT_EQ(yarx_mpq_queued_count(q.id), 0);
}

static void nested_ack(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    auto *ran = (std::atomic<int> *)argv[0];
    // These sends to the own queue would normally wait for this call to end; the ack runs them
    // now, so ran is 3 before the outer call returns.
    for (int i = 0; i < 3; i++)
        yarx_mpq_queue(yarx_mpq_this(), -1, -1, "inner", slow, 1, ran);
    *(int *)argv[1] = yarx_mpq_itc_ack();
    *(int *)argv[2] = ran->load();
}

TEST(MpqQuery, ItcAckRunsWhatIsQueuedFromInsideACall)
{
    Queue q;
    std::atomic<int> ran{0};
    int n = -1, seen = -1;
    ASSERT_EQ(yarx_mpq_call(q.id, -1, "outer", nested_ack, 3, &ran, &n, &seen), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(seen, 3);
}

static void ack_in_batch(const int64_t *tick, void *obj, uintptr_t argc, uintptr_t argv[])
{
    record(tick, obj, argc, argv);
    EXPECT_EQ(yarx_mpq_queue(yarx_mpq_this(), -1, -1, "later", record, 2, argv[0], (uintptr_t)3), 0);
    // Adding the ack's result to 100 records how many calls it ran: one gives 101. It is evaluated
    // before record takes the lock, which the nested call needs.
    uintptr_t ran[2] = {argv[0], (uintptr_t)(100 + yarx_mpq_itc_ack())};
    record(tick, obj, 2, ran);
}

// The nested step runs only what came after its own step took its calls;
// the rest of that step follows it, in order.
TEST(MpqQuery, ItcAckLeavesTheRestOfItsStepForAfter)
{
    Queue q;
    Seen s;
    Gate gate;
    // The held thread lets both calls pile up, so that they are taken in one step.
    block_queue(q.id, gate);
    ASSERT_EQ(yarx_mpq_queue(q.id, -1, -1, "ack", ack_in_batch, 2, &s, (uintptr_t)1), 0);
    ASSERT_EQ(yarx_mpq_queue(q.id, -1, -1, "second", record, 2, &s, (uintptr_t)2), 0);
    gate.release();
    wait_for(s, 4);
    std::lock_guard<std::mutex> g(s.mu);
    std::vector<uintptr_t> tags;
    for (auto &a : s.args)
        tags.push_back(a[1]);
    EXPECT_EQ(tags, (std::vector<uintptr_t>{1, 3, 101, 2}));
}

// Words w of a call tagged t: t * 1000 + w, so a call that ran with another
// call's words, or with words overwritten, is seen.
static uintptr_t word_of(uintptr_t tag, uintptr_t w) { return tag * 1000 + w; }

static void note_tag(Seen *s, uintptr_t tag, uintptr_t extra)
{
    std::lock_guard<std::mutex> g(s->mu);
    s->args.push_back({tag, extra});
}

static void words_intact(const int64_t *, void *, uintptr_t argc, uintptr_t argv[])
{
    // Word 3 of call 105 must read 105003; a word from call 106 would read 106003.
    for (uintptr_t w = 2; w < argc; w++)
        EXPECT_EQ(argv[w], word_of(argv[1], w)) << "call " << argv[1] << " word " << w;
    note_tag((Seen *)argv[0], argv[1], argc);
}

// Small calls and calls too large to be stored in place, some with long names.
static void send_tagged(int q, Seen *s, uintptr_t tag)
{
    uintptr_t words[16] = {(uintptr_t)s, tag};
    // Multiples of 3 carry 16 words, the others 3, and multiples of 5 a name of over 100
    // characters; call 105 has both. The array ends with this function, so intact words show that
    // the queue kept a copy.
    uintptr_t argc = tag % 3 == 0 ? 16 : 3;
    for (uintptr_t w = 2; w < argc; w++)
        words[w] = word_of(tag, w);
    std::string name = tag % 5 == 0 ? std::string(100, 'n') + std::to_string(tag) : "tagged";
    EXPECT_EQ(yarx_mpq_queue_argv(q, -1, -1, name.c_str(), words_intact, argc, words), 0);
}

static void ack_many(const int64_t *tick, void *obj, uintptr_t argc, uintptr_t argv[])
{
    words_intact(tick, obj, argc, argv);
    for (uintptr_t j = 0; j < 70; j++)
        send_tagged(yarx_mpq_this(), (Seen *)argv[0], 100 + j);
    // The ack finishes before note_tag locks the log. The nested calls log too, and would block on
    // a lock already held by this thread.
    note_tag((Seen *)argv[0], 999, (uintptr_t)yarx_mpq_itc_ack());
    // Sent while the outer step still has calls to run: they must not take
    // the storage of those.
    for (uintptr_t j = 0; j < 40; j++)
        send_tagged(yarx_mpq_this(), (Seen *)argv[0], 200 + j);
}

// A step of 40 calls, interrupted after its first by a nested step of 70,
// then 40 more sent: all run over many cells of the queue's storage, and
// the outer step's calls still run with their own words, once each and in
// order, before the 40 sent last.
TEST(MpqQuery, ItcAckOverManyCallsKeepsTheOuterStepsWords)
{
    Queue q;
    Seen s;
    Gate gate;
    block_queue(q.id, gate);
    uintptr_t first[3] = {(uintptr_t)&s, 0, word_of(0, 2)};
    ASSERT_EQ(yarx_mpq_queue_argv(q.id, -1, -1, "ack", ack_many, 3, first), 0);
    for (uintptr_t t = 1; t <= 40; t++)
        send_tagged(q.id, &s, t);
    gate.release();
    // One ack call, 70 nested, the 999 note, 40 from the outer step and 40 sent last make 152
    // entries.
    wait_for(s, 1 + 70 + 1 + 40 + 40);
    std::lock_guard<std::mutex> g(s.mu);
    std::vector<uintptr_t> tags, want = {0};
    for (auto &a : s.args)
        tags.push_back(a[0]);
    for (uintptr_t j = 0; j < 70; j++)
        want.push_back(100 + j);
    want.push_back(999);
    for (uintptr_t t = 1; t <= 40; t++)
        want.push_back(t);
    for (uintptr_t j = 0; j < 40; j++)
        want.push_back(200 + j);
    EXPECT_EQ(tags, want);
    // Entry 0 is the ack call and entries 1 to 70 the nested ones, so 71 is the 999 note.
    EXPECT_EQ(s.args[71][1], 70u) << "the nested step ran the 70 calls";
}

/* ---- adopted queues ---- */

TEST(MpqAdopt, CreateCurrentThenLoopUntilDestroyed)
{
    std::atomic<int> id{0};
    std::thread t([&] {
        yarx_mpq_loop(); // no queue yet: returns at once
        int a = yarx_mpq_create_current();
        EXPECT_EQ(yarx_mpq_create_current(), a);
        EXPECT_EQ(yarx_mpq_get_flags(-2), (int)MPQ_F_IOCP);
        // Published after the checks above, so the main thread starts calling once the queue is
        // set up. A call that arrives before the loop simply waits for it.
        id = a;
        yarx_mpq_loop();
        EXPECT_EQ(yarx_mpq_this(), -1);
    });
    while (!id.load())
        usleep(1000);
    Seen s;
    ASSERT_EQ(yarx_mpq_call(id, -1, "on-adopted", record, 1, &s), 0);
    EXPECT_EQ(s.queues, (std::vector<int>{id.load()}));
    ASSERT_EQ(yarx_mpq_destroy_wait(id), 0);
    t.join();
}

/* ---- the main queue ---- */

static int main_init_saw_main;
static int main_init(void *)
{
    main_init_saw_main = yarx_mpq_is_main();
    return 0;
}

static void on_main(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    *(int *)argv[0] = yarx_mpq_is_main();
    *(int *)argv[1] = errno_after(yarx_main_wait());
}

TEST(MpqMain, StartTwiceExitWaitAndStartAgain)
{
    ASSERT_EQ(yarx_mpq_main(), -1);
    EXPECT_EQ(errno_after(yarx_main_exit()), ESRCH);
    EXPECT_EQ(errno_after(yarx_main_wait()), EINVAL);
    main_init_saw_main = -1;
    ASSERT_EQ(yarx_main_start(0, main_init, nullptr, nullptr), 0);
    EXPECT_EQ(main_init_saw_main, 0); // the main id is stored after the creation returned
    EXPECT_EQ(errno_after(yarx_main_start(0, nullptr, nullptr, nullptr)), EEXIST);
    int m = yarx_mpq_main();
    ASSERT_GT(m, 0);
    EXPECT_EQ(yarx_mpq_get_flags(m), (int)0x80000005u);
    // The plain destroy functions refuse the main queue; it ends through yarx_main_exit or
    // yarx_main_exit_wait.
    EXPECT_EQ(errno_after(yarx_mpq_destroy(m)), EPERM);
    EXPECT_EQ(errno_after(yarx_mpq_destroy_wait(m)), EPERM);
    int is_main = 0, busy = 0;
    ASSERT_EQ(yarx_mpq_call(m, -1, "main?", on_main, 2, &is_main, &busy), 0);
    EXPECT_EQ(is_main, 1);
    EXPECT_EQ(busy, EBUSY);
    ASSERT_EQ(yarx_main_exit_wait(), 0);
    EXPECT_EQ(yarx_mpq_main(), -1);
    ASSERT_EQ(yarx_main_start(0, nullptr, nullptr, nullptr), 0);
    EXPECT_GT(yarx_mpq_main(), 0);
    ASSERT_EQ(yarx_main_exit(), 0);
    // The queue may already be out of the table when the wait looks it up.
    int w = yarx_main_wait();
    EXPECT_TRUE(w == 0 || *yarx_errno_ptr() == EINVAL);
    // yarx_main_exit does not wait, so the id may linger for a moment; poll for up to about 5
    // seconds.
    for (int i = 0; i < 5000 && yarx_mpq_main() != -1; i++)
        usleep(1000);
    EXPECT_EQ(yarx_mpq_main(), -1);
}

/* ---- the performance hook ---- */

TEST(MpqHookDeathTest, HookSeesEveryInvocationWithDiscardedMarker)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        // Static because the hook takes no captures. last is an ordinary string, read after
        // destroy_wait has ended the thread that wrote it.
        static std::atomic<int> calls, discarded;
        static std::string last;
        auto hook = [](const char *name, int disc, uint32_t, uint32_t) {
            // The watchdog's own commands pass the hook too.
            if (!name || (strcmp(name, "first") != 0 && strcmp(name, "gone") != 0))
                return;
            calls++;
            discarded += disc;
            last = name ? name : "";
        };
        // Has to come before the first queue, since the hook is refused while one exists.
        if (yarx_perf_set_callback(hook) != 0)
            _exit(10);
        int q = yarx_mpq_create(0, 10, "hooked", nullptr, nullptr, nullptr);
        uintptr_t sink = 0;
        yarx_mpq_call(q, -1, "first", count_words, 1, &sink);
        // The object id names nothing, so the hook is told that the call is discarded: two calls
        // seen, one of them discarded, and gone the last name.
        yarx_mpq_call(q, 0x7ff00001, "gone", count_words, 1, &sink);
        yarx_mpq_destroy_wait(q);
        if (calls != 2 || discarded != 1 || last != "gone")
            _exit(11);
        _exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(MpqExitDeathTest, ProcessExitFromAQueueThreadAborts)
{
    auto run = [] {
        int q = yarx_mpq_create(0, 10, "exits", nullptr, nullptr, nullptr);
        // EXPECT_DEATH does not accept an exit status of 0, so exit(0) passing through normally
        // would fail the test.
        auto fn = [](const int64_t *, void *, uintptr_t, uintptr_t *) { exit(0); };
        yarx_mpq_call(q, -1, "exit", fn, 0);
    };
    EXPECT_DEATH(run(), "");
}

} // namespace
