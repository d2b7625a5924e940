// Shared pieces of the benchmark: sizes, clocks, result lines, and the
// consumer side of the posted-call workloads, which every system drives the
// same way.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Every size comes from the command line; the defaults run in seconds.
struct Params {
    long calls = 2000000;       // posted calls per run (split over the producers)
    long yarx_max = 1000000;    // yarx queue bound for the calls_* workloads
    long rt = 50000;            // synchronous round trips
    long timers = 20000;        // one-shot timers armed and fired
    long timer_spread_ms = 200; // their due times spread over this many ms
    long timer_ops = 1000000;   // arm+cancel pairs
    long timer_background = 1000; // far-off timers kept armed during arm+cancel
    long pingpong = 50000;      // TCP 64-byte round trips
    long bulk_mib = 1024;       // TCP bulk transfer size
    long udp = 50000;           // UDP 64-byte echo round trips
    long lock_ops = 20000000;   // uncontended lock/unlock pairs
    long module_ops = 20000000; // get+put pairs of a registered module
    long rw_threads = 8;        // reader-writer workload threads
    long rw_ops = 1000000;      // operations per reader-writer thread
    long write_pct = 1;         // percentage of writes in the reader-writer workload
    long max_secs = 20;         // time bound of each network workload (it stops early)
    long barriers = 20000;      // pool barriers per barrier run
    long http_msgs = 1000000;   // HTTP messages parsed per run
    long psb_mib = 2000;        // 1 MiB packet-buffer chains written per run
    long resolves = 20000;      // host-name resolutions of "localhost"
    long refreshes = 20000;     // route refreshes on the subscriber queue
    long task_ops = 1000000;    // task operations per throughput run
    long task_batch = 1000;     // operations submitted at once in those runs
    long task_rt = 20000;       // exec-to-done latency samples
    long file_reads = 200000;   // 4 KiB reads per file run
};
extern Params P;

inline double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline uint64_t thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// One result of a child run, sent to the parent on the child's stdout.
void emit(const char *metric, double value, const char *unit, bool higher_is_better);
// A run that could not be done; the parent prints it as a failure.
void emit_fail(const char *metric, const char *unit, bool higher_is_better, const char *why);

// Sorts samples and returns {mean, median, p99}.
struct Stats {
    double mean, median, p99;
};
Stats stats(std::vector<double> &v);

// A one-way flag with a blocking wait. The store is sequentially consistent:
// notify_all skips the wake-up when it sees no waiter, and with a release
// store its look at the waiter count may pass the store on x86, so a waiter
// that has just checked the flag would sleep for ever.
struct Flag {
    std::atomic<int> v{0};
    void set()
    {
        v.store(1, std::memory_order_seq_cst);
        v.notify_all();
    }
    void wait()
    {
        while (!v.load(std::memory_order_acquire))
            v.wait(0, std::memory_order_acquire);
    }
    bool is_set() const { return v.load(std::memory_order_acquire) != 0; }
};

// The consumer of the posted-call workloads: runs on the loop or queue
// thread only, counts calls and stamps the time of the last one.
struct CallSink {
    long target = 0;
    long count = 0;
    uintptr_t sum = 0;
    double t_end = 0;
    Flag done;
};

inline void consume(CallSink *s, uintptr_t v)
{
    s->sum += v;
    if (++s->count == s->target) {
        s->t_end = now_s();
        s->done.set();
    }
}

// Runs `producers` threads that together post sink->target calls through
// post(i); returns calls per second from the release of the producers to the
// last call run.
template <class Post>
double run_producers(int producers, CallSink *sink, Post post)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    long per = sink->target / producers;
    std::vector<std::thread> th;
    for (int p = 0; p < producers; p++) {
        long n = p == producers - 1 ? sink->target - per * (producers - 1) : per;
        th.emplace_back([&, n] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (long i = 0; i < n; i++)
                post((uintptr_t)i);
        });
    }
    while (ready.load() < producers)
        std::this_thread::yield();
    double t0 = now_s();
    go.store(true, std::memory_order_release);
    for (auto &t : th)
        t.join();
    sink->done.wait();
    return (double)sink->target / (sink->t_end - t0);
}

// Due time of timer i in the timer workloads, in ms from the arming.
inline int64_t timer_delay_ms(long i)
{
    return 20 + (int64_t)(((uint64_t)i * 7919u) % (uint64_t)P.timer_spread_ms);
}

// Round-trip samples: warm-up then P.rt timed calls of rt(); emits the
// mean, median and 99th percentile in microseconds.
template <class Rt>
void run_roundtrips(Rt rt)
{
    for (int i = 0; i < 1000; i++)
        rt();
    std::vector<double> us;
    us.reserve((size_t)P.rt);
    for (long i = 0; i < P.rt; i++) {
        auto t0 = std::chrono::steady_clock::now();
        rt();
        auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    Stats s = stats(us);
    emit("roundtrip_mean", s.mean, "us", false);
    emit("roundtrip_median", s.median, "us", false);
    emit("roundtrip_p99", s.p99, "us", false);
}

// Per-system entry points: run one workload group in this (child) process.
// Return 0 when done, 2 when the system does not have the group.
int run_yarx(const std::string &group);
int run_uv(const std::string &group);
int run_asio(const std::string &group);
int run_locks(const std::string &group, const std::string &system);
int run_http(const std::string &group, const std::string &system);
int run_psb(const std::string &group);
int run_task(const std::string &group);
int run_objects(const std::string &group);

} // namespace bench
