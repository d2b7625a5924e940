// Tasks: operations per second through ordered completion, and the latency
// from an exec to its done phase. Every task has a fixed done queue, and the
// operations are submitted in batches from calls on that queue, the next
// batch from the done phase that ends the last one.
//   task_sync_ops           type 0: do phases on "CPUP", dones in the order
//                           their done passes arrive
//   task_async_in_order     type 4, serial: each batch's completions reported
//                           in submission order (no done waits in the tree)
//   task_async_reversed     the same reported newest first (every done but
//                           the batch's first waits in the tree, then drains)
//   task_latency_*          one type-0 operation at a time: exec to done
#include <yarx.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <vector>

#include "common.h"
#include "yarx_util.h"

namespace bench {
namespace {

int make_queue(const char *name) { return benchyarx::make_queue_or_exit(1000000, name); }

int make_task(int type, int serial, int dq)
{
    int id = yarx_task_create(nullptr, nullptr, type, serial, dq, 0, nullptr);
    if (id == -1) {
        std::fprintf(stderr, "yarx_task_create: errno %d\n", *yarx_errno_ptr());
        std::exit(1);
    }
    return id;
}

using benchyarx::on_queue;

// ---- throughput ----

enum Mode { SYNC, IN_ORDER, REVERSED };

struct Run {
    Mode mode;
    int id = -1;
    long total = 0, batch = 0;
    long submitted = 0, done = 0; // done-queue thread only
    std::atomic<long> did{0};      // do phases run (pool threads)
    double t_end = 0;
    Flag finished;
};

void submit_batch(Run *r);

void op_fn(refobj *, int phase, int64_t, uintptr_t, uintptr_t argv[])
{
    Run *r = (Run *)argv[0];
    if (phase == YARX_TASK_DO) {
        r->did.fetch_add(1, std::memory_order_release);
        return;
    }
    if (phase != YARX_TASK_DONE)
        std::exit(3);
    if (++r->done == r->total) {
        r->t_end = now_s();
        r->finished.set();
    } else if (r->done == r->submitted) {
        submit_batch(r);
    }
}

// On the done queue. Numbers start at 1 and run on: operation k has k + 1.
void submit_batch(Run *r)
{
    long first = r->submitted;
    long n = std::min(r->batch, r->total - first);
    for (long i = 0; i < n; i++)
        if (yarx_task_exec(r->id, "bench-op", op_fn, 1, (uintptr_t)r) != 0) {
            std::fprintf(stderr, "yarx_task_exec: errno %d\n", *yarx_errno_ptr());
            std::exit(1);
        }
    r->submitted += n;
    if (r->mode == SYNC)
        return;
    // Every do phase has started the operation before its end is reported.
    while (r->did.load(std::memory_order_acquire) < r->submitted)
        ;
    for (long i = 0; i < n; i++) {
        int64_t seq = r->mode == IN_ORDER ? first + i + 1 : first + n - i;
        if (yarx_task_async_done_opaque(r->id, seq) != 0) {
            std::fprintf(stderr, "yarx_task_async_done_opaque: errno %d\n", *yarx_errno_ptr());
            std::exit(1);
        }
    }
}

double ops_per_s(Mode mode, long total)
{
    int dq = make_queue("bench-task-dq");
    Run r;
    r.mode = mode;
    r.id = make_task(mode == SYNC ? 0 : 4, mode != SYNC, dq);
    r.total = total;
    r.batch = std::max(1L, P.task_batch);
    double t0 = now_s();
    on_queue(dq, [&] { submit_batch(&r); });
    r.finished.wait();
    double rate = (double)total / (r.t_end - t0);
    yarx_ref_destroy(r.id, 1);
    yarx_mpq_destroy_wait(dq);
    return rate;
}

void throughput()
{
    for (Mode m : {SYNC, IN_ORDER, REVERSED}) // warm-up: pool threads started, allocator primed
        ops_per_s(m, std::max(1L, P.task_ops / 10));
    emit("task_sync_ops", ops_per_s(SYNC, P.task_ops), "ops/s", true);
    emit("task_async_in_order", ops_per_s(IN_ORDER, P.task_ops), "ops/s", true);
    emit("task_async_reversed", ops_per_s(REVERSED, P.task_ops), "ops/s", true);
}

// ---- latency ----

struct One {
    double t0 = 0, t1 = 0;
    Flag done;
};

void one_fn(refobj *, int phase, int64_t, uintptr_t, uintptr_t argv[])
{
    One *o = (One *)argv[0];
    if (phase == YARX_TASK_DONE) {
        o->t1 = now_s();
        o->done.set();
    }
}

void latency()
{
    int dq = make_queue("bench-task-dq");
    int id = make_task(0, 0, dq);
    auto once = [&] {
        One o;
        on_queue(dq, [&] {
            o.t0 = now_s();
            if (yarx_task_exec(id, "bench-one", one_fn, 1, (uintptr_t)&o) != 0)
                std::exit(1);
        });
        o.done.wait();
        return (o.t1 - o.t0) * 1e6;
    };
    for (int i = 0; i < 1000; i++)
        once();
    std::vector<double> us;
    us.reserve((size_t)P.task_rt);
    for (long i = 0; i < P.task_rt; i++)
        us.push_back(once());
    Stats s = stats(us);
    emit("task_latency_mean", s.mean, "us", false);
    emit("task_latency_median", s.median, "us", false);
    emit("task_latency_p99", s.p99, "us", false);
    yarx_ref_destroy(id, 1);
    yarx_mpq_destroy_wait(dq);
}

} // namespace

int run_task(const std::string &g)
{
    if (g == "task_ops")
        throughput();
    else if (g == "task_latency")
        latency();
    else
        return 2;
    return 0;
}

} // namespace bench
