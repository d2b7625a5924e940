// The yarx side: posted calls, synchronous calls and timers on queue threads,
// pool calls and barriers, name resolution and route refreshes.
#include <yarx.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common.h"
#include "yarx_util.h"

namespace bench {
namespace {

// Reads its arguments in the order post_call and calls pass them: the sink, then the call's
// number.
void call_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[]) { consume((CallSink *)argv[0], argv[1]); }

void noop_fn(const int64_t *, void *, uintptr_t, uintptr_t[]) {}

using benchyarx::on_queue;

// A queue whose thread sits on loop slot `slot` with --pin.
int make_queue(long max, const char *name, int slot = 0)
{
    // The pin runs on the queue's thread before the id is handed out, so it comes ahead of the
    // caller's calls.
    int q = benchyarx::make_queue_or_exit(max, name);
    on_queue(q, [slot] { pin_slot(slot); });
    return q;
}

void wake_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[]) { wake_hit((WakeSink *)argv[0]); }

void post_call(int q, CallSink *sink, uintptr_t i)
{
    // The 2 is the number of arguments that follow, and each has to be a uintptr_t because call_fn
    // reads them from an array of that type. A refused call ends the process: the sink waits for a
    // set count and would come up short.
    if (yarx_mpq_queue(q, -1, -1, "bench-call", call_fn, 2, (uintptr_t)sink, i) != 0) {
        std::fprintf(stderr, "yarx_mpq_queue: errno %d\n", *yarx_errno_ptr());
        std::exit(1);
    }
}

// Queue k sits on slot k and feeds sink k alone, so each sink is counted on one thread. The sinks
// are on this stack, so the queues are destroyed before the function returns.
void fanout()
{
    int qs[FANOUT];
    CallSink sinks[FANOUT];
    for (int k = 0; k < FANOUT; k++)
        qs[k] = make_queue(P.yarx_max, "bench-fanout", k);
    double rate = run_fanout(sinks, [&](int k, uintptr_t i) { post_call(qs[k], &sinks[k], i); });
    emit("fanout_8x8", rate, "calls/s", true);
    for (int k = 0; k < FANOUT; k++)
        yarx_mpq_destroy_wait(qs[k]);
}

void low_rate()
{
    int q = make_queue(P.yarx_max, "bench-low");
    CallSink sink;
    run_low_rate(&sink, [&](uintptr_t i) { post_call(q, &sink, i); });
    yarx_mpq_destroy_wait(q);
}

void wake()
{
    int q = make_queue(P.yarx_max, "bench-wake");
    run_wake([&](WakeSink *w) {
        if (yarx_mpq_queue(q, -1, -1, "bench-wake", wake_fn, 1, (uintptr_t)w) != 0)
            std::exit(1);
    });
    yarx_mpq_destroy_wait(q);
}

// Idle queues of the default bound, each after one call ran on it.
void idle_queues()
{
    std::vector<int> qs;
    run_idle_mem(
        "idle_queue_mem",
        [&](long) {
            qs.push_back(yarx_mpq_create(0, (int)P.bound, "bench-idle", nullptr, nullptr, nullptr));
            // The id is tested first, so the call is not made on a queue that could not be
            // created. The empty call makes the queue's thread do some work before memory is read.
            if (qs.back() == -1 || yarx_mpq_call(qs.back(), -1, "bench-idle", noop_fn, 0) != 0)
                std::exit(1);
        },
        [&] {
            for (int q : qs)
                yarx_mpq_destroy_wait(q);
        });
}

void calls(const char *metric, int producers, long max)
{
    // Here the limit is the queue's own max, where the libuv side pairs its queue with a separate
    // Bound.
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
    int q = make_queue(P.bound, "bench-rt");
    pin_slot(PIN_SENDERS);
    // The call is synchronous, so a round trip needs no waiter of its own: it is over when
    // yarx_mpq_call returns.
    run_roundtrips([&] { yarx_mpq_call(q, -1, "bench-rt", noop_fn, 0); });
    yarx_mpq_destroy_wait(q);
}

// ---- timers ----
// Timer ids may be negative (the generation fills the top bits): only -1 is an error.

struct FireState {
    // Used on the queue's thread while the timers run. The caller sets n beforehand and reads the
    // results after done is set.
    long n = 0, fired = 0;
    uint64_t cpu_end = 0;
    Flag done;
};

void fire_cb(int timer_id, const int64_t *, uintptr_t, uintptr_t argv[])
{
    FireState *s = (FireState *)argv[0];
    yarx_mpq_kill_timer(timer_id); // a fired one-shot timer stays alive until killed
    // The callbacks run on the one queue thread, so a plain counter does. The last one takes the
    // CPU time on the same thread as cpu0 was taken.
    if (++s->fired == s->n) {
        s->cpu_end = thread_cpu_ns();
        s->done.set();
    }
}

void never_cb(int, const int64_t *, uintptr_t, uintptr_t[]) {}

void timer_fire()
{
    int q = make_queue(P.bound, "bench-timers");
    FireState s;
    s.n = P.timers;
    double arm_ns = 0;
    uint64_t cpu0 = 0;
    bool ok = true;
    // Arming runs as a single call on the queue's thread, so the callbacks wait until it is over.
    // The lambda writes to locals of this function, which is why on_queue has to have finished
    // before they are read. P.timers must be at least 1 for done to be set.
    on_queue(q, [&] {
        // Due times are absolute ticks. With base read once, timer i is due at base +
        // timer_delay_ms(i) however long the arming takes.
        int64_t base = (int64_t)yarx_tick_now();
        double t0 = now_s();
        for (long i = 0; i < s.n; i++) {
            if (yarx_mpq_set_oneshot_timer(q, base + timer_delay_ms(i), fire_cb, nullptr, 1, (uintptr_t)&s) == -1) {
                std::fprintf(stderr, "yarx_mpq_set_oneshot_timer #%ld: errno %d\n", i, *yarx_errno_ptr());
                ok = false;
                // Timers armed before the failure may still fire. With n and fired at 0 their
                // callbacks count 1, 2, 3 and so on, which does not equal 0, so none of them
                // reports the run as finished.
                s.n = s.fired = 0;
                return;
            }
        }
        // Seconds to nanoseconds, divided by the timers armed: 0.05 s for 500,000 timers is 100 ns
        // each.
        arm_ns = (now_s() - t0) * 1e9 / (double)s.n;
        cpu0 = thread_cpu_ns();
    });
    if (!ok) {
        // Both rows are reported as failed, so neither is missing from the output.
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
    int q = make_queue(P.bound, "bench-timers");
    double new_ns = 0, reuse_ns = 0;
    bool ok = true;
    // Both passes run inside one call on the queue's thread. The thread is busy until the call
    // ends, so no callback can run between arming a timer and cancelling it.
    on_queue(q, [&] {
        int64_t base = (int64_t)yarx_tick_now();
        // These stay armed through both passes, so the measured calls work beside a filled timer
        // set. They are due 3600000 ticks or more after base, 7 apart.
        for (long i = 0; i < P.timer_background && ok; i++)
            if (yarx_mpq_set_oneshot_timer(q, base + 3600000 + i * 7, never_cb, nullptr, 0) == -1) {
                std::fprintf(stderr, "background timer #%ld: errno %d\n", i, *yarx_errno_ptr());
                ok = false;
            }
        // A new timer each time: arm, then kill (which disarms and frees).
        double t0 = now_s();
        for (long i = 0; i < P.timer_ops && ok; i++) {
            // The offset goes through 1000 to 2023 and starts over: i = 1024 gives 1000 again, i =
            // 1030 gives 1006. The libuv side uses the same spread, so the rows compare like with
            // like.
            int id = yarx_mpq_set_oneshot_timer(q, base + 1000 + (i & 1023), never_cb, nullptr, 0);
            // The kill is skipped for id -1. For a good id it is part of the measured work, and it
            // keeps the number of live timers from growing with i.
            if (id == -1 || yarx_mpq_kill_timer(id) != 0) {
                std::fprintf(stderr, "new timer #%ld (id %d): errno %d\n", i, id, *yarx_errno_ptr());
                ok = false;
            }
        }
        new_ns = (now_s() - t0) * 1e9 / (double)P.timer_ops;
        // One timer re-armed and cancelled.
        int id = yarx_mpq_create_oneshot_timer(q, never_cb, nullptr, 0);
        // Clearing ok makes the loop below end before its first pass, so the bad id is not used.
        if (id == -1)
            ok = false;
        t0 = now_s();
        for (long i = 0; i < P.timer_ops && ok; i++) {
            // Cancelling disarms the timer but keeps it, so the same id can be scheduled again on
            // the next pass; a kill would free it.
            if (yarx_mpq_resched_oneshot_timer(id, base + 1000 + (i & 1023)) != 0 || yarx_mpq_cancel_timer(id) != 0)
                ok = false;
        }
        reuse_ns = (now_s() - t0) * 1e9 / (double)P.timer_ops;
        if (!ok)
            std::fprintf(stderr, "yarx timer arm/cancel failed: errno %d\n", *yarx_errno_ptr());
    });
    // ok covers both passes. After any failure the two times are dropped, since they would be
    // divided by more operations than were done.
    if (ok) {
        emit("timer_arm_cancel_new", new_ns, "ns/op", false);
        emit("timer_arm_cancel_reuse", reuse_ns, "ns/op", false);
    } else {
        emit_fail("timer_arm_cancel_new", "ns/op", false, "timer_call_failed");
        emit_fail("timer_arm_cancel_reuse", "ns/op", false, "timer_call_failed");
    }
    yarx_mpq_destroy_wait(q);
}

// ---- pools ----
// Pool calls land on several threads: the sink's count is shared, so it is
// counted atomically (the plain queue rows count on their one thread).

void pool_call_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    CallSink *s = (CallSink *)argv[0];
    // The add hands each call its own value, so exactly one of them sees the target and sets the
    // end time, whichever thread it is on. Relaxed order is enough for that. The builtin is used
    // because count is a plain field.
    if (__atomic_add_fetch(&s->count, 1, __ATOMIC_RELAXED) == s->target) {
        s->t_end = now_s();
        s->done.set();
    }
}

void pool_calls(const char *metric, int producers)
{
    // This pool is fetched, not created, so it is not destroyed at the end as the queues of the
    // other rows are.
    mpqp *g = yarx_genp();
    CallSink sink;
    sink.target = P.calls;
    double rate = run_producers(producers, &sink, [&](uintptr_t i) {
        // Here failure is tested as -1, unlike yarx_mpq_queue, where anything but 0 is a failure.
        if (yarx_mpqp_queue(g, -1, -1, "bench-pool-call", pool_call_fn, 2, (uintptr_t)&sink, i) == -1) {
            std::fprintf(stderr, "yarx_mpqp_queue: errno %d\n", *yarx_errno_ptr());
            std::exit(1);
        }
    });
    emit(metric, rate, "calls/s", true);
    yarx_mpqp_shrink_all(g, 1);
}

// held counts the threads parked in hold_fn and release lets them go. done counts finished
// barriers over both passes and is not reset between them.
struct BarrierRun {
    std::atomic<long> done{0};
    std::atomic<int> held{0};
    Flag release;
};

void hold_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    BarrierRun *b = (BarrierRun *)argv[0];
    // Counted before it blocks, so pool_barrier knows this thread is taken and the next call needs
    // another one.
    b->held.fetch_add(1);
    b->release.wait();
}

void barrier_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    std::atomic<long> *done = &((BarrierRun *)argv[0])->done;
    // The release order pairs with the acquire loads in wait_done, so a waiter that sees the count
    // also sees what was written before it.
    done->fetch_add(1, std::memory_order_release);
    done->notify_all();
}

void wait_done(BarrierRun &b, long n)
{
    // wait(v) sleeps only while the count is still v, so a barrier that ends between the load and
    // the wait is not missed. The loop then checks whether n has been reached.
    for (long v = b.done.load(std::memory_order_acquire); v < n; v = b.done.load(std::memory_order_acquire))
        b.done.wait(v, std::memory_order_acquire);
}

// A barrier over 8 threads: one at a time (latency), then back to back.
void pool_barrier()
{
    mpqp *p = yarx_mpqp_create(8, 0, 0, 10000, -1, "bench-barrier", nullptr, nullptr, nullptr);
    if (!p) {
        std::fprintf(stderr, "yarx_mpqp_create: errno %d\n", *yarx_errno_ptr());
        std::exit(1);
    }
    BarrierRun b;
    for (int i = 0; i < 8; i++) { // each held thread makes the next call start one more
        yarx_mpqp_queue(p, -1, -1, "bench-hold", hold_fn, 1, (uintptr_t)&b);
        // Waits until call i is holding its thread: after i = 0 held is 1, after i = 7 it is 8.
        // Queueing all eight at once would not give that certainty at each step.
        while (b.held.load() <= i)
            std::this_thread::yield();
    }
    // Frees the eight threads at once, so the barriers below run over a pool whose threads are up
    // and have no held call.
    b.release.set();
    std::vector<double> us;
    us.reserve((size_t)P.barriers);
    for (long i = 0; i < P.barriers; i++) {
        double t0 = now_s();
        yarx_mpqp_pool_tail_queue(p, -1, -1, "bench-barrier", barrier_fn, 1, (uintptr_t)&b);
        // The count goes on from the earlier rounds, so round i waits for i + 1. The next barrier
        // is queued after this one is done, which makes each sample the time of a single barrier.
        wait_done(b, i + 1);
        us.push_back((now_s() - t0) * 1e6);
    }
    Stats st = stats(us);
    emit("pool_barrier_8t_mean", st.mean, "us", false);
    emit("pool_barrier_8t_p99", st.p99, "us", false);
    double t0 = now_s();
    for (long i = 0; i < P.barriers; i++)
        yarx_mpqp_pool_tail_queue(p, -1, -1, "bench-barrier", barrier_fn, 1, (uintptr_t)&b);
    // The first pass left done at P.barriers, so the second ends at twice that: with 1000 barriers
    // it runs from 1000 to 2000.
    wait_done(b, 2 * P.barriers);
    emit("pool_barrier_8t_rate", (double)P.barriers / (now_s() - t0), "barriers/s", true);
    yarx_mpqp_destroy(p, 1);
}

// ---- name resolution and route refresh ----

// "localhost" is looked up only when the hosts file answers it, so no name
// server is ever asked.
bool localhost_in_hosts_file()
{
    // A file that cannot be opened gives no lines and leaves its flag false, so the result is
    // false and the row is not run.
    std::ifstream nss("/etc/nsswitch.conf"), hosts("/etc/hosts");
    std::string line;
    bool files_first = false, listed = false;
    while (std::getline(nss, line)) {
        std::istringstream f(line);
        std::string key, first;
        // For "hosts: files dns" the key is "hosts:" and first is "files", which passes. "hosts:
        // dns files" does not, because the name server would be asked first. If there are several
        // such lines, the last one decides.
        if (f >> key >> first && key == "hosts:")
            files_first = first == "files";
    }
    while (std::getline(hosts, line)) {
        std::istringstream f(line);
        std::string addr, name;
        if (f >> addr && addr[0] != '#')
            while (f >> name)
                listed = listed || name == "localhost";
    }
    return files_first && listed;
}

struct Resolves {
    std::atomic<long> done{0};
    long failed = 0; // the done queue's thread only
};

void resolved_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    // The caller gives one argument, yet it arrives at index 3, as the resolver puts three values
    // of its own in front. The one at index 1 is zero when the lookup found nothing.
    Resolves *r = (Resolves *)argv[3];
    if (argv[1] == 0)
        r->failed++;
    // Counted after failed is updated, so a thread that sees the count with acquire order also
    // sees the failure.
    r->done.fetch_add(1, std::memory_order_release);
    r->done.notify_all();
}

// Batches of 256 requests in flight (32 per "DNSP" thread), each with its own entries.
void resolve()
{
    if (!localhost_in_hosts_file()) {
        emit_fail("resolve_localhost", "resolutions/s", true, "localhost_not_answered_by_the_hosts_file");
        return;
    }
    constexpr long kBatch = 256;
    int q = make_queue(100000, "bench-resolved");
    Resolves R;
    // Four entries for each request: request 2 writes to entries 8 to 11. The next batch uses the
    // same entries again, so a batch has to be finished before another is sent.
    std::vector<resolve_entry> entries((size_t)kBatch * 4);
    double t0 = now_s();
    for (long sent = 0; sent < P.resolves;) {
        // 600 lookups go out as 256, 256 and 88.
        long n = std::min(kBatch, P.resolves - sent);
        for (long i = 0; i < n; i++)
            if (yarx_tcp_resolve_host_async(-1, "localhost", 80, &entries[(size_t)i * 4], 4, q, resolved_fn, 1,
                                            (uintptr_t)&R) != 0) {
                std::fprintf(stderr, "yarx_tcp_resolve_host_async: errno %d\n", *yarx_errno_ptr());
                std::exit(1);
            }
        sent += n;
        // done is not reset, so the wait is for the total sent so far.
        for (long v = R.done.load(std::memory_order_acquire); v < sent; v = R.done.load(std::memory_order_acquire))
            R.done.wait(v, std::memory_order_acquire);
    }
    double secs = now_s() - t0;
    // The last resolved_fn may still be inside notify_all when the wait above ends. This empty
    // call runs behind it, so R is no longer in use when it is read and later goes out of scope.
    on_queue(q, [] {});
    // One failed lookup voids the row, as the rate would otherwise mix lookups of different kinds.
    if (R.failed)
        emit_fail("resolve_localhost", "resolutions/s", true, "lookups_found_nothing");
    else
        emit("resolve_localhost", (double)P.resolves / secs, "resolutions/s", true);
    yarx_mpq_destroy_wait(q);
}

// Does nothing with the change, so the row measures the refresh and not a subscriber's work.
int on_event(int, void *, const def_rt *, const def_rt *) { return 0; }

// One refresh: the dump of both families and the comparison, queued by the
// host's hint on the subscriber queue (the system's own routes, only read).
void route_refresh()
{
    // Each hint queues one refresh here, and they may all be waiting at once, so the limit is
    // their number with 16 to spare.
    int q = make_queue(P.refreshes + 16, "bench-routes");
    int r = -1;
    // The subscription is made from q's own thread, so that q is the queue the refreshes go to.
    on_queue(q, [&] { r = yarx_subscribe_net_events(on_event, nullptr); });
    if (r != 0) {
        emit_fail("route_refresh", "us", false, "subscribe_failed");
        yarx_mpq_destroy_wait(q);
        return;
    }
    double t0 = now_s();
    for (long i = 0; i < P.refreshes; i++)
        if (yarx_net_route_changed(0, 0) != 0) {
            std::fprintf(stderr, "yarx_net_route_changed: errno %d\n", *yarx_errno_ptr());
            std::exit(1);
        }
    // Queued behind the refreshes, so it returns when they have run. Without it the row would time
    // the hints alone.
    on_queue(q, [] {});
    emit("route_refresh", (now_s() - t0) * 1e6 / (double)P.refreshes, "us", false);
    // The subscription is taken back on the same queue before that queue is destroyed.
    on_queue(q, [] { yarx_subscribe_net_events(nullptr, nullptr); });
    yarx_mpq_destroy_wait(q);
}

#if YARX_BENCH_HEADER_HAS_SOCKETS
// ---- TCP and UDP on loopback: two I/O queues, a server and a client ----

int make_io_queue(const char *name, int slot)
{
    // The socket rows need a queue made with this flag, so they do not use make_queue. The thread
    // is pinned before a socket is attached to it.
    int q = yarx_mpq_create_flags(YARX_MPQ_IOCP, 0, 100000, name, nullptr, nullptr, nullptr);
    if (q == -1) {
        std::fprintf(stderr, "yarx_mpq_create_flags(%s): errno %d\n", name, *yarx_errno_ptr());
        std::exit(1);
    }
    on_queue(q, [slot] { pin_slot(slot); });
    return q;
}

// The server queue's thread writes conn and received; the client queue's thread writes rts, got
// and sent. t_end comes from the server in bulk and from the client in ping-pong. t0 has a second
// use: zero means that the client is not connected yet.
struct Net {
    bool bulk = false;
    int srv_q = -1, cli_q = -1;
    intptr_t listener = -1, conn = -1, client = -1;
    std::vector<char> chunk = std::vector<char>(65536, 'x');
    char ping[64];
    long rts = 0;
    size_t got = 0;
    uint64_t total = 0, sent = 0, received = 0;
    double t0 = 0, t_end = 0, deadline = 0;
    Flag done;
};

int srv_data(void *data, size_t len, uintptr_t, uintptr_t argv[], void *)
{
    // The argument given when the socket was attached comes back in argv[0]; the callbacks of this
    // section all find their state that way.
    Net *N = (Net *)argv[0];
    if (len == 0)
        return 0;
    if (N->bulk) {
        N->received += len;
        // Testing t_end makes the end time and the signal happen once, even if more data is
        // delivered after total was reached.
        if (N->received >= N->total && !N->t_end) {
            N->t_end = now_s();
            N->done.set();
        }
        return 0;
    }
    yarx_send(N->conn, data, len, 0); // echo
    return 0;
}

int srv_event(intptr_t, int, uintptr_t, uintptr_t[]) { return 0; }

int srv_accepted(void *data, size_t len, uintptr_t, uintptr_t argv[], void *)
{
    Net *N = (Net *)argv[0];
    if (len < sizeof(intptr_t))
        return 0;
    // The new socket's handle arrives as raw bytes. Copying it out makes no demand on the
    // alignment of data, and the length test above keeps a short delivery from being read as a
    // handle.
    std::memcpy(&N->conn, data, sizeof(intptr_t));
    int one = 1;
    // With Nagle's algorithm on, small messages could be held back until earlier bytes were
    // acknowledged, and the row would measure that delay. The client does the same.
    setsockopt((int)N->conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (yarx_mpq_add_stream_socket(-2, N->conn, 1, 65536, nullptr, srv_data, srv_event, 1, (uintptr_t)N) != 0)
        std::fprintf(stderr, "attach accepted: errno %d\n", *yarx_errno_ptr());
    return 0;
}

void send_next(Net *N)
{
    if (N->bulk) {
        if (N->sent < N->total && now_s() < N->deadline) {
            // sent counts what was handed over, chunk by chunk. A total in whole MiB is a multiple
            // of 65536, so 1 MiB is met exactly after 16 chunks, and further calls send nothing.
            N->sent += N->chunk.size();
            yarx_send(N->client, N->chunk.data(), N->chunk.size(), 0);
        }
        return;
    }
    yarx_send(N->client, N->ping, sizeof N->ping, 0);
}

int cli_data(void *, size_t len, uintptr_t, uintptr_t argv[], void *)
{
    Net *N = (Net *)argv[0];
    if (len == 0 || N->bulk)
        return 0;
    // An echo may come in pieces: 10 bytes give got = 10 and return, the other 54 make 64, which
    // counts one round trip. One message is in flight at a time, so got goes back to 0.
    N->got += len;
    if (N->got < 64)
        return 0;
    N->got -= 64;
    if (++N->rts >= P.pingpong || now_s() > N->deadline) {
        N->t_end = now_s();
        N->done.set();
        return 0;
    }
    send_next(N);
    return 0;
}

int cli_event(intptr_t, int event, uintptr_t, uintptr_t argv[])
{
    Net *N = (Net *)argv[0];
    // Setting done here lets tcp() stop waiting when the client socket fails.
    if (event < 0) {
        std::fprintf(stderr, "client socket failed: %d\n", event);
        N->done.set();
        return 0;
    }
    // The first event that is not an error is taken as the connect, because t0 is still zero. The
    // clock starts here, so connection setup is not measured, and the first message goes out.
    if (!N->t0) { // connected
        int one = 1;
        setsockopt((int)N->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        N->t0 = now_s();
        N->deadline = N->t0 + (double)P.max_secs;
        send_next(N);
    } else if (N->bulk) {
        send_next(N); // the write queue drained: the next chunk
    }
    return 0;
}

void tcp(bool bulk)
{
    auto N = std::make_unique<Net>();
    N->bulk = bulk;
    N->total = (uint64_t)P.bulk_mib << 20;
    std::memset(N->ping, 'p', sizeof N->ping);
    N->srv_q = make_io_queue("bench-srv", 0);
    N->cli_q = make_io_queue("bench-cli", 1);
    N->listener = yarx_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    // The order matters and the || chain keeps it: bind with port 0 lets the kernel pick one,
    // getsockname reads it into addr for the client's connect, and then the listener is attached.
    if (bind((int)N->listener, (sockaddr *)&addr, alen) != 0 ||
        getsockname((int)N->listener, (sockaddr *)&addr, &alen) != 0 ||
        yarx_mpq_add_listen_socket(N->srv_q, N->listener, 16, srv_accepted, srv_event, 1, (uintptr_t)N.get()) != 0) {
        std::fprintf(stderr, "listen: errno %d / %d\n", errno, *yarx_errno_ptr());
        std::exit(1);
    }
    N->client = yarx_socket(AF_INET, SOCK_STREAM, 0);
    // Attached before the connect, so that cli_event is in place to get the connect's outcome.
    if (yarx_mpq_add_stream_socket(N->cli_q, N->client, 0, 65536, nullptr, cli_data, cli_event, 1,
                                   (uintptr_t)N.get()) != 0 ||
        yarx_mpq_connect(N->client, (sockaddr *)&addr, sizeof addr, 5000) != 0) {
        std::fprintf(stderr, "connect: errno %d\n", *yarx_errno_ptr());
        std::exit(1);
    }
    N->done.wait();
    if (bulk)
        emit("tcp_bulk", (double)N->received / (N->t_end - N->t0) / 1048576.0, "MiB/s", true);
    else
        emit("tcp_pingpong", (double)N->rts / (N->t_end - N->t0), "rt/s", true);
    // The queues go first and the call waits for them, so no callback is still using the sockets
    // or N when they are closed and freed below.
    yarx_mpq_destroy_wait(N->cli_q);
    yarx_mpq_destroy_wait(N->srv_q);
    yarx_close(N->client);
    yarx_close(N->conn);
    yarx_close(N->listener);
}

struct Udp {
    intptr_t srv = -1, cli = -1;
    sockaddr_in saddr{};
    char ping[64];
    long rts = 0;
    double t0 = 0, t_end = 0, deadline = 0;
    Flag done;
};

// The sender's address is in the extra area: 128 bytes, then its length.
int udp_srv_data(void *data, size_t len, uintptr_t, uintptr_t argv[], void *extra)
{
    Udp *U = (Udp *)argv[0];
    int alen;
    // The length is copied out as bytes because its place in extra need not be aligned for an int.
    // The reply then goes to the address the datagram came from.
    std::memcpy(&alen, (char *)extra + 128, sizeof alen);
    yarx_sendto(U->srv, data, len, 0, (const sockaddr *)extra, alen);
    return 0;
}

int udp_cli_data(void *, size_t, uintptr_t, uintptr_t argv[], void *)
{
    Udp *U = (Udp *)argv[0];
    // An echo that arrives after the end must not change t_end or start another round trip.
    if (U->done.is_set())
        return 0;
    // Atomic because udp() reads the count from its own thread to notice a stall.
    long rts = __atomic_add_fetch(&U->rts, 1, __ATOMIC_RELAXED);
    if (rts >= P.udp || now_s() > U->deadline) {
        U->t_end = now_s();
        U->done.set();
        return 0;
    }
    yarx_sendto(U->cli, U->ping, sizeof U->ping, 0, (const sockaddr *)&U->saddr, sizeof U->saddr);
    return 0;
}

int udp_event(intptr_t, int event, uintptr_t, uintptr_t argv[])
{
    if (event < 0)
        std::fprintf(stderr, "udp socket failed: %d\n", event);
    (void)argv;
    return 0;
}

void udp()
{
    auto U = std::make_unique<Udp>();
    std::memset(U->ping, 'u', sizeof U->ping);
    int sq = make_io_queue("bench-usrv", 0), cq = make_io_queue("bench-ucli", 1);
    U->srv = yarx_socket(AF_INET, SOCK_DGRAM, 0);
    U->cli = yarx_socket(AF_INET, SOCK_DGRAM, 0);
    U->saddr.sin_family = AF_INET;
    U->saddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof U->saddr;
    // Copied while the port in saddr is still 0. The bind and getsockname below fill in the
    // server's port, and the client gets a port of its own.
    sockaddr_in caddr = U->saddr;
    if (bind((int)U->srv, (sockaddr *)&U->saddr, alen) != 0 ||
        getsockname((int)U->srv, (sockaddr *)&U->saddr, &alen) != 0 ||
        bind((int)U->cli, (sockaddr *)&caddr, sizeof caddr) != 0 ||
        yarx_mpq_add_dgram_socket(sq, U->srv, 2048, udp_srv_data, udp_event, 1, (uintptr_t)U.get()) != 0 ||
        yarx_mpq_add_dgram_socket(cq, U->cli, 2048, udp_cli_data, udp_event, 1, (uintptr_t)U.get()) != 0) {
        std::fprintf(stderr, "udp setup: errno %d / %d\n", errno, *yarx_errno_ptr());
        std::exit(1);
    }
    U->t0 = now_s();
    U->deadline = U->t0 + (double)P.max_secs;
    yarx_sendto(U->cli, U->ping, sizeof U->ping, 0, (const sockaddr *)&U->saddr, sizeof U->saddr);
    // A datagram lost on the way is sent again when no echo came for 150 ms.
    long seen = -1;
    // Compares the count with that of 150 ms before. seen starts at -1, so the first pass cannot
    // match rts = 0 and resends nothing. If the count is still 0 after the second sleep, the
    // datagram is sent again.
    while (!U->done.is_set()) {
        // The sleep may run on after the last echo, but t_end is taken in the callback, so the
        // result is not stretched.
        yarx_msleep(150);
        long now = __atomic_load_n(&U->rts, __ATOMIC_RELAXED);
        if (now == seen && !U->done.is_set())
            yarx_sendto(U->cli, U->ping, sizeof U->ping, 0, (const sockaddr *)&U->saddr, sizeof U->saddr);
        seen = now;
    }
    emit("udp_echo", (double)U->rts / (U->t_end - U->t0), "rt/s", true);
    yarx_mpq_destroy_wait(cq);
    yarx_mpq_destroy_wait(sq);
    yarx_close(U->cli);
    yarx_close(U->srv);
}
// ---- many connections: a server queue and a client queue ----

// The server's side of a connection: echoes what it reads.
int echo_srv_data(void *data, size_t len, uintptr_t, uintptr_t argv[], void *)
{
    // Its one argument is the socket itself, so an echo needs no lookup in Many. A send that took
    // fewer bytes than asked is reported like an error.
    if (len && yarx_send((intptr_t)argv[0], data, len, 0) != (int64_t)len)
        std::fprintf(stderr, "echo send: errno %d\n", *yarx_errno_ptr());
    return 0;
}

// accepted is filled on the server queue's thread. clients is written by the connecting thread and
// read by the client queue. up and conn are atomic because many_connect waits on them from outside
// both queues.
struct Many {
    int srv_q = -1, cli_q = -1;
    intptr_t listener = -1;
    sockaddr_in addr{};
    std::vector<intptr_t> accepted, clients;
    std::vector<char> connected; // the client queue's
    std::atomic<long> up{0};   // server ends attached
    std::atomic<long> conn{0}; // client ends connected
    EchoRun *run = nullptr;
    size_t max_packet = 16384;
};

int many_srv_event(intptr_t, int, uintptr_t, uintptr_t[]) { return 0; }

int many_accepted(void *data, size_t len, uintptr_t, uintptr_t argv[], void *)
{
    Many *M = (Many *)argv[0];
    intptr_t s;
    if (len < sizeof s)
        return 0;
    std::memcpy(&s, data, sizeof s);
    // Kept so that many_close can close the server's ends.
    M->accepted.push_back(s);
    if (yarx_mpq_add_stream_socket(-2, s, 1, M->max_packet, nullptr, echo_srv_data, many_srv_event, 1, (uintptr_t)s) != 0)
        std::fprintf(stderr, "attach accepted: errno %d\n", *yarx_errno_ptr());
    M->up.fetch_add(1);
    M->up.notify_all();
    return 0;
}

void echo_send(Many *M, EchoConn *c, intptr_t s)
{
    if (!c->next()) {
        M->run->finish(true);
        return;
    }
    // Anything but the full length counts as a failure and ends the run, as the echo of a partly
    // sent message could not be complete.
    if (yarx_send(s, c->buf.data(), c->msg, 0) != (int64_t)c->msg) {
        std::fprintf(stderr, "echo client send: errno %d\n", *yarx_errno_ptr());
        M->run->finish(false);
    }
}

int many_cli_data(void *data, size_t len, uintptr_t, uintptr_t argv[], void *)
{
    Many *M = (Many *)argv[0];
    long k = (long)argv[1];
    // run is null while the connections are being made and in the idle row; data that arrives then
    // is ignored.
    if (len == 0 || !M->run)
        return 0;
    EchoConn *c = &M->run->conns[(size_t)k];
    // A negative result fails the run, zero means the echo is not complete yet, and a positive one
    // leads to the next message.
    int r = c->check(data, len);
    if (r < 0)
        M->run->finish(false);
    else if (r > 0)
        echo_send(M, c, M->clients[(size_t)k]);
    return 0;
}

int many_cli_event(intptr_t, int event, uintptr_t, uintptr_t argv[])
{
    Many *M = (Many *)argv[0];
    long k = (long)argv[1];
    if (event < 0) {
        std::fprintf(stderr, "client %ld failed: %d\n", k, event);
        if (M->run)
            M->run->finish(false);
        return 0;
    }
    // A socket can report that it is writable more than once. The flag counts each client a single
    // time; two reports from one client would otherwise let the wait for n end with another still
    // connecting.
    if (event == YARX_FD_WRITABLE && !M->connected[(size_t)k]) {
        M->connected[(size_t)k] = 1;
        M->conn.fetch_add(1);
        M->conn.notify_all();
    }
    return 0;
}

void wait_count(std::atomic<long> &a, long n)
{
    // Rechecks after each wake, since one increment seldom reaches n. wait(v) returns at once if
    // the count has already moved on from v.
    for (long v = a.load(); v < n; v = a.load())
        a.wait(v);
}

// n connections between the two queues, both ends attached.
void many_connect(Many *M, long n)
{
    M->srv_q = make_io_queue("bench-msrv", 0);
    M->cli_q = make_io_queue("bench-mcli", 1);
    M->listener = yarx_socket(AF_INET, SOCK_STREAM, 0);
    M->addr.sin_family = AF_INET;
    M->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof M->addr;
    if (bind((int)M->listener, (sockaddr *)&M->addr, alen) != 0 ||
        getsockname((int)M->listener, (sockaddr *)&M->addr, &alen) != 0 ||
        yarx_mpq_add_listen_socket(M->srv_q, M->listener, 4096, many_accepted, many_srv_event, 1, (uintptr_t)M) != 0) {
        std::fprintf(stderr, "listen: errno %d / %d\n", errno, *yarx_errno_ptr());
        std::exit(1);
    }
    // Sized before the first connect, because the callbacks index clients and connected from other
    // threads and growing the vectors later would move them.
    M->accepted.reserve((size_t)n);
    M->clients.resize((size_t)n);
    M->connected.resize((size_t)n);
    for (long k = 0; k < n; k++) {
        intptr_t s = yarx_socket(AF_INET, SOCK_STREAM, 0);
        // Stored before the socket is attached, so a callback for client k finds its handle in
        // place.
        M->clients[(size_t)k] = s;
        if (s < 0 ||
            yarx_mpq_add_stream_socket(M->cli_q, s, 0, M->max_packet, nullptr, many_cli_data, many_cli_event, 2,
                                       (uintptr_t)M, (uintptr_t)k) != 0 ||
            yarx_mpq_connect(s, (sockaddr *)&M->addr, sizeof M->addr, 20000) != 0) {
            std::fprintf(stderr, "connect #%ld: errno %d\n", k, *yarx_errno_ptr());
            std::exit(1);
        }
        // Pauses after every 256th connect: k = 255 waits until 256 are accepted, k = 511 until
        // 512. With n = 600 the last 88 are covered by the wait after the loop.
        if (k % 256 == 255) // within the listen backlog
            wait_count(M->up, k + 1);
    }
    wait_count(M->up, n);
    // An accept on the server side does not mean that the client has had its event, so both counts
    // are awaited.
    wait_count(M->conn, n);
}

void many_close(Many *M)
{
    // Both queues are gone before a socket is closed, so no callback can use a handle that has
    // been closed.
    yarx_mpq_destroy_wait(M->cli_q);
    yarx_mpq_destroy_wait(M->srv_q);
    for (intptr_t s : M->clients)
        yarx_close(s);
    for (intptr_t s : M->accepted)
        yarx_close(s);
    yarx_close(M->listener);
}

void tcp_echo_many()
{
    raise_fd_limit();
    auto M = std::make_unique<Many>();
    EchoRun run;
    many_connect(M.get(), P.conns);
    on_queue(M->cli_q, [&] {
        // Set on the client queue's thread, where many_cli_data and many_cli_event read it. The
        // clock starts before the first message; after that each echo brings out its connection's
        // next one.
        M->run = &run;
        run.t0 = now_s();
        for (long k = 0; k < P.conns; k++)
            echo_send(M.get(), &run.conns[(size_t)k], M->clients[(size_t)k]);
    });
    run.done.wait();
    // done can be set from inside a callback. This empty call returns after that callback has
    // ended, so the report does not run beside it.
    on_queue(M->cli_q, [] {});
    run.report();
    many_close(M.get());
}

void idle_conns()
{
    raise_fd_limit();
    auto M = std::make_unique<Many>();
    // Read before many_connect makes the queues, so their share is in the figure along with both
    // ends of each connection.
    long before = rss_now_kb();
    many_connect(M.get(), P.idle);
    emit("idle_conn_mem", (double)(rss_now_kb() - before) / (double)P.idle, "KiB", false);
    many_close(M.get());
}
#endif

// ---- modules ----

int module_entry(uintptr_t, uintptr_t[]) { return 0; }

// get+put of a registered name: the lookup under the read lock and the two
// atomic count changes.
void module_get()
{
    if (yarx_module_register("bench-module", module_entry) != 0) {
        std::fprintf(stderr, "yarx_module_register: errno %d\n", *yarx_errno_ptr());
        std::exit(1);
    }
    auto pairs = [](long n) {
        for (long i = 0; i < n; i++) {
            // Each get is matched by a put, so the module's count is back where it started after
            // each pass and it can be unregistered at the end.
            yarx_module *m = yarx_module_get("bench-module");
            if (!m)
                std::exit(1);
            yarx_module_put(m);
        }
    };
    // An untimed first round, so the cost of the first calls is not in the result.
    pairs(100000);
    double t0 = now_s();
    pairs(P.module_ops);
    emit("module_get", (now_s() - t0) * 1e9 / (double)P.module_ops, "ns/op", false);
    yarx_module_unregister("bench-module");
}

} // namespace

// Returns 0 after running the row and 2 for a name it does not know. Without
// YARX_BENCH_HEADER_HAS_SOCKETS the socket rows are not built, and their names give 2 as well.
// Some setup failures inside a row exit the process instead.
int run_yarx(const std::string &g)
{
    // The max10k rows pass P.bound as the queue's limit and the plain ones P.yarx_max; nothing
    // else differs between them.
    if (g == "calls_1p")
        calls("calls_1p", 1, P.yarx_max);
    else if (g == "calls_1p_max10k")
        calls("calls_1p_max10k", 1, P.bound);
    else if (g == "calls_4p")
        calls("calls_4p", 4, P.yarx_max);
    else if (g == "calls_4p_max10k")
        calls("calls_4p_max10k", 4, P.bound);
    else if (g == "fanout")
        fanout();
    else if (g == "low_rate")
        low_rate();
    else if (g == "wake")
        wake();
    else if (g == "idle_queue")
        idle_queues();
    else if (g == "calls_1p_genp")
        pool_calls("calls_1p_genp", 1);
    else if (g == "calls_4p_genp")
        pool_calls("calls_4p_genp", 4);
    else if (g == "pool_barrier")
        pool_barrier();
    else if (g == "resolve")
        resolve();
    else if (g == "route_refresh")
        route_refresh();
    else if (g == "roundtrip")
        roundtrip();
    else if (g == "timer_fire")
        timer_fire();
    else if (g == "timer_cancel")
        timer_cancel();
    else if (g == "module_get")
        module_get();
#if YARX_BENCH_HEADER_HAS_SOCKETS
    else if (g == "tcp_pingpong")
        tcp(false);
    else if (g == "tcp_bulk")
        tcp(true);
    else if (g == "udp_echo")
        udp();
    else if (g == "tcp_echo_4000")
        tcp_echo_many();
    else if (g == "idle_conn")
        idle_conns();
#endif
    else
        return 2;
    return 0;
}

} // namespace bench
