// Continuation contexts: prepared ops and resume functions around the
// propagate operations a call submits, their keys from stack frames, the
// flag rule, the reset after a call, and the limits.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/kernel/task_support.h"
#include "tests/support/log_capture.h"

using namespace tasktest;

namespace {

using Events = std::vector<std::pair<std::string, int>>;

// What ran, in order: prepared ops and resume functions with their flag,
// operations as "do:", "done:" or "disc:" and their name.
struct Trace {
    std::mutex mu;
    Events ev;
    void add(const std::string &what, int flag)
    {
        std::lock_guard<std::mutex> g(mu);
        ev.push_back({what, flag});
    }
    Events all()
    {
        std::lock_guard<std::mutex> g(mu);
        return ev;
    }
    bool has(const std::string &what)
    {
        for (auto &e : all())
            if (e.first == what)
                return true;
        return false;
    }
};

// argv: [0] Trace *, [1] name, [2] result
int prep_fn(int flag, uintptr_t, uintptr_t argv[])
{
    ((Trace *)argv[0])->add((const char *)argv[1], flag);
    return flag ? 0 : (int)(intptr_t)argv[2];
}

// argv: [0] Trace *, [1] name
void resume_fn(int flag, uintptr_t, uintptr_t argv[]) { ((Trace *)argv[0])->add((const char *)argv[1], flag); }

// argv: [0] Trace *, [1] name, [2] Gate the do phase passes (or 0)
void rop_fn(refobj *, int phase, int64_t, uintptr_t, uintptr_t argv[])
{
    if (phase == YARX_TASK_DO && argv[2])
        ((Gate *)argv[2])->pass();
    static const char *const what[] = {"do:", "done:", "disc:"};
    ((Trace *)argv[0])->add(std::string(what[phase]) + (const char *)argv[1], 0);
}

int prepare(void *frame, Trace &tr, const char *name, int result)
{
    return yarx_task_prepare(frame, name, prep_fn, 3, (uintptr_t)&tr, (uintptr_t)name, (uintptr_t)(intptr_t)result);
}

int resume(void *frame, Trace &tr, const char *name)
{
    return yarx_task_resume(frame, name, resume_fn, 2, (uintptr_t)&tr, (uintptr_t)name);
}

int exec(int id, Trace &tr, const char *name, Gate *g = nullptr)
{
    return yarx_task_exec(id, name, rop_fn, 3, (uintptr_t)&tr, (uintptr_t)name, (uintptr_t)g);
}

// Calls fn with the address of a frame `depth` calls below this one.
__attribute__((noinline)) void at_depth(int depth, const std::function<void(void *)> &fn)
{
    volatile char frame[64];
    frame[0] = (char)depth;
    if (depth == 0)
        fn((void *)frame);
    else
        at_depth(depth - 1, fn);
    frame[1] = frame[0]; // keeps this frame alive across the call
}

struct PropagateTask {
    Queue dq;
    int id;
    explicit PropagateTask(int serial = 0)
    {
        id = yarx_task_create(nullptr, nullptr, 0, serial, dq.id, 1, nullptr);
        EXPECT_NE(id, -1);
    }
    ~PropagateTask() { yarx_ref_destroy(id, 1); }
};

/* ---- resume without a submission ---- */

TEST(Resume, WithoutASubmissionRunsAtOnceAfterWhatIsPrepared)
{
    Queue q;
    Trace tr;
    on_q(q.id, [&] {
        volatile int here = 0;
        EXPECT_EQ(resume((void *)&here, tr, "r-alone"), 0);
        EXPECT_EQ(tr.all(), (Events{{"r-alone", 0}}));
        // A failing prepared op from a deeper frame: resume functions at or
        // below its depth get flag 1, shallower ones flag 0.
        at_depth(2, [&](void *frame) { EXPECT_EQ(prepare(frame, tr, "p-fail", -1), 0); });
        EXPECT_EQ(resume((void *)&here, tr, "r-shallow"), 0);
        at_depth(4, [&](void *frame) { EXPECT_EQ(resume(frame, tr, "r-deep"), 0); });
        EXPECT_EQ(resume((void *)&here, tr, "r-shallow-again"), 0);
    });
    EXPECT_EQ(tr.all(),
              (Events{{"r-alone", 0}, {"p-fail", 0}, {"r-shallow", 0}, {"r-deep", 1}, {"r-shallow-again", 0}}));
}

TEST(Resume, PreparedOpsLeftWhenTheCallEndsAreCancelled)
{
    Queue q;
    Trace tr;
    on_q(q.id, [&] {
        volatile int here = 0;
        EXPECT_EQ(prepare((void *)&here, tr, "p1", 0), 0);
        EXPECT_EQ(prepare((void *)&here, tr, "p2", 0), 0);
        EXPECT_TRUE(tr.all().empty());
    });
    EXPECT_EQ(tr.all(), (Events{{"p1", 1}, {"p2", 1}}));
}

/* ---- chains through propagate operations ---- */

TEST(Resume, APreparedOpRunsAtTheLaunchAndTheResumeAfterTheDone)
{
    PropagateTask t;
    Trace tr;
    Gate g;
    on_q(t.dq.id, [&] {
        volatile int here = 0;
        EXPECT_EQ(prepare((void *)&here, tr, "p", 0), 0);
        EXPECT_EQ(exec(t.id, tr, "op", &g), 0);
        EXPECT_EQ(tr.all(), (Events{{"p", 0}})) << "the launch runs it, before the do phase is queued";
        EXPECT_EQ(resume((void *)&here, tr, "r"), 0);
    });
    ASSERT_TRUE(eventually([&] { return g.entered == 1; }));
    EXPECT_FALSE(tr.has("r"));
    g.release();
    ASSERT_TRUE(eventually([&] { return tr.has("r"); }));
    EXPECT_EQ(tr.all(), (Events{{"p", 0}, {"do:op", 0}, {"done:op", 0}, {"r", 0}}));
}

TEST(Resume, AFailedPreparedOpAbortsTheExecAndFailsTheResume)
{
    PropagateTask t;
    Trace tr;
    int r = 0, e = 0;
    on_q(t.dq.id, [&] {
        volatile int here = 0;
        EXPECT_EQ(prepare((void *)&here, tr, "p1", -1), 0);
        EXPECT_EQ(prepare((void *)&here, tr, "p2", 0), 0);
        r = exec(t.id, tr, "op");
        e = *yarx_errno_ptr();
        EXPECT_EQ(resume((void *)&here, tr, "r"), 0);
        EXPECT_FALSE(tr.has("r")) << "the context has a waiter: the function waits for the call's end";
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(e, ECONNABORTED);
    EXPECT_EQ(tr.all(), (Events{{"p1", 0}, {"p2", 1}, {"r", 1}}));
}

TEST(Resume, TwoPropagateExecsWithoutPrepareAreWaitedForBoth)
{
    PropagateTask t;
    Trace tr;
    Gate g1, g2;
    on_q(t.dq.id, [&] {
        volatile int here = 0;
        EXPECT_EQ(exec(t.id, tr, "a", &g1), 0);
        EXPECT_EQ(exec(t.id, tr, "b", &g2), 0);
        EXPECT_EQ(resume((void *)&here, tr, "r"), 0);
    });
    g1.release();
    ASSERT_TRUE(eventually([&] { return tr.has("done:a"); }));
    on_q(t.dq.id, [] {});
    EXPECT_FALSE(tr.has("r"));
    g2.release();
    ASSERT_TRUE(eventually([&] { return tr.has("r"); }));
    EXPECT_EQ(tr.all().back(), (std::pair<std::string, int>{"r", 0}));
}

// argv: [0] Trace *, [1] name, [2] task id, [3] Gate for the operation it submits
void resume_submits(int flag, uintptr_t, uintptr_t argv[])
{
    Trace *tr = (Trace *)argv[0];
    tr->add((const char *)argv[1], flag);
    EXPECT_EQ(exec((int)argv[2], *tr, "b", (Gate *)argv[3]), 0);
}

TEST(Resume, AResumeFunctionThatSubmitsHoldsBackTheOnesAfterIt)
{
    PropagateTask t;
    Trace tr;
    Gate gb;
    on_q(t.dq.id, [&] {
        volatile int here = 0;
        EXPECT_EQ(exec(t.id, tr, "a"), 0);
        EXPECT_EQ(yarx_task_resume((void *)&here, "r1", resume_submits, 4, (uintptr_t)&tr, (uintptr_t) "r1",
                                   (uintptr_t)t.id, (uintptr_t)&gb),
                  0);
        EXPECT_EQ(resume((void *)&here, tr, "r2"), 0);
    });
    ASSERT_TRUE(eventually([&] { return gb.entered == 1; }));
    on_q(t.dq.id, [] {});
    EXPECT_TRUE(tr.has("r1"));
    EXPECT_FALSE(tr.has("r2")) << "r2 waits for the operation r1 submitted";
    gb.release();
    ASSERT_TRUE(eventually([&] { return tr.has("r2"); }));
    Events ev = tr.all();
    EXPECT_EQ(ev[ev.size() - 2].first, "done:b");
    EXPECT_EQ(ev.back(), (std::pair<std::string, int>{"r2", 0}));
}

TEST(Resume, AWaitingOperationRunsItsPreparedOpsWhenItLaunches)
{
    PropagateTask t(1);
    Trace tr;
    Gate g;
    on_q(t.dq.id, [&] { EXPECT_EQ(exec(t.id, tr, "first", &g), 0); });
    on_q(t.dq.id, [&] {
        volatile int here = 0;
        EXPECT_EQ(prepare((void *)&here, tr, "p", -1), 0);
        EXPECT_EQ(exec(t.id, tr, "second"), 0) << "it waits behind the first";
        EXPECT_EQ(resume((void *)&here, tr, "r"), 0);
    });
    EXPECT_FALSE(tr.has("p"));
    g.release();
    ASSERT_TRUE(eventually([&] { return tr.has("r"); }));
    EXPECT_EQ(tr.all(), (Events{{"do:first", 0}, {"done:first", 0}, {"p", 0}, {"disc:second", 0}, {"r", 1}}));
}

/* ---- limits ---- */

int prepare_args(void *frame, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = yarx_task_prepare_args(frame, "x", prep_fn, argc, ap);
    va_end(ap);
    return r;
}

int resume_args(void *frame, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = yarx_task_resume_args(frame, "x", resume_fn, argc, ap);
    va_end(ap);
    return r;
}

TEST(Resume, LimitsAndCallsFromAThreadWithoutAQueue)
{
    Queue q;
    Trace tr;
    volatile int here = 0;
    void *frame = (void *)&here;
    EXPECT_EQ(errno_after(prepare(frame, tr, "p", 0)), EPERM);
    EXPECT_EQ(errno_after(resume(frame, tr, "r")), EPERM);
    on_q(q.id, [&] {
        std::vector<uintptr_t> words(100, 0);
        words[0] = (uintptr_t)&tr;
        words[1] = (uintptr_t) "wide";
        EXPECT_EQ(yarx_task_prepare_argv(frame, "wide", prep_fn, 100, words.data()), 0);
        EXPECT_EQ(errno_after(yarx_task_prepare(frame, "x", prep_fn, 65)), E2BIG);
        EXPECT_EQ(errno_after(yarx_task_resume(frame, "x", resume_fn, 65)), E2BIG);
        EXPECT_EQ(errno_after(prepare_args(frame, 65)), E2BIG);
        EXPECT_EQ(errno_after(resume_args(frame, 65)), E2BIG);
        EXPECT_EQ(errno_after(yarx_task_prepare(frame, "x", nullptr, 0)), EINVAL);
        EXPECT_EQ(errno_after(yarx_task_resume_argv(frame, "x", resume_fn, 1, nullptr)), EINVAL);
    });
    EXPECT_EQ(tr.all(), (Events{{"wide", 1}}));
}

/* ---- usage errors ---- */

TEST(ResumeDeathTest, AnExecAfterPreparesAndAPropagateSubmissionAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool same_task : {true, false}) {
        SCOPED_TRACE(same_task);
        auto run = [&] {
            yarx_set_vlog_func(stderr_sink);
            Trace tr;
            int dq = yarx_mpq_create(0, 100, "dq", nullptr, nullptr, nullptr);
            int a = yarx_task_create(nullptr, nullptr, 0, 0, dq, 1, nullptr);
            int b = yarx_task_create(nullptr, nullptr, 0, 0, dq, 0, nullptr);
            on_q(dq, [&] {
                volatile int here = 0;
                prepare((void *)&here, tr, "p", 0);
                exec(a, tr, "first");
                exec(same_task ? a : b, tr, "second");
            });
        };
        EXPECT_DEATH(run(), "kernel/task/task_exec.cc:[0-9]+, caller=0x[0-9a-f]+\nctx->prepared_n && "
                            "ctx->submitted_n");
    }
}

} // namespace
