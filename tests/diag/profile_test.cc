// The profiler's counters: counting, the walks, the range table, and the
// exports over the watchdog's sampling windows.
//
// Each test runs in a process of its own. Ranges made up by a test lie in
// the kernel's half of the address space, where no module is ever loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <time.h>

#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "diag/profile.h"
#include "os/linux/syminfo.h"
#include "tests/kernel/angel_support.h"
#include "tests/support/temp_dir.h"

namespace {

const uintptr_t kFake = 0xffff900000000000ull;

// The defaulted comparison covers every field, arg included. Expected calls are written with a
// null arg, so lists go through without_arg before they are compared.
struct Call {
    std::string file; // "(end)" for the end call
    uintptr_t start;
    uint32_t offset;
    // For a counter, 1 or 0 as given to __profile_hit; for the end call, the flags the walk was
    // asked for.
    int flag;
    uint32_t count;
    void *arg;
    bool operator==(const Call &o) const = default;
};

void PrintTo(const Call &c, std::ostream *os)
{
    *os << "{" << c.file << ", " << std::hex << c.start << ", " << c.offset << std::dec << ", flag " << c.flag
        << ", count " << c.count << "}";
}

// The walk's callback. A null file marks the end call; the vector to fill travels in arg, so arg
// must point to one that outlives the walk.
void record(const char *file, uintptr_t start, uint32_t offset, int flag, uint32_t count, void *arg)
{
    ((std::vector<Call> *)arg)->push_back({file ? file : "(end)", start, offset, flag, count, arg});
}

// Calls compared without their arg, checked apart.
std::vector<Call> without_arg(std::vector<Call> calls)
{
    for (Call &c : calls)
        c.arg = nullptr;
    return calls;
}

// The calls of one walk, without their arg.
std::vector<Call> data(uint32_t flags, uint32_t threshold = 0)
{
    std::vector<Call> calls;
    yarx_profile_data(record, flags, threshold, &calls);
    return without_arg(calls);
}

// The calls a walk of flags gives when only the listed counters are set.
std::vector<Call> expect(std::vector<Call> calls, uint32_t flags)
{
    // The end call comes last, even when nothing was reported, and repeats the walk's flags as an
    // int: 0xFFFFFFFD is expected back as -3.
    calls.push_back({"(end)", 0, 0, (int)flags, 0, nullptr});
    return calls;
}

void hits(uintptr_t pc, int flag, int n)
{
    for (int i = 0; i < n; i++)
        __profile_hit(pc, flag);
}

// A range that is refused is no error: the call still returns 0 and only the count stays 0. The
// result therefore tells a test whether its range was taken.
int add(const char *file, uintptr_t start, uintptr_t end)
{
    int added = 0;
    EXPECT_EQ(__profile_add_range(file, start, end, &added), 0);
    return added;
}

/* ---- counting and reporting ---- */

TEST(ProfileCounters, OneAddressCountsBothFlagsInOneLeaf)
{
    ASSERT_EQ(add("fake.so", kFake, kFake + 0x10000), 1);
    // Both hits fall on offset 0x123, so they share a leaf but not a counter. The walk gives a
    // leaf's flag-1 count before its flag-0 count, whatever the order of the hits.
    __profile_hit(kFake + 0x123, 1);
    __profile_hit(kFake + 0x123, 0);
    std::vector<Call> calls;
    yarx_profile_data(record, 3, 0, &calls);
    ASSERT_EQ(calls.size(), 3u);
    // The end call must carry the caller's arg too, which is why the loop covers all three calls.
    for (const Call &c : calls)
        EXPECT_EQ(c.arg, &calls);
    EXPECT_EQ(without_arg(calls), expect({{"fake.so", kFake, 0x123, 1, 1, nullptr},
                                          {"fake.so", kFake, 0x123, 0, 1, nullptr}},
                                         3));
    yarx_profile_data(nullptr, 3, 0, &calls); // no call at all
    EXPECT_EQ(calls.size(), 3u);
}

TEST(ProfileCounters, FlagsAndThresholdSelectWhatIsReported)
{
    const uintptr_t b = kFake;
    ASSERT_EQ(add("sel.so", b, b + 0x1000), 1);
    hits(b + 0x10, 1, 5);
    hits(b + 0x10, 0, 4);
    hits(b + 0x20, 1, 1);
    hits(b + 0x30, 0, 7);
    // The letter stands for the leaf and the digit for the flag: offset 0x10 holds 5 and 4, 0x20
    // only a flag-1 count, 0x30 only a flag-0 count. Bit 0 of a walk's flags picks flag-1 counts,
    // bit 1 flag-0 counts. A count equal to the threshold is reported, so with threshold 5 the 5
    // and the 7 stay while the 4 and the 1 go.
    const Call a1 = {"sel.so", b, 0x10, 1, 5, nullptr}, a0 = {"sel.so", b, 0x10, 0, 4, nullptr};
    const Call b1 = {"sel.so", b, 0x20, 1, 1, nullptr}, c0 = {"sel.so", b, 0x30, 0, 7, nullptr};
    struct Case {
        uint32_t flags, threshold;
        std::vector<Call> want;
        const char *what;
    } cases[] = {
        {3, 0, {a1, a0, b1, c0}, "both counters, any count"},
        {0, 0, {}, "no counter: only the end call"},
        {1, 0, {a1, b1}, "counter 0 only"},
        {2, 0, {a0, c0}, "counter 1 only"},
        {3, 5, {a1, c0}, "counts 1 to 4 are skipped, 5 is reported"},
        {3, 8, {}, "nothing reaches 8"},
        {4, 0, {}, "bit 2 selects nothing"},
        {0xFFFFFFFD, 1, {a1, b1}, "only bit 0 of many counts"},
    };
    for (const Case &c : cases)
        EXPECT_EQ((data(c.flags, c.threshold)), expect(c.want, c.flags)) << c.what;
}

TEST(ProfileCounters, LeavesComeInAscendingOffsetOrder)
{
    ASSERT_EQ(add("long.so", kFake, kFake + 0xFFFFFFFFull), 1);
    // The hits come in a jumbled order, so insertion order cannot pass for sorted order. The
    // values include both ends of the range, 0x0 and 0xFFFFFFFE, and the neighbours 0x0FFFFFFF and
    // 0x10000000, which differ in every hex digit.
    const uint32_t offsets[] = {0xFFFFFFFE, 0x5, 0x10000000, 0x100, 0x0FFFFFFF, 0x0, 0x10, 0xF0000000};
    for (uint32_t off : offsets)
        __profile_hit(kFake + off, 1);
    std::vector<uint32_t> seen;
    for (const Call &c : data(1))
        if (c.file == "long.so")
            seen.push_back(c.offset);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x0, 0x5, 0x10, 0x100, 0x0FFFFFFF, 0x10000000, 0xF0000000, 0xFFFFFFFE}));
}

TEST(ProfileCounters, ResetZeroesAndFreeRebuilds)
{
    // One range serves the whole test: neither a reset nor a free drops it, so later samples at pc
    // are still reported under reset.so with no second add. A counter at zero is left out of a
    // walk even with threshold 0.
    const uintptr_t pc = kFake + 0x42;
    ASSERT_EQ(add("reset.so", kFake, kFake + 0x100), 1);
    hits(pc, 1, 3);
    hits(pc, 0, 2);
    EXPECT_EQ(yarx_profile_reset(), 0);
    EXPECT_EQ(data(3), expect({}, 3)) << "a reset leaves nothing to report";
    // Only the flag-0 counter is hit after the reset. The old flag-1 count of 3 would show up here
    // if the reset had cleared just one of the two.
    __profile_hit(pc, 0);
    EXPECT_EQ((data(3)), expect({{"reset.so", kFake, 0x42, 0, 1, nullptr}}, 3));

    hits(pc, 1, 4);
    yarx_profile_free();
    EXPECT_EQ(data(3), expect({}, 3)) << "a free leaves nothing to report";
    __profile_hit(pc, 1);
    EXPECT_EQ((data(3)), expect({{"reset.so", kFake, 0x42, 1, 1, nullptr}}, 3))
        << "the path was rebuilt and counts from 1";
    yarx_profile_free();
    yarx_profile_free(); // nothing left to free
    EXPECT_EQ(data(3), expect({}, 3));
}

/* ---- the range table ---- */

TEST(ProfileRanges, SectionsThatCannotBeRanges)
{
    // The length limit is tested on both sides: 0x100000000 bytes is one too many, 0xFFFFFFFF is
    // the longest that fits.
    struct Case {
        uintptr_t start, end;
        int added;
        const char *what;
    } cases[] = {
        {kFake + 0x1000, kFake + 0x1000, 0, "empty"},
        {kFake + 0x2000, kFake + 0x1000, 0, "ends before it starts"},
        {kFake + 0x10000, kFake + 0x10000 + 0x100000000ull, 0, "longer than 0xFFFFFFFF bytes"},
        {kFake + 0x200000000ull, kFake + 0x200000000ull + 0xFFFFFFFFull, 1, "0xFFFFFFFF bytes"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(add("odd.so", c.start, c.end), c.added) << c.what;
        // Each start is sampled, refused ranges included. Three samples have no range to land in;
        // the fourth is at offset 0 of the accepted one.
        __profile_hit(c.start, 1);
    }
    std::vector<Call> calls = data(1);
    EXPECT_EQ(without_arg(calls), expect({{"odd.so", kFake + 0x200000000ull, 0, 1, 1, nullptr}}, 1))
        << "samples outside every range are dropped";
    // This start is already covered by the range added above, so nothing is added here, yet the
    // call still succeeds.
    EXPECT_EQ(__profile_add_range("odd.so", kFake + 0x200000000ull, kFake + 0x200000010ull, nullptr), 0)
        << "a null count is allowed";
}

// A module mapped below a stale range and reaching into it is cut where the
// stale range starts; one starting inside a known range is not added. The
// third range makes the cut one the tree's root, where a lookup in the
// overlap would meet it first.
TEST(ProfileRanges, ANewSectionEndsWhereTheNextRangeStarts)
{
    ASSERT_EQ(add("known.so", kFake + 0x2000, kFake + 0x3000), 1);
    // Cut to [0x1000, 0x2000) above kFake, because known.so begins at 0x2000. It still counts as
    // added.
    EXPECT_EQ(add("below.so", kFake + 0x1000, kFake + 0x2800), 1);
    EXPECT_EQ(add("lower.so", kFake + 0x800, kFake + 0x900), 1);
    EXPECT_EQ(add("inside.so", kFake + 0x2800, kFake + 0x4000), 0);
    EXPECT_EQ(add("again.so", kFake + 0x2000, kFake + 0x3000), 0);
    // The samples sit at the edges: 0x1FFF is the last byte of the cut range (offset 0xFFF),
    // 0x2000 the first of known.so, and 0x2400 lies in the overlap and must go to known.so. 0x3000
    // is one past the end and is dropped.
    for (uintptr_t pc : {kFake + 0x1FFF, kFake + 0x2000, kFake + 0x2400, kFake + 0x2FFF, kFake + 0x3000})
        __profile_hit(pc, 1);
    std::vector<Call> calls = data(1);
    // Sorted by start, so the order in which the walk visits ranges is not part of the test. The
    // last element, the end call, stays out of the sort and keeps its place.
    std::sort(calls.begin(), calls.end() - 1, [](const Call &a, const Call &b) { return a.start < b.start; });
    EXPECT_EQ(calls, expect({{"below.so", kFake + 0x1000, 0xFFF, 1, 1, nullptr},
                             {"known.so", kFake + 0x2000, 0x0, 1, 1, nullptr},
                             {"known.so", kFake + 0x2000, 0x400, 1, 1, nullptr},
                             {"known.so", kFake + 0x2000, 0xFFF, 1, 1, nullptr}},
                            1));
}

TEST(ProfileRanges, ASampleInAModuleLoadedLaterIsCounted)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    Dl_info info;
    // Finds the file of a library that is already loaded. Its copy under a new path is a module of
    // its own to the loader, one the profiler cannot have met before.
    ASSERT_NE(dladdr((void *)&uuid_generate_random, &info), 0);
    std::string copy = dir / "libprofiled.so";
    ASSERT_TRUE(copy_file(info.dli_fname, copy));
    // Address 1 is in no module, so this sample misses every range before the copy is loaded. The
    // misses after dlopen must still lead to a new look at the modules.
    __profile_hit(1, 1); // a walk now would find nothing new
    void *h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    // Looked up through the handle, which gives the copy's function and not the one in the library
    // loaded first.
    uintptr_t fn = (uintptr_t)dlsym(h, "uuid_generate_random");
    ASSERT_NE(fn, 0u);
    __profile_hit(fn, 1);
    __profile_hit(fn, 1);
    std::vector<Call> in_copy;
    for (const Call &c : data(1))
        if (c.file == copy)
            in_copy.push_back(c);
    ASSERT_EQ(in_copy.size(), 1u) << "its section was added by the walk the first sample made";
    EXPECT_EQ(in_copy[0].start + in_copy[0].offset, fn);
    EXPECT_EQ(in_copy[0].count, 2u);
    dlclose(h);
}

// Samples while other threads walk, zero and free: every sample lands in
// one leaf or another, and no walk sees a half-made path.
TEST(ProfileCounters, SamplesMeetWalksResetsAndFrees)
{
    // The range is exactly as long as the modulus used below, so each generated address falls
    // inside it and no sample is dropped.
    ASSERT_EQ(add("busy.so", kFake, kFake + 0x100000), 1);
    const int kThreads = 4, kHits = 20000;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> walked{0};
    std::thread walker([&] {
        while (!stop)
            walked += data(3).size();
    });
    std::vector<std::thread> hitters;
    // t is captured by value: the loop changes it while the threads already run.
    for (int t = 0; t < kThreads; t++)
        hitters.emplace_back([t] {
            // The modulo binds before the addition, so only the offset is reduced. The largest
            // product, 19999 * 7919, is about 158 million and fits an int. The low bit of i splits
            // the hits evenly between the two flags.
            for (int i = 0; i < kHits; i++)
                __profile_hit(kFake + (uint32_t)(i * 7919 + t) % 0x100000, i & 1);
        });
    for (std::thread &t : hitters)
        t.join();
    stop = true;
    walker.join();
    uint64_t sum = 0;
    // Walked only after every hitter has joined, so no sample is still under way: 4 * 20000 hits
    // must add up to 80000. The end call adds 0.
    for (const Call &c : data(3))
        sum += c.count;
    EXPECT_EQ(sum, (uint64_t)kThreads * kHits);
    EXPECT_GT(walked.load(), 0u);

    // The same with zeroing and freeing: only the sanitizers judge.
    stop = false;
    // Even rounds zero the counters and odd rounds free them, so hitters meet both a cleared leaf
    // and a missing path. The totals are unpredictable, hence no check on them.
    std::thread clearer([&] {
        for (int i = 0; !stop; i++) {
            if (i & 1)
                yarx_profile_free();
            else
                yarx_profile_reset();
        }
    });
    // The old threads were joined above; destroying a std::thread that is still joinable would end
    // the process.
    hitters.clear();
    for (int t = 0; t < kThreads; t++)
        hitters.emplace_back([t] {
            for (int i = 0; i < kHits; i++)
                __profile_hit(kFake + (uint32_t)(i * 104729 + t) % 0x100000, 1);
        });
    for (std::thread &t : hitters)
        t.join();
    stop = true;
    clearer.join();
}

/* ---- the exports over the watchdog ---- */

TEST(ProfileExports, EveryCallWorksBeforeAnyWindowAndWithoutWatchdog)
{
    // The calls below must work with no watchdog thread, and the same check at the end shows that
    // none of them started one.
    ASSERT_EQ(watchdog_tid(), 0u);
    EXPECT_EQ(errno_after(yarx_profile_period()), ESRCH);
    yarx_profile_stop();
    yarx_profile_start(-1); // no watchdog: nothing starts
    EXPECT_EQ(errno_after(yarx_profile_period()), ESRCH);
    EXPECT_EQ(yarx_profile_reset(), 0);
    yarx_profile_free();
    EXPECT_EQ(data(3), expect({}, 3));
    yarx_profile_clear_registered();
    EXPECT_EQ(watchdog_tid(), 0u);
}

// The period has three outcomes: ESRCH with no window, EBUSY while one is open, and the length in
// milliseconds once it has ended. Each start and stop is followed by angel_barrier before the
// period is read.
TEST(ProfileExports, PeriodOfNoWindowAnOpenOneAndAnEndedOne)
{
    BusyQueue q("period-q", 0, true);
    EXPECT_EQ(errno_after(yarx_profile_period()), ESRCH);
    yarx_profile_start(0);
    ASSERT_EQ(angel_barrier(), 0);
    EXPECT_EQ(errno_after(yarx_profile_period()), ESRCH);
    yarx_msleep(50);
    EXPECT_EQ(data(3), expect({}, 3)) << "a window of 0 ms samples nothing";

    yarx_profile_start(-1);
    ASSERT_EQ(angel_barrier(), 0);
    EXPECT_EQ(errno_after(yarx_profile_period()), EBUSY);
    // The end call is always there, so more than one call means at least one sample.
    EXPECT_TRUE(eventually([] { return data(1).size() > 1; })) << "the spinning queue is sampled";
    yarx_msleep(100);
    EXPECT_EQ(errno_after(yarx_profile_period()), EBUSY) << "a window without end lasts until stopped";
    yarx_profile_stop();
    ASSERT_EQ(angel_barrier(), 0);
    // The window stayed open through the sleep of 100 ms above, which gives the lower bound.
    EXPECT_GE(yarx_profile_period(), 100);
    EXPECT_EQ(data(2), expect({}, 2)) << "queue samples carry flag 1";

    // After the stop nothing more is counted.
    uint64_t sum = 0, later = 0;
    for (const Call &c : data(1))
        sum += c.count;
    yarx_msleep(50);
    for (const Call &c : data(1))
        later += c.count;
    EXPECT_EQ(later, sum);
}

// The flag __walk_threads gives for the thread tid. If the walk does not meet that thread, the
// initial -1 comes back as 0xFFFFFFFF and matches neither 0 nor 1. The callback captures nothing,
// so its state goes through arg.
uint32_t walk_flag_of(uint32_t tid)
{
    struct Find {
        uint32_t tid;
        int flag;
    } f = {tid, -1};
    __walk_threads(
        [](os_thread *h, const char *, int flag, mpq_cpu_rec *, void *arg) {
            Find *f = (Find *)arg;
            if (h->tid == f->tid)
                f->flag = flag;
        },
        &f);
    return (uint32_t)f.flag;
}

TEST(ProfileExports, RegisterThisRefusesAndTakesItsFlagFromTheCaller)
{
    std::atomic<uint32_t> unnamed_tid{0}, named_tid{0};
    // Slots 0 and 2 hold the errno of a call that must fail, or 0 if it did not; slot 1 holds the
    // plain return value. Each errno is read on the thread that made the call, right after it.
    int results[3] = {0, 0, 0};
    std::thread([&] {
        results[0] = yarx_profile_register_this(nullptr) == -1 ? *yarx_errno_ptr() : 0;
        results[1] = yarx_profile_register_this("before-so");
        results[2] = yarx_profile_register_this("before-so") == -1 ? *yarx_errno_ptr() : 0;
        unnamed_tid = (uint32_t)yarx_thread_self_id();
        EXPECT_EQ(walk_flag_of(unnamed_tid), 0u) << "this module is not registered yet";
    }).join();
    EXPECT_EQ(results[0], EINVAL);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], EEXIST);

    // Any address in this module's code would do. From here on a registration made by this code
    // gets flag 1, where the thread above got 0.
    ASSERT_EQ(yarx_so_register(nullptr, (const void *)&walk_flag_of), 0);
    std::thread([&] {
        EXPECT_EQ(yarx_profile_register_this("after-so"), 0);
        named_tid = (uint32_t)yarx_thread_self_id();
        EXPECT_EQ(walk_flag_of(named_tid), 1u) << "called from a registered module";
    }).join();

    TestQueue q("register-q");
    int on_q = 0;
    // The module is registered by now, so the refusal comes from the thread being a queue's own.
    on_queue(q.id, [&] { on_q = yarx_profile_register_this("queue") == -1 ? *yarx_errno_ptr() : 0; });
    EXPECT_EQ(on_q, EPERM);
    yarx_profile_clear_registered();
}

/* ---- end to end ---- */

std::atomic<bool> spinning{true};

// Register arithmetic between rare checks of the flag, so that nearly every
// sampled address lies in this function's own instructions.
__attribute__((noinline)) void spin_here()
{
    uint64_t x = 1;
    while (spinning.load(std::memory_order_relaxed))
        for (int i = 0; i < 10000; i++) {
            x = x * 6364136223846793005ull + 1;
            // Makes the compiler believe x is read and changed here. Without it the result is
            // unused and the loop could be folded or dropped.
            asm volatile("" : "+r"(x));
        }
}

// A second function to spin in, with constants of its own: two identical bodies might be merged
// into one, and samples could no longer be told apart by symbol.
__attribute__((noinline)) void spin_there()
{
    uint64_t x = 3;
    while (spinning.load(std::memory_order_relaxed))
        for (int i = 0; i < 10000; i++) {
            x = x * 2862933555777941757ull + 3;
            asm volatile("" : "+r"(x));
        }
}

// The start of the symbol that holds addr, or 0 if there is none.
uintptr_t symbol_start(uintptr_t addr)
{
    uintptr_t start = 0;
    char *name = __addr_syminfo(addr, &start);
    yarx_free(name);
    return name ? start : 0;
}

// Sums by the symbol that holds each sample, and by flag.
struct BySymbol {
    uint64_t in[2] = {0, 0};    // in the symbol, by flag (index 1 - flag)
    uint64_t total[2] = {0, 0}; // everywhere, by flag
};

BySymbol samples_in(uintptr_t fn)
{
    BySymbol s;
    uintptr_t want = symbol_start(fn);
    for (const Call &c : data(3)) {
        if (c.file == "(end)")
            continue;
        // Flag 1 goes to index 0 and flag 0 to index 1, the order in which a walk gives a leaf's
        // counters.
        int i = c.flag ? 0 : 1;
        s.total[i] += c.count;
        // The test of want matters: if fn had no symbol, want would be 0 and every sample without
        // a symbol would match it.
        if (want && symbol_start(c.start + c.offset) == want)
            s.in[i] += c.count;
    }
    return s;
}

// True only for EBUSY. The -1 is checked first because errno means nothing after a call that
// succeeded.
bool window_open() { return yarx_profile_period() == -1 && *yarx_errno_ptr() == EBUSY; }

// A window of ms, waited out.
void window_of(int ms)
{
    // The barrier must come before the polling: a look taken before the window opens would see
    // none and take it for over. A failed ASSERT returns from this function only, so the calling
    // test goes on.
    yarx_profile_start(ms);
    ASSERT_EQ(angel_barrier(), 0);
    ASSERT_TRUE(within_15s([] { return !window_open(); }));
}

TEST(ProfileEndToEnd, AQueueSpinningInAFunctionIsSampledThere)
{
    spinning = true;
    TestQueue q("spinner");
    auto spin = [](const int64_t *, void *, uintptr_t, uintptr_t[]) { spin_here(); };
    ASSERT_EQ(yarx_mpq_queue(q.id, -1, -1, "spin", spin, 0), 0);
    window_of(300);
    // Lets the queued task leave spin_here; until then it holds the queue's thread.
    spinning = false;
    BySymbol s = samples_in((uintptr_t)&spin_here);
    EXPECT_EQ(s.total[1], 0u) << "queue samples carry flag 1";
    ASSERT_GT(s.total[0], 10u) << "hardly sampled: the test says nothing";
    // More than half of all samples: 16 of 30 would pass, 15 of 30 would not.
    EXPECT_GT(s.in[0] * 2, s.total[0]) << s.in[0] << " of " << s.total[0] << " in the spinning function";
    EXPECT_GE(yarx_profile_period(), 300);
}

// A thread registered before its module was named samples with flag 0, one
// registered after with flag 1.
TEST(ProfileEndToEnd, RegisteredThreadsSampleWithTheirFlags)
{
    spinning = true;
    std::atomic<int> ready{0};
    std::thread zero([&] {
        EXPECT_EQ(yarx_profile_register_this("flag-0"), 0);
        ready++;
        spin_here();
    });
    // The module may be registered only after the first thread has taken its flag, and the second
    // thread may start only after that. This order is what gives the two threads different flags.
    while (ready != 1)
        yarx_msleep(1);
    ASSERT_EQ(yarx_so_register(nullptr, (const void *)&spin_there), 0);
    std::thread one([&] {
        EXPECT_EQ(yarx_profile_register_this("flag-1"), 0);
        ready++;
        spin_there();
    });
    // Both threads must be registered before the window opens, or one of them could miss part of
    // it.
    while (ready != 2)
        yarx_msleep(1);
    window_of(300);
    spinning = false;
    zero.join();
    one.join();
    BySymbol here = samples_in((uintptr_t)&spin_here), there = samples_in((uintptr_t)&spin_there);
    // Index 1 is flag 0 and index 0 is flag 1. These lower bounds come first, since the zero
    // checks below would also hold if a thread had never been sampled.
    ASSERT_GT(here.in[1], 10u) << "hardly sampled: the test says nothing";
    ASSERT_GT(there.in[0], 10u) << "hardly sampled: the test says nothing";
    EXPECT_EQ(here.in[0], 0u) << "flag-0 thread sampled with flag 1";
    EXPECT_EQ(there.in[1], 0u) << "flag-1 thread sampled with flag 0";
    yarx_profile_clear_registered();
}

TEST(ProfileEndToEnd, SamplesInTheVdsoAreCounted)
{
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::thread clock_reader([&] {
        EXPECT_EQ(yarx_profile_register_this("clock-reader"), 0);
        ready = true;
        timespec ts;
        while (!stop.load(std::memory_order_relaxed))
            clock_gettime(CLOCK_MONOTONIC, &ts);
    });
    while (!ready)
        yarx_msleep(1);
    // A window without end, so the polling below decides how long to sample. The walks run while
    // samples are still being counted.
    yarx_profile_start(-1);
    auto in_vdso = [] {
        for (const Call &c : data(3))
            if (c.file == "linux-vdso.so.1")
                return true;
        return false;
    };
    EXPECT_TRUE(within_15s(in_vdso));
    yarx_profile_stop();
    stop = true;
    clock_reader.join();
    yarx_profile_clear_registered();
}

} // namespace
