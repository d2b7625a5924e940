// Crash dumps end to end: a child process attaches dumps and crashes on
// purpose; the parent checks how it ended, what the callback was told and
// the dump itself, through the test-side reader (and through lldb where it
// is installed).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/diag/minidump_reader.h"
#include "tests/support/temp_dir.h"
#include "yarx.h"

namespace {

// The child's side. The callback writes what it was told into the folder.
std::string g_dir;
bool g_exit_in_callback;

void record_dump(const yarx_xdump_record *r)
{
    char line[512];
    int n = snprintf(line, sizeof line, "%d %p %p %p %s\n", (int)r->type, r->fault_address, r->module_base,
                     r->module_end, r->dump_path);
    std::string path = g_dir + "/record.txt";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        ssize_t w = write(fd, line, (size_t)n);
        (void)w;
        close(fd);
    }
    // A host that ends the process from its callback, exit handlers and all.
    if (g_exit_in_callback)
        exit(7);
}

// The fault itself, out of the undefined-behaviour checker's sight: it is
// the point of the test.
int *volatile null_int = nullptr;
__attribute__((noinline, no_sanitize_undefined, no_sanitize_thread)) void write_null(int v) { *null_int = v; }

__attribute__((noinline)) void crash_null_write_after_failed_open()
{
    int fd = open("/nonexistent-yarx-folder/missing-file", O_RDONLY); // errno 2
    asm volatile("" ::"r"(fd));
    write_null(1);
}

__attribute__((noinline)) void crash_abort() { abort(); }

size_t (*volatile strlen_ptr)(const char *) = strlen;
const char *volatile no_text = nullptr;

// A fault inside the C library, called from the test's own code.
__attribute__((noinline)) void crash_in_libc()
{
    size_t n = strlen_ptr(no_text);
    asm volatile("" ::"r"(n));
}

// The same fault reached through code in no module: a few instructions
// copied to an anonymous page that call fn(arg).
__attribute__((noinline)) void crash_through_anonymous_code()
{
    static const uint8_t code[] = {
        0x55,             // push %rbp
        0x48, 0x89, 0xe5, // mov %rsp,%rbp
        0x48, 0x89, 0xf8, // mov %rdi,%rax
        0x48, 0x89, 0xf7, // mov %rsi,%rdi
        0xff, 0xd0,       // call *%rax
        0x5d,             // pop %rbp
        0xc3,             // ret
    };
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        _exit(3);
    memcpy(page, code, sizeof code);
    mprotect(page, 4096, PROT_READ | PROT_EXEC);
    ((void (*)(size_t (*)(const char *), const char *))page)(strlen_ptr, no_text);
}

__attribute__((noinline)) void crash_sigterm() { raise(SIGTERM); }

__attribute__((noinline)) void crash_sigint() { raise(SIGINT); }

// Forty named queues, then the fault.
__attribute__((noinline)) void crash_with_named_queues()
{
    for (int i = 0; i < 40; i++) {
        char name[32];
        snprintf(name, sizeof name, "named-%02d", i);
        if (yarx_mpq_create(0, 10, name, nullptr, nullptr, nullptr) < 0)
            _exit(4);
    }
    crash_null_write_after_failed_open();
}

// A queue thread runs the crash; the main thread waits for the end.
void on_queue(void (*crash)())
{
    int q = yarx_mpq_create(0, 10, "crasher", nullptr, nullptr, nullptr);
    if (q < 0)
        _exit(4);
    auto run = [](const int64_t *, void *, uintptr_t, uintptr_t argv[]) { ((void (*)())argv[0])(); };
    yarx_mpq_queue(q, -1, -1, "crash", run, 1, (uintptr_t)crash);
    // The dump's copy of this thread interrupts a sleep: sleep again.
    for (int i = 0; i < 120; i++)
        sleep(1);
}

__attribute__((noinline)) void crash_in_libc_on_queue() { on_queue(crash_in_libc); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int recurse(int n)
{
    volatile char pad[1024];
    pad[0] = (char)n;
    return recurse(n + 1) + pad[0];
}
#pragma GCC diagnostic pop
__attribute__((noinline)) void overflow_stack() { recurse(0); }
__attribute__((noinline)) void overflow_stack_on_queue() { on_queue(overflow_stack); }

// A second thread faults while the first fault's dump is being written: it
// waits, and the dump is whole when the first fault ends the process.
__attribute__((noinline)) void crash_twice()
{
    std::string dir = g_dir;
    std::thread([dir] {
        for (int i = 0; i < 60000; i++) {
            DIR *d = opendir(dir.c_str());
            bool started = false;
            while (dirent *e = d ? readdir(d) : nullptr)
                started |= strstr(e->d_name, ".dmp") != nullptr;
            if (d)
                closedir(d);
            if (started)
                write_null(2);
            usleep(1000);
        }
    }).detach();
    crash_null_write_after_failed_open();
}

void host_segv_handler(int) { _exit(42); }

enum host_disposition { HOST_DEFAULT, HOST_HANDLER, HOST_IGNORE, HOST_EXITS_IN_CALLBACK };

struct crash_case {
    const char *name;
    void (*crash)();
    bool registered;      // the test's own code is a registered module
    const char *dir;      // "" the test folder, null none, else used as given
    host_disposition host; // for the signal the crash raises, before attaching
    int signo;
    // The expectations.
    bool dumped;
    bool reported;
    const char *crashing_function; // what lldb's backtrace names
};

[[noreturn]] void child(const crash_case &c, const std::string &folder)
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // The sanitizers' own handlers out of the way: the host's dispositions
    // are the case's.
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGINT, SIGTERM})
        signal(s, SIG_DFL);
    if (c.host == HOST_HANDLER)
        signal(c.signo, host_segv_handler);
    if (c.host == HOST_IGNORE)
        signal(c.signo, SIG_IGN);
    g_exit_in_callback = c.host == HOST_EXITS_IN_CALLBACK;
    g_dir = folder;
    std::string dir = !c.dir ? "" : *c.dir ? c.dir : folder;
    if (yarx_xdump_attach(c.dir ? dir.c_str() : nullptr, record_dump) != 0)
        _exit(5);
    if (c.registered && yarx_so_register(nullptr, (const void *)&crash_null_write_after_failed_open) != 0)
        _exit(6);
    c.crash();
    _exit(0);
}

std::string read_text(const std::string &path)
{
    std::string s;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[1024];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
    }
    return s;
}

std::string self_exe()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// lldb's own reading of the dump, where lldb is installed: "thread list"
// and a backtrace, under a time-out.
std::string lldb_reads(const std::string &dump)
{
    if (system("command -v lldb > /dev/null 2>&1") != 0)
        return "";
    std::string cmd = "timeout 120 lldb --batch --no-lldbinit -c '" + dump +
                      "' -o 'thread list' -o 'bt' 2>&1";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[1024];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out.empty() ? "(no output)" : out;
}

void check_dump(const crash_case &c, const std::string &path)
{
    md::file f;
    ASSERT_TRUE(f.load(path));
    ASSERT_TRUE(f.valid());
    // SystemInfo: x86-64 on Linux.
    std::vector<uint8_t> si = f.stream_bytes(7);
    ASSERT_GE(si.size(), 56u);
    EXPECT_EQ(si[0] | si[1] << 8, 9);
    EXPECT_EQ(si[20] | si[21] << 8, 0x8201);
    // Exception: the signal, on the crashed thread, at its instruction.
    md::exception e;
    ASSERT_TRUE(f.exception_record(&e));
    EXPECT_EQ(e.code, (uint32_t)c.signo);
    EXPECT_EQ(e.ctx_size, 1232u);
    EXPECT_EQ(f.ctx_u64(e.ctx_rva, md::CTX_RIP), e.address);
    if (c.crash == crash_twice) {
        std::vector<uint8_t> misc = f.stream_bytes(15);
        ASSERT_GE(misc.size(), 24u);
        uint32_t pid;
        memcpy(&pid, &misc[8], 4);
        EXPECT_EQ(e.tid, pid) << "the main thread's fault, the first one";
    }
    // ThreadList: the crashed thread first, with its stack and context.
    std::vector<md::thread> ts = f.threads();
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(ts[0].tid, e.tid);
    EXPECT_EQ(ts[0].ctx_size, 1232u);
    EXPECT_EQ(f.u32(ts[0].ctx_rva + md::CTX_FLAGS), 0x10000Bu);
    EXPECT_GT(ts[0].stack_size, 0u);
    uint64_t rsp = f.ctx_u64(ts[0].ctx_rva, md::CTX_RSP);
    if (c.crash == overflow_stack_on_queue) {
        EXPECT_LE(rsp, ts[0].stack_start) << "the stack pointer in the guard page, the stack above it";
    } else {
        EXPECT_LE(ts[0].stack_start, rsp);
        EXPECT_GT(ts[0].stack_start + ts[0].stack_size, rsp);
    }
    // ModuleList: the test's own executable with its build id, and a module
    // that holds the faulting instruction.
    bool exe_listed = false, holds_fault = false;
    for (const md::module &m : f.modules()) {
        if (m.name == self_exe()) {
            exe_listed = true;
            EXPECT_EQ(m.cv_signature, 0x4270454cu);
            EXPECT_FALSE(m.build_id.empty());
        }
        holds_fault |= m.base <= e.address && e.address < m.base + m.size;
    }
    EXPECT_TRUE(exe_listed);
    EXPECT_TRUE(holds_fault);
    EXPECT_TRUE(f.has_stream(5)) << "MemoryList";
    EXPECT_TRUE(f.has_stream(0x47670001)) << "the kit's info stream";
    EXPECT_EQ(f.has_stream(0x47670002), c.signo == SIGABRT || c.signo == SIGTERM || c.signo == SIGINT)
        << "an assertion stream for the signals only";
    bool queues = c.crash == crash_with_named_queues || c.crash == crash_in_libc_on_queue ||
                  c.crash == overflow_stack_on_queue;
    EXPECT_EQ(f.has_stream(0x43500002), queues) << "names only where library threads have them";
    // Statistics: version 2, a crash, the crashing thread's errno.
    std::vector<uint8_t> st = f.stream_bytes(0x43500004);
    ASSERT_EQ(st.size(), 160u);
    EXPECT_EQ(st[0], 2);
    EXPECT_EQ(st[1], 1);
    // ThreadSanitizer sets errno to 99 before it calls a signal handler (to
    // catch handlers that spoil it), so the crashing thread's own is lost.
#ifndef YARX_UNDER_TSAN
    if (c.crash == crash_null_write_after_failed_open || c.crash == crash_with_named_queues) {
        int64_t err;
        memcpy(&err, &st[0x98], 8);
        EXPECT_EQ(err, ENOENT);
    }
#endif
    if (c.crashing_function) {
        std::string out = lldb_reads(path);
        if (!out.empty()) {
            EXPECT_NE(out.find(c.crashing_function), std::string::npos) << out;
        }
    }
}

const crash_case cases[] = {
    {"NullWriteInRegisteredModule", crash_null_write_after_failed_open, true, "", HOST_DEFAULT, SIGSEGV, true, true,
     "write_null"},
    {"AbortFromRegisteredCode", crash_abort, true, "", HOST_DEFAULT, SIGABRT, true, false, "crash_abort"},
    {"FaultInUnregisteredLibraryCalledFromRegisteredCode", crash_in_libc, true, "", HOST_DEFAULT, SIGSEGV, true, true,
     "crash_in_libc"},
    {"FaultWhoseStackMeetsNoRegisteredModule", crash_in_libc, false, "", HOST_DEFAULT, SIGSEGV, false, false,
     nullptr},
    {"FaultReachedThroughCodeInNoModule", crash_through_anonymous_code, true, "", HOST_DEFAULT, SIGSEGV, false,
     false, nullptr},
    {"NullDirectoryWritesNothing", crash_null_write_after_failed_open, true, nullptr, HOST_DEFAULT, SIGSEGV, false,
     false, nullptr},
    {"MissingDirectoryWritesNothing", crash_null_write_after_failed_open, true, "/nonexistent-yarx-folder",
     HOST_DEFAULT, SIGSEGV, false, false, nullptr},
    {"HostHandlerRunsAfterTheDump", crash_null_write_after_failed_open, true, "", HOST_HANDLER, SIGSEGV, true, true,
     nullptr},
    {"SigtermEndsTheProcessByTheSignal", crash_sigterm, true, "", HOST_DEFAULT, SIGTERM, true, false, nullptr},
    {"IgnoredSigintReturns", crash_sigint, true, "", HOST_IGNORE, SIGINT, true, false, nullptr},
    {"NamedQueuesFillTheNamesStream", crash_with_named_queues, true, "", HOST_DEFAULT, SIGSEGV, true, true, nullptr},
    {"FaultOnAQueueThreadInUnregisteredCode", crash_in_libc_on_queue, false, "", HOST_DEFAULT, SIGSEGV, true, true,
     nullptr},
    {"StackOverflowOnAQueueThread", overflow_stack_on_queue, true, "", HOST_DEFAULT, SIGSEGV, true, true, nullptr},
    {"SecondFaultWaitsForTheFirstDump", crash_twice, true, "", HOST_DEFAULT, SIGSEGV, true, true, nullptr},
    {"CallbackThatExitsEndsTheProcess", crash_null_write_after_failed_open, true, "", HOST_EXITS_IN_CALLBACK, SIGSEGV,
     true, true, nullptr},
};

#define FOLDER_VAR "YARX_XDUMP_TEST_FOLDER"

class XdumpCrash : public ::testing::TestWithParam<crash_case> {};

TEST_P(XdumpCrash, EndsAsTheHostWouldAndDumpsWhatConcernsIt)
{
    const crash_case &c = GetParam();
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process for each child
    // The child runs this body again from the top: it takes the parent's
    // folder from the environment instead of making one.
    const char *inherited = getenv(FOLDER_VAR);
    std::optional<TempDir> tmp;
    if (!inherited) {
        tmp.emplace();
        ASSERT_TRUE(tmp->ok());
        setenv(FOLDER_VAR, tmp->path().c_str(), 1);
    }
    std::string folder = inherited ? inherited : tmp->path();
    if (c.host == HOST_HANDLER)
        EXPECT_EXIT(child(c, folder), ::testing::ExitedWithCode(42), "");
    else if (c.host == HOST_IGNORE)
        EXPECT_EXIT(child(c, folder), ::testing::ExitedWithCode(0), "");
    else if (c.host == HOST_EXITS_IN_CALLBACK)
        EXPECT_EXIT(child(c, folder), ::testing::ExitedWithCode(7), "");
    else
        EXPECT_EXIT(child(c, folder), ::testing::KilledBySignal(c.signo), "");
    unsetenv(FOLDER_VAR);
    std::vector<std::string> dumps = md::dumps_in(folder);
    std::string record = read_text(folder + "/record.txt");
    ASSERT_EQ(dumps.size(), c.dumped ? 1u : 0u);
    if (!c.dumped) {
        EXPECT_EQ(record, "");
        return;
    }
    check_dump(c, dumps[0]);
    if (!c.reported) {
        EXPECT_EQ(record, "") << "signal dumps are written, not reported";
        return;
    }
    int type = -1;
    void *fault = nullptr, *base = nullptr, *end = nullptr;
    char path[512] = {};
    ASSERT_EQ(sscanf(record.c_str(), "%d %p %p %p %511s", &type, &fault, &base, &end, path), 5) << record;
    EXPECT_EQ(type, 0);
    EXPECT_EQ(std::string(path), dumps[0]);
    EXPECT_LE(base, fault);
    EXPECT_LT(fault, end);
    md::file f;
    ASSERT_TRUE(f.load(dumps[0]));
    md::exception e;
    ASSERT_TRUE(f.exception_record(&e));
    EXPECT_EQ((uintptr_t)fault, e.address);
    if (c.crash == crash_with_named_queues) {
        std::vector<uint8_t> names = f.stream_bytes(0x43500002);
        ASSERT_EQ(names.size(), 1156u);
        EXPECT_EQ(names[0], 32);
        // Every thread of the process, each with its stack: forty queues,
        // the watchdog and the main thread. ThreadSanitizer holds the
        // sampling signal back from a thread asleep in a raw futex wait until
        // it wakes, so there the sleeping queues cannot be copied.
        std::vector<md::thread> ts = f.threads();
#ifndef YARX_UNDER_TSAN
        EXPECT_GE(ts.size(), 42u);
#endif
        for (const md::thread &t : ts)
            EXPECT_GT(t.stack_size, 0u) << t.tid;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, XdumpCrash, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<crash_case> &i) { return std::string(i.param.name); });

} // namespace
