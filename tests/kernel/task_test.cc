// Tasks: creation and lookups, the argument limits, ordered completion,
// serial tasks, the dynamic done queue, exclusive and waiting operations,
// clearing, destruction, the performance hook and the usage errors that
// abort.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/mpqp/pool.h"
#include "tests/kernel/task_support.h"
#include "tests/support/log_capture.h"

using namespace tasktest;

namespace {

// Stands in for a wait function where creation must be refused. Its empty body is enough, because
// no test here gets as far as having it called.
void noop_wait(refobj *, int64_t, uintptr_t, uintptr_t[]) {}

// Reports a failed creation through EXPECT_NE rather than an assertion that returns, so the caller
// still gets -1 and goes on with it.
int make_task(int type, int serial, int done_q, int propagate = 0)
{
    int id = yarx_task_create(nullptr, nullptr, type, serial, done_q, propagate, nullptr);
    EXPECT_NE(id, -1) << "errno " << *yarx_errno_ptr();
    return id;
}

/* ---- creation and lookups ---- */

TEST(TaskCreate, BadArgumentsAreRefusedWithEinval)
{
    struct Case {
        const char *what;
        int type, done_q, propagate;
        yarx_task_wait_fn wait_f;
    } cases[] = {
        {"type below 0", -1, -1, 0, nullptr},
        {"type above 4", 5, -1, 0, nullptr},
        {"wait function with type 0", 0, -1, 0, noop_wait},
        {"wait function with type 3", 3, 0x10001, 0, noop_wait},
        {"propagate without a done queue", 0, -1, 1, nullptr},
        {"propagate with an invalid done queue", 4, 0x18000, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errno_after(yarx_task_create(nullptr, nullptr, c.type, 0, c.done_q, c.propagate, c.wait_f)),
                  EINVAL);
    }
}

// The done queue id is never created here, yet creation succeeds and curr_done_q holds the id as
// given. Propagate is 1 in each round, which the table above shows is refused when the id is -1.
TEST(TaskCreate, EveryTypeIsKeptAndAValidLookingDoneQueueIsTakenUnchecked)
{
    // type & 1 makes types 1 and 3 serial and 0, 2 and 4 not, so both settings are created along
    // the way.
    for (int type = 0; type <= 4; type++) {
        SCOPED_TRACE(type);
        int id = make_task(type, type & 1, 0x7ffe0001, 1);
        EXPECT_EQ(yarx_task_get_type(id), type);
        EXPECT_EQ(with_task(id, [](task *t) { return t->curr_done_q; }), 0x7ffe0001);
        EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
    }
}

TEST(TaskLookup, UnknownOtherKindAndDestroyedAreRefused)
{
    using Op = std::function<int(int)>;
    auto f = op_fn;
    // Each row carries its own errno for an id that finds nothing, because clear answers ENOENT
    // where the others answer ESRCH. The two read-only lookups are marked false: they are not
    // expected to refuse a destroyed task.
    struct Case {
        const char *what;
        Op op;
        int unknown;
        bool destroyed_eperm; // refused with EPERM once destroyed (no fixed done queue)
    } cases[] = {
        {"exec", [&](int id) { return yarx_task_exec(id, "x", f, 0); }, ESRCH, true},
        {"exclusive exec", [&](int id) { return yarx_task_exclusive_exec(id, f, 0); }, ESRCH, true},
        {"clear", [](int id) { return yarx_task_clear(id); }, ENOENT, true},
        {"get type", [](int id) { return yarx_task_get_type(id); }, ESRCH, false},
        {"waiting count", [](int id) { return yarx_task_waiting_ops_count(id); }, ESRCH, false},
        {"remove head", [](int id) { return yarx_task_remove_waiting_ops_head(id); }, ESRCH, true},
        {"async done", [](int id) { return yarx_task_async_done(id); }, ESRCH, true},
        {"async done opaque", [](int id) { return yarx_task_async_done_opaque(id, 1); }, ESRCH, true},
    };
    // A live reference object that is not a task. Its id is found in the table, so the refusal has
    // to come from the kind check, and that gives EINVAL instead of the unknown-id errno.
    int plain = yarx_ref_create(nullptr, nullptr, 1, 1);
    int gone = make_task(4, 0, -1);
    ASSERT_EQ(yarx_ref_destroy(gone, 0), 0); // destroyed, still in the table
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errno_after(c.op(0x7ff00001)), c.unknown);
        EXPECT_EQ(errno_after(c.op(-1)), c.unknown);
        EXPECT_EQ(errno_after(c.op(plain)), EINVAL);
        if (c.destroyed_eperm) {
            EXPECT_EQ(errno_after(c.op(gone)), EPERM);
        }
    }
    // The type can still be read after the first destroy, since that call left the task in the
    // table.
    EXPECT_EQ(yarx_task_get_type(gone), 4);
    yarx_ref_destroy(gone, 1);
    yarx_ref_destroy(plain, 1);
}

// The task is alive and of the right kind, so EINVAL here comes from its type alone: type 0 ends
// its operations itself and takes no completion reports.
TEST(TaskLookup, AsyncDoneOnASynchronousTaskIsEinval)
{
    int id = make_task(0, 0, -1);
    EXPECT_EQ(errno_after(yarx_task_async_done(id)), EINVAL);
    EXPECT_EQ(errno_after(yarx_task_async_done_opaque(id, 1)), EINVAL);
    yarx_ref_destroy(id, 1);
}

/* ---- exec's limits ---- */

// argv[0] Log *, then argc - 1 words that must read 1, 2, ...; the tag is argc.
void count_fn(refobj *, int phase, int64_t seq, uintptr_t argc, uintptr_t argv[])
{
    // The verdict is logged inverted in the invalid field, so for calls logged by this function
    // invalid means that a word was wrong, not that the task reference was. With argc 1 the loop
    // does not run and the call counts as correct.
    bool ok = true;
    for (uintptr_t i = 1; i < argc; i++)
        ok = ok && argv[i] == i;
    ((Log *)argv[0])->add({phase, seq, !ok, argc, yarx_mpq_this()});
}

// Sequence numbers are handed out before the 60-word limit is applied. The 59-word call takes 1,
// the refused 60-word call uses up 2, and the one-word call gets 3. A count of 65 is refused with
// a different errno, E2BIG.
TEST(TaskExec, FiftyNineArgumentsRunAndSixtyAreEpermWithTheirNumberSpent)
{
    Queue dq;
    Log log;
    int id = make_task(0, 0, dq.id);
    uintptr_t words[ARGV_MAX_WORDS + 1];
    words[0] = (uintptr_t)&log;
    for (uintptr_t i = 1; i <= ARGV_MAX_WORDS; i++)
        words[i] = i;
    // The results start at -2, a value none of the checks below expects, so a call that never ran
    // cannot pass for a success or a refusal.
    int ok59 = -2, r60 = -2, e60 = 0, ok1 = -2, e65 = 0;
    // The task has a fixed done queue, so the calls are made on that queue's thread. errno is read
    // there too, straight after the refused call and before the next call can change it.
    on_q(dq.id, [&] {
        ok59 = yarx_task_exec_argv(id, "wide", count_fn, 59, words);
        r60 = yarx_task_exec_argv(id, "too-wide", count_fn, 60, words);
        e60 = *yarx_errno_ptr();
        ok1 = yarx_task_exec_argv(id, "one", count_fn, 1, words);
        e65 = errno_after(yarx_task_exec(id, "x", count_fn, 65));
    });
    EXPECT_EQ(ok59, 0);
    EXPECT_EQ(r60, -1);
    EXPECT_EQ(e60, EPERM);
    EXPECT_EQ(ok1, 0);
    EXPECT_EQ(e65, E2BIG);
    // Two dones must arrive although number 2 never completes. If the refused operation kept its
    // place in the order, number 3 would wait behind it forever and this would time out.
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 2; }));
    std::vector<Call> done = log.of_phase(YARX_TASK_DONE);
    EXPECT_EQ(done[0].seq, 1);
    EXPECT_EQ(done[0].tag, 59u);
    EXPECT_FALSE(done[0].invalid) << "the words arrive in order";
    EXPECT_EQ(done[1].seq, 3) << "the refused operation's number is not reused";
    yarx_ref_destroy(id, 1);
}

// Turns its own variadic words into the va_list that the _args form takes, and ends the list after
// the call has returned, before handing back the result.
int exec_va(int id, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = yarx_task_exec_args(id, "va", count_fn, argc, ap);
    va_end(ap);
    return r;
}

// Does the same for the exclusive form, which takes no operation name.
int exclusive_va(int id, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = yarx_task_exclusive_exec_args(id, count_fn, argc, ap);
    va_end(ap);
    return r;
}

// Operations and exclusive operations alike: the words reach the call that
// runs with phase 1 (the done phase, or the exclusive operation's run).
TEST(TaskExec, EveryFormHandsOverItsWordsInOrder)
{
    // One log serves all six rows, so each row has to compare against the number of entries that
    // were there before it.
    Log log;
    uintptr_t words[4] = {(uintptr_t)&log, 1, 2, 3};
    struct Case {
        const char *what;
        std::function<int(int)> call;
    } cases[] = {
        {"exec", [&](int id) { return yarx_task_exec(id, "v", count_fn, 4, (uintptr_t)&log, 1, 2, 3); }},
        {"exec_args", [&](int id) { return exec_va(id, 4, (uintptr_t)&log, 1, 2, 3); }},
        {"exec_argv", [&](int id) { return yarx_task_exec_argv(id, "a", count_fn, 4, words); }},
        {"exclusive_exec", [&](int id) { return yarx_task_exclusive_exec(id, count_fn, 4, (uintptr_t)&log, 1, 2, 3); }},
        {"exclusive_exec_args", [&](int id) { return exclusive_va(id, 4, (uintptr_t)&log, 1, 2, 3); }},
        {"exclusive_exec_argv", [&](int id) { return yarx_task_exclusive_exec_argv(id, count_fn, 4, words); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // With no fixed done queue the task accepts calls straight from the test thread, so no row
        // needs on_q.
        int id = make_task(1, 0, -1);
        size_t before = log.of_phase(YARX_TASK_DONE).size();
        ASSERT_EQ(c.call(id), 0);
        ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == before + 1; }));
        // Rows run one after another and each waits for its own entry, so the last one belongs to
        // this row. Its tag is the argc that count_fn received: the log pointer and three words
        // make 4.
        Call got = log.of_phase(YARX_TASK_DONE).back();
        EXPECT_EQ(got.tag, 4u);
        EXPECT_FALSE(got.invalid) << "the words arrive in order";
        yarx_ref_destroy(id, 1);
    }
    // The id is unknown, yet the answer is E2BIG and not ESRCH: the argument count is checked
    // before the task is looked up.
    EXPECT_EQ(errno_after(exec_va(0x7ff00001, 65)), E2BIG);
    EXPECT_EQ(errno_after(exclusive_va(0x7ff00001, 65)), E2BIG);
    EXPECT_EQ(errno_after(yarx_task_exclusive_exec(0x7ff00001, count_fn, 65)), E2BIG);
}

TEST(TaskExec, FixedDoneQueueNeedsARunningQueueAndBadCallsAreEinval)
{
    Queue dq;
    Log log;
    int id = make_task(0, 0, dq.id);
    EXPECT_EQ(errno_after(exec_tag(id, log, 1)), EPERM) << "from a thread that runs no queue";
    // These calls come from the same thread that was just refused with EPERM, but they get EINVAL,
    // so a null function or null argv is found before the calling queue is checked.
    EXPECT_EQ(errno_after(yarx_task_exec(id, "x", nullptr, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_task_exec_argv(id, "x", op_fn, 1, nullptr)), EINVAL);
    EXPECT_EQ(errno_after(yarx_task_exclusive_exec(id, nullptr, 0)), EINVAL);
    EXPECT_EQ(log.size(), 0u);
    yarx_ref_destroy(id, 1);
}

/* ---- ordered completion ---- */

TEST(TaskOrder, DonesArrivingThreeOneTwoRunOneTwoThreeAlsoAcrossTheWrap)
{
    // The second row starts the counter at -1 to show the step across zero: the numbers run -1, 1,
    // 2. Zero is skipped, and it is the number that exclusive operations and discarded waiting
    // operations are logged with.
    struct Case {
        int64_t first;
        std::vector<int64_t> seqs;
    } cases[] = {{1, {1, 2, 3}}, {-1, {-1, 1, 2}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        Queue dq;
        Log log;
        Gate g[3];
        int id = make_task(0, 0, dq.id);
        // Has to happen before the first exec, which takes its number from next_seq. The lambda
        // returns the assigned value because on_task_queue stores a result and cannot take a void
        // function.
        on_task_queue(dq.id, id, [&](task *t) { return t->next_seq = c.first; });
        on_q(dq.id, [&] {
            for (uintptr_t i = 0; i < 3; i++)
                EXPECT_EQ(exec_tag(id, log, i + 1, &g[i]), 0);
        });
        // All three do phases must be inside their gates before one is opened. From then on the
        // order in which they finish is decided by the releases below and not by thread
        // scheduling.
        ASSERT_TRUE(eventually([&] { return g[0].entered + g[1].entered + g[2].entered == 3; }));
        g[2].release();
        // Waiting for operation 3 to show up in the buffer gives the next check its meaning.
        // Without it, an empty done list could just mean that the completion had not arrived yet.
        ASSERT_TRUE(eventually([&] { return on_task_queue(dq.id, id, [](task *t) { return t->buffered.count; }) == 1; }));
        EXPECT_TRUE(log.of_phase(YARX_TASK_DONE).empty());
        g[0].release();
        ASSERT_TRUE(eventually([&] { return !log.of_phase(YARX_TASK_DONE).empty(); }));
        EXPECT_EQ(log.tags(YARX_TASK_DONE), (std::vector<uintptr_t>{1})) << "3 waits for 2";
        // Operation 2 closes the gap: its own done runs, then the buffered done of 3 follows
        // without any further event.
        g[1].release();
        ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 3; }));
        EXPECT_EQ(log.tags(YARX_TASK_DONE), (std::vector<uintptr_t>{1, 2, 3}));
        EXPECT_EQ(log.seqs(YARX_TASK_DONE), c.seqs);
        for (const Call &d : log.of_phase(YARX_TASK_DONE))
            EXPECT_EQ(d.qid, dq.id);
        // Nothing may stay behind in the order list or the buffer once the last done has run. A
        // leftover entry would hold up later operations.
        EXPECT_EQ(on_task_queue(dq.id, id, [](task *t) { return t->order_n + t->buffered.count; }), 0u);
        yarx_ref_destroy(id, 1);
    }
}

TEST(TaskSerial, TheNextOperationLaunchesAfterTheLastDone)
{
    // Type 4 is left out because its operations end through completion reports, which this test
    // does not send.
    for (int type = 0; type <= 3; type++) {
        SCOPED_TRACE(type);
        Queue dq;
        Log log;
        Gate g;
        int id = make_task(type, 1, dq.id);
        on_q(dq.id, [&] {
            EXPECT_EQ(exec_tag(id, log, 1, &g), 0);
            EXPECT_EQ(exec_tag(id, log, 2), 0);
        });
        ASSERT_TRUE(eventually([&] { return g.entered == 1; }));
        // Operation 2 has no gate of its own, so it is the serial setting that keeps it counted as
        // waiting while operation 1 sits in its do phase.
        EXPECT_EQ(yarx_task_waiting_ops_count(id), 1);
        EXPECT_EQ(log.size(), 0u);
        g.release();
        ASSERT_TRUE(eventually([&] { return log.size() == 4; }));
        std::vector<Call> all = log.all();
        std::vector<std::pair<int, uintptr_t>> got;
        for (const Call &c : all)
            got.push_back({c.phase, c.tag});
        // The pairs are phase and tag, with 0 for do and 1 for done. {0, 2} has to come after {1,
        // 1}: operation 2 may not even start its do phase until the done of operation 1 has run.
        EXPECT_EQ(got, (std::vector<std::pair<int, uintptr_t>>{{0, 1}, {1, 1}, {0, 2}, {1, 2}}));
        EXPECT_EQ(yarx_task_waiting_ops_count(id), 0);
        yarx_ref_destroy(id, 1);
    }
}

/* ---- the dynamic done queue ---- */

TEST(TaskDynamicDone, TypeTwoRunsEachDoneOnItsDoThreadInOrder)
{
    Log log;
    Gate g;
    int id = make_task(2, 0, -1);
    ASSERT_EQ(exec_tag(id, log, 1, &g), 0);
    ASSERT_EQ(exec_tag(id, log, 2), 0);
    // Operation 2 has finished its do phase but must wait for 1, so its done is in the buffer.
    // Only then is the gate opened, which makes sure the held-back path is the one tested.
    ASSERT_TRUE(eventually([&] { return with_task(id, [](task *t) { return t->buffered.count; }) == 1; }));
    g.release();
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 2; }));
    EXPECT_EQ(log.tags(YARX_TASK_DONE), (std::vector<uintptr_t>{1, 2}));
    // An operation that is not held back runs its done right after its do.
    ASSERT_EQ(exec_tag(id, log, 3), 0);
    ASSERT_TRUE(eventually([&] { return log.of_tag(3).size() == 2; }));
    std::vector<Call> c3 = log.of_tag(3);
    EXPECT_EQ(c3[0].phase, YARX_TASK_DO);
    EXPECT_EQ(c3[1].phase, YARX_TASK_DONE);
    EXPECT_EQ(c3[0].qid, c3[1].qid);
    // Operation 1 was first in order, so its done did not have to wait either and ran on the queue
    // that ran its do.
    EXPECT_EQ(log.of_tag(1)[0].qid, log.of_tag(1)[1].qid);
    EXPECT_EQ(with_task(id, [](task *t) { return t->curr_done_q; }), -1) << "type 2 forwards nothing";
    yarx_ref_destroy(id, 1);
}

// Holding the first done phase open keeps the task bound to one thread. While done_refs is above
// 0, later dones go to that same thread; when it drops to 0 the binding is released and
// curr_done_q goes back to -1.
TEST(TaskDynamicDone, DonesShareOneGenpThreadWhileAnyIsOutstanding)
{
    Log log;
    Gate done_gate;
    int id = make_task(0, 0, -1);
    ASSERT_EQ(exec_tag(id, log, 1, nullptr, &done_gate), 0);
    ASSERT_TRUE(eventually([&] { return done_gate.entered == 1; }));
    ASSERT_EQ(exec_tag(id, log, 2), 0);
    ASSERT_EQ(exec_tag(id, log, 3), 0);
    // One reference is counted per outstanding done: the one blocked in its gate and the two
    // queued behind it.
    ASSERT_TRUE(eventually([&] { return with_task(id, [](task *t) { return t->done_refs; }) == 3; }));
    // Must be read before the gate opens. Once the last done has run, curr_done_q is -1 again and
    // the thread's id can no longer be learned from the task.
    int bound = with_task(id, [](task *t) { return t->curr_done_q; });
    done_gate.release();
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 3; }));
    EXPECT_EQ(log.tags(YARX_TASK_DONE), (std::vector<uintptr_t>{1, 2, 3}));
    for (const Call &d : log.of_phase(YARX_TASK_DONE))
        EXPECT_EQ(d.qid, bound);
    // mpq_get takes a reference that keeps the queue, and with it the name, valid during the
    // check; mpq_put gives it back.
    mpq *q = mpq_get(bound);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(q->name).rfind("GENP.", 0), 0u) << q->name;
    mpq_put(q);
    // The log entry is written from inside the done call, so done_refs can still be above 0 when
    // all three entries are visible. That is why this waits again.
    ASSERT_TRUE(eventually([&] { return with_task(id, [](task *t) { return t->done_refs; }) == 0; }));
    EXPECT_EQ(with_task(id, [](task *t) { return t->curr_done_q; }), -1) << "the binding ends with the last";
    yarx_ref_destroy(id, 1);
}

/* ---- exclusive and waiting operations ---- */

TEST(TaskExclusive, RunsAtOnceWhenNothingIsInFlight)
{
    Queue dq;
    Log log;
    int fixed = make_task(0, 0, dq.id), dynamic = make_task(4, 1, -1);
    size_t seen = 0;
    on_q(dq.id, [&] {
        EXPECT_EQ(yarx_task_exclusive_exec(fixed, op_fn, 2, (uintptr_t)&log, 100), 0);
        // The size is taken inside the same queue call. A value of 1 shows that the operation ran
        // within yarx_task_exclusive_exec itself and was not queued to run later on this thread.
        seen = log.size();
    });
    EXPECT_EQ(seen, 1u);
    // The same holds from the test thread when the done queue is dynamic, so the size is asserted
    // at once without waiting.
    EXPECT_EQ(yarx_task_exclusive_exec(dynamic, op_fn, 2, (uintptr_t)&log, 200), 0);
    ASSERT_EQ(log.size(), 2u);
    for (const Call &c : log.all()) {
        EXPECT_EQ(c.phase, YARX_TASK_DONE);
        EXPECT_EQ(c.seq, 0);
        EXPECT_FALSE(c.invalid);
    }
    yarx_ref_destroy(fixed, 1);
    yarx_ref_destroy(dynamic, 1);
}

TEST(TaskExclusive, RunsAfterTheLastDoneAndBeforeAnyWaitingOperation)
{
    Queue dq;
    Log log;
    Gate g;
    int id = make_task(0, 0, dq.id);
    on_q(dq.id, [&] {
        EXPECT_EQ(exec_tag(id, log, 1, &g), 0);
        EXPECT_EQ(yarx_task_exclusive_exec(id, op_fn, 2, (uintptr_t)&log, 100), 0);
        EXPECT_EQ(exec_tag(id, log, 2), 0);
        EXPECT_EQ(exec_tag(id, log, 3), 0);
    });
    // The count covers operations 2 and 3. The pending exclusive operation is not part of it.
    EXPECT_EQ(yarx_task_waiting_ops_count(id), 2);
    ASSERT_TRUE(eventually([&] { return g.entered == 1; }));
    EXPECT_EQ(log.size(), 0u) << "the exclusive operation waits for operation 1";
    g.release();
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 4; }));
    std::vector<Call> all = log.all();
    std::vector<uintptr_t> order;
    for (const Call &c : all)
        if (c.phase == YARX_TASK_DONE)
            order.push_back(c.tag);
    EXPECT_EQ(order, (std::vector<uintptr_t>{1, 100, 2, 3}));
    // Gives the position of a call in the log, so that do and done entries of different operations
    // can be compared; -1 means there is no such entry.
    auto at = [&](uintptr_t tag, int phase) {
        for (size_t i = 0; i < all.size(); i++)
            if (all[i].tag == tag && all[i].phase == phase)
                return (int)i;
        return -1;
    };
    EXPECT_LT(at(100, YARX_TASK_DONE), at(2, YARX_TASK_DO)) << "no waiting operation launches before it";
    // The task is not serial, so 2 and 3 could otherwise overlap. Having been queued behind an
    // exclusive operation, they are launched one at a time, each after the previous done.
    EXPECT_LT(at(2, YARX_TASK_DONE), at(3, YARX_TASK_DO)) << "waiting operations drain one per completion";
    yarx_ref_destroy(id, 1);
}

// Uses a serial task so that 2 and 3 queue up behind the gated operation 1. The head, 2, is then
// dropped, and 3 still has to run after 1.
TEST(TaskWaiting, RemovingTheHeadDiscardsItAndGivesTheReferenceBack)
{
    Log log;
    Gate g;
    std::atomic<int> owner_gone{0};
    int id = yarx_task_create(&owner_gone, [](void *a) { ++*(std::atomic<int> *)a; }, 0, 1, -1, 0, nullptr);
    ASSERT_NE(id, -1);
    // The task exists but has nothing waiting, which gives ENOENT, unlike the ESRCH for an unknown
    // id.
    EXPECT_EQ(errno_after(yarx_task_remove_waiting_ops_head(id)), ENOENT);
    ASSERT_EQ(exec_tag(id, log, 1, &g), 0);
    ASSERT_EQ(exec_tag(id, log, 2), 0);
    ASSERT_EQ(exec_tag(id, log, 3), 0);
    EXPECT_EQ(yarx_task_waiting_ops_count(id), 2);
    EXPECT_EQ(yarx_task_remove_waiting_ops_head(id), 0);
    // Read without waiting: the discarded call is made before the removal returns. The operation
    // never launched, so its number is 0, and it still receives the live task because only the
    // operation is dropped.
    std::vector<Call> c2 = log.of_tag(2);
    ASSERT_EQ(c2.size(), 1u);
    EXPECT_EQ(c2[0].phase, YARX_TASK_DISCARDED);
    EXPECT_EQ(c2[0].seq, 0);
    EXPECT_FALSE(c2[0].invalid);
    g.release();
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 2; }));
    EXPECT_EQ(log.tags(YARX_TASK_DONE), (std::vector<uintptr_t>{1, 3}));
    // The table's reference and this lookup's: none kept by the removal.
    auto refs = [](task *t) { return __atomic_load_n(&t->base.refcount, __ATOMIC_ACQUIRE); };
    // with_task looks the task up and so holds one reference itself, which makes 2 the resting
    // count. It may take a moment to settle, since operation 3 can still be finishing after its
    // done is logged.
    ASSERT_TRUE(eventually([&] { return with_task(id, refs) == 2; }));
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
    // No other reference is left, so the destroy call runs the owner's callback before it returns.
    EXPECT_EQ(owner_gone, 1);
}

/* ---- clearing and destruction ---- */

TEST(TaskClear, DiscardsQueuedWorkForgetsWhatIsInFlightAndStaysUsable)
{
    Queue dq;
    Log log;
    Gate g;
    int id = make_task(0, 0, dq.id);
    on_q(dq.id, [&] {
        EXPECT_EQ(exec_tag(id, log, 1, &g), 0);
        EXPECT_EQ(yarx_task_exclusive_exec(id, op_fn, 2, (uintptr_t)&log, 100), 0);
        EXPECT_EQ(exec_tag(id, log, 2), 0);
    });
    ASSERT_TRUE(eventually([&] { return g.entered == 1; }));
    int r = -2;
    on_q(dq.id, [&] { r = yarx_task_clear(id); });
    EXPECT_EQ(r, 0);
    // Neither operation had launched, so both are discarded with number 0 by the time the clear
    // returns. Unlike a head removal, the clear passes them the invalid reference instead of the
    // task.
    for (uintptr_t tag : {100u, 2u}) {
        std::vector<Call> c = log.of_tag(tag);
        ASSERT_EQ(c.size(), 1u) << tag;
        EXPECT_EQ(c[0].phase, YARX_TASK_DISCARDED);
        EXPECT_TRUE(c[0].invalid);
        EXPECT_EQ(c[0].seq, 0);
    }
    EXPECT_EQ(yarx_task_waiting_ops_count(id), 0);
    g.release(); // operation 1's do phase ends after the clear forgot it
    on_q(dq.id, [&] { EXPECT_EQ(exec_tag(id, log, 3), 0); });
    // Operation 1 cannot be interrupted in its do phase, so its discarded call comes after that
    // phase ends, with its own number 1. Operation 3 gets 2: a clear does not restart the
    // numbering.
    ASSERT_TRUE(eventually([&] { return log.of_tag(1).size() == 2 && log.of_tag(3).size() == 2; }));
    std::vector<Call> c1 = log.of_tag(1), c3 = log.of_tag(3);
    EXPECT_EQ(c1[0].phase, YARX_TASK_DO);
    EXPECT_EQ(c1[1].phase, YARX_TASK_DISCARDED);
    EXPECT_TRUE(c1[1].invalid);
    EXPECT_EQ(c1[1].seq, 1);
    EXPECT_EQ(c3[1].phase, YARX_TASK_DONE);
    EXPECT_EQ(c3[1].seq, 2);
    yarx_ref_destroy(id, 1);
    // An empty call that on_q waits for: whatever was queued before it has run by the time it
    // returns, so the count below is final.
    on_q(dq.id, [] {});
    EXPECT_EQ(log.of_tag(1).size(), 2u) << "one discarded call, no more";
}

// Keeps the thread that runs it occupied until the gate is released. The tests use it to fill a
// pool or to stall a done queue.
void block_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[]) { ((Gate *)argv[0])->pass(); }

TEST(TaskClear, AnOperationStillQueuedToItsPoolGetsOnlyADiscardedCall)
{
    Queue dq;
    Log log;
    Gate busy;
    int n = yarx_cpup()->max;
    // Occupies as many threads as the cpu pool may have. With a single one left free, the
    // operation below could start its do phase before the clear reaches it.
    for (int i = 0; i < n; i++)
        ASSERT_NE(yarx_mpqp_queue(yarx_cpup(), -1, -1, "busy", block_fn, 1, &busy), -1);
    ASSERT_TRUE(eventually([&] { return busy.entered == n; }));
    int id = make_task(0, 0, dq.id);
    on_q(dq.id, [&] {
        EXPECT_EQ(exec_tag(id, log, 1), 0);
        EXPECT_EQ(yarx_task_clear(id), 0);
    });
    busy.release();
    ASSERT_TRUE(eventually([&] { return log.size() == 1; }));
    on_q(dq.id, [] {}); // the done pass, had there been one, has run by now
    std::vector<Call> c = log.all();
    // There is no do entry: the operation was cleared before a pool thread picked it up. It still
    // has number 1, because it had already been launched, while operations that were only waiting
    // are discarded with 0.
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].phase, YARX_TASK_DISCARDED);
    EXPECT_TRUE(c[0].invalid);
    EXPECT_EQ(c[0].seq, 1);
    yarx_ref_destroy(id, 1);
}

TEST(TaskDestroy, EveryAcceptedOperationGetsOneDoneOrOneDiscardedCall)
{
    Queue dq;
    Log log;
    Gate g1, g2, dq_busy;
    std::atomic<int> owner_gone{0};
    int id = yarx_task_create(&owner_gone, [](void *a) { ++*(std::atomic<int> *)a; }, 0, 0, dq.id, 0, nullptr);
    on_q(dq.id, [&] {
        EXPECT_EQ(exec_tag(id, log, 1, &g1), 0);
        EXPECT_EQ(exec_tag(id, log, 2, &g2), 0);
    });
    // Stalls the done queue after both operations have been accepted, so their done passes pile up
    // behind this call. It has to come second, because the exec calls above need the same queue's
    // thread.
    ASSERT_EQ(yarx_mpq_queue(dq.id, -1, -1, "busy", block_fn, 1, &dq_busy), 0);
    ASSERT_TRUE(eventually([&] { return dq_busy.entered == 1; }));
    g1.release();
    g2.release();
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DO).size() == 2; }));
    ASSERT_EQ(yarx_ref_destroy(id, 1), 0); // the done passes still wait behind the busy call
    dq_busy.release();
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DISCARDED).size() == 2; }));
    on_q(dq.id, [] {});
    // Each operation has its do entry and then one discarded call in place of the done, since the
    // task was destroyed before the done pass got its turn.
    for (uintptr_t tag : {1u, 2u}) {
        std::vector<Call> c = log.of_tag(tag);
        ASSERT_EQ(c.size(), 2u) << tag;
        EXPECT_EQ(c[1].phase, YARX_TASK_DISCARDED);
        EXPECT_TRUE(c[1].invalid);
    }
    EXPECT_EQ(owner_gone, 1);
}

TEST(TaskDestroy, ADoneQueueThatIsGoneDiscardsTheDoneAndMovesTheOrderOn)
{
    Log log;
    Gate g1;
    // Allocated on the heap so that the queue can be destroyed in the middle of the test while the
    // task lives on.
    auto *dq = new Queue("task-dq-gone");
    int id = make_task(0, 0, dq->id);
    on_q(dq->id, [&] {
        EXPECT_EQ(exec_tag(id, log, 1, &g1), 0);
        EXPECT_EQ(exec_tag(id, log, 2), 0);
    });
    // Must be confirmed before the queue is deleted, because on_task_queue runs its check on that
    // very queue.
    ASSERT_TRUE(eventually(
        [&] { return on_task_queue(dq->id, id, [](task *t) { return t->buffered.count; }) == 1; }));
    delete dq; // operation 2's done waits for 1, whose done queue is now gone
    g1.release();
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DISCARDED).size() == 2; }));
    // Discarding 1 counts as its completion, so the order moves to the buffered 2, which is
    // discarded in turn. The numbers are kept in order even when no done can run.
    EXPECT_EQ(log.tags(YARX_TASK_DISCARDED), (std::vector<uintptr_t>{1, 2}));
    for (const Call &c : log.of_phase(YARX_TASK_DISCARDED))
        EXPECT_TRUE(c.invalid);
    EXPECT_TRUE(log.of_phase(YARX_TASK_DONE).empty());
    EXPECT_EQ(with_task(id, [](task *t) { return t->order_n + t->buffered.count; }), 0u);
    yarx_ref_destroy(id, 1);
    // Two do entries and two discarded ones; destroying the task adds no second discarded call.
    EXPECT_EQ(log.size(), 4u);
}

TEST(TaskDestroy, ADoneThatCannotBeForwardedIsDiscardedAndTheOrderMovesOn)
{
    Log log;
    int dead;
    {
        // The inner scope destroys the queue at its end, which leaves dead holding the id of a
        // queue that no longer exists.
        Queue gone("task-gone");
        dead = gone.id;
    }
    int id = make_task(0, 0, -1);
    // A binding to a "GENP" thread that has left the table with a call of
    // this task still to run in its teardown.
    with_task(id, [&](task *t) {
        // done_refs of 1 makes the binding look in use, so the next done is sent to the dead queue
        // instead of being given a fresh thread.
        t->curr_done_q = dead;
        return t->done_refs = 1;
    });
    ASSERT_EQ(exec_tag(id, log, 1), 0);
    ASSERT_TRUE(eventually([&] { return log.size() == 2; }));
    std::vector<Call> c = log.all();
    EXPECT_EQ(c[0].phase, YARX_TASK_DO);
    EXPECT_EQ(c[1].phase, YARX_TASK_DISCARDED);
    EXPECT_TRUE(c[1].invalid);
    EXPECT_EQ(with_task(id, [](task *t) {
                  t->curr_done_q = -1; // that teardown's call has run
                  t->done_refs = 0;
                  return t->order_n;
              }),
              0u);
    ASSERT_EQ(exec_tag(id, log, 2), 0);
    ASSERT_TRUE(eventually([&] { return log.of_phase(YARX_TASK_DONE).size() == 1; }));
    // The number 2 shows that the discarded operation 1 was taken out of the order. Otherwise this
    // done would be buffered behind it.
    EXPECT_EQ(log.of_phase(YARX_TASK_DONE)[0].seq, 2);
    yarx_ref_destroy(id, 1);
}

// Many operations and exclusive operations with clears among them (and for
// type 4 completion reports), then a destroy while some are still in flight:
// each accepted one ends with exactly one done (or run) or one discarded
// call, whatever its type and done queue.
TEST(TaskChurn, EveryAcceptedOperationEndsOnceThroughClearsAndADestroy)
{
    struct Case {
        int type, serial;
        bool fixed;
    } cases[] = {{0, 0, true},  {1, 1, true},  {2, 0, true},  {0, 0, false}, {2, 0, false},
                 {3, 1, false}, {4, 1, true}, {4, 0, false}, {4, 1, false}};
    // Operation tags run from 1 to 24 * 60 = 1440, far below kExclusiveTag, so the two kinds never
    // share a tag. Round 1 with i = 10 gives tag 71 and exclusive tag 100071.
    constexpr uintptr_t kRounds = 24, kPerRound = 60, kExclusiveTag = 100000;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.serial ? " serial" : "") + (c.fixed ? " fixed" : " dynamic"));
        Queue dq;
        Log log;
        int id = make_task(c.type, c.serial, c.fixed ? dq.id : -1);
        std::vector<uintptr_t> accepted;
        auto round = [&](uintptr_t r) {
            for (uintptr_t i = 0; i < kPerRound; i++) {
                uintptr_t tag = r * kPerRound + i + 1;
                if (exec_tag(id, log, tag) == 0)
                    accepted.push_back(tag);
                // True for i = 10, 30 and 50, so three exclusive operations are added per round.
                // This is the kRounds * 3 in the total below, 1440 + 72 = 1512.
                if (i % 20 == 10 &&
                    yarx_task_exclusive_exec(id, op_fn, 2, (uintptr_t)&log, kExclusiveTag + tag) == 0)
                    accepted.push_back(kExclusiveTag + tag);
            }
            // Type 4: half of them end now, the rest meet the clear or the destroy.
            for (uintptr_t i = 0; c.type == 4 && i < kPerRound / 2; i++)
                EXPECT_EQ(yarx_task_async_done(id), 0);
            // Even rounds leave their unfinished work to run into the next one, so a clear meets
            // operations from two rounds.
            if (r % 2 == 1) {
                EXPECT_EQ(yarx_task_clear(id), 0);
            }
        };
        for (uintptr_t r = 0; r < kRounds; r++) {
            // With a fixed done queue the exec, exclusive and clear calls must come from that
            // queue's thread. on_q returns after the round has run, so accepted needs no lock.
            if (c.fixed)
                on_q(dq.id, [&] { round(r); });
            else
                round(r);
        }
        ASSERT_EQ(accepted.size(), kRounds * kPerRound + kRounds * 3);
        ASSERT_EQ(yarx_ref_destroy(id, 1), 0);
        // Counts the final calls for a tag, done or discarded. An exclusive operation's run is
        // logged with the done phase and so counts as its one end.
        auto ends = [&](uintptr_t tag) {
            size_t n = 0;
            for (const Call &k : log.of_tag(tag))
                n += k.phase != YARX_TASK_DO;
            return n;
        };
        // First waits until each operation has ended at least once. The exact check for 1 comes
        // after the queue has been flushed, so that a late second call would be caught too.
        ASSERT_TRUE(eventually([&] {
            for (uintptr_t tag : accepted)
                if (ends(tag) == 0)
                    return false;
            return true;
        }));
        on_q(dq.id, [] {}); // what was still queued there has run
        for (uintptr_t tag : accepted)
            EXPECT_EQ(ends(tag), 1u) << tag;
        for (const Call &k : log.all())
            if (k.phase == YARX_TASK_DONE && k.tag < kExclusiveTag && c.fixed) {
                EXPECT_EQ(k.qid, dq.id) << k.tag;
            }
    }
}

/* ---- the performance hook ---- */

TEST(TaskHookDeathTest, OperationsAreReportedUnderTheirNames)
{
    // The threadsafe style runs the statement in a freshly started process, so the hook and the
    // threads it sees do not mix with those of other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        // The hook is set as a plain function, so its lambda cannot capture anything. Static
        // variables are reachable without a capture.
        static std::mutex mu;
        static std::vector<std::pair<std::string, int>> seen;
        auto hook = [](const char *name, int disc, uint32_t, uint32_t) {
            std::lock_guard<std::mutex> g(mu);
            seen.push_back({name ? name : "", disc});
        };
        // Each failure has its own exit code, 10 for the hook, 11 for the operation not completing
        // and 12 for wrong counts, so the result tells which step went wrong.
        if (yarx_perf_set_callback(hook) != 0)
            _exit(10);
        int q = yarx_mpq_create(0, 10, "hooked", nullptr, nullptr, nullptr);
        Log log;
        int id = make_task(0, 0, q);
        on_q(q, [&] { exec_tag(id, log, 1); });
        if (!eventually([&] { return log.size() == 2; }))
            _exit(11);
        // op_fn logs from inside the done call, so the report for that call may still be on its
        // way. This and the destroy calls below let the queue finish before the reports are
        // counted.
        on_q(q, [] {});
        yarx_ref_destroy(id, 1);
        yarx_mpq_destroy_wait(q);
        std::lock_guard<std::mutex> g(mu);
        int ops = 0, calls = 0;
        // One operation must give two reports under its own name, for do and done, and two under
        // the name of the internal call that carries them.
        for (auto &s : seen) {
            ops += s.first == "op" && s.second == 0;
            calls += s.first == "__task_sync_op_do_or_done";
        }
        _exit(ops == 2 && calls == 2 ? 0 : 12);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

/* ---- usage errors ---- */

TEST(TaskDeathTest, CallsOffTheFixedDoneQueueAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Op = void (*)(int id);
    // exec has no host thread row because from a thread that runs no queue it is refused with
    // EPERM and does not abort.
    struct Case {
        const char *what;
        Op op;
        bool host_thread;
    } cases[] = {
        {"exec", [](int id) { yarx_task_exec(id, "x", op_fn, 0); }, false},
        {"exclusive exec", [](int id) { yarx_task_exclusive_exec(id, op_fn, 0); }, false},
        {"exclusive exec from a host thread", [](int id) { yarx_task_exclusive_exec(id, op_fn, 0); }, true},
        {"clear", [](int id) { yarx_task_clear(id); }, false},
        {"clear from a host thread", [](int id) { yarx_task_clear(id); }, true},
        {"head removal", [](int id) { yarx_task_remove_waiting_ops_head(id); }, false},
        {"head removal from a host thread", [](int id) { yarx_task_remove_waiting_ops_head(id); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = [&] {
            // EXPECT_DEATH matches its pattern against the child's stderr, so the log has to be
            // sent there for the message to be seen.
            yarx_set_vlog_func(stderr_sink);
            int dq = yarx_mpq_create(0, 100, "dq", nullptr, nullptr, nullptr);
            int id = yarx_task_create(nullptr, nullptr, 0, 0, dq, 0, nullptr);
            if (c.host_thread) {
                // If the call does not abort, the return ends the statement normally and
                // EXPECT_DEATH reports a failure.
                c.op(id);
                return;
            }
            // A live queue that is not the task's done queue, so the call does come from a queue
            // thread, just the wrong one.
            int other = yarx_mpq_create(0, 100, "other", nullptr, nullptr, nullptr);
            on_q(other, [&] { c.op(id); });
        };
        EXPECT_DEATH(run(), "kernel/task/task_[a-z]+.cc:[0-9]+, caller=0x[0-9a-f]+\nthis_mpq_id \\(\\) != "
                            "tsk->curr_done_q");
    }
}

} // namespace
