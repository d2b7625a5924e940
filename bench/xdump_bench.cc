// yarx_xdump_bench: what crash and stall dumps cost. Linked with the
// library's internal archive (thread copies go through internal
// interfaces); yarx-only rows in yarx_bench's line format.
//
//   yarx_xdump_bench [--only=NAME,...] [--quick]
//
// copy_busy_us            one copy of a spinning thread's registers and 256 KiB
//                         of stack: how long a stall dump stops its thread
// copy_100q_ms            copies of 100 queue threads asleep in their wait, as
//                         a crash dump takes them
// crash_dump_100q_ms      a crash of a process with 100 queues, from the fault
//                         to the dump callback, less the 200 ms CPU window
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diag/xdump_stats.h"
#include "kernel/mpq/mpq.h"
#include "os/linux/kernel/thread.h"
#include "line_rows.h"
#include "yarx.h"

namespace {

void copy_busy()
{
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> tid{0};
    std::thread t([&] {
        tid = os_thread_self_id();
        while (!stop)
            asm volatile("" ::: "memory");
    });
    while (!tid)
        std::this_thread::yield();
    std::vector<uint8_t> buf(256 * 1024);
    int n = quick ? 100 : 1000, ok = 0;
    double t0 = now_s();
    for (int i = 0; i < n; i++) {
        os_thread_snap s = {};
        s.stack = buf.data();
        s.stack_cap = buf.size();
        ok += os_thread_capture(tid, &s, 1000);
    }
    double dt = now_s() - t0;
    stop = true;
    t.join();
    emit("copy_busy_us", ok ? dt * 1e6 / ok : -1, "us");
}

std::vector<int> make_queues(int n)
{
    std::vector<int> qs;
    for (int i = 0; i < n; i++) {
        char name[32];
        snprintf(name, sizeof name, "bench-%d", i);
        qs.push_back(yarx_mpq_create(0, 100, name, nullptr, nullptr, nullptr));
    }
    return qs;
}

uint32_t queue_tid(int q)
{
    static std::atomic<uint32_t> tid;
    auto get = [](const int64_t *, void *, uintptr_t, uintptr_t[]) { tid = os_thread_self_id(); };
    yarx_mpq_call(q, -1, "tid", get, 0);
    return tid;
}

void copy_100q()
{
    std::vector<int> qs = make_queues(100);
    std::vector<uint32_t> tids;
    for (int q : qs)
        tids.push_back(queue_tid(q));
    std::vector<uint8_t> buf(32 * 1024);
    int rounds = quick ? 3 : 20;
    double t0 = now_s();
    for (int r = 0; r < rounds; r++)
        for (uint32_t tid : tids) {
            os_thread_snap s = {};
            s.stack = buf.data();
            s.stack_cap = buf.size();
            os_thread_capture(tid, &s, 100);
        }
    emit("copy_100q_ms", (now_s() - t0) * 1e3 / rounds, "ms");
    for (int q : qs)
        yarx_mpq_destroy_wait(q);
}

int report_fd;
double fault_at;
void on_dump(const yarx_xdump_record *)
{
    double ms = (now_s() - fault_at) * 1e3 - XDUMP_STATS_WINDOW_MS;
    ssize_t w = write(report_fd, &ms, sizeof ms);
    (void)w;
}

int *volatile null_int;

void crash_dump_100q()
{
    char dir[] = "/tmp/yarx-xdump-bench-XXXXXX";
    if (!mkdtemp(dir))
        return;
    int p[2];
    if (pipe(p) != 0)
        return;
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        report_fd = p[1];
        make_queues(100);
        yarx_xdump_attach(dir, on_dump);
        yarx_so_register(nullptr, (const void *)&crash_dump_100q);
        fault_at = now_s();
        *null_int = 1;
        _exit(0);
    }
    close(p[1]);
    double ms = -1;
    if (read(p[0], &ms, sizeof ms) != sizeof ms)
        ms = -1;
    close(p[0]);
    waitpid(child, nullptr, 0);
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir);
    emit("crash_dump_100q_ms", ms, "ms");
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a.rfind("--only=", 0) == 0) {
            std::string list = a.substr(7);
            for (size_t at = 0; at <= list.size();) {
                size_t comma = list.find(',', at);
                only.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                at = comma == std::string::npos ? list.size() + 1 : comma + 1;
            }
        }
    }
    // The crash child first, while this process has no thread of its own.
    if (wanted("crash_dump_100q_ms"))
        crash_dump_100q();
    if (wanted("copy_busy_us"))
        copy_busy();
    if (wanted("copy_100q_ms"))
        copy_100q();
    return 0;
}
