// Inputs, call queues and files: submissions from 4 threads to an input
// with a waiting list and to a call queue (on a fixed queue and on a
// borrowed "GENP" thread), and 4 KiB asynchronous reads against plain ones.
#include <yarx.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace bench {
namespace {

void input_fn(refobj *, int, uintptr_t, uintptr_t argv[]) { consume((CallSink *)argv[0], argv[1]); }

void entry_fn(refobj *, int, const int64_t *, uintptr_t, uintptr_t argv[])
{
    consume((CallSink *)argv[0], argv[1]);
}

int fixed_queue()
{
    int q = yarx_mpq_create(0, (int)P.yarx_max, "bench-objects", nullptr, nullptr, nullptr);
    if (q == -1) {
        std::fprintf(stderr, "yarx_mpq_create: errno %d\n", *yarx_errno_ptr());
        std::exit(1);
    }
    return q;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s: errno %d\n", what, *yarx_errno_ptr());
    std::exit(1);
}

// A borrowed "GENP" thread holds 10,000 calls: a full one refuses for a moment.
template <class Submit> void submit_retrying(Submit submit, const char *what)
{
    while (submit() != 0) {
        if (*yarx_errno_ptr() != EAGAIN)
            fail(what);
        std::this_thread::yield();
    }
}

void inputs(const char *metric, bool genp)
{
    int q = genp ? -1 : fixed_queue();
    int id = yarx_input_create(nullptr, nullptr, (uintptr_t)P.calls, q);
    if (id == -1)
        fail("yarx_input_create");
    CallSink sink;
    sink.target = P.calls;
    double rate = run_producers(4, &sink, [&](uintptr_t i) {
        submit_retrying([&] { return yarx_input_exec(id, "bench-input", input_fn, 2, (uintptr_t)&sink, i); },
                        "yarx_input_exec");
    });
    emit(metric, rate, "calls/s", true);
    yarx_ref_destroy(id, 1);
    if (q != -1)
        yarx_mpq_destroy_wait(q);
}

void call_queues(const char *metric, bool genp)
{
    int q = genp ? -1 : fixed_queue();
    int id = yarx_queue_create(nullptr, nullptr, q);
    if (id == -1)
        fail("yarx_queue_create");
    CallSink sink;
    sink.target = P.calls;
    double rate = run_producers(4, &sink, [&](uintptr_t i) {
        submit_retrying([&] { return yarx_queue_add(id, "bench-entry", entry_fn, 2, (uintptr_t)&sink, i); },
                        "yarx_queue_add");
    });
    emit(metric, rate, "calls/s", true);
    yarx_ref_destroy(id, 1);
    if (q != -1)
        yarx_mpq_destroy_wait(q);
}

/* ---- files ---- */

constexpr size_t kBlock = 4096;
constexpr size_t kFileBlocks = 4096; // a 16 MiB file, read round and round

struct TempFile {
    std::string path;
    intptr_t h = -1;
    TempFile()
    {
        const char *base = getenv("TMPDIR");
        path = std::string(base && *base ? base : "/tmp") + "/yarx-bench-XXXXXX";
        int fd = mkstemp(path.data());
        if (fd < 0)
            fail("mkstemp");
        std::vector<char> block(kBlock, 'y');
        for (size_t i = 0; i < kFileBlocks; i++)
            if (write(fd, block.data(), kBlock) != (ssize_t)kBlock)
                fail("write");
        close(fd);
        h = yarx_file_open(path.c_str(), 0);
        if (h == -1)
            fail("yarx_file_open");
    }
    ~TempFile()
    {
        yarx_file_close(h);
        unlink(path.c_str());
    }
};

struct ReadSink {
    std::atomic<long> done{0};
    long bytes = 0; // touched by the done phases only, which never overlap
    void wait_for(long n)
    {
        for (long d = done.load(std::memory_order_acquire); d < n; d = done.load(std::memory_order_acquire))
            done.wait(d, std::memory_order_acquire);
    }
};

void read_cb(int, intptr_t, int64_t result, void *, uintptr_t, uintptr_t argv[])
{
    ReadSink *s = (ReadSink *)argv[0];
    s->bytes += result > 0 ? result : 0;
    s->done.fetch_add(1, std::memory_order_acq_rel);
    s->done.notify_all();
}

// Reads n blocks of the file in order, as the asynchronous reads do.
void plain_reads(intptr_t h, long n)
{
    std::vector<char> buf(kBlock);
    for (long i = 0; i < n; i++) {
        if (i % (long)kFileBlocks == 0)
            yarx_file_lseek(h, 0, 0);
        if (yarx_file_read(h, buf.data(), kBlock) != (int64_t)kBlock)
            fail("yarx_file_read");
    }
}

// Reads n blocks on from block *next (a seek back to the start after the last).
void async_reads(intptr_t h, ReadSink *s, long n, long *next)
{
    for (long i = 0; i < n; i++, ++*next) {
        if (*next % (long)kFileBlocks == 0 && yarx_file_alseek(h, 0, 0, nullptr, 0) != 0)
            fail("yarx_file_alseek");
        if (yarx_file_aread(h, kBlock, read_cb, 1, (uintptr_t)s) != 0)
            fail("yarx_file_aread");
    }
}

void files()
{
    TempFile f;
    long n = P.file_reads;
    plain_reads(f.h, n / 10); // the page cache holds the file from here on
    double t0 = now_s();
    plain_reads(f.h, n);
    double plain = (double)n / (now_s() - t0);
    emit("file_read_4k", plain, "reads/s", true);

    // All submitted at once: the handle's operations run one after the other.
    ReadSink s;
    long next = 0;
    t0 = now_s();
    async_reads(f.h, &s, n, &next);
    s.wait_for(n);
    double rate = (double)n / (now_s() - t0);
    if (s.bytes != n * (long)kBlock)
        fail("short asynchronous reads");
    emit("file_aread_4k", rate, "reads/s", true);

    // One at a time: the round trip of a read from submission to callback.
    long rt = std::max(1L, n / 20);
    std::vector<double> us;
    us.reserve((size_t)rt);
    ReadSink one;
    for (long i = 0; i < rt; i++) {
        double t = now_s();
        async_reads(f.h, &one, 1, &next);
        one.wait_for(i + 1);
        us.push_back((now_s() - t) * 1e6);
    }
    Stats st = stats(us);
    emit("file_aread_4k_rt_mean", st.mean, "us", false);
    emit("file_aread_4k_rt_p99", st.p99, "us", false);
}

} // namespace

int run_objects(const std::string &g)
{
    if (g == "input_4p")
        inputs("input_4p", false);
    else if (g == "input_4p_genp")
        inputs("input_4p_genp", true);
    else if (g == "queue_add_4p")
        call_queues("queue_add_4p", false);
    else if (g == "queue_add_4p_genp")
        call_queues("queue_add_4p_genp", true);
    else if (g == "file_read_4k")
        files();
    else
        return 2;
    return 0;
}

} // namespace bench
