// yarx_profile_bench: what counting a sample and walking the counters cost
// (Google Benchmark). Linked with the library's internal archive, since the
// counting entry is internal. Ranges made up here lie in the kernel's half
// of the address space, where no module is ever loaded.
//
//   yarx_profile_bench [--benchmark_filter=REGEX] [--benchmark_repetitions=N]
//
// hit_known        one sample of an address counted before: the table's
//                  lookup and the eight steps down the trie, no allocation
// hit_new_leaf     one sample of an address never counted: a leaf each time
//                  and a level-7 node every 16 samples
// hit_outside      one sample in no known range while no module has come
//                  or gone: the loader's counts are read, nothing is walked
// hit_outside_after_load  the same right after a module was loaded: one
//                  walk of every module's section headers
// walk_100k        yarx_profile_data over 100,000 counted addresses
// dump_100k        yarx_profile_dump of 100,000 sampled addresses spread over
//                  the C library's code, every one looked up, to a file
// dump_100k_nosym  the same in a made-up range, where no symbol is found:
//                  what the dump costs beside the symbol lookups
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "diag/profile.h"
#include "os/linux/module_walk.h"
#include "yarx.h"

namespace {

const uintptr_t kFake = 0xffff900000000000ull;
const uintptr_t kLen = 0xFFFFFFFFull;

void fake_range()
{
    static bool added = (__profile_add_range("bench.so", kFake, kFake + kLen, nullptr), true);
    (void)added;
}

void hit_known(benchmark::State &state)
{
    fake_range();
    __profile_hit(kFake + 0x1234, 1);
    for (auto _ : state)
        __profile_hit(kFake + 0x1234, 1);
}
BENCHMARK(hit_known);

void hit_new_leaf(benchmark::State &state)
{
    fake_range();
    uint32_t off = 0;
    for (auto _ : state) {
        __profile_hit(kFake + off++, 1);
        if ((off & 0xFFFFF) == 0) {
            state.PauseTiming();
            yarx_profile_free();
            state.ResumeTiming();
        }
    }
    yarx_profile_free();
}
BENCHMARK(hit_new_leaf);

void hit_outside(benchmark::State &state)
{
    __profile_hit(0x10, 1); // catches up with any module loaded since start-up
    for (auto _ : state)
        __profile_hit(0x10, 1);
}
BENCHMARK(hit_outside);

// A copy of libuuid under a path of its own, so that loading it is a load.
std::string uuid_copy()
{
    Dl_info info;
    char dir[] = "/tmp/yarx-bench-XXXXXX";
    if (!dladdr((void *)&uuid_generate_random, &info) || !mkdtemp(dir))
        return "";
    std::string to = std::string(dir) + "/libuuid-copy.so";
    std::ifstream in(info.dli_fname, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return out.good() ? to : "";
}

// Each sample follows a load and an unload of a small library: the loader's
// counts changed, so the sample walks every module.
void hit_outside_after_load(benchmark::State &state)
{
    std::string lib = uuid_copy();
    for (auto _ : state) {
        state.PauseTiming();
        void *h = lib.empty() ? nullptr : dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            state.SkipWithError("no library to load");
            break;
        }
        dlclose(h);
        state.ResumeTiming();
        __profile_hit(0x10, 1);
    }
    if (!lib.empty()) {
        unlink(lib.c_str());
        rmdir(lib.substr(0, lib.rfind('/')).c_str());
    }
}
BENCHMARK(hit_outside_after_load)->Unit(benchmark::kMicrosecond);

void count_calls(const char *, uintptr_t, uint32_t, int, uint32_t, void *arg) { ++*(uint64_t *)arg; }

void walk_100k(benchmark::State &state)
{
    fake_range();
    yarx_profile_free();
    for (uint32_t i = 0; i < 100000; i++)
        __profile_hit(kFake + (uintptr_t)i * 40503u, 1);
    uint64_t calls = 0;
    for (auto _ : state)
        yarx_profile_data(count_calls, 3, 0, &calls);
    state.counters["calls"] = benchmark::Counter((double)calls, benchmark::Counter::kAvgIterations);
    yarx_profile_free();
}
BENCHMARK(walk_100k)->Unit(benchmark::kMillisecond);

struct text_of {
    uintptr_t addr, start, end;
};

int find_text(const char *, uintptr_t start, uintptr_t end, void *arg)
{
    text_of *t = (text_of *)arg;
    if (t->addr < start || t->addr >= end)
        return 0;
    t->start = start;
    t->end = end;
    return 1;
}

// Dumps 100,000 addresses from start on, by stride, to a file.
void dump_from(benchmark::State &state, uintptr_t start, uintptr_t stride)
{
    char dir[] = "/tmp/yarx-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string path = std::string(dir) + "/profile.dump";
    for (auto _ : state) {
        state.PauseTiming();
        for (uintptr_t i = 0; i < 100000; i++)
            __profile_hit(start + i * stride, 1);
        state.ResumeTiming();
        yarx_profile_dump(path.c_str(), 3, 0);
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        state.counters["file_bytes"] = (double)st.st_size;
    unlink(path.c_str());
    rmdir(dir);
    yarx_profile_free();
}

void dump_100k(benchmark::State &state)
{
    text_of libc = {(uintptr_t)dlsym(RTLD_DEFAULT, "strlen"), 0, 0};
    if (os_enum_module_text(find_text, &libc) != 1 || libc.end - libc.start < 100000) {
        state.SkipWithError("the C library's code was not found");
        return;
    }
    dump_from(state, libc.start, (libc.end - libc.start) / 100000);
}
BENCHMARK(dump_100k)->Unit(benchmark::kMillisecond);

void dump_100k_nosym(benchmark::State &state)
{
    fake_range();
    dump_from(state, kFake, 15);
}
BENCHMARK(dump_100k_nosym)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
