// Sweep paths: timers created, created armed, and armed from another thread,
// on both back ends; the queue sleeps, so an arm must wake it.
#include <string>
#include <vector>

#include "tests/reliability/sweep.h"
#include "tests/reliability/sweep_support.h"
#include "yarx.h"

namespace sweep {
namespace {

void on_timer(int, const int64_t *, uintptr_t, uintptr_t argv[]) { ((Ctx *)argv[0])->ran++; }
void on_timer_gone(uintptr_t, uintptr_t argv[]) { ((Ctx *)argv[0])->finish_runs++; }

int64_t now_tick() { return (int64_t)yarx_tick_now(); }

enum Kind { CREATE, SET_ONESHOT, RESCHED };

int64_t timer_act(Ctx &c, Kind k)
{
    switch (k) {
    case CREATE:
        c.timer = yarx_mpq_create_oneshot_timer(c.q, on_timer, on_timer_gone, 1, &c);
        return c.timer;
    case SET_ONESHOT:
        c.timer = yarx_mpq_set_oneshot_timer(c.q, now_tick(), on_timer, on_timer_gone, 1, &c);
        return c.timer;
    default:
        return yarx_mpq_resched_oneshot_timer(c.timer, now_tick());
    }
}

Path timer_path(const char *name, Kind k, uint32_t flags)
{
    Path p;
    p.name = std::string(name) + (flags & YARX_MPQ_IOCP ? "_iocp" : "_event");
    p.setup = [k, flags](Ctx &c) {
        c.q = make_queue(flags, "sw-timers", &c.q_tid);
        if (k == RESCHED)
            c.timer = yarx_mpq_create_oneshot_timer(c.q, on_timer, on_timer_gone, 1, &c);
        await_asleep(c.q_tid);
    };
    p.act = [k](Ctx &c) { return timer_act(c, k); };
    // A timer created unarmed has nothing to bring about until it is armed.
    p.effect = [k](Ctx &c) { return k == CREATE || c.ran == 1; };
    if (k == CREATE)
        p.verify = [](Ctx &c) {
            yarx_mpq_resched_oneshot_timer(c.timer, now_tick());
            within(kEffectMs, [&] { return c.ran == 1; });
        };
    // The queue's end kills its timers: every timer made runs its destructor once.
    p.teardown = [](Ctx &c) { end_queue(c.q); };
    p.check = [k](Ctx &c, bool ok) {
        return expect_count("firings", c.ran, ok) + expect_count("destructors", c.finish_runs, ok || k == RESCHED);
    };
    return p;
}

std::vector<Path> timer_paths()
{
    std::vector<Path> out;
    for (uint32_t flags : {0u, (uint32_t)YARX_MPQ_IOCP}) {
        out.push_back(timer_path("create_oneshot_timer", CREATE, flags));
        out.push_back(timer_path("set_oneshot_timer", SET_ONESHOT, flags));
        out.push_back(timer_path("resched_oneshot_timer", RESCHED, flags));
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Timer, Sweep, ::testing::ValuesIn(cases_of(timer_paths())), case_name);

} // namespace
} // namespace sweep
