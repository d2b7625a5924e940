// A sleeping I/O queue with the heap exhausted: what was accepted must still
// run, and the queue must still end. Record caches are warmed first and the
// watchdog has settled, so the only allocation left on each path is the
// queue's wake-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "tests/reliability/failalloc.h"
#include "tests/reliability/sweep.h"
#include "tests/reliability/sweep_support.h"
#include "yarx.h"

namespace sweep {
namespace {

enum Exit { SOUND = 0, NEVER_RAN = 1, DESTROY_HUNG = 2 };

struct Action {
    const char *name;
    std::function<void(Ctx &)> setup;  // the queue exists and is warm
    std::function<int(Ctx &)> act;     // with every allocation refused; 0 when accepted
    std::function<bool(Ctx &)> effect;
};

void count_call(const int64_t *, void *, uintptr_t, uintptr_t argv[]) { ((Ctx *)argv[0])->ran++; }
void count_timer(int, const int64_t *, uintptr_t, uintptr_t argv[]) { ((Ctx *)argv[0])->ran++; }

// A pipe with "ping" waiting, registered with q but not attached.
void idle_reader(Ctx &c)
{
    int p[2];
    pipe2(p, O_CLOEXEC);
    c.fd = p[0];
    c.peer = p[1];
    write(c.peer, "ping", 4);
    yarx_mpq_add_fd(c.q, c.fd, 0, 1024, YARX_FD_DEFAULT_READ, nullptr, nullptr, count_data, count_event, 1,
                    (uintptr_t)&c);
}

// One fd attached and closed: the port's handle slots for low numbers exist from then on.
void warm_port(Ctx &c)
{
    int p[2];
    pipe2(p, O_CLOEXEC);
    yarx_mpq_add_fd(c.q, p[0], 1, 64, YARX_FD_DEFAULT_READ, nullptr, nullptr, count_data, nullptr, 1,
                    (uintptr_t)&c);
    yarx_close(p[0]);
    close(p[1]);
}

const Action kActions[] = {
    {"destroy_wait", [](Ctx &) {}, [](Ctx &) { return -1; }, [](Ctx &) { return true; }},
    {"queue_call", [](Ctx &) {},
     [](Ctx &c) { return yarx_mpq_queue(c.q, -1, -1, "late", count_call, 1, &c); },
     [](Ctx &c) { return c.ran == 1; }},
    {"timer_arm_from_another_thread",
     [](Ctx &c) { c.timer = yarx_mpq_create_oneshot_timer(c.q, count_timer, nullptr, 1, &c); },
     [](Ctx &c) { return yarx_mpq_resched_oneshot_timer(c.timer, (int64_t)yarx_tick_now()); },
     [](Ctx &c) { return c.ran == 1; }},
    {"fd_enable", [](Ctx &c) { warm_port(c); idle_reader(c); },
     [](Ctx &c) { return yarx_mpq_enable_fd(c.fd); },
     [](Ctx &c) { return c.bytes == 4; }},
};

// Returns whether destroy_wait came back within the deadline.
bool bounded_destroy(int qid)
{
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread([qid, returned] {
        yarx_mpq_destroy_wait(qid);
        *returned = true;
    }).detach();
    return within(2000, [&] { return returned->load(); });
}

[[noreturn]] void exhaust_and_end(const Action &a)
{
    Ctx c;
    c.q = make_queue(YARX_MPQ_IOCP, "sw-exhausted", &c.q_tid);
    a.setup(c);
    // The sender's record cache: a call made and run leaves its record to reuse.
    yarx_mpq_call(c.q, -1, "warm", count_call, 1, &c);
    c.ran = 0;
    await_asleep(c.q_tid);
    // Asleep, the watchdog has run what the queue's creation sent it (the
    // arming of its stall timer, which allocates).
    if (uint32_t w = watchdog_tid())
        await_asleep(w);
    failalloc::arm(1, failalloc::Mode::from_then_on);
    int code = SOUND;
    if (a.act(c) == 0 && !within(kEffectMs, [&] { return a.effect(c); })) {
        fprintf(stderr, "%s: accepted, no effect in %d ms\n", a.name, kEffectMs);
        code |= NEVER_RAN;
    }
    if (!bounded_destroy(c.q)) {
        fprintf(stderr, "%s: destroy_wait still waiting after 2000 ms\n", a.name);
        code |= DESTROY_HUNG;
    }
    fflush(stderr);
    _exit(code);
}

void PrintTo(const Action &a, std::ostream *os) { *os << a.name; }

class ExhaustedHeap : public ::testing::TestWithParam<Action> {};

TEST_P(ExhaustedHeap, AcceptedWorkRunsAndTheQueueEnds)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(exhaust_and_end(GetParam()), ::testing::ExitedWithCode(SOUND), "");
}

INSTANTIATE_TEST_SUITE_P(OnASleepingIoQueue, ExhaustedHeap, ::testing::ValuesIn(kActions),
                         [](const ::testing::TestParamInfo<Action> &i) { return std::string(i.param.name); });

} // namespace
} // namespace sweep
