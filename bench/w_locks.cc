// Locks: uncontended lock/unlock, and a read-mostly reader-writer workload.
#include <pthread.h>
#include <yarx.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "common.h"

namespace bench {
namespace {

// Times an uncontended lock and unlock on the calling thread. The first 100000 pairs run untimed
// as warm-up; the result is the time per pair, which includes the small update made under the
// lock.
template <class Lock, class Unlock>
void lock_pairs(const char *metric, Lock lock, Unlock unlock)
{
    // Volatile keeps the compiler from dropping or merging the updates, so each critical section
    // does real work.
    volatile long x = 0;
    for (long i = 0; i < 100000; i++) {
        lock();
        x = x + 1;
        unlock();
    }
    double t0 = now_s();
    for (long i = 0; i < P.lock_ops; i++) {
        lock();
        x = x + 1;
        unlock();
    }
    emit(metric, (now_s() - t0) * 1e9 / (double)P.lock_ops, "ns/op", false);
}

// The pairs in a process with a second thread, as any program that needs a
// lock has: no system may then skip its locked instructions.
template <class Lock, class Unlock>
void lock_pairs_mt(Lock lock, Unlock unlock)
{
    Flag stop;
    std::thread idle([&] { stop.wait(); });
    lock_pairs("lock_mt", lock, unlock);
    // Must come before the join: the idle thread sleeps until the flag is set.
    stop.set();
    idle.join();
}

// Writers update two fields one after the other; a reader that ever sees
// them differ was let in during a write.
struct alignas(64) Shared {
    // Atomic so that a lock which lets a reader in during a write shows up as a mismatch, not as a
    // data race with undefined behaviour.
    std::atomic<long> a{0}, b{0};
};

template <class Rd, class RdUn, class Wr, class WrUn>
void rw_mix(Rd rd, RdUn rdun, Wr wr, WrUn wrun)
{
    Shared shared;
    std::atomic<long> torn{0}, writes{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    int nt = (int)P.rw_threads;
    std::vector<std::thread> th;
    for (int t = 0; t < nt; t++) {
        // t is captured by value because the loop goes on changing it; the rest are locals that
        // outlive the threads, which are joined below.
        th.emplace_back([&, t] {
            long sum = 0, bad = 0, w = 0;
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (long i = 0; i < P.rw_ops; i++) {
                // The 37 staggers the threads' writes. With write_pct at 5, thread 0 writes at i =
                // 0 to 4 of every hundred, thread 1 at 63 to 67.
                if ((i + t * 37) % 100 < P.write_pct) {
                    w++;
                    wr();
                    // A separate load and store, not an atomic increment: two writers inside at
                    // once can lose an update, which the final count then shows.
                    long n = shared.a.load(std::memory_order_relaxed) + 1;
                    shared.a.store(n, std::memory_order_relaxed);
                    // Restrains only the compiler and emits no instruction, so the ordering
                    // between threads is left to the lock under test.
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                    shared.b.store(n, std::memory_order_relaxed);
                    wrun();
                } else {
                    rd();
                    // Reads b before a, the reverse of the writer: a write that stores a before
                    // the second load and b after the first leaves x ahead of y.
                    long y = shared.b.load(std::memory_order_relaxed);
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                    long x = shared.a.load(std::memory_order_relaxed);
                    rdun();
                    sum += x;
                    bad += x != y;
                }
            }
            torn.fetch_add(bad);
            writes.fetch_add(w);
            volatile long keep = sum;
            (void)keep;
        });
    }
    // Starts the clock once all threads are running, so their creation isn't timed.
    while (ready.load() < nt)
        std::this_thread::yield();
    double t0 = now_s();
    go.store(true, std::memory_order_release);
    for (auto &x : th)
        x.join();
    double secs = now_s() - t0;
    // Each write adds one to a, so a must end equal to the number of writes; a failed check
    // replaces the throughput figure.
    if (torn.load() || shared.a.load() != writes.load()) {
        std::fprintf(stderr, "rwlock: %ld reads saw a write in progress; %ld of %ld writes kept\n", torn.load(),
                     shared.a.load(), writes.load());
        emit_fail("rwlock", "ops/s", true, "reader-met-writer");
        return;
    }
    emit("rwlock", (double)nt * (double)P.rw_ops / secs, "ops/s", true);
}

} // namespace

// Returns 2 for an unknown group or system, otherwise 0, even when the rwlock check has reported a
// failure.
int run_locks(const std::string &g, const std::string &sys)
{
    if (g == "lock" || g == "lock_mt") {
        bool mt = g == "lock_mt";
        if (sys == "yarx") {
            yarx_lock *l = yarx_lock_create(0);
            auto lk = [&] { yarx_lock_lock(l); };
            auto un = [&] { yarx_lock_unlock(l); };
            mt ? lock_pairs_mt(lk, un) : lock_pairs("lock", lk, un);
            yarx_lock_destroy(l);
        } else if (sys == "std_mutex") {
            std::mutex m;
            auto lk = [&] { m.lock(); };
            auto un = [&] { m.unlock(); };
            mt ? lock_pairs_mt(lk, un) : lock_pairs("lock", lk, un);
        } else {
            return 2;
        }
        return 0;
    }
    if (g == "rwlock") {
        if (sys == "yarx") {
            yarx_rwlock *l = yarx_rwlock_create();
            rw_mix([&] { yarx_rwlock_rdlock(l); }, [&] { yarx_rwlock_rdunlock(l); }, [&] { yarx_rwlock_wrlock(l); },
                   [&] { yarx_rwlock_wrunlock(l); });
            yarx_rwlock_destroy(l);
        } else if (sys == "pthread_rwlock") {
            pthread_rwlock_t l = PTHREAD_RWLOCK_INITIALIZER;
            rw_mix([&] { pthread_rwlock_rdlock(&l); }, [&] { pthread_rwlock_unlock(&l); },
                   [&] { pthread_rwlock_wrlock(&l); }, [&] { pthread_rwlock_unlock(&l); });
        } else if (sys == "std_shared_mutex") {
            std::shared_mutex m;
            rw_mix([&] { m.lock_shared(); }, [&] { m.unlock_shared(); }, [&] { m.lock(); }, [&] { m.unlock(); });
        } else {
            return 2;
        }
        return 0;
    }
    return 2;
}

} // namespace bench
