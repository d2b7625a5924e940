// The profile dump file: every dump is read back and checked whole (magic,
// checksums, size, section chain, strings, indices, orders, sample sum).
//
// Each test runs in a process of its own. Ranges made up by a test lie in
// the kernel's half of the address space, where no module is ever loaded
// and no symbol is found.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "diag/profile.h"
#include "tests/kernel/angel_support.h"
#include "tests/support/profile_dump_reader.h"
#include "tests/support/temp_dir.h"

using dump_reader::Dump;

extern "C" {
// Probes with plain names, each long enough to hold two sampled addresses.
__attribute__((noinline)) int dump_probe_a(int x) { return x * 3 + 1; }
__attribute__((noinline)) int dump_probe_b(int x) { return x * 5 + 2; }
}

namespace {

const uintptr_t kFake = 0xffff900000000000ull;

struct DumpFile {
    TempDir dir;
    std::string path = dir / "profile.dump";
    // Dumps and reads the file back; a file that does not hold together
    // fails the test.
    Dump dump(uint32_t flags = 3, uint32_t threshold = 0)
    {
        yarx_profile_dump(path.c_str(), flags, threshold);
        Dump d;
        std::string bad = dump_reader::parse(dump_reader::file_bytes(path), &d);
        EXPECT_EQ(bad, "");
        return d;
    }
};

void add(const char *file, uintptr_t start, uintptr_t end)
{
    int added = 0;
    __profile_add_range(file, start, end, &added);
    ASSERT_EQ(added, 1) << file;
}

void hits(uintptr_t pc, int flag, int n)
{
    for (int i = 0; i < n; i++)
        __profile_hit(pc, flag);
}

TEST(ProfileDump, WithNothingToReportTheFileIsItsHeaderAndTable)
{
    DumpFile f;
    Dump d = f.dump();
    EXPECT_EQ(d.bytes.size(), 100u);
    EXPECT_EQ(d.body_checksum, 576u) << "the sum of the section table's bytes";
    EXPECT_EQ(d.sample_sum, 0u);
    EXPECT_EQ(d.period, 0xFFFFFFFDu) << "no window yet: -ESRCH";
    EXPECT_EQ(d.processors, (uint16_t)yarx_processors_count());
    for (const auto &s : d.sections) {
        EXPECT_EQ(s.offset, 100u);
        EXPECT_EQ(s.size, 0u);
    }
}

TEST(ProfileDump, ANullPathOrOneThatCannotBeOpenedWritesNothing)
{
    add("nowhere.so", kFake, kFake + 0x100);
    __profile_hit(kFake, 1);
    yarx_profile_dump(nullptr, 3, 0);
    DumpFile f;
    std::string missing = f.dir / "no-such-dir/profile.dump";
    yarx_profile_dump(missing.c_str(), 3, 0);
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0);
    yarx_profile_dump(f.dir.path().c_str(), 3, 0); // a folder
    EXPECT_EQ(f.dump().samples.size(), 1u) << "a dump that wrote nothing consumed nothing";
}

TEST(ProfileDump, ADumpConsumesWhatItWrites)
{
    add("fake.so", kFake, kFake + 0x1000);
    hits(kFake + 0x10, 1, 3);
    hits(kFake + 0x10, 0, 2);
    DumpFile f;
    Dump d = f.dump();
    ASSERT_EQ(d.samples.size(), 2u);
    EXPECT_EQ(d.sample_sum, 5u);
    ASSERT_EQ(d.modules.size(), 1u);
    EXPECT_EQ(d.modules[0].name, "fake.so");
    EXPECT_EQ(d.modules[0].code_start, kFake);
    EXPECT_TRUE(d.symbols.empty());
    for (const auto &s : d.samples) {
        EXPECT_EQ(s.symbol, 0xFFFFFFFFu) << "no symbol holds a made-up address";
        EXPECT_EQ(s.offset, 0x10u);
        EXPECT_EQ(s.module, 0u);
    }
    EXPECT_EQ(d.samples[0].flag, 1);
    EXPECT_EQ(d.samples[0].count, 3u);
    EXPECT_EQ(d.samples[1].flag, 0);
    EXPECT_EQ(d.samples[1].count, 2u);

    EXPECT_TRUE(f.dump().samples.empty()) << "a dump right after a dump";
    __profile_hit(kFake + 0x10, 1);
    EXPECT_EQ(f.dump().sample_sum, 1u) << "counting goes on after a dump";
    __profile_hit(kFake + 0x10, 1);
    yarx_profile_reset();
    EXPECT_TRUE(f.dump().samples.empty()) << "a dump right after a reset";
}

TEST(ProfileDump, FlagsAndThresholdChooseTheSamples)
{
    add("sel.so", kFake, kFake + 0x1000);
    hits(kFake + 0x1, 1, 12);
    hits(kFake + 0x2, 1, 9);
    hits(kFake + 0x3, 0, 15);
    hits(kFake + 0x4, 1, 10);
    DumpFile f;
    Dump d = f.dump(1, 10);
    ASSERT_EQ(d.samples.size(), 2u);
    EXPECT_EQ(d.samples[0].offset, 0x1u);
    EXPECT_EQ(d.samples[1].offset, 0x4u);
    for (const auto &s : d.samples)
        EXPECT_EQ(s.flag, 1);
    EXPECT_EQ(d.sample_sum, 22u) << "only what was written";
    EXPECT_TRUE(f.dump().samples.empty()) << "what was left out was reset too";
}

// Heaviest first; equal counts by module code start, then offset, both
// descending; one address's two counters, equal, the later collected first.
// Modules by name.
TEST(ProfileDump, RecordsComeInTheirOrders)
{
    add("b.so", kFake + 0x1000, kFake + 0x2000);
    add("a.so", kFake + 0x3000, kFake + 0x4000);
    add("c.so", kFake + 0x5000, kFake + 0x6000);
    hits(kFake + 0x1010, 1, 4);
    hits(kFake + 0x1020, 1, 4);
    hits(kFake + 0x3010, 1, 4);
    hits(kFake + 0x3030, 1, 7);
    hits(kFake + 0x3030, 0, 7);
    hits(kFake + 0x5000, 0, 1);
    DumpFile f;
    Dump d = f.dump();
    ASSERT_EQ(d.modules.size(), 3u);
    EXPECT_EQ(d.modules[0].name, "a.so");
    EXPECT_EQ(d.modules[1].name, "b.so");
    EXPECT_EQ(d.modules[2].name, "c.so");
    struct Want {
        uint16_t flag;
        const char *module;
        uint32_t offset, count;
    } want[] = {
        {0, "a.so", 0x30, 7}, {1, "a.so", 0x30, 7}, {1, "a.so", 0x10, 4},
        {1, "b.so", 0x20, 4}, {1, "b.so", 0x10, 4}, {0, "c.so", 0x0, 1},
    };
    ASSERT_EQ(d.samples.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        const auto &s = d.samples[i];
        EXPECT_EQ(s.flag, want[i].flag) << i;
        EXPECT_EQ(d.modules[s.module].name, want[i].module) << i;
        EXPECT_EQ(s.offset, want[i].offset) << i;
        EXPECT_EQ(s.count, want[i].count) << i;
    }
}

// A file whose section was seen at two places (unloaded, loaded again) is one
// module; each sample's offset counts from its own range, so it stays an
// offset into the file's code.
TEST(ProfileDump, TwoRangesOfOneFileAreOneModule)
{
    add("twice.so", kFake + 0x1000, kFake + 0x2000);
    add("twice.so", kFake + 0x8000, kFake + 0x9000);
    hits(kFake + 0x1010, 1, 2);
    hits(kFake + 0x8020, 1, 1);
    DumpFile f;
    Dump d = f.dump();
    ASSERT_EQ(d.modules.size(), 1u);
    EXPECT_TRUE(d.modules[0].code_start == kFake + 0x1000 || d.modules[0].code_start == kFake + 0x8000);
    ASSERT_EQ(d.samples.size(), 2u);
    EXPECT_EQ(d.samples[0].offset, 0x10u);
    EXPECT_EQ(d.samples[1].offset, 0x20u);
}

TEST(ProfileDump, TwoAddressesInOneFunctionShareOneSymbol)
{
    __profile_hit((uintptr_t)&dump_probe_a, 1);
    __profile_hit((uintptr_t)&dump_probe_a + 1, 1);
    __profile_hit((uintptr_t)&dump_probe_a + 1, 1);
    __profile_hit((uintptr_t)&dump_probe_b + 1, 0);
    DumpFile f;
    Dump d = f.dump();
    ASSERT_EQ(d.symbols.size(), 2u);
    EXPECT_EQ(d.symbols[0].name, "dump_probe_a");
    EXPECT_EQ(d.symbols[1].name, "dump_probe_b");
    ASSERT_EQ(d.modules.size(), 1u);
    EXPECT_EQ(d.modules[0].code_start + d.symbols[0].offset, (uintptr_t)&dump_probe_a);
    EXPECT_EQ(d.modules[0].code_start + d.symbols[1].offset, (uintptr_t)&dump_probe_b);
    ASSERT_EQ(d.samples.size(), 3u);
    EXPECT_EQ(d.samples[0].count, 2u);
    EXPECT_EQ(d.modules[0].code_start + d.samples[0].offset, (uintptr_t)&dump_probe_a + 1);
    size_t in_a = 0, in_b = 0;
    for (const auto &s : d.samples) {
        uintptr_t at = d.modules[0].code_start + s.offset;
        EXPECT_EQ(s.symbol, at == (uintptr_t)&dump_probe_b + 1 ? 1u : 0u);
        (s.symbol == 0 ? in_a : in_b)++;
    }
    EXPECT_EQ(in_a, 2u);
    EXPECT_EQ(in_b, 1u);
}

TEST(ProfileDump, ThreadsWithAndWithoutANameAndTheirFlags)
{
    TestQueue named("dump-named"), unnamed(nullptr), left_out("dump-nocpu", YARX_MPQ_NOCPU);
    ProfiledThread zero(0, "dump-flag-0", false);
    ASSERT_EQ(zero.registered(), 0);
    DumpFile f;
    Dump d = f.dump();
    ASSERT_EQ(d.threads.size(), 4u);
    auto find = [&](uint64_t tid) {
        return std::find_if(d.threads.begin(), d.threads.end(), [&](const auto &t) { return t.tid == tid; });
    };
    struct Want {
        uint64_t tid;
        const char *name;
        uint16_t flag;
    } want[] = {{named.tid(), "dump-named", 1}, {unnamed.tid(), "", 1}, {left_out.tid(), "dump-nocpu", 0},
                {zero.tid(), "dump-flag-0", 0}};
    for (const Want &w : want) {
        auto t = find(w.tid);
        ASSERT_NE(t, d.threads.end()) << w.name;
        EXPECT_EQ(t->name, w.name);
        EXPECT_EQ(t->flag, w.flag) << w.name;
        if (!*w.name) {
            EXPECT_EQ(t->name_off, 0xFFFFFFFFu);
        }
    }
    EXPECT_EQ(d.sections[4].size, strlen("dump-named") + strlen("dump-nocpu") + strlen("dump-flag-0") + 3)
        << "the unnamed thread adds nothing to the strings";
    zero.join();
    yarx_profile_clear_registered();
}

TEST(ProfileDump, PeriodFieldBeforeDuringAndAfterAWindow)
{
    TestQueue q("dump-period");
    DumpFile f;
    EXPECT_EQ(f.dump().period, 0xFFFFFFFDu);
    yarx_profile_start(-1);
    ASSERT_EQ(angel_barrier(), 0);
    EXPECT_EQ(f.dump().period, 0xFFFFFFF0u) << "-EBUSY while a window runs";
    yarx_msleep(20);
    yarx_profile_stop();
    ASSERT_EQ(angel_barrier(), 0);
    uint32_t p = f.dump().period;
    EXPECT_GE(p, 20u);
    EXPECT_LT(p, 0x80000000u);
}

// Many samples: the file spans many 4096-byte buffers and reaches the disk
// whole.
TEST(ProfileDump, ALargeFileIsWrittenWhole)
{
    add("big.so", kFake, kFake + 0x100000);
    for (uint32_t i = 0; i < 5000; i++)
        hits(kFake + i * 13, i & 1, (int)(i % 7) + 1);
    DumpFile f;
    Dump d = f.dump();
    EXPECT_EQ(d.samples.size(), 5000u);
    EXPECT_GT(d.bytes.size(), 5000 * 16u);
}

std::atomic<bool> spinning{true};

extern "C" __attribute__((noinline)) void dump_spinner()
{
    uint64_t x = 1;
    while (spinning.load(std::memory_order_relaxed))
        for (int i = 0; i < 10000; i++) {
            x = x * 6364136223846793005ull + 1;
            asm volatile("" : "+r"(x));
        }
}

TEST(ProfileDump, ASpinningQueueIsTheHeaviestSampleAndAListedThread)
{
    spinning = true;
    TestQueue q("dump-spinner");
    uint64_t tid = q.tid();
    auto spin = [](const int64_t *, void *, uintptr_t, uintptr_t[]) { dump_spinner(); };
    ASSERT_EQ(yarx_mpq_queue(q.id, -1, -1, "spin", spin, 0), 0);
    yarx_profile_start(300);
    ASSERT_EQ(angel_barrier(), 0);
    ASSERT_TRUE(within_15s([] { return yarx_profile_period() != -1 || *yarx_errno_ptr() != EBUSY; }));
    DumpFile f;
    Dump d = f.dump();
    spinning = false;
    ASSERT_FALSE(d.samples.empty());
    ASSERT_GT(d.sample_sum, 10u) << "hardly sampled: the test says nothing";
    const auto &top = d.samples[0];
    ASSERT_NE(top.symbol, 0xFFFFFFFFu);
    EXPECT_EQ(d.symbols[top.symbol].name, "dump_spinner");
    EXPECT_EQ(top.flag, 1);
    auto t = std::find_if(d.threads.begin(), d.threads.end(), [&](const auto &r) { return r.tid == tid; });
    ASSERT_NE(t, d.threads.end());
    EXPECT_EQ(t->name, "dump-spinner");
    EXPECT_EQ(t->flag, 1);
    EXPECT_GT(t->kernel_us + t->user_us, 0u) << "the window's CPU time";
}

} // namespace
