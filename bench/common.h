// Shared pieces of the benchmark: sizes, clocks, result lines, and the
// consumer side of the posted-call workloads, which every system drives the
// same way.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Every size comes from the command line; the defaults run in seconds.
struct Params {
    long calls = 1000000;       // posted calls per run (split over the producers)
    long yarx_max = 1000000;    // yarx queue bound of the unbounded calls_* rows (at least calls)
    long bound = 10000;         // queue bound of the bounded calls_*_max10k rows, every system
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
    long pin = 0;               // 1: loop and producer threads on fixed processors
    long low_secs = 5;          // the low-rate run's length
    long low_hz = 1000;         // its calls per second
    long wake = 2000;           // calls to a sleeping queue timed
    long wake_gap_us = 2000;    // the sleep before each, long past any spinning
    long idle = 1000;           // idle queues and idle connections measured
    long conns = 4000;          // concurrent connections of the echo run
    long conn_rounds = 10;      // messages each of them echoes
    long conn_max = 16384;      // largest message, bytes (sizes are random from 1)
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

inline int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// The process's CPU time so far (every thread, user and system), seconds.
inline double process_cpu_s()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec +
           ((double)ru.ru_utime.tv_usec + (double)ru.ru_stime.tv_usec) / 1e6;
}

// The resident set now, KiB.
long rss_now_kb();

// With --pin=1 the calling thread stays on one processor: loop threads take
// slots 0, 1, ... and producer or host threads slots from PIN_SENDERS, the
// same for every system. Slot k is the k-th processor the run may use (all
// of them, or those a taskset gave), so a run confined to a few processors
// stays there.
#define PIN_SENDERS 8
inline void pin_slot(int slot)
{
    if (!P.pin)
        return;
    // Taken before the first thread is pinned: threads inherit their maker's set.
    static const cpu_set_t allowed = [] {
        cpu_set_t a;
        if (sched_getaffinity(0, sizeof a, &a) != 0)
            CPU_ZERO(&a);
        return a;
    }();
    if (CPU_COUNT(&allowed) == 0)
        return;
    int k = slot % CPU_COUNT(&allowed), cpu = 0;
    for (; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed) && k-- == 0)
            break;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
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

// The bound of a peer's bounded rows, kept the way a user of libuv or Asio
// would: a count of calls posted and not yet run, a sender that finds it at
// the bound waits on a condition, and the loop thread signals it when it
// frees a place while someone waits.
struct Bound {
    long max = 0;
    std::atomic<long> queued{0};
    std::atomic<int> waiting{0};
    std::mutex m;
    std::condition_variable room;

    void take()
    {
        long n = queued.load(std::memory_order_relaxed);
        for (;;) {
            if (n < max) {
                if (queued.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst, std::memory_order_relaxed))
                    return;
                continue;
            }
            std::unique_lock<std::mutex> l(m);
            waiting.fetch_add(1, std::memory_order_seq_cst);
            while ((n = queued.load(std::memory_order_seq_cst)) >= max)
                room.wait(l);
            waiting.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    void give()
    {
        queued.fetch_sub(1, std::memory_order_seq_cst);
        if (waiting.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> g(m);
            room.notify_one();
        }
    }
};

// The consumer of the posted-call workloads: runs on the loop or queue
// thread only, counts calls and stamps the time of the last one; frees the
// call's place in a peer's bound.
struct CallSink {
    long target = 0;
    long count = 0;
    uintptr_t sum = 0;
    double t_end = 0;
    Bound *bound = nullptr;
    Flag done;
};

inline void consume(CallSink *s, uintptr_t v)
{
    s->sum += v;
    if (++s->count == s->target) {
        s->t_end = now_s();
        s->done.set();
    }
    if (s->bound)
        s->bound->give();
}

// Starts n threads running body(k) together and returns the time of their
// release; the threads are joined before it returns.
template <class Body>
double run_threads(int n, Body body)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> th;
    for (int k = 0; k < n; k++) {
        th.emplace_back([&, k] {
            pin_slot(PIN_SENDERS + k);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            body(k);
        });
    }
    while (ready.load() < n)
        std::this_thread::yield();
    double t0 = now_s();
    go.store(true, std::memory_order_release);
    for (auto &t : th)
        t.join();
    return t0;
}

// Runs `producers` threads that together post sink->target calls through
// post(i); returns calls per second from the release of the producers to the
// last call run.
template <class Post>
double run_producers(int producers, CallSink *sink, Post post)
{
    long per = sink->target / producers;
    double t0 = run_threads(producers, [&](int p) {
        long n = p == producers - 1 ? sink->target - per * (producers - 1) : per;
        for (long i = 0; i < n; i++)
            post((uintptr_t)i);
    });
    sink->done.wait();
    return (double)sink->target / (sink->t_end - t0);
}

// Fan-out: FANOUT senders each post to all FANOUT queues in turn (sender s
// sends its k-th call to queue (s + k) % FANOUT); post(q, i). Sets each
// sink's target and returns calls per second until the last sink is done.
#define FANOUT 8
template <class Post>
double run_fanout(CallSink *sinks, Post post)
{
    long per = P.calls / FANOUT / FANOUT * FANOUT; // each sender's count; each queue's too
    for (int q = 0; q < FANOUT; q++)
        sinks[q].target = per;
    double t0 = run_threads(FANOUT, [&](int s) {
        for (long k = 0; k < per; k++)
            post((int)((s + k) % FANOUT), (uintptr_t)k);
    });
    double t_end = 0;
    for (int q = 0; q < FANOUT; q++) {
        sinks[q].done.wait();
        t_end = std::max(t_end, sinks[q].t_end);
    }
    return (double)per * FANOUT / (t_end - t0);
}

// The low rate: one sender posts P.low_hz calls a second for P.low_secs
// seconds, each at its own due time; emits the CPU seconds the whole process
// used meanwhile (sender, loop and any helper thread).
template <class Post>
void run_low_rate(CallSink *sink, Post post)
{
    long n = P.low_hz * P.low_secs;
    sink->target = n;
    double cpu0 = process_cpu_s();
    std::thread th([&] {
        pin_slot(PIN_SENDERS);
        timespec due;
        clock_gettime(CLOCK_MONOTONIC, &due);
        long step = 1000000000L / (P.low_hz > 0 ? P.low_hz : 1);
        for (long i = 0; i < n; i++) {
            due.tv_nsec += step;
            while (due.tv_nsec >= 1000000000L) {
                due.tv_nsec -= 1000000000L;
                due.tv_sec++;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
            }
            post((uintptr_t)i);
        }
    });
    th.join();
    sink->done.wait();
    emit("low_rate_cpu", process_cpu_s() - cpu0, "cpu_s", false);
}

// Latency of a call to a sleeping queue: the sender sleeps P.wake_gap_us,
// stamps the time and posts a call that stamps its own start.
struct WakeSink {
    int64_t posted = 0;
    std::vector<double> us;
    std::atomic<long> seen{0};
};

inline void wake_hit(WakeSink *w)
{
    w->us.push_back((double)(now_ns() - w->posted) / 1000.0);
    w->seen.fetch_add(1, std::memory_order_release);
    w->seen.notify_all();
}

template <class Post>
void run_wake(Post post)
{
    WakeSink w;
    w.us.reserve((size_t)P.wake);
    pin_slot(PIN_SENDERS);
    for (long i = 0; i < P.wake; i++) {
        timespec gap = {0, P.wake_gap_us * 1000};
        nanosleep(&gap, nullptr);
        w.posted = now_ns();
        post(&w);
        for (long v = w.seen.load(std::memory_order_acquire); v <= i; v = w.seen.load(std::memory_order_acquire))
            w.seen.wait(v, std::memory_order_acquire);
    }
    Stats s = stats(w.us);
    emit("wake_median", s.median, "us", false);
    emit("wake_p99", s.p99, "us", false);
}

// Memory per idle object: the resident set's growth while P.idle objects are
// made by make(i) (which returns once the object is ready and idle), per
// object, in KiB; then drop() frees them.
template <class Make, class Drop>
void run_idle_mem(const char *metric, Make make, Drop drop)
{
    long before = rss_now_kb();
    for (long i = 0; i < P.idle; i++)
        make(i);
    long after = rss_now_kb();
    emit(metric, (double)(after - before) / (double)P.idle, "KiB", false);
    drop();
}

// The echo run's byte streams: byte `off` of connection c's stream, and the
// size of its next message.
inline unsigned char stream_byte(long c, uint64_t off)
{
    uint64_t x = (off + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t)c * 0xC2B2AE3D27D4EB4Full;
    return (unsigned char)(x >> 56);
}

inline size_t next_msg_size(uint64_t *rng)
{
    uint64_t x = *rng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *rng = x;
    return 1 + (size_t)(x % (uint64_t)P.conn_max);
}

// One client connection of the echo run: it sends a message, checks every
// byte of the echo against its stream, then sends the next.
struct EchoConn {
    long id = 0;
    uint64_t rng = 0;
    uint64_t sent = 0, checked = 0; // stream offsets
    size_t msg = 0;                 // the message in flight
    long rounds = 0;
    std::vector<unsigned char> buf;

    void init(long c)
    {
        id = c;
        rng = 0x2545F4914F6CDD1Dull + (uint64_t)c * 7919u;
    }
    // The next message in buf; false when the connection has done its rounds.
    bool next()
    {
        if (rounds >= P.conn_rounds)
            return false;
        msg = next_msg_size(&rng);
        buf.resize(msg);
        for (size_t i = 0; i < msg; i++)
            buf[i] = stream_byte(id, sent + i);
        sent += msg;
        return true;
    }
    // Checks echoed bytes; 1 when the message is complete, 0 when more is
    // due, -1 on a wrong byte or more than was sent.
    int check(const void *data, size_t len)
    {
        const unsigned char *p = (const unsigned char *)data;
        if (checked + len > sent)
            return -1;
        for (size_t i = 0; i < len; i++)
            if (p[i] != stream_byte(id, checked + i))
                return -1;
        checked += len;
        if (checked < sent)
            return 0;
        rounds++;
        return 1;
    }
};

// The echo run's result, shared by the systems: bytes echoed per second.
struct EchoRun {
    std::vector<EchoConn> conns;
    std::atomic<long> finished{0}, bad{0};
    uint64_t bytes = 0;
    double t0 = 0, t_end = 0;
    Flag done;

    EchoRun()
    {
        conns.resize((size_t)P.conns);
        for (long c = 0; c < P.conns; c++)
            conns[(size_t)c].init(c);
    }
    // A connection's end: done or failed.
    void finish(bool ok)
    {
        if (!ok)
            bad.fetch_add(1);
        if (finished.fetch_add(1) + 1 == P.conns) {
            t_end = now_s();
            done.set();
        }
    }
    void report()
    {
        for (const EchoConn &c : conns)
            bytes += c.checked;
        if (bad.load() || finished.load() != P.conns)
            emit_fail("tcp_echo_4000", "MiB/s", true, "bytes-lost-or-wrong");
        else
            emit("tcp_echo_4000", (double)bytes / (t_end - t0) / 1048576.0, "MiB/s", true);
    }
};

// Lets a process hold the echo run's sockets.
inline void raise_fd_limit()
{
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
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
