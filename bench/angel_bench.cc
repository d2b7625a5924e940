// yarx_angel_bench: what the watchdog costs. Linked with the library's
// internal archive, since sampling windows are opened through the internal
// profile_start; yarx-only rows in yarx_bench's line format.
//
//   yarx_angel_bench [--only=NAME,...] [--quick]
//
// sample_busy, sample_sleeping   one instruction-pointer sample (the signal's
//                                round trip) of a spinning or a sleeping thread
// tick_1q, tick_256q             the watchdog's CPU per 1 ms profile tick, with 1
//                                queue, and with 256 queues asleep in their wait
// calls_sampling_off, _on        calls/s one producer gets through to a busy
//                                queue, without and with a sampling window open
// stall_pass_256q                the watchdog's CPU per stall check, 256 queues
// overload_pass_256q             the watchdog's CPU per overload pass, 256 queues
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/mpq/angel.h"
#include "kernel/mpq/angel_profile.h"
#include "kernel/mpq/mpq.h"
#include "line_rows.h"
#include "yarx_util.h"
#include "yarx.h"

namespace {

int make_queue(const char *name) { return benchyarx::make_queue_or_exit(1000000, name); }

std::vector<int> make_queues(int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; i++)
        v.push_back(make_queue("bench-idle"));
    return v;
}

void destroy_all(const std::vector<int> &v)
{
    for (int q : v)
        yarx_mpq_destroy_wait(q);
}

// The running watchdog's CPU time in ns.
uint64_t watchdog_cpu_ns()
{
    __rwlock_rdlock(&mpq_ids.lock);
    const mpq *w = angel_queue();
    clockid_t cid;
    bool ok = w && pthread_getcpuclockid(w->thread->pthread, &cid) == 0;
    __rwlock_rdunlock(&mpq_ids.lock);
    if (!ok) {
        std::fprintf(stderr, "no watchdog\n");
        std::exit(1);
    }
    timespec ts;
    clock_gettime(cid, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// The watchdog's CPU in µs per ms of wall time over secs seconds.
double watchdog_us_per_ms(double secs)
{
    uint64_t c0 = watchdog_cpu_ns();
    double t0 = now_s();
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    double ms = (now_s() - t0) * 1000.0;
    return (double)(watchdog_cpu_ns() - c0) / 1000.0 / ms;
}

/* ---- sampling ---- */

void sample(const char *name, bool spin)
{
    std::atomic<bool> stop{false};
    std::atomic<os_thread *> handle{nullptr};
    std::thread t([&] {
        handle = os_thread_open_self();
        while (!stop.load(std::memory_order_relaxed))
            if (!spin)
                yarx_msleep(100);
    });
    while (!handle)
        std::this_thread::yield();
    long n = quick ? 2000 : 20000, got = 0;
    double t0 = now_s();
    for (long i = 0; i < n; i++)
        got += os_thread_get_pc(handle) != 0;
    double ns = (now_s() - t0) * 1e9 / (double)n;
    stop = true;
    t.join();
    os_thread_handle_put(handle);
    if (got < n / 2)
        std::fprintf(stderr, "# %s: only %ld of %ld samples came back\n", name, got, n);
    emit(name, ns, "ns/sample", false);
}

/* ---- the profile tick ---- */

void tick(const char *name, int queues)
{
    std::vector<int> qs = make_queues(queues);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // all asleep
    profile_start(-1);
    angel_barrier();
    double per_ms = watchdog_us_per_ms(quick ? 0.5 : 2.0);
    profile_stop();
    angel_barrier();
    emit(name, per_ms, "us/tick", false);
    destroy_all(qs);
}

/* ---- a busy queue's call rate ---- */

struct Sink {
    long target, count = 0;
    double t_end = 0;
    std::atomic<bool> done{false};
};

void count_call(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    Sink *s = (Sink *)argv[0];
    if (++s->count == s->target) {
        s->t_end = now_s();
        s->done = true;
    }
}

void calls(const char *name, bool sampling)
{
    int q = make_queue("bench-busy");
    if (sampling) {
        profile_start(-1);
        angel_barrier();
    }
    Sink s;
    s.target = quick ? 200000 : 2000000;
    double t0 = now_s();
    for (long i = 0; i < s.target; i++)
        if (yarx_mpq_queue(q, -1, -1, "bench-call", count_call, 1, (uintptr_t)&s) != 0) {
            std::fprintf(stderr, "yarx_mpq_queue: errno %d\n", *yarx_errno_ptr());
            std::exit(1);
        }
    while (!s.done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (sampling) {
        profile_stop();
        angel_barrier();
    }
    emit(name, (double)s.target / (s.t_end - t0), "calls/s", true);
    yarx_mpq_destroy_wait(q);
}

/* ---- the once-a-second passes ---- */

void quiet_hook(size_t, const yarx_ovl_record *) {}

void passes()
{
    std::vector<int> qs = make_queues(256);
    double secs = quick ? 2.0 : 5.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // µs of CPU per ms is ms per second: one pass of each kind a second.
    double stall = watchdog_us_per_ms(secs) * 1000.0;
    if (wanted("stall_pass_256q"))
        emit("stall_pass_256q", stall, "us/pass", false);
    if (wanted("overload_pass_256q")) {
        yarx_angel_ovl_register(quiet_hook);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        double both = watchdog_us_per_ms(secs) * 1000.0;
        yarx_angel_ovl_unregister(quiet_hook);
        emit("overload_pass_256q", both - stall, "us/pass", false);
    }
    destroy_all(qs);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) {
            quick = true;
        } else if (!strncmp(argv[i], "--only=", 7)) {
            std::string list = argv[i] + 7;
            for (size_t p = 0, c; p <= list.size(); p = c + 1) {
                c = list.find(',', p);
                if (c == std::string::npos)
                    c = list.size();
                if (c > p)
                    only.push_back(list.substr(p, c - p));
            }
        } else {
            std::fprintf(stderr, "usage: %s [--only=NAME,...] [--quick]\n", argv[0]);
            return 2;
        }
    }
    if (wanted("sample_busy"))
        sample("sample_busy", true);
    if (wanted("sample_sleeping"))
        sample("sample_sleeping", false);
    if (wanted("tick_1q"))
        tick("tick_1q", 1);
    if (wanted("tick_256q"))
        tick("tick_256q", 256);
    if (wanted("calls_sampling_off"))
        calls("calls_sampling_off", false);
    if (wanted("calls_sampling_on"))
        calls("calls_sampling_on", true);
    if (wanted("stall_pass_256q") || wanted("overload_pass_256q"))
        passes();
    return 0;
}
