// The yarx side: posted calls, synchronous calls and timers on queue threads.
#include <yarx.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "common.h"

namespace bench {
namespace {

int make_queue(long max, const char *name)
{
    int q = yarx_mpq_create(0, (int)max, name, nullptr, nullptr, nullptr);
    if (q == -1) {
        std::fprintf(stderr, "yarx_mpq_create(max=%ld): errno %d\n", max, *yarx_errno_ptr());
        std::exit(1);
    }
    return q;
}

void call_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[]) { consume((CallSink *)argv[0], argv[1]); }

void noop_fn(const int64_t *, void *, uintptr_t, uintptr_t[]) {}

using Fn = std::function<void()>;
void run_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[]) { (*(Fn *)argv[0])(); }

// Runs fn on the queue's thread and returns when it has run.
void on_queue(int qid, Fn fn)
{
    if (yarx_mpq_call(qid, -1, "bench-on-queue", run_fn, 1, (uintptr_t)&fn) != 0) {
        std::fprintf(stderr, "yarx_mpq_call: errno %d\n", *yarx_errno_ptr());
        std::exit(1);
    }
}

void calls(const char *metric, int producers, long max)
{
    int q = make_queue(max, "bench-calls");
    CallSink sink;
    sink.target = P.calls;
    double rate = run_producers(producers, &sink, [&](uintptr_t i) {
        if (yarx_mpq_queue(q, -1, -1, "bench-call", call_fn, 2, (uintptr_t)&sink, i) != 0) {
            std::fprintf(stderr, "yarx_mpq_queue: errno %d\n", *yarx_errno_ptr());
            std::exit(1);
        }
    });
    emit(metric, rate, "calls/s", true);
    yarx_mpq_destroy_wait(q);
}

void roundtrip()
{
    int q = make_queue(10000, "bench-rt");
    run_roundtrips([&] { yarx_mpq_call(q, -1, "bench-rt", noop_fn, 0); });
    yarx_mpq_destroy_wait(q);
}

// ---- timers ----
// Timer ids may be negative (the generation fills the top bits): only -1 is an error.

struct FireState {
    long n = 0, fired = 0;
    uint64_t cpu_end = 0;
    Flag done;
};

void fire_cb(int timer_id, const int64_t *, uintptr_t, uintptr_t argv[])
{
    FireState *s = (FireState *)argv[0];
    yarx_mpq_kill_timer(timer_id); // a fired one-shot timer stays alive until killed
    if (++s->fired == s->n) {
        s->cpu_end = thread_cpu_ns();
        s->done.set();
    }
}

void never_cb(int, const int64_t *, uintptr_t, uintptr_t[]) {}

void timer_fire()
{
    int q = make_queue(10000, "bench-timers");
    FireState s;
    s.n = P.timers;
    double arm_ns = 0;
    uint64_t cpu0 = 0;
    bool ok = true;
    on_queue(q, [&] {
        int64_t base = (int64_t)yarx_tick_now();
        double t0 = now_s();
        for (long i = 0; i < s.n; i++) {
            if (yarx_mpq_set_oneshot_timer(q, base + timer_delay_ms(i), fire_cb, nullptr, 1, (uintptr_t)&s) == -1) {
                std::fprintf(stderr, "yarx_mpq_set_oneshot_timer #%ld: errno %d\n", i, *yarx_errno_ptr());
                ok = false;
                s.n = s.fired = 0;
                return;
            }
        }
        arm_ns = (now_s() - t0) * 1e9 / (double)s.n;
        cpu0 = thread_cpu_ns();
    });
    if (!ok) {
        emit_fail("timer_arm", "ns/timer", false, "set_oneshot_timer_failed");
        emit_fail("timer_fire", "ns/timer", false, "set_oneshot_timer_failed");
        yarx_mpq_destroy_wait(q);
        return;
    }
    s.done.wait();
    emit("timer_arm", arm_ns, "ns/timer", false);
    emit("timer_fire", (double)(s.cpu_end - cpu0) / (double)s.n, "ns/timer", false);
    yarx_mpq_destroy_wait(q);
}

void timer_cancel()
{
    int q = make_queue(10000, "bench-timers");
    double new_ns = 0, reuse_ns = 0;
    bool ok = true;
    on_queue(q, [&] {
        int64_t base = (int64_t)yarx_tick_now();
        for (long i = 0; i < P.timer_background && ok; i++)
            if (yarx_mpq_set_oneshot_timer(q, base + 3600000 + i * 7, never_cb, nullptr, 0) == -1) {
                std::fprintf(stderr, "background timer #%ld: errno %d\n", i, *yarx_errno_ptr());
                ok = false;
            }
        // A new timer each time: arm, then kill (which disarms and frees).
        double t0 = now_s();
        for (long i = 0; i < P.timer_ops && ok; i++) {
            int id = yarx_mpq_set_oneshot_timer(q, base + 1000 + (i & 1023), never_cb, nullptr, 0);
            if (id == -1 || yarx_mpq_kill_timer(id) != 0) {
                std::fprintf(stderr, "new timer #%ld (id %d): errno %d\n", i, id, *yarx_errno_ptr());
                ok = false;
            }
        }
        new_ns = (now_s() - t0) * 1e9 / (double)P.timer_ops;
        // One timer re-armed and cancelled.
        int id = yarx_mpq_create_oneshot_timer(q, never_cb, nullptr, 0);
        if (id == -1)
            ok = false;
        t0 = now_s();
        for (long i = 0; i < P.timer_ops && ok; i++) {
            if (yarx_mpq_resched_oneshot_timer(id, base + 1000 + (i & 1023)) != 0 || yarx_mpq_cancel_timer(id) != 0)
                ok = false;
        }
        reuse_ns = (now_s() - t0) * 1e9 / (double)P.timer_ops;
        if (!ok)
            std::fprintf(stderr, "yarx timer arm/cancel failed: errno %d\n", *yarx_errno_ptr());
    });
    if (ok) {
        emit("timer_arm_cancel_new", new_ns, "ns/op", false);
        emit("timer_arm_cancel_reuse", reuse_ns, "ns/op", false);
    } else {
        emit_fail("timer_arm_cancel_new", "ns/op", false, "timer_call_failed");
        emit_fail("timer_arm_cancel_reuse", "ns/op", false, "timer_call_failed");
    }
    yarx_mpq_destroy_wait(q);
}

} // namespace

int run_yarx(const std::string &g)
{
    if (g == "calls_1p")
        calls("calls_1p", 1, P.yarx_max);
    else if (g == "calls_1p_max10k")
        calls("calls_1p_max10k", 1, 10000);
    else if (g == "calls_4p")
        calls("calls_4p", 4, P.yarx_max);
    else if (g == "calls_4p_max10k")
        calls("calls_4p_max10k", 4, 10000);
    else if (g == "roundtrip")
        roundtrip();
    else if (g == "timer_fire")
        timer_fire();
    else if (g == "timer_cancel")
        timer_cancel();
    else
        return 2;
    return 0;
}

} // namespace bench
