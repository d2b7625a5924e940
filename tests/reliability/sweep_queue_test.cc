// Sweep paths: queue creation, and the call families in every form, with
// and without a done queue, on both back ends.
#include <cstring>
#include <string>
#include <vector>

#include "tests/reliability/sweep.h"
#include "tests/reliability/sweep_support.h"
#include "yarx.h"

namespace sweep {
namespace {

/* ---- creation ---- */

int count_init(void *arg)
{
    ((Ctx *)arg)->init_runs++;
    return 0;
}

void count_finish(void *arg) { ((Ctx *)arg)->finish_runs++; }

void count_call(const int64_t *, void *, uintptr_t, uintptr_t argv[]) { ((Ctx *)argv[0])->ran++; }

Path thread_path(const char *name, uint32_t flags)
{
    Path p;
    p.name = name;
    p.thread_layer = true;
    p.setup = [](Ctx &) {};
    p.act = [flags](Ctx &c) {
        c.made = yarx_mpq_create_flags(flags, 0, 100, "sw-made", count_init, count_finish, &c);
        return (int64_t)c.made;
    };
    p.effect = [](Ctx &c) { return c.init_runs == 1; };
    p.verify = [](Ctx &c) { yarx_mpq_call(c.made, -1, "verify", count_call, 1, &c); };
    p.teardown = [](Ctx &c) { end_queue(c.made); };
    // finish pairs with every attempt: at the end of the queue, or at once when it could not start.
    p.check = [](Ctx &c, bool ok) {
        return expect_count("init", c.init_runs, ok) + expect_count("finish", c.finish_runs, 1) + expect_count("calls", c.ran, ok);
    };
    return p;
}

// The adopting thread runs its own queue: a call queued to it runs in its loop.
Path adopt_path()
{
    Path p;
    p.name = "create_current";
    p.thread_layer = true;
    p.setup = [](Ctx &) {};
    p.act = [](Ctx &c) {
        c.made = yarx_mpq_create_current();
        return (int64_t)c.made;
    };
    p.effect = [](Ctx &c) { return yarx_mpq_this() == c.made; };
    p.verify = [](Ctx &c) {
        yarx_mpq_queue(c.made, -1, -1, "verify", count_call, 1, &c);
        yarx_mpq_destroy(c.made);
        yarx_mpq_loop();
        c.made = -1;
    };
    p.teardown = [](Ctx &c) { end_queue(c.made); };
    p.check = [](Ctx &c, bool ok) { return expect_count("calls", c.ran, ok) + expect_count("left", yarx_mpq_this(), -1); };
    return p;
}

/* ---- calls ---- */

enum Family { CALL, QUEUE, RUN };
enum Form { VARIADIC, ARGV, DATA };

struct CallSpec {
    Family family;
    Form form;
    bool done;
    uint32_t flags;
};

// argv[0] (or the first bytes of a data call) is the Ctx; the second run of
// a call with a done queue is the one without a done id.
void on_call(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    Ctx *c;
    memcpy(&c, argv, sizeof c);
    if (c->dq > 0 && yarx_mpq_run_func_done_qid() == -1)
        c->done_ran++;
    else
        c->ran++;
}

int send_call(Ctx &c, const CallSpec &s)
{
    uintptr_t w[2] = {(uintptr_t)&c, 7};
    int d = s.done ? c.dq : -1;
    const char *n = "sweep";
    switch (s.family * 3 + s.form) {
    case CALL * 3 + VARIADIC: return yarx_mpq_call(c.q, -1, n, on_call, 2, &c, 7);
    case CALL * 3 + ARGV: return yarx_mpq_call_argv(c.q, -1, n, on_call, 2, w);
    case CALL * 3 + DATA: return yarx_mpq_call_data(c.q, -1, n, on_call, sizeof w, w);
    case QUEUE * 3 + VARIADIC: return yarx_mpq_queue(c.q, d, -1, n, on_call, 2, &c, 7);
    case QUEUE * 3 + ARGV: return yarx_mpq_queue_argv(c.q, d, -1, n, on_call, 2, w);
    case QUEUE * 3 + DATA: return yarx_mpq_queue_data(c.q, d, -1, n, on_call, sizeof w, w);
    case RUN * 3 + VARIADIC: return yarx_mpq_run(c.q, d, -1, n, on_call, 2, &c, 7);
    case RUN * 3 + ARGV: return yarx_mpq_run_argv(c.q, d, -1, n, on_call, 2, w);
    default: return yarx_mpq_run_data(c.q, d, -1, n, on_call, sizeof w, w);
    }
}

std::string call_name(const CallSpec &s)
{
    static const char *fam[] = {"call", "queue", "run"}, *form[] = {"", "_argv", "_data"};
    return std::string(fam[s.family]) + form[s.form] + (s.done ? "_done" : "") +
           (s.flags & YARX_MPQ_IOCP ? "_iocp" : "_event");
}

Path call_path(CallSpec s)
{
    Path p;
    p.name = call_name(s);
    p.setup = [s](Ctx &c) {
        c.q = make_queue(s.flags, "sw-target", &c.q_tid);
        if (s.done)
            c.dq = make_queue(s.flags, "sw-done", &c.dq_tid);
        // Asleep: a sender must wake them.
        await_asleep(c.q_tid);
        if (s.done)
            await_asleep(c.dq_tid);
    };
    p.act = [s](Ctx &c) { return (int64_t)send_call(c, s); };
    p.effect = [s](Ctx &c) { return c.ran == 1 && c.done_ran == (int)s.done; };
    p.teardown = [](Ctx &c) {
        end_queue(c.q);
        end_queue(c.dq);
    };
    p.check = [s](Ctx &c, bool ok) {
        return expect_count("runs", c.ran, ok) + expect_count("done runs", c.done_ran, ok && s.done);
    };
    return p;
}

std::vector<Path> queue_paths()
{
    std::vector<Path> out = {thread_path("create", 0), thread_path("create_flags_iocp", YARX_MPQ_IOCP), adopt_path()};
    for (uint32_t flags : {0u, (uint32_t)YARX_MPQ_IOCP})
        for (Family f : {CALL, QUEUE, RUN})
            for (Form form : {VARIADIC, ARGV, DATA})
                for (bool done : {false, true})
                    if (!(f == CALL && done)) // a synchronous call has no done queue
                        out.push_back(call_path({f, form, done, flags}));
    return out;
}

INSTANTIATE_TEST_SUITE_P(Queue, Sweep, ::testing::ValuesIn(cases_of(queue_paths())), case_name);

} // namespace
} // namespace sweep
