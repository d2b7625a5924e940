// What the watchdog's tests share: the watchdog's thread, queues held busy
// in one call, threads registered for profiling, per-thread counters.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "kernel/mpq/angel.h"
#include "kernel/mpq/angel_priv.h"
#include "kernel/mpq/angel_profile.h"
#include "kernel/mpq/mpq.h"
#include "tests/support/helpers.h"

// The running watchdog's OS thread id, 0 when none runs.
inline uint32_t watchdog_tid()
{
    __rwlock_rdlock(&mpq_ids.lock);
    const mpq *w = angel_queue();
    uint32_t tid = w ? w->os_tid : 0;
    __rwlock_rdunlock(&mpq_ids.lock);
    return tid;
}

// A thread of this process named "yarx_angel" still exists.
inline bool watchdog_thread_left()
{
    bool found = false;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        char path[320], comm[32] = {};
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        if (FILE *f = fopen(path, "r")) {
            if (fgets(comm, sizeof comm, f) && strncmp(comm, "yarx_angel", 10) == 0)
                found = true;
            fclose(f);
        }
    }
    if (d)
        closedir(d);
    return found;
}

// voluntary_ctxt_switches of a thread of this process: each time it slept.
inline long voluntary_switches(uint32_t tid)
{
    char path[64], line[128];
    snprintf(path, sizeof path, "/proc/self/task/%u/status", tid);
    long n = -1;
    if (FILE *f = fopen(path, "r")) {
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1)
                break;
        fclose(f);
    }
    return n;
}

inline void spin_until(const std::atomic<bool> &stop)
{
    while (!stop.load(std::memory_order_relaxed)) {
    }
}

inline void sleep_until(const std::atomic<bool> &stop)
{
    while (!stop.load(std::memory_order_relaxed))
        yarx_msleep(10);
}

// A queue for one test, ended when the test ends.
struct TestQueue {
    int id;
    explicit TestQueue(const char *name = "test-q", uint32_t flags = 0)
    {
        id = yarx_mpq_create_flags(flags, 0, 10000, name, nullptr, nullptr, nullptr);
        EXPECT_GT(id, 0) << "errno " << *yarx_errno_ptr();
    }
    ~TestQueue()
    {
        if (id > 0)
            yarx_mpq_destroy_wait(id);
    }
    // The queue thread's OS id.
    uint32_t tid() const
    {
        uint32_t t = 0;
        on_queue(id, [&] { t = (uint32_t)yarx_thread_self_id(); });
        return t;
    }
};

// A queue whose thread is kept in one call, spinning or sleeping, until
// release() (or destruction).
class BusyQueue {
  public:
    BusyQueue(const char *name, uint32_t flags, bool spin) : spin_(spin)
    {
        id = yarx_mpq_create_flags(flags, 0, 100, name, nullptr, nullptr, nullptr);
        EXPECT_GT(id, 0) << "errno " << *yarx_errno_ptr();
        on_queue(id, [this] { tid = (uint32_t)yarx_thread_self_id(); });
        EXPECT_EQ(yarx_mpq_queue(id, -1, -1, "busy", hold, 1, (uintptr_t)this), 0);
    }
    ~BusyQueue()
    {
        release();
        if (id > 0)
            yarx_mpq_destroy_wait(id);
    }
    void release() { stop_ = true; }
    int id = -1;
    uint32_t tid = 0;

  private:
    static void hold(const int64_t *, void *, uintptr_t, uintptr_t argv[])
    {
        BusyQueue *b = (BusyQueue *)argv[0];
        if (b->spin_)
            spin_until(b->stop_);
        else
            sleep_until(b->stop_);
    }
    bool spin_;
    std::atomic<bool> stop_{false};
};

// A host thread registered for profiling, spinning or sleeping until
// release() (or destruction); then it ends, its record leaving with it.
class ProfiledThread {
  public:
    ProfiledThread(int flag, const char *name, bool spin)
    {
        th_ = std::thread([=, this] {
            registered_ = profile_register_thread(flag, name);
            tid_ = (uint32_t)yarx_thread_self_id();
            ready_ = true;
            if (spin)
                spin_until(stop_);
            else
                sleep_until(stop_);
        });
        while (!ready_)
            std::this_thread::yield();
    }
    ~ProfiledThread() { join(); }
    void join()
    {
        stop_ = true;
        if (th_.joinable())
            th_.join();
    }
    int registered() const { return registered_; }
    uint32_t tid() const { return tid_; }

  private:
    std::thread th_;
    std::atomic<bool> ready_{false}, stop_{false};
    std::atomic<int> registered_{1};
    std::atomic<uint32_t> tid_{0};
};

// The calling thread's name lookup of a thread.
inline std::string thread_name(uint64_t tid)
{
    char buf[64];
    if (yarx_thrd_getname(tid, buf, sizeof buf) != 0)
        return "<none: " + std::to_string(*yarx_errno_ptr()) + ">";
    return buf;
}

// Up to 15 s for a busy thread to be seen above the threshold: on a loaded
// machine it may not get a whole processor every second.
template <class P> inline bool within_15s(P pred)
{
    for (int i = 0; i < 1500; i++) {
        if (pred())
            return true;
        yarx_msleep(10);
    }
    return pred();
}

// Queues fn as a command of the running watchdog, to run on its thread; fn
// must outlive the command. False when no watchdog runs.
inline bool send_to_watchdog(const std::function<void()> *fn)
{
    auto tramp = [](const int64_t *, void *, uintptr_t, uintptr_t argv[]) {
        (*(const std::function<void()> *)argv[0])();
    };
    uintptr_t arg = (uintptr_t)fn;
    __rwlock_rdlock(&mpq_ids.lock);
    bool sent = angel_queue() != nullptr;
    angel_command("test-command", tramp, 1, &arg);
    __rwlock_rdunlock(&mpq_ids.lock);
    return sent;
}

// Runs fn on the watchdog's thread and returns once it has run.
inline bool on_watchdog(const std::function<void()> &fn) { return send_to_watchdog(&fn) && angel_barrier() == 0; }

// A thread's CPU time (user and system) in microseconds, 0 when unknown.
inline uint64_t cpu_us_of(uint32_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    unsigned long long ut = 0, st = 0;
    if (const char *p = strrchr(buf, ')'))
        sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st);
    return (ut + st) * 1000000ull / (uint64_t)sysconf(_SC_CLK_TCK);
}
