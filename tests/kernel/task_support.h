// Shared pieces of the task suites: a done queue, gates that hold a phase,
// and a log of the calls operation functions receive.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "kernel/task/task.h"
#include "tests/support/gate.h"
#include "tests/support/helpers.h"
#include "yarx.h"

namespace tasktest {

struct Queue {
    int id;
    explicit Queue(const char *name = "task-dq")
    {
        id = yarx_mpq_create(0, 10000, name, nullptr, nullptr, nullptr);
        EXPECT_NE(id, -1) << "errno " << *yarx_errno_ptr();
    }
    ~Queue()
    {
        if (id != -1)
            yarx_mpq_destroy_wait(id);
    }
};

using testsupport::block_queue;
using testsupport::Gate;

struct Call {
    int phase;
    int64_t seq;
    bool invalid; // got INVALID_REFOBJ
    uintptr_t tag;
    int qid; // the queue it ran on
};

struct Log {
    std::mutex mu;
    std::vector<Call> calls;
    void add(const Call &c)
    {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(c);
    }
    std::vector<Call> all()
    {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
    std::vector<Call> of_phase(int phase)
    {
        std::vector<Call> v;
        for (const Call &c : all())
            if (c.phase == phase)
                v.push_back(c);
        return v;
    }
    std::vector<uintptr_t> tags(int phase)
    {
        std::vector<uintptr_t> v;
        for (const Call &c : of_phase(phase))
            v.push_back(c.tag);
        return v;
    }
    std::vector<int64_t> seqs(int phase)
    {
        std::vector<int64_t> v;
        for (const Call &c : of_phase(phase))
            v.push_back(c.seq);
        return v;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(mu);
        return calls.size();
    }
    // Calls with this tag, in order.
    std::vector<Call> of_tag(uintptr_t tag)
    {
        std::vector<Call> v;
        for (const Call &c : all())
            if (c.tag == tag)
                v.push_back(c);
        return v;
    }
};

// argv: [0] Log *, [1] tag, then optionally [2] a Gate the do phase passes
// first and [3] a Gate the done phase passes first (0: none).
inline void op_fn(refobj *task, int phase, int64_t seq, uintptr_t argc, uintptr_t argv[])
{
    if (argc > 2 && argv[2] && phase == YARX_TASK_DO)
        ((Gate *)argv[2])->pass();
    if (argc > 3 && argv[3] && phase == YARX_TASK_DONE)
        ((Gate *)argv[3])->pass();
    ((Log *)argv[0])->add({phase, seq, (void *)task == YARX_INVALID_REFOBJ, argv[1], yarx_mpq_this()});
}

// Runs fn on the queue's thread and returns once it has run.
inline void on_q(int qid, const std::function<void()> &fn) { on_queue(qid, fn); }

// Reads the task's record under its lock, from a thread that is not its
// done queue's.
template <class F> auto with_task(int id, F f)
{
    task *t = (task *)refobj_get(id);
    EXPECT_NE(t, nullptr);
    os_lock_lock(&t->lock);
    auto r = f(t);
    os_lock_unlock(&t->lock);
    refobj_put(&t->base);
    return r;
}

// On the fixed done queue (the lock rule skips the lock there).
template <class F> auto on_task_queue(int qid, int id, F f)
{
    decltype(f((task *)nullptr)) r{};
    on_q(qid, [&] {
        task *t = (task *)refobj_get(id);
        r = f(t);
        refobj_put(&t->base);
    });
    return r;
}

inline int exec_tag(int id, Log &log, uintptr_t tag, Gate *do_gate = nullptr, Gate *done_gate = nullptr)
{
    return yarx_task_exec(id, "op", op_fn, 4, (uintptr_t)&log, tag, (uintptr_t)do_gate, (uintptr_t)done_gate);
}

} // namespace tasktest
