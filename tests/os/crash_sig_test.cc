// The platform side of crash handling: reads of memory that may not be
// mapped, alternate stacks, a signal handed on to its previous disposition,
// thread snapshots through the sampling signal, and the modules read from
// the process's maps.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "os/linux/crash_sig.h"
#include "os/linux/kernel/thread.h"
#include "os/linux/maps.h"
#include "tests/support/helpers.h"

namespace {

TEST(MemRead, StopsAtTheFirstByteThatCannotBeRead)
{
    // Makes three pages: the first stays readable, the second is mapped without access and the
    // third is unmapped. The fill has to come before mprotect, since writing to the second page
    // afterwards would fault.
    char *p = (char *)mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    memset(p, 'a', 2 * 4096);
    munmap(p + 2 * 4096, 4096);
    mprotect(p + 4096, 4096, PROT_NONE);
    std::vector<char> buf(3 * 4096);
    struct {
        // want is the count of bytes before the first unreadable one. From 100, a request for 8000
        // ends at the page edge after 4096 - 100 = 3996 bytes; a start at 4096 is already in the
        // closed page and gives 0.
        size_t from, len, want;
    } table[] = {{100, 1000, 1000}, {100, 8000, 4096 - 100}, {4096, 100, 0}, {0, 3 * 4096, 4096}};
    for (auto &c : table)
        EXPECT_EQ(os_mem_read(buf.data(), (uintptr_t)p + c.from, c.len), c.want) << c.from << "+" << c.len;
    EXPECT_EQ(os_mem_read(buf.data(), 16, 64), 0u) << "the null page";
    munmap(p, 2 * 4096);
}

TEST(AltStack, GivenOnceAndFreedOnlyWhenOurs)
{
    // An alternate stack belongs to one thread, so a thread of its own keeps these changes away
    // from the test runner.
    std::thread([] {
        // A sanitizer may have given the thread one: put it aside.
        stack_t before, off = {nullptr, SS_DISABLE, 0};
        // Installs "disabled" and saves what was there in one call; before is put back at the end.
        ASSERT_EQ(sigaltstack(&off, &before), 0);
        ASSERT_EQ(os_altstack_ensure(), 0);
        stack_t ours;
        ASSERT_EQ(sigaltstack(nullptr, &ours), 0);
        EXPECT_FALSE(ours.ss_flags & SS_DISABLE);
        EXPECT_GE(ours.ss_size, 64u * 1024);
        ASSERT_EQ(os_altstack_ensure(), 0);
        stack_t again;
        sigaltstack(nullptr, &again);
        EXPECT_EQ(again.ss_sp, ours.ss_sp) << "kept, not replaced";
        os_altstack_release();
        sigaltstack(nullptr, &again);
        EXPECT_TRUE(again.ss_flags & SS_DISABLE);
        // Someone else's stays.
        std::vector<char> other(64 * 1024);
        // A stack the library did not allocate: ensure must accept it as it is, and release must
        // leave it installed.
        stack_t ss = {other.data(), 0, other.size()};
        ASSERT_EQ(sigaltstack(&ss, nullptr), 0);
        ASSERT_EQ(os_altstack_ensure(), 0);
        os_altstack_release();
        sigaltstack(nullptr, &again);
        EXPECT_EQ(again.ss_sp, (void *)other.data());
        // The vector is freed when the lambda returns, so the thread must stop using it as its
        // signal stack first, either by disabling it or by going back to the saved one.
        if (before.ss_flags & SS_DISABLE) {
            ss.ss_flags = SS_DISABLE;
            sigaltstack(&ss, nullptr);
        } else {
            sigaltstack(&before, nullptr);
        }
    }).join();
}

TEST(AltStack, LibraryThreadsHaveOne)
{
    // -1 means the probe has not run yet; it then stores 0 or 1, so the wait below can tell "no
    // stack" from "no answer".
    std::atomic<int> on{-1};
    auto probe = [](void *arg) {
        stack_t ss;
        sigaltstack(nullptr, &ss);
        ((std::atomic<int> *)arg)->store(!(ss.ss_flags & SS_DISABLE));
    };
    uint32_t tid;
    ASSERT_EQ(__thread_create(&tid, "alt-probe", 0, probe, &on), 0);
    ASSERT_TRUE(eventually([&] { return on.load() != -1; }));
    EXPECT_EQ(on.load(), 1);
}

// The sign tells which handler ran: plus the signal number for the one-argument form, minus for
// the SA_SIGINFO form, and 0 for neither.
int handled_sig;
void plain_handler(int sig) { handled_sig = sig; }
void info_handler(int sig, siginfo_t *, void *) { handled_sig = -sig; }

TEST(SigPassOn, HandlersAreCalledAndIgnoredSignalsReturn)
{
    struct sigaction plain = {}, info = {}, ign = {};
    plain.sa_handler = plain_handler;
    info.sa_sigaction = info_handler;
    info.sa_flags = SA_SIGINFO;
    ign.sa_handler = SIG_IGN;
    // Calling the wrong form shows up as the wrong sign. For the ignored signal the call must
    // simply return, leaving the 0 set before it.
    struct {
        const struct sigaction *prev;
        int want;
    } table[] = {{&plain, SIGUSR1}, {&info, -SIGUSR1}, {&ign, 0}};
    for (auto &c : table) {
        handled_sig = 0;
        os_sig_pass_on(SIGUSR1, nullptr, nullptr, c.prev);
        EXPECT_EQ(handled_sig, c.want);
    }
}

TEST(SigPassOnDeathTest, TheDefaultEndsTheProcessByTheSignal)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // The statement runs in a child process, so this one keeps its dispositions. The child ignores
    // the signal first: unless the default is really put in force, the signal has no effect, the
    // child gets to _exit(0) and the expectation fails.
    for (int sig : {SIGTERM, SIGSEGV, SIGABRT})
        EXPECT_EXIT(
            {
                signal(sig, SIG_IGN);
                os_sig_pass_on(sig, nullptr, nullptr, &dfl);
                _exit(0);
            },
            ::testing::KilledBySignal(sig), "");
}

// A thread that keeps a marker in its frame and waits.
struct parked {
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> go{false};
    std::thread t;
    static constexpr uint64_t MARK = 0x5ca1ab1e0ddba11ull;
    parked()
    {
        t = std::thread([this] {
            // volatile forces the marks into stack memory, and the read after the loop keeps them
            // in use for as long as the thread waits.
            volatile uint64_t mark[4] = {MARK, MARK, MARK, MARK};
            // Published after the marks are written. The constructor waits for a nonzero id, so
            // once it returns the marks are in the frame to be found.
            tid = os_thread_self_id();
            while (!go)
                usleep(100);
            (void)mark[0];
        });
        EXPECT_TRUE(eventually([&] { return tid.load() != 0; }));
    }
    ~parked()
    {
        // Must precede the join, or the thread would never leave its loop.
        go = true;
        t.join();
    }
};

bool holds_mark(const os_thread_snap &s)
{
    // Looks at whole 8-byte words only: with a length of 20 it tries offsets 0 and 8, since 16 + 8
    // passes the end. A mark is found only if it lies at a multiple of 8 from the start of the
    // copy.
    for (size_t i = 0; i + 8 <= s.stack_len; i += 8) {
        uint64_t v;
        memcpy(&v, s.stack + i, 8);
        if (v == parked::MARK)
            return true;
    }
    return false;
}

TEST(ThreadCapture, CopiesRegistersAndTheStackAboveTheStackPointer)
{
    parked p;
    std::vector<uint8_t> buf(64 * 1024);
    os_thread_snap s = {};
    // The caller owns the buffer and states its capacity; stack_len then tells how much of it was
    // filled.
    s.stack = buf.data();
    s.stack_cap = buf.size();
    ASSERT_TRUE(os_thread_capture(p.tid, &s, 5000));
    uintptr_t sp = (uintptr_t)s.gregs[REG_RSP];
    EXPECT_NE(s.gregs[REG_RIP], 0);
    EXPECT_EQ(s.stack_start, sp - 128) << "the red zone too";
    // The first 128 bytes lie below the stack pointer, so only a length beyond that shows that
    // live stack was copied.
    EXPECT_GT(s.stack_len, 128u);
    EXPECT_TRUE(holds_mark(s)) << "the thread's own frame";
    EXPECT_TRUE(s.has_fp);
}

TEST(ThreadCapture, RefusesItselfAndThreadsThatAreGone)
{
    os_thread_snap s = {};
    EXPECT_FALSE(os_thread_capture(os_thread_self_id(), &s, 100));
    EXPECT_FALSE(os_thread_capture(0, &s, 100));
    uint32_t gone = 0;
    // Joined before the id is used, so it names a thread that has ended.
    std::thread([&] { gone = os_thread_self_id(); }).join();
    EXPECT_FALSE(os_thread_capture(gone, &s, 100));
}

TEST(ThreadCapture, FromOwnContext)
{
    volatile uint64_t mark[2] = {parked::MARK, parked::MARK};
    // getcontext records this function's own registers, so no signal is involved. The marks are in
    // the same frame, at or above the recorded stack pointer, where the copy should reach them.
    ucontext_t uc;
    getcontext(&uc);
    std::vector<uint8_t> buf(16 * 1024);
    os_thread_snap s = {};
    s.stack = buf.data();
    s.stack_cap = buf.size();
    os_thread_snap_from(&uc, &s);
    EXPECT_EQ(s.gregs[REG_RSP], uc.uc_mcontext.gregs[REG_RSP]);
    EXPECT_TRUE(holds_mark(s));
    (void)mark[0];
}

// Supplies an address inside the test executable; noinline and the empty asm keep it a real
// function.
__attribute__((noinline)) void in_this_module() { asm volatile(""); }

TEST(MapModules, ListsTheExecutableWithItsBuildIdAndFindsAddresses)
{
    std::vector<os_map_module> mods(512);
    int n = os_map_modules(mods.data(), (int)mods.size());
    ASSERT_GT(n, 1);
    char exe[4096];
    // readlink adds no terminator, hence the byte held back and the zero written at len.
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(len, 0);
    exe[len] = 0;
    const os_map_module *m = os_map_module_of(mods.data(), n, (uintptr_t)&in_this_module);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->path, exe);
    EXPECT_TRUE(m->has_file);
    EXPECT_EQ(m->build_id_len, 20u) << "the linker's SHA-1 build id";
    const os_map_module *libc = os_map_module_of(mods.data(), n, (uintptr_t)&memcpy);
    ASSERT_NE(libc, nullptr);
    EXPECT_NE(libc, m);
    // Address 16 lies in the null page, which belongs to no module.
    EXPECT_EQ(os_map_module_of(mods.data(), n, 16), nullptr);
    // Each module must end at or before the next one's base, which proves both the sorting and the
    // absence of overlap.
    for (int i = 1; i < n; i++)
        EXPECT_LE(mods[i - 1].end, mods[i].base) << "in address order, apart";
    // Comes last because m and libc point into the array handed over here.
    EXPECT_EQ(os_map_modules(mods.data(), 1), 1) << "no more than asked";
}

} // namespace
