/*
 * Tests the thread pools through their public calls and, where those show too little, through the
 * pool record's own fields. Most tests share one pattern: block a pool thread at a Gate so that
 * its load is known, make the call under test, open the gate and poll until the effect shows. The
 * called functions report through structs the test owns, passed as the first argument word, so a
 * test has to see its calls finish before such a struct goes out of scope. Tests of private pools
 * create their own, while those of the built-in pools share process-wide state and rely on a
 * fixture that empties it first. Later sections build on the load and usage rules that the earlier
 * ones check.
 */
#include <gtest/gtest.h>

#include "tests/support/helpers.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/mpq/mpq.h"
#include "kernel/mpqp/mpqp.h"
#include "kernel/mpqp/pool.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"

namespace {

/* ---- fixtures ---- */

// A pool for one test, destroyed (waiting) when the test ends.
struct Pool {
    mpqp *p;
    explicit Pool(int max, const char *name = "tp", int idle_sec = -1, yarx_mpqp_thread_fn init = nullptr,
                  yarx_mpqp_thread_fn fini = nullptr, void *arg = nullptr)
    {
        // Flags and priority stay 0 and the queue limit 10000, so a test varies just the size,
        // name, idle limit and hooks.
        p = yarx_mpqp_create(max, 0, 0, 10000, idle_sec, name, init, fini, arg);
        // The ASSERT macros return from the function and cannot be used in a constructor, so a
        // failed create is recorded here and leaves p null, which the destructor allows for.
        EXPECT_NE(p, nullptr) << "errno " << *yarx_errno_ptr();
    }
    // Locals declared after the Pool are destroyed before this runs, so the wait here does not
    // cover them. Whatever the hooks use has to be declared ahead of the Pool, as the Hooks are in
    // the init and fini tests.
    ~Pool()
    {
        if (p)
            yarx_mpqp_destroy(p, 1);
    }
};

// The pool's state, read under its lock.
int count_of(mpqp *p)
{
    os_lock_lock(&p->lock);
    int n = p->count;
    os_lock_unlock(&p->lock);
    return n;
}

int id_at(mpqp *p, int slot)
{
    // The slot is compared with count under the same lock that guards the entries, so a slot past
    // the end gives -1 instead of an unused entry's queue.
    os_lock_lock(&p->lock);
    int id = slot < p->count ? p->entries[slot].q->id : -1;
    os_lock_unlock(&p->lock);
    return id;
}

// The slot is not checked, so it must be below the count. A usage of 1 means the thread is in the
// pool but not handed out; yarx_mpq_alloc adds one and yarx_mpq_free takes one off, so 2 or more
// means handed out.
uint32_t usage_at(mpqp *p, int slot)
{
    os_lock_lock(&p->lock);
    uint32_t u = p->entries[slot].usage;
    os_lock_unlock(&p->lock);
    return u;
}

// The lock is dropped between slots, so this is no single snapshot. A thread that leaves midway
// can show up as a shifted id or a -1, so call it while the pool is at rest.
std::vector<int> ids_of(mpqp *p)
{
    std::vector<int> v;
    for (int i = 0, n = count_of(p); i < n; i++)
        v.push_back(id_at(p, i));
    return v;
}

// Bounded wait in seconds, for the idle checks (which take seconds).
template <class P> bool within(int seconds, P pred)
{
    // One second is 100 polls of 10 ms, so within(30, ...) polls up to 3000 times. The sleeps
    // alone make up the bound; time spent in pred comes on top.
    for (int i = 0; i < seconds * 100; i++) {
        if (pred())
            return true;
        usleep(10000);
    }
    // One more look after the last sleep, so a condition that came true during it still counts.
    return pred();
}

bool ended(int qid) { return yarx_mpq_thrd_exist(qid) == 0; }

using testsupport::Gate;

// A call that blocks its thread at a gate until released.
void block_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[]) { ((Gate *)argv[0])->pass(); }

// Queues a blocking call to the pool and waits until it runs: the thread's id.
int block_one(mpqp *p, Gate &g)
{
    // Taken before the call is queued, so only a new entry ends the wait and a gate that was
    // entered earlier still works. On return the function is already running, which makes the
    // thread's load certain for the next pick.
    int before = g.entered.load();
    int id = yarx_mpqp_queue(p, -1, -1, "block", block_fn, 1, &g);
    EXPECT_NE(id, -1) << "errno " << *yarx_errno_ptr();
    EXPECT_TRUE(eventually([&] { return g.entered.load() > before; }));
    return id;
}

// Records where and how a call ran.
struct Seen {
    // Guards the vectors below, which grow together by one element per run; index i in each of
    // them describes run i.
    std::mutex mu;
    std::vector<int> queues;
    std::vector<int> done_ids;
    std::vector<void *> objects;
    std::vector<std::vector<uintptr_t>> args;
    std::vector<std::string> names;
    // Takes the lock, so it must not be called while mu is held: std::mutex is not recursive. As
    // record() holds the lock for a whole entry, a size of n means n complete entries.
    size_t size()
    {
        std::lock_guard<std::mutex> g(mu);
        return queues.size();
    }
};

// The first argument word must be the Seen. A call with a done queue comes through here twice, and
// the done id tells the passes apart: the done queue's id in the first, -1 in the second.
void record(const int64_t *, void *obj, uintptr_t argc, uintptr_t argv[])
{
    Seen *s = (Seen *)argv[0];
    std::lock_guard<std::mutex> g(s->mu);
    s->queues.push_back(yarx_mpq_this());
    s->done_ids.push_back(yarx_mpq_run_func_done_qid());
    s->objects.push_back(obj);
    s->args.emplace_back(argv, argv + argc);
    s->names.push_back(os_thread_name());
}

void nop(const int64_t *, void *, uintptr_t, uintptr_t[]) {}

// The built-in pools live as long as the process: each test that uses them
// starts with them empty, whatever ran before it in this process.
class BuiltinPools : public testing::Test {
  protected:
    void SetUp() override
    {
        // The wait makes sure that the old threads are gone and the counts are 0 when the test
        // body starts. Threads an earlier test left handed out are stopped as well.
        for (mpqp *p : {yarx_cpup(), yarx_gpup(), yarx_genp(), yarx_ltwp()})
            yarx_mpqp_shrink_all(p, 1);
    }
};
class MpqpBuiltin : public BuiltinPools {};
class MpqpGenp : public BuiltinPools {};
class MpqpLtwp : public BuiltinPools {};

/* ---- creation ---- */

TEST(MpqpCreate, RefusesBadSettingsAndAcceptsTheBounds)
{
    // The accepted ranges are max 1 to 65536, flags 0 to 0xffff, max_queued 1 to 1000000, and
    // idle_sec negative or 1 to 715827882. Each refused row breaks exactly one of them, so the
    // EINVAL can be put down to that setting.
    struct Case {
        int max, flags, max_queued, idle_sec;
        bool ok;
    } cases[] = {
        {0, 0, 10, -1, false},      {65537, 0, 10, -1, false},    {-3, 0, 10, -1, false},
        {1, 0x10000, 10, -1, false}, {1, -1, 10, -1, false},      {1, 0, 0, -1, false},
        {1, 0, 1000001, -1, false}, {1, 0, 10, 0, false},          {1, 0, 10, 715827883, false},
        {1, 0, 1, -1, true},        {65536, 0xffff, 1000000, -1, true}, {1, 0, 10, 715827882, true},
        {1, 0, 10, 1, true},        {1, 0, 10, -7, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.max << "/" << c.flags << "/" << c.max_queued << "/" << c.idle_sec);
        *yarx_errno_ptr() = 0;
        mpqp *p = yarx_mpqp_create(c.max, c.flags, 0, c.max_queued, c.idle_sec, "bounds", nullptr, nullptr, nullptr);
        if (!c.ok) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(*yarx_errno_ptr(), EINVAL);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(count_of(p), 0); // nothing starts before the first use
        yarx_mpqp_destroy(p, 1);
    }
}

// Create accepts the bad priority, and the error shows up when a call has to start a thread. The
// tail queue fails as well because on an empty pool it must start thread 0 first.
TEST(MpqpCreate, PriorityOutOfRangeFailsEveryThreadStart)
{
    for (int prio : {6, -1}) {
        mpqp *p = yarx_mpqp_create(2, 0, prio, 10, -1, "prio", nullptr, nullptr, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(errno_after(yarx_mpqp_call(p, -1, "c", nop, 0)), EINVAL);
        EXPECT_EQ(errno_after(yarx_mpqp_pool_tail_queue(p, -1, -1, "t", nop, 0)), EINVAL);
        // A failed start leaves no entry behind, so the pool stays empty and can be destroyed as
        // usual.
        EXPECT_EQ(count_of(p), 0);
        yarx_mpqp_destroy(p, 1);
    }
}

/* ---- picking a thread ---- */

TEST(MpqpCall, FirstCallStartsSlotZeroNamedAfterThePool)
{
    struct Case {
        const char *pool;
        const char *thread;
    } cases[] = {
        {"work", "work.0"},
        {nullptr, ".0"}, // no name is the empty one
        {"a-pool-name-that-is-far-too-long-to-keep", "a-pool-name-that-is-far-too-lon"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.thread);
        Pool pool(4, c.pool);
        Seen s;
        // The call is synchronous: record() has finished when it returns, so the entry is checked
        // without polling.
        int id = yarx_mpqp_call(pool.p, -1, "first", record, 1, &s);
        ASSERT_NE(id, -1);
        // Pool names are cut to 31 characters. The third name fills all 31, so no room is left for
        // the ".0" suffix and its thread shows the cut pool name alone.
        EXPECT_EQ(pool.p->name, std::string(c.pool ? c.pool : "").substr(0, 31));
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s.queues[0], id);
        EXPECT_EQ(s.names[0], c.thread);
        EXPECT_EQ(ids_of(pool.p), std::vector<int>{id});
        // Pool threads are system queues.
        EXPECT_EQ((uint32_t)yarx_mpq_get_flags(id), MPQ_F_SYSTEM);
        // The plain queue destroy calls are refused for a pool's thread, which would otherwise
        // leave the pool with an entry for a queue that is gone.
        EXPECT_EQ(errno_after(yarx_mpq_destroy(id)), EPERM);
        EXPECT_EQ(errno_after(yarx_mpq_destroy_wait(id)), EPERM);
    }
}

// Both threads are held at gates, so each nop stays queued and adds 1 to its thread's load. From 1
// and 1 the three calls give 2 and 1, then 2 and 2, then 3 and 2.
TEST(MpqpCall, LeastLoadedThreadTakesEachCall)
{
    Pool pool(2);
    Gate a, b;
    int t0 = block_one(pool.p, a);
    EXPECT_EQ(t0, id_at(pool.p, 0));
    // Thread 0 is loaded and the pool below its maximum: a new thread takes it.
    int t1 = block_one(pool.p, b);
    EXPECT_EQ(t1, id_at(pool.p, 1));
    EXPECT_NE(t0, t1);
    // At the maximum: the least load wins, the earliest slot among equals.
    EXPECT_EQ(yarx_mpqp_queue(pool.p, -1, -1, "n", nop, 0), t0); // 1 and 1: slot 0
    EXPECT_EQ(yarx_mpqp_queue(pool.p, -1, -1, "n", nop, 0), t1); // 2 and 1: slot 1
    EXPECT_EQ(yarx_mpqp_queue(pool.p, -1, -1, "n", nop, 0), t0); // 2 and 2: slot 0
    EXPECT_EQ(count_of(pool.p), 2);
    a.release();
    b.release();
    // The calls below count on both loads being 0, where the tie goes to slot 0 each time; a
    // leftover call could send one elsewhere. It also means that both threads are past the gates
    // before these go out of scope.
    ASSERT_TRUE(eventually([&] { return yarx_mpq_queued_count(t0) == 0 && yarx_mpq_queued_count(t1) == 0; }));
    // Idle threads take calls and nothing more starts.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(yarx_mpqp_call(pool.p, -1, "idle", nop, 0), t0);
    EXPECT_EQ(count_of(pool.p), 2);
}

struct InFlight {
    mpq *q;
    // Starts at -1 so that a function that has not run yet differs from one that read a count of
    // 0.
    std::atomic<int> seen{-1};
    Gate gate;
};

void observe_in_flight(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    InFlight *s = (InFlight *)argv[0];
    // Stored before the gate is entered, so once the test sees one entry the value is there to
    // read.
    s->seen = __atomic_load_n(&s->q->pool_inflight, __ATOMIC_RELAXED);
    s->gate.pass();
}

TEST(MpqpCall, SynchronousCallCountsInFlightUntilItReturns)
{
    Pool pool(2);
    ASSERT_NE(yarx_mpqp_call(pool.p, -1, "start", nop, 0), -1);
    InFlight s;
    // Read without the lock, which is fine here because the one call so far has returned and
    // nothing else touches this pool. The pointer belongs to the pool and is valid as long as the
    // thread is.
    s.q = pool.p->entries[0].q;
    std::atomic<int> r{0};
    // The call blocks until the gate opens, so it needs a thread of its own while the test goes on
    // to make the second call.
    std::thread caller([&] { r = yarx_mpqp_call(pool.p, -1, "held", observe_in_flight, 1, &s); });
    ASSERT_TRUE(eventually([&] { return s.gate.entered.load() == 1; }));
    EXPECT_EQ(s.seen.load(), 1);
    // A second caller meanwhile sees thread 0 loaded.
    int other = yarx_mpqp_call(pool.p, -1, "second", nop, 0);
    // Thread 0 has an in-flight count of 1 and the pool is below its maximum of 2, so the second
    // call starts slot 1 instead of waiting behind the held one.
    EXPECT_EQ(other, id_at(pool.p, 1));
    s.gate.release();
    caller.join();
    EXPECT_EQ(r.load(), id_at(pool.p, 0));
    // Each synchronous call has to take its count off again. A count left behind would make the
    // thread look loaded for good and turn later picks away from it.
    EXPECT_EQ(__atomic_load_n(&s.q->pool_inflight, __ATOMIC_RELAXED), 0);
    EXPECT_EQ(__atomic_load_n(&pool.p->entries[1].q->pool_inflight, __ATOMIC_RELAXED), 0);
}

// Each id is what one nested call returned, and the after_ field is the value of ran right after
// it. These plain ints are written on the pool thread and read once the outer synchronous call has
// returned.
struct Nested {
    mpqp *pool;
    std::atomic<int> ran{0};
    int run_id = 0, call_id = 0, queue_id = 0;
    int after_run = 0, after_call = 0, after_queue = 0;
};

void bump(const int64_t *, void *, uintptr_t, uintptr_t argv[]) { ((Nested *)argv[0])->ran++; }

// Runs on the pool's single thread, so each nested pick is the caller itself. Run and call execute
// bump before they return, which takes ran to 1 and then 2; queue just appends, so ran is still 2
// afterwards.
void from_pool_thread(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    Nested *n = (Nested *)argv[0];
    n->run_id = yarx_mpqp_run(n->pool, -1, -1, "run", bump, 1, n);
    n->after_run = n->ran.load();
    n->call_id = yarx_mpqp_call(n->pool, -1, "call", bump, 1, n);
    n->after_call = n->ran.load();
    n->queue_id = yarx_mpqp_queue(n->pool, -1, -1, "queue", bump, 1, n);
    n->after_queue = n->ran.load();
}

TEST(MpqpCall, CallAndRunOnTheCallersOwnThreadAreInline)
{
    // A maximum of 1 leaves the pool no other thread to pick. A nested call that was queued and
    // waited for would then wait for its own thread forever.
    Pool pool(1);
    Nested n;
    n.pool = pool.p;
    int self = yarx_mpqp_call(pool.p, -1, "outer", from_pool_thread, 1, &n);
    ASSERT_NE(self, -1);
    EXPECT_EQ(n.run_id, self);
    EXPECT_EQ(n.after_run, 1);
    EXPECT_EQ(n.call_id, self);
    EXPECT_EQ(n.after_call, 2);
    EXPECT_EQ(n.queue_id, self);
    EXPECT_EQ(n.after_queue, 2); // queued behind the running call
    // The queued bump can start when the outer function has returned, so this has to be polled. It
    // also keeps n alive until the last use.
    EXPECT_TRUE(eventually([&] { return n.ran.load() == 3; }));
}

// In the data forms argc is the length in bytes and argv points at the block. The block starts
// with the address of the result, so it must hold at least one pointer; the result is the length
// plus the last byte.
void data_fn(const int64_t *, void *, uintptr_t argc, uintptr_t argv[])
{
    uint64_t len = 0;
    void *data = nullptr;
    EXPECT_EQ(yarx_mpq_run_func_data(&len, &data), 0);
    EXPECT_EQ(len, argc);
    std::atomic<uint64_t> *out;
    // Copied out with memcpy because the block is raw bytes, not an object of the pointer's type.
    memcpy(&out, argv, sizeof out);
    out->store(len + ((unsigned char *)argv)[argc - 1]);
}

TEST(MpqpCall, DataFormsCopyTheBlock)
{
    Pool pool(2);
    std::atomic<uint64_t> got{0};
    std::vector<unsigned char> data(8192);
    std::atomic<uint64_t> *gp = &got;
    memcpy(data.data(), &gp, sizeof gp);
    data[8191] = 5;
    // 8192 bytes is the largest block taken; 8193 is refused in the bad-call test. With 5 in the
    // last byte the result is 8192 + 5 = 8197.
    int id = yarx_mpqp_call_data(pool.p, -1, "8192", data_fn, 8192, data.data());
    ASSERT_NE(id, -1);
    EXPECT_EQ(got.load(), 8197u);
    data[99] = 1;
    // The last of the 100 bytes is 1 when queued, giving 101. Had the call read the caller's
    // buffer, the change on the next line could turn that into 100.
    ASSERT_EQ(yarx_mpqp_queue_data(pool.p, -1, -1, "copy", data_fn, 100, data.data()), id);
    data[99] = 0; // the queued call has its own copy
    // Waiting for the result alone is not enough: the function stores it while its call still
    // counts as load, and the next pick could then start a second thread and return another id.
    ASSERT_TRUE(eventually([&] { return got.load() == 101 && yarx_mpq_queued_count(id) == 0; }));
    ASSERT_EQ(yarx_mpqp_run_data(pool.p, -1, -1, "run", data_fn, 50, data.data()), id);
    // Byte 49 is 0, so the 50-byte block gives 50.
    ASSERT_TRUE(eventually([&] { return got.load() == 50; }));
}

TEST(MpqpCall, DoneQueueAndObjectAsForQueueCalls)
{
    Pool pool(1);
    int dq = yarx_mpq_create(0, 100, "done", nullptr, nullptr, nullptr);
    ASSERT_GT(dq, 0);
    int obj = yarx_ref_create(nullptr, nullptr, 0, 0);
    ASSERT_NE(obj, -1);
    Seen s;
    int id = yarx_mpqp_queue(pool.p, dq, obj, "q", record, 1, &s);
    ASSERT_NE(id, -1);
    ASSERT_TRUE(eventually([&] { return s.size() == 2; }));
    std::lock_guard<std::mutex> g(s.mu);
    // The function runs first on the pool thread, then on the done queue. The second pass has -1
    // as its done id, as no other pass follows, and gets the same object pointer.
    EXPECT_EQ(s.queues, (std::vector<int>{id, dq}));
    EXPECT_EQ(s.done_ids, (std::vector<int>{dq, -1}));
    EXPECT_EQ(yarx_refobj_id((refobj *)s.objects[0]), obj);
    EXPECT_EQ(s.objects[1], s.objects[0]);
    EXPECT_EQ(yarx_mpq_destroy_wait(dq), 0);
    yarx_ref_destroy(obj, 1);
}

/* ---- refused calls ---- */

// The va_list forms, reached through a variadic frame of our own.
enum ArgsForm { CALL_ARGS, QUEUE_ARGS, RUN_ARGS, TAIL_ARGS };
int via_args(ArgsForm form, mpqp *p, yarx_mpq_fn f, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = -1;
    // Exactly one callee gets ap: after a function has read from a va_list, its value in the
    // caller is indeterminate and may only be passed to va_end.
    switch (form) {
    case CALL_ARGS: r = yarx_mpqp_call_args(p, -1, "a", f, argc, ap); break;
    case QUEUE_ARGS: r = yarx_mpqp_queue_args(p, -1, -1, "a", f, argc, ap); break;
    case RUN_ARGS: r = yarx_mpqp_run_args(p, -1, -1, "a", f, argc, ap); break;
    case TAIL_ARGS: r = yarx_mpqp_pool_tail_queue_args(p, -1, -1, "a", f, argc, ap); break;
    }
    va_end(ap);
    return r;
}

// Calls fn with the n words of w as separate arguments.
template <size_t... I, class F> int spread(F fn, const uintptr_t *w, std::index_sequence<I...>) { return fn(w[I]...); }

TEST(MpqpCall, BadCallsAreRefusedBeforeAnyThreadStarts)
{
    Pool pool(4);
    mpqp *p = pool.p;
    // One past each limit: 64 argument words and 8192 data bytes are accepted elsewhere in these
    // tests.
    static uintptr_t w[65];
    static char bytes[8193];
    // Expands w into 65 separate variadic arguments. They keep the type uintptr_t, so each one is
    // a full word, as the callee reads it.
    auto seq65 = std::make_index_sequence<65>();
    struct Case {
        const char *what;
        std::function<int()> op;
        int err;
    } cases[] = {
        {"call 65", [&] { return spread([&](auto... a) { return yarx_mpqp_call(p, -1, "x", nop, 65, a...); }, w, seq65); }, E2BIG},
        {"queue 65", [&] { return spread([&](auto... a) { return yarx_mpqp_queue(p, -1, -1, "x", nop, 65, a...); }, w, seq65); }, E2BIG},
        {"run 65", [&] { return spread([&](auto... a) { return yarx_mpqp_run(p, -1, -1, "x", nop, 65, a...); }, w, seq65); }, E2BIG},
        {"tail 65", [&] { return spread([&](auto... a) { return yarx_mpqp_pool_tail_queue(p, -1, -1, "x", nop, 65, a...); }, w, seq65); }, E2BIG},
        {"call_args 65", [&] { return spread([&](auto... a) { return via_args(CALL_ARGS, p, nop, 65, a...); }, w, seq65); }, E2BIG},
        {"queue_args 65", [&] { return spread([&](auto... a) { return via_args(QUEUE_ARGS, p, nop, 65, a...); }, w, seq65); }, E2BIG},
        {"run_args 65", [&] { return spread([&](auto... a) { return via_args(RUN_ARGS, p, nop, 65, a...); }, w, seq65); }, E2BIG},
        {"tail_args 65", [&] { return spread([&](auto... a) { return via_args(TAIL_ARGS, p, nop, 65, a...); }, w, seq65); }, E2BIG},
        {"call_argv 65", [&] { return yarx_mpqp_call_argv(p, -1, "x", nop, 65, w); }, E2BIG},
        {"queue_argv 65", [&] { return yarx_mpqp_queue_argv(p, -1, -1, "x", nop, 65, w); }, E2BIG},
        {"run_argv 65", [&] { return yarx_mpqp_run_argv(p, -1, -1, "x", nop, 65, w); }, E2BIG},
        {"tail_argv 65", [&] { return yarx_mpqp_pool_tail_queue_argv(p, -1, -1, "x", nop, 65, w); }, E2BIG},
        {"call_data 8193", [&] { return yarx_mpqp_call_data(p, -1, "x", nop, 8193, bytes); }, EMSGSIZE},
        {"queue_data 8193", [&] { return yarx_mpqp_queue_data(p, -1, -1, "x", nop, 8193, bytes); }, EMSGSIZE},
        {"run_data 8193", [&] { return yarx_mpqp_run_data(p, -1, -1, "x", nop, 8193, bytes); }, EMSGSIZE},
        {"call no f", [&] { return yarx_mpqp_call(p, -1, "x", nullptr, 0); }, EINVAL},
        {"queue no f", [&] { return yarx_mpqp_queue_argv(p, -1, -1, "x", nullptr, 0, nullptr); }, EINVAL},
        {"run no words", [&] { return yarx_mpqp_run_argv(p, -1, -1, "x", nop, 2, nullptr); }, EINVAL},
        {"data no bytes", [&] { return yarx_mpqp_queue_data(p, -1, -1, "x", nop, 3, nullptr); }, EINVAL},
        {"tail no f", [&] { return yarx_mpqp_pool_tail_queue(p, -1, -1, "x", nullptr, 0); }, EINVAL},
        {"tail no words", [&] { return yarx_mpqp_pool_tail_queue_argv(p, -1, -1, "x", nop, 1, nullptr); }, EINVAL},
        {"null pool call", [&] { return yarx_mpqp_call(nullptr, -1, "x", nop, 0); }, EINVAL},
        {"null pool queue", [&] { return yarx_mpqp_queue_argv(nullptr, -1, -1, "x", nop, 0, nullptr); }, EINVAL},
        {"null pool run", [&] { return yarx_mpqp_run_data(nullptr, -1, -1, "x", nop, 0, nullptr); }, EINVAL},
        {"null pool tail", [&] { return yarx_mpqp_pool_tail_queue(nullptr, -1, -1, "x", nop, 0); }, EINVAL},
        {"null pool shrink", [&] { return yarx_mpqp_shrink(nullptr); }, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        *yarx_errno_ptr() = 0;
        // The count is checked after each row, so a call that started a thread first and refused
        // afterwards would fail here even with the right error number.
        EXPECT_EQ(errno_after(c.op()), c.err);
        EXPECT_EQ(count_of(p), 0);
    }
    // Nothing happens for the calls without a result.
    yarx_mpqp_shrink_all(nullptr, 1);
    yarx_mpqp_destroy(nullptr, 1);
}

/* ---- thread init and fini ---- */

struct Hooks {
    // refuse steers hook_init: 0 accepts the thread, 1 fails with ENOTCONN set, 2 fails without
    // setting an error number. inits counts refused starts too.
    std::atomic<int> inits{0}, finis{0}, refuse{0};
    std::mutex mu;
    std::vector<int> init_queues;
};

int hook_init(void *arg)
{
    Hooks *h = (Hooks *)arg;
    {
        std::lock_guard<std::mutex> g(h->mu);
        // The hook runs on the new thread itself, so this is the id of the queue being started.
        h->init_queues.push_back(yarx_mpq_this());
    }
    h->inits++;
    if (h->refuse.load() == 1) {
        *yarx_errno_ptr() = ENOTCONN;
        return -1;
    }
    if (h->refuse.load() == 2)
        return -1; // without an error number
    return 0;
}

int hook_fini(void *arg)
{
    ((Hooks *)arg)->finis++;
    return 0;
}

TEST(MpqpThreads, InitAndFiniRunOnEachThread)
{
    Hooks h;
    {
        // The inner scope ends with the pool's waiting destroy, while h outlives it. That lets the
        // count of finis be checked right after the scope without polling.
        Pool pool(2, "hooks", -1, hook_init, hook_fini, &h);
        Gate g;
        int t0 = block_one(pool.p, g);
        // Thread 0 is held at the gate, so this call has to start the second thread, and its init
        // has run by the time the call returns.
        int t1 = yarx_mpqp_call(pool.p, -1, "second", nop, 0);
        EXPECT_EQ(h.inits.load(), 2);
        std::lock_guard<std::mutex> lk(h.mu);
        EXPECT_EQ(h.init_queues, (std::vector<int>{t0, t1}));
        EXPECT_EQ(h.finis.load(), 0);
    }
    EXPECT_EQ(h.finis.load(), 2); // the destroy waited for both
}

TEST(MpqpThreads, RefusedInitFailsTheCallAndAddsNothing)
{
    Hooks h;
    Pool pool(2, "refused", -1, hook_init, hook_fini, &h);
    h.refuse = 1;
    // The error number that init set reaches the caller unchanged. When init fails without one, as
    // in the next step, the caller gets EINVAL instead.
    EXPECT_EQ(errno_after(yarx_mpqp_call(pool.p, -1, "c", nop, 0)), ENOTCONN);
    h.refuse = 2;
    EXPECT_EQ(errno_after(yarx_mpqp_queue(pool.p, -1, -1, "q", nop, 0)), EINVAL);
    EXPECT_EQ(count_of(pool.p), 0);
    EXPECT_EQ(h.finis.load(), 2); // a refused start still ends its thread
    h.refuse = 0;
    // The earlier refusals leave the pool usable: the same slot is tried again and now starts.
    EXPECT_NE(yarx_mpqp_call(pool.p, -1, "c", nop, 0), -1);
    EXPECT_EQ(count_of(pool.p), 1);
}

/* ---- the barrier ---- */

struct Order {
    std::mutex mu;
    std::vector<std::string> log;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> g(mu);
        log.push_back(s);
    }
};

struct Step {
    Gate gate;
    Order *order;
    std::string name;
};

// The name is logged after the gate opens, so the log shows the order of release and not the order
// in which the steps were queued.
void step_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    Step *s = (Step *)argv[0];
    s->gate.pass();
    s->order->add(s->name);
}

// queue, done and words describe the last run; runs tells whether they are there to read. A null
// order skips the log.
struct Tail {
    Order *order;
    std::atomic<int> runs{0};
    std::atomic<int> queue{0}, done{0};
    std::vector<uintptr_t> words;
};

void tail_fn(const int64_t *tick, void *, uintptr_t argc, uintptr_t argv[])
{
    Tail *t = (Tail *)argv[0];
    EXPECT_NE(tick, nullptr);
    t->words.assign(argv, argv + argc);
    t->queue = yarx_mpq_this();
    t->done = yarx_mpq_run_func_done_qid();
    uintptr_t first = 0;
    EXPECT_EQ(yarx_mpq_run_func_arg(0, &first), 0);
    EXPECT_EQ(first, (uintptr_t)t);
    if (t->order)
        t->order->add("tail");
    // Raised last. The test waits on this atomic, which makes the plain vector words, filled
    // above, visible and complete when it reads it.
    t->runs++;
}

TEST(MpqpBarrier, EmptyPoolStartsThreadZeroAndRunsThere)
{
    Pool pool(3, "bar");
    Tail t{};
    // Success is 0, not a thread id as with the other calls. The cast matters: a variadic argument
    // is read as a full word, and a plain int 7 would not have that type.
    ASSERT_EQ(yarx_mpqp_pool_tail_queue(pool.p, -1, -1, "tail", tail_fn, 2, &t, (uintptr_t)7), 0);
    ASSERT_TRUE(eventually([&] { return t.runs.load() == 1; }));
    EXPECT_EQ(count_of(pool.p), 1);
    EXPECT_EQ(t.queue.load(), id_at(pool.p, 0));
    EXPECT_EQ(t.words, (std::vector<uintptr_t>{(uintptr_t)&t, 7}));
}

// Each thread gets a copy of the barrier behind its step, and the copy reached last runs the
// function. With threads 2 and 0 drained first, their copies pass without running it, so the one
// on thread 1 does.
TEST(MpqpBarrier, RunsOnceAfterEveryEarlierCallOnTheThreadThatEndsLast)
{
    Pool pool(3);
    Order order;
    Step steps[3];
    int ids[3];
    for (int i = 0; i < 3; i++) {
        steps[i].order = &order;
        steps[i].name = "step" + std::to_string(i);
        int before = steps[i].gate.entered.load();
        ids[i] = yarx_mpqp_queue(pool.p, -1, -1, "step", step_fn, 1, &steps[i]);
        // Each step must be held at its gate before the next is queued; the pool then finds its
        // threads loaded and starts a new one for each step.
        ASSERT_TRUE(eventually([&] { return steps[i].gate.entered.load() > before; }));
    }
    ASSERT_EQ(ids_of(pool.p), (std::vector<int>{ids[0], ids[1], ids[2]}));
    Tail t{};
    t.order = &order;
    ASSERT_EQ(yarx_mpqp_pool_tail_queue(pool.p, 0x8000, -1, "tail", tail_fn, 1, &t), 0);
    // Release thread 2, then 0, then 1; each copy runs behind its step.
    for (int i : {2, 0, 1}) {
        // After each release the test waits until that thread's queue is empty, its barrier copy
        // included. Without this the threads would race, and neither the log nor the thread that
        // runs the tail would be fixed.
        steps[i].gate.release();
        ASSERT_TRUE(eventually([&] { return yarx_mpq_queued_count(ids[i]) == 0; }));
    }
    ASSERT_TRUE(eventually([&] { return t.runs.load() == 1; }));
    // Gives a wrong second run time to show up before the count is checked again.
    usleep(20000);
    EXPECT_EQ(t.runs.load(), 1); // once, and no done pass for an invalid dq
    EXPECT_EQ(t.queue.load(), ids[1]);
    EXPECT_EQ(t.done.load(), 0x8000);
    EXPECT_EQ(order.log, (std::vector<std::string>{"step2", "step0", "step1", "tail"}));
}

struct Words {
    std::vector<uintptr_t> got;
    std::atomic<int> runs{0};
};

// Also checks the edges of the argument lookup: index argc - 1 gives the last word, index argc
// fails with ENOENT.
void word_fn(const int64_t *, void *, uintptr_t argc, uintptr_t argv[])
{
    Words *w = (Words *)argv[0];
    w->got.assign(argv, argv + argc);
    uintptr_t last = 0;
    EXPECT_EQ(yarx_mpq_run_func_arg(argc - 1, &last), 0);
    EXPECT_EQ(last, argv[argc - 1]);
    EXPECT_EQ(errno_after(yarx_mpq_run_func_arg(argc, &last)), ENOENT);
    w->runs++;
}

TEST(MpqpBarrier, SixtyFourWordsReachTheFunctionWhole)
{
    Pool pool(2);
    Gate g;
    block_one(pool.p, g);
    ASSERT_NE(yarx_mpqp_call(pool.p, -1, "second", nop, 0), -1); // two threads, two copies
    g.release();
    Words words;
    uintptr_t w[64];
    w[0] = (uintptr_t)&words;
    // Words 1 to 63 get the distinct values 1001 to 1063, so a lost, repeated or swapped word
    // shows in the comparison.
    for (int i = 1; i < 64; i++)
        w[i] = 1000u + (uintptr_t)i;
    ASSERT_EQ(spread([&](auto... a) { return yarx_mpqp_pool_tail_queue(pool.p, -1, -1, "64", word_fn, 64, a...); },
                     w, std::make_index_sequence<64>()),
              0);
    ASSERT_TRUE(eventually([&] { return words.runs.load() == 1; }));
    EXPECT_EQ(words.got, std::vector<uintptr_t>(w, w + 64));
    ASSERT_EQ(yarx_mpqp_pool_tail_queue_argv(pool.p, -1, -1, "64", word_fn, 64, w), 0);
    ASSERT_TRUE(eventually([&] { return words.runs.load() == 2; }));
    EXPECT_EQ(words.got, std::vector<uintptr_t>(w, w + 64));
    usleep(10000);
    EXPECT_EQ(words.runs.load(), 2);
}

TEST(MpqpBarrier, DonePassFollowsTheDoneQueue)
{
    Pool pool(1);
    ASSERT_NE(yarx_mpqp_call(pool.p, -1, "start", nop, 0), -1);
    int self = id_at(pool.p, 0);
    int other = yarx_mpq_create(0, 100, "other", nullptr, nullptr, nullptr);
    int gone = yarx_mpq_create(0, 100, "gone", nullptr, nullptr, nullptr);
    ASSERT_EQ(yarx_mpq_destroy_wait(gone), 0);
    int obj = yarx_ref_create(nullptr, nullptr, 0, 0);
    struct Case {
        const char *what;
        int dq, objid;
        // One element per pass, so the length is also the number of runs to wait for.
        std::vector<int> queues, dones;
        bool second_discarded;
    } cases[] = {
        {"invalid", -1, obj, {self}, {-1}, false},
        {"own thread", self, obj, {self, self}, {self, -1}, false},
        {"another queue", other, obj, {self, other}, {other, -1}, false},
        {"a gone queue", gone, obj, {self, self}, {gone, -1}, true},
        {"no object", other, -1, {self, other}, {other, -1}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Seen s;
        ASSERT_EQ(yarx_mpqp_pool_tail_queue(pool.p, c.dq, c.objid, "tail", record, 2, &s, (uintptr_t)42), 0);
        ASSERT_TRUE(eventually([&] { return s.size() == c.queues.size(); }));
        // Time for an unwanted further pass to be recorded. It comes before the lock is taken,
        // since record() needs that lock to add its entry.
        usleep(10000);
        std::lock_guard<std::mutex> g(s.mu);
        EXPECT_EQ(s.queues, c.queues);
        EXPECT_EQ(s.done_ids, c.dones);
        void *first = s.objects[0];
        if (c.objid == -1) {
            EXPECT_EQ(first, nullptr);
        } else {
            EXPECT_EQ(yarx_refobj_id((refobj *)first), obj);
        }
        // When the done queue is gone, the second pass still happens, but on the pool thread and
        // with INVALID_REFOBJ as its object. The first pass had the real object in that case too.
        if (s.objects.size() > 1) {
            EXPECT_EQ(s.objects[1], c.second_discarded ? INVALID_REFOBJ : first);
        }
        for (auto &a : s.args)
            EXPECT_EQ(a, (std::vector<uintptr_t>{(uintptr_t)&s, 42}));
    }
    EXPECT_EQ(yarx_mpq_destroy_wait(other), 0);
    yarx_ref_destroy(obj, 1);
}

// A stale object id is not an error for the caller, who still gets 0. The function learns of it by
// running once with INVALID_REFOBJ, and the done queue, though alive, gets no pass.
TEST(MpqpBarrier, DestroyedObjectIsDiscardedWithoutADonePass)
{
    Pool pool(1);
    int dq = yarx_mpq_create(0, 100, "done", nullptr, nullptr, nullptr);
    int obj = yarx_ref_create(nullptr, nullptr, 0, 0);
    ASSERT_EQ(yarx_ref_destroy(obj, 0), 0);
    Seen s;
    ASSERT_EQ(yarx_mpqp_pool_tail_queue(pool.p, dq, obj, "tail", record, 1, &s), 0);
    ASSERT_TRUE(eventually([&] { return s.size() == 1; }));
    usleep(10000);
    std::lock_guard<std::mutex> g(s.mu);
    EXPECT_EQ(s.objects, std::vector<void *>{INVALID_REFOBJ});
    EXPECT_EQ(s.queues.size(), 1u);
    EXPECT_EQ(yarx_mpq_destroy_wait(dq), 0);
}

/* ---- shrinking ---- */

// Starts n threads in the pool (each new one while the others are busy).
std::vector<int> start_threads(mpqp *p, int n)
{
    // n must not exceed the pool's maximum, and the pool should start empty. At the maximum a call
    // is queued behind a blocked one, never reaches its gate, and the wait in block_one fails.
    std::vector<Gate> gates(n);
    for (int i = 0; i < n; i++)
        block_one(p, gates[i]);
    for (auto &g : gates)
        g.release();
    // Lets each thread run dry, so the loads are 0 for the caller and no thread is still inside a
    // gate when the vector goes away.
    for (int id : ids_of(p))
        EXPECT_TRUE(eventually([&] { return yarx_mpq_queued_count(id) == 0; }));
    return ids_of(p);
}

// Three threads start with a usage of 1 each, so the tie takes slot 2. Then slot 1 is raised to 2,
// which leaves slot 0 as the one that may go, and the survivor moves down to slot 0.
TEST(MpqpShrink, StopsTheLeastUsedTheLaterSlotAmongEquals)
{
    Pool pool(3);
    std::vector<int> ids = start_threads(pool.p, 3);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(yarx_mpqp_shrink(pool.p), 0);
    EXPECT_EQ(ids_of(pool.p), (std::vector<int>{ids[0], ids[1]}));
    // Shrink returned without waiting for the thread to end: it has left the entries at once, but
    // its end has to be polled for.
    EXPECT_TRUE(eventually([&] { return ended(ids[2]); }));
    // A handed-out thread is spared: the middle one goes, the order is kept.
    os_lock_lock(&pool.p->lock);
    // Set by hand, because yarx_mpq_alloc hands out threads of the built-in "GENP" pool and not of
    // this one.
    pool.p->entries[1].usage = 2;
    os_lock_unlock(&pool.p->lock);
    EXPECT_EQ(yarx_mpqp_shrink(pool.p), 0);
    EXPECT_EQ(ids_of(pool.p), (std::vector<int>{ids[1]}));
    EXPECT_EQ(errno_after(yarx_mpqp_shrink(pool.p)), EPERM); // only a handed-out one is left
    EXPECT_EQ(ids_of(pool.p), (std::vector<int>{ids[1]}));
    os_lock_lock(&pool.p->lock);
    pool.p->entries[0].usage = 1;
    os_lock_unlock(&pool.p->lock);
    EXPECT_EQ(yarx_mpqp_shrink(pool.p), 0);
    EXPECT_EQ(errno_after(yarx_mpqp_shrink(pool.p)), EPERM); // no thread
    EXPECT_TRUE(eventually([&] { return ended(ids[0]) && ended(ids[1]); }));
}

TEST(MpqpShrink, ShrinkAllWaitsAndThePoolStartsAgain)
{
    Pool pool(3, "again");
    std::vector<int> ids = start_threads(pool.p, 3);
    os_lock_lock(&pool.p->lock);
    pool.p->entries[0].usage = 3; // handed out: stopped too
    os_lock_unlock(&pool.p->lock);
    // With the wait flag the threads have ended on return, so the checks below need no polling.
    yarx_mpqp_shrink_all(pool.p, 1);
    EXPECT_EQ(count_of(pool.p), 0);
    for (int id : ids)
        EXPECT_TRUE(ended(id));
    Seen s;
    // The next thread takes slot 0 again, and with it the name suffix ".0".
    int id = yarx_mpqp_call(pool.p, -1, "again", record, 1, &s);
    ASSERT_NE(id, -1);
    EXPECT_EQ(s.names, std::vector<std::string>{"again.0"});
    EXPECT_EQ(ids_of(pool.p), std::vector<int>{id});
}

struct SelfStop {
    mpqp *pool;
    int wait;
    bool destroy;
    std::atomic<int> returned{0};
};

void stop_own_pool(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    SelfStop *s = (SelfStop *)argv[0];
    if (s->destroy)
        yarx_mpqp_destroy(s->pool, s->wait);
    else
        yarx_mpqp_shrink_all(s->pool, s->wait);
    // s belongs to the test, so it can be written even after the pool has been destroyed. The pool
    // itself must not be touched from here on.
    s->returned = 1;
}

TEST(MpqpShrink, FromAPoolThreadItStopsThatThreadWithoutWaitingForIt)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "shrink all");
        Hooks h;
        mpqp *p = yarx_mpqp_create(2, 0, 0, 100, -1, "selfstop", nullptr, hook_fini, &h);
        ASSERT_NE(p, nullptr);
        std::vector<int> ids = start_threads(p, 2);
        // Asks for the wait in both rounds. Waiting for the calling thread as well would never
        // end, so returned would stay 0.
        SelfStop s{p, 1, destroy};
        // Queued straight to thread 0, past the pool's own pick, so it is known which thread stops
        // the pool.
        ASSERT_EQ(yarx_mpq_queue(ids[0], -1, -1, "stop", stop_own_pool, 1, &s), 0);
        ASSERT_TRUE(eventually([&] { return s.returned.load() == 1; }));
        EXPECT_TRUE(ended(ids[1])); // waited for
        // This is the thread that ran the stop. It can end once the function has returned, so its
        // end is polled for, unlike that of the other thread.
        EXPECT_TRUE(eventually([&] { return ended(ids[0]); }));
        EXPECT_TRUE(eventually([&] { return h.finis.load() == 2; }));
        // Shrinking leaves the pool itself in place, to be destroyed here; in the other round p is
        // already gone.
        if (!destroy)
            yarx_mpqp_destroy(p, 1);
    }
}

/* ---- destroy ---- */

struct FiniReads {
    std::atomic<int> finis{0};
    Gate gate;
};

int count_fini(void *arg)
{
    ((FiniReads *)arg)->finis++;
    return 0;
}

// The destroy returns while one thread is still held at its gate, so p is off limits to the test
// from then on, yet fini still has to run for both threads. f must outlive the last of these,
// hence the final wait for two finis.
TEST(MpqpDestroy, WithoutWaitingThePoolOutlivesItsQuittingThreads)
{
    FiniReads f;
    mpqp *p = yarx_mpqp_create(2, 0, 0, 100, 1, "nowait", nullptr, count_fini, &f);
    ASSERT_NE(p, nullptr);
    int busy = block_one(p, f.gate);
    int idle = yarx_mpqp_call(p, -1, "second", nop, 0);
    ASSERT_NE(idle, -1);
    yarx_mpqp_destroy(p, 0);
    // Both threads still end through the record's fini and idle timer.
    EXPECT_TRUE(eventually([&] { return ended(idle); }));
    EXPECT_FALSE(ended(busy));
    f.gate.release();
    EXPECT_TRUE(eventually([&] { return ended(busy) && f.finis.load() == 2; }));
}

TEST_F(MpqpBuiltin, DestroyKeepsThem)
{
    mpqp *pools[] = {yarx_cpup(), yarx_gpup(), yarx_genp(), yarx_ltwp()};
    for (mpqp *p : pools) {
        int id = yarx_mpqp_call(p, -1, "use", nop, 0);
        ASSERT_NE(id, -1);
        // For a built-in pool this has no effect: the same thread stays in its slot and serves the
        // next call under the same id.
        yarx_mpqp_destroy(p, 1);
        EXPECT_EQ(ids_of(p), std::vector<int>{id});
        EXPECT_EQ(yarx_mpqp_call(p, -1, "again", nop, 0), id);
    }
}

/* ---- the built-in pools ---- */

TEST_F(MpqpBuiltin, SizesNamesAndFlags)
{
    // The sizes follow the number of online processors: with 8 of them, CPUP and GPUP allow 8
    // threads and GENP 16, while LTWP allows 64 on any machine.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    struct Case {
        mpqp *p;
        int max, prio, idle_sec;
        uint32_t thread_flags;
        const char *thread;
    } cases[] = {
        {yarx_cpup(), (int)n, 3, -1, MPQ_F_SYSTEM, "CPUP.0"},
        {yarx_gpup(), (int)n, 3, -1, MPQ_F_SYSTEM, "GPUP.0"},
        {yarx_genp(), 2 * (int)n, 3, -1, MPQ_F_SYSTEM, "GENP.0"},
        {yarx_ltwp(), 64, 0, 3, MPQ_F_SYSTEM | MPQ_F_NOLOCK, "LTWP.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.thread);
        ASSERT_NE(c.p, nullptr);
        EXPECT_EQ(count_of(c.p), 0); // empty at load
        EXPECT_EQ(c.p->max, c.max);
        EXPECT_EQ(c.p->prio, c.prio);
        EXPECT_EQ(c.p->idle_sec, c.idle_sec);
        EXPECT_EQ(c.p->max_queued, 10000u);
        // This holds for LTWP too, although its threads carry MPQ_F_NOLOCK, as the flags of the
        // probed thread show below.
        EXPECT_EQ(c.p->flags, 0);
        Seen s;
        int id = yarx_mpqp_call(c.p, -1, "probe", record, 1, &s);
        ASSERT_NE(id, -1);
        EXPECT_EQ(s.names, std::vector<std::string>{c.thread});
        EXPECT_EQ((uint32_t)yarx_mpq_get_flags(id), c.thread_flags);
    }
}

TEST_F(MpqpBuiltin, ShrinkResourcesEmptiesThemAndTheyStartAgain)
{
    mpqp *pools[] = {yarx_cpup(), yarx_gpup(), yarx_genp(), yarx_ltwp()};
    std::vector<int> ids;
    for (mpqp *p : pools)
        ids.push_back(yarx_mpqp_call(p, -1, "use", nop, 0));
    // Leaves a "GENP" thread handed out, which a single shrink would spare, to check that emptying
    // the pools stops it all the same.
    int handed = yarx_mpq_alloc();
    ASSERT_NE(handed, -1);
    EXPECT_EQ(yarx_shrink_resources(), 0);
    for (mpqp *p : pools)
        EXPECT_EQ(count_of(p), 0);
    for (int id : ids)
        EXPECT_TRUE(eventually([&] { return ended(id); }));
    // The allocation is not given back: the thread ends although it is still handed out, so its
    // holder is left with an id that no longer names a queue.
    EXPECT_TRUE(eventually([&] { return ended(handed); }));
    for (mpqp *p : pools) {
        int id = yarx_mpqp_call(p, -1, "again", nop, 0);
        EXPECT_NE(id, -1);
        EXPECT_EQ(ids_of(p), std::vector<int>{id});
    }
}

/* ---- handing out "GENP" threads ---- */

TEST_F(MpqpGenp, AllocPrefersThreadsNotHandedOutAndFreeGivesThemBack)
{
    mpqp *g = yarx_genp();
    // On an empty pool this starts the thread and hands it out in one step: 1 for being in the
    // pool plus 1 for the holder gives the usage of 2 checked below.
    int a = yarx_mpq_alloc();
    ASSERT_NE(a, -1);
    EXPECT_EQ(ids_of(g), std::vector<int>{a});
    EXPECT_EQ(usage_at(g, 0), 2u);
    int b = yarx_mpq_alloc(); // a is handed out and the pool below its maximum
    ASSERT_NE(b, -1);
    EXPECT_NE(a, b);
    EXPECT_EQ(ids_of(g), (std::vector<int>{a, b}));
    // Handed-out threads keep serving pool calls; neither can be shrunk.
    EXPECT_EQ(yarx_mpqp_call(g, -1, "serve", nop, 0), a);
    EXPECT_EQ(errno_after(yarx_mpqp_shrink(g)), EPERM);
    EXPECT_EQ(count_of(g), 2);
    EXPECT_EQ(yarx_mpq_free(a), 0);
    // Back to 1, which is as low as free will go: the second free is refused with EPERM, so a
    // thread in the pool keeps a usage above 0.
    EXPECT_EQ(usage_at(g, 0), 1u);
    EXPECT_EQ(errno_after(yarx_mpq_free(a)), EPERM);
    EXPECT_EQ(yarx_mpq_alloc(), a); // the least used again
    // Free tells two mistakes apart: EINVAL for an id that is no "GENP" thread, whether it is
    // unknown or a live queue of another kind, and EPERM for one that is not handed out.
    EXPECT_EQ(errno_after(yarx_mpq_free(0x7fff0001)), EINVAL);
    int other = yarx_mpq_create(0, 10, "not-genp", nullptr, nullptr, nullptr);
    EXPECT_EQ(errno_after(yarx_mpq_free(other)), EINVAL);
    EXPECT_EQ(yarx_mpq_destroy_wait(other), 0);
    EXPECT_EQ(yarx_mpq_free(b), 0);
    EXPECT_EQ(yarx_mpqp_shrink(g), 0); // b, no longer handed out
    EXPECT_EQ(ids_of(g), std::vector<int>{a});
}

TEST_F(MpqpGenp, AllocAtTheMaximumTakesTheLeastUsed)
{
    mpqp *g = yarx_genp();
    std::vector<int> got;
    // Each allocation finds the existing threads handed out and starts another, so got lists the
    // threads in slot order. The maximum is twice the processor count, so got[1] exists even with
    // one processor.
    for (int i = 0; i < g->max; i++)
        got.push_back(yarx_mpq_alloc());
    EXPECT_EQ(ids_of(g), got);
    // Puts slot 1 at 1 with the others at 2, so it is taken next. After that all are equal at 2
    // and slot 0 goes up to 3, with no new thread started.
    EXPECT_EQ(yarx_mpq_free(got[1]), 0);
    EXPECT_EQ(yarx_mpq_alloc(), got[1]);
    EXPECT_EQ(yarx_mpq_alloc(), got[0]); // all at 2: the earliest
    EXPECT_EQ(usage_at(g, 0), 3u);
    EXPECT_EQ(count_of(g), g->max);
}

void where_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    ((std::atomic<int> *)argv[0])->store(yarx_mpq_this());
}

TEST_F(MpqpGenp, PinCountsAsLoadUntilUnpin)
{
    mpqp *g = yarx_genp();
    int pinned = __genp_pin_q();
    ASSERT_NE(pinned, -1);
    EXPECT_EQ(ids_of(g), std::vector<int>{pinned});
    // A pin uses the same counter as a synchronous call in progress, so the pick treats a pinned
    // thread as busy though it runs nothing.
    EXPECT_EQ(__atomic_load_n(&g->entries[0].q->pool_inflight, __ATOMIC_RELAXED), 1);
    // Loaded by the pin alone: the next pick starts another thread.
    std::atomic<int> ran{0};
    const uintptr_t rw[1] = {(uintptr_t)&ran};
    int id = __genp_queue_argv(-1, -1, "genp", where_fn, 1, rw);
    ASSERT_NE(id, -1);
    EXPECT_NE(id, pinned);
    // The function stores the id of the queue it ran on, so this shows both that it ran and that
    // it ran where the return value said.
    EXPECT_TRUE(eventually([&] { return ran.load() == id; }));
    EXPECT_EQ(__genp_unpin_q(pinned), 0);
    EXPECT_EQ(__atomic_load_n(&g->entries[0].q->pool_inflight, __ATOMIC_RELAXED), 0);
    // With the pin off, slot 0 is at load 0 and wins as the earliest slot, even though the pool
    // now has two threads.
    EXPECT_EQ(__genp_queue_argv(-1, -1, "genp", where_fn, 1, rw), pinned);
    EXPECT_TRUE(eventually([&] { return ran.load() == pinned; }));
    EXPECT_EQ(errno_after(__genp_unpin_q(0x7fff0001)), ESRCH);
    static uintptr_t w[65];
    EXPECT_EQ(errno_after(__genp_queue_argv(-1, -1, "x", nop, 65, w)), E2BIG);
    EXPECT_EQ(errno_after(__genp_queue_argv(-1, -1, "x", nullptr, 0, nullptr)), EINVAL);
}

TEST_F(MpqpGenp, APinDoesNotKeepAStoppedThreadAlive)
{
    int pinned = __genp_pin_q();
    ASSERT_NE(pinned, -1);
    yarx_mpqp_shrink_all(yarx_genp(), 1); // returns: the pin holds no reference
    EXPECT_TRUE(ended(pinned));
    // The id names no queue any more, so the result is the same ESRCH as for an unknown id. Code
    // that pins a thread has to allow for this when the pool may be emptied in between.
    EXPECT_EQ(errno_after(__genp_unpin_q(pinned)), ESRCH);
}

/* ---- idle threads ---- */

TEST_F(MpqpLtwp, IdleThreadsStop)
{
    mpqp *l = yarx_ltwp();
    std::vector<int> ids = start_threads(l, 2);
    ASSERT_EQ(ids.size(), 2u);
    // The pool's idle limit is 3 seconds, so a bound of 30 leaves ample room on a slow machine.
    for (int id : ids)
        EXPECT_TRUE(within(30, [&] { return ended(id); }));
    EXPECT_EQ(count_of(l), 0);
    EXPECT_NE(yarx_mpqp_call(l, -1, "again", nop, 0), -1); // started again on demand
}

TEST(MpqpIdle, TwiceTheLimitStopsEveryThreadHandedOutOrNot)
{
    Hooks h;
    mpqp *p = yarx_mpqp_create(2, 0, 0, 100, 1, "idle1", nullptr, hook_fini, &h);
    ASSERT_NE(p, nullptr);
    std::vector<int> ids = start_threads(p, 2);
    ASSERT_EQ(ids.size(), 2u);
    os_lock_lock(&p->lock);
    // At a usage of 2 neither thread can be stopped singly, so what ends them has to be the stop
    // of the whole pool at twice the limit, here 2 seconds.
    p->entries[0].usage = p->entries[1].usage = 2; // no single thread may go
    os_lock_unlock(&p->lock);
    for (int id : ids)
        EXPECT_TRUE(within(30, [&] { return ended(id); }));
    EXPECT_EQ(count_of(p), 0);
    EXPECT_TRUE(eventually([&] { return h.finis.load() == 2; }));
    // The pool outlives its threads: idleness empties it but does not free it, so it still has to
    // be destroyed.
    yarx_mpqp_destroy(p, 1);
}

/* ---- fatal checks ---- */

TEST(MpqpDeathTest, BrokenEntriesFailTheirChecks)
{
    // The threadsafe style starts the test binary afresh for the child. A plain fork would copy
    // just the calling thread, while locks held by others at that moment would stay locked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process, so the damaged pool never reaches the other tests. The log goes
    // to stderr because that is what EXPECT_DEATH matches.
    auto empty_in_use = [] {
        yarx_set_vlog_func(stderr_sink);
        mpqp *p = yarx_mpqp_create(2, 0, 0, 10, -1, "broken", nullptr, nullptr, nullptr);
        yarx_mpqp_call(p, -1, "start", nop, 0);
        // A thread in the pool has a usage of at least 1. Shrink looks at the usage to choose a
        // thread, so it is the one to meet the 0.
        p->entries[0].usage = 0;
        yarx_mpqp_shrink(p);
    };
    EXPECT_DEATH(empty_in_use(), "kernel/mpqp/shrink.cc:[0-9]+, caller=0x[0-9a-f]+\nentry->usage == 0");
    auto stale_slot = [] {
        yarx_set_vlog_func(stderr_sink);
        mpqp *p = yarx_mpqp_create(2, 0, 0, 10, -1, "broken", nullptr, nullptr, nullptr);
        // The pool has no thread yet, so slot 0 should be clear. The first call goes to start a
        // thread there and finds the slot marked as used.
        p->entries[0].usage = 1;
        yarx_mpqp_call(p, -1, "start", nop, 0);
    };
    // The message quotes the condition that was found true: the usage is 1, so its second half
    // holds. The bars are escaped because the pattern is a regular expression.
    EXPECT_DEATH(stale_slot(), "kernel/mpqp/thread.cc:[0-9]+, caller=0x[0-9a-f]+\n"
                               "entry->q != NULL \\|\\| entry->usage != 0");
}

} // namespace
