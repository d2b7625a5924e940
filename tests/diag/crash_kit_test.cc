// The crash kit on its own: which signals each handler type takes, what
// destroy puts back, debug traps, and a fault of the dump thread's own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "diag/crash_kit.h"
#include "tests/support/temp_dir.h"

namespace {

bool agree(void *, const crash_event *) { return true; }
int *volatile unmapped = (int *)(uintptr_t)16;
__attribute__((no_sanitize_undefined, no_sanitize_thread)) bool fault_in_filter(void *, const crash_event *)
{
    return *unmapped != 0;
}

int dumps_written;
bool count_done(const char *, const char *id, void *, const crash_event *, bool ok)
{
    dumps_written += ok && id;
    return ok;
}

struct sigaction now_for(int sig)
{
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa;
}

// The handler a signal has now, whatever its kind.
void *handler_of(int sig)
{
    struct sigaction sa = now_for(sig);
    return (sa.sa_flags & SA_SIGINFO) ? (void *)sa.sa_sigaction : (void *)sa.sa_handler;
}

TEST(CrashKit, TypesChooseTheSignalsAndDestroyPutsBackWhatWasThere)
{
    TempDir tmp;
    const int all[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGINT, SIGTERM};
    struct sigaction mine = {}, before_int;
    mine.sa_handler = SIG_IGN;
    sigaction(SIGINT, &mine, &before_int);
    void *before[8];
    for (int i = 0; i < 8; i++)
        before[i] = handler_of(all[i]);
    struct {
        int types;
        bool faults, stops;
    } table[] = {{CRASH_TYPE_FAULTS, true, false}, {CRASH_TYPE_SIGNALS, false, true}, {CRASH_TYPES_ALL, true, true},
                 {CRASH_TYPE_INVALID_PARAMETER | CRASH_TYPE_PURECALL, false, false}};
    for (auto &c : table) {
        crash_handler *h = crash_handler_init(tmp.path().c_str(), agree, count_done, nullptr, c.types, true);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(crash_handler_init(tmp.path().c_str(), agree, count_done, nullptr, c.types, true), nullptr)
            << "one handler at a time";
        for (int i = 0; i < 8; i++) {
            bool want = i < 5 ? c.faults : c.stops;
            EXPECT_EQ(handler_of(all[i]) != before[i], want) << c.types << " " << all[i];
            if (want) {
                EXPECT_TRUE(now_for(all[i]).sa_flags & SA_ONSTACK) << "on the alternate stack";
            }
        }
        crash_handler_destroy(h);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(handler_of(all[i]), before[i]) << "put back: " << all[i];
    }
    EXPECT_EQ(now_for(SIGINT).sa_handler, SIG_IGN) << "the host's own";
    sigaction(SIGINT, &before_int, nullptr);
}

size_t dumps_in(const std::string &dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            n += strstr(e->d_name, ".dmp") != nullptr;
        closedir(d);
    }
    return n;
}

#define FOLDER_VAR "YARX_CRASH_KIT_TEST_FOLDER"

struct trap_case {
    const char *name;
    bool dump_debug;
    crash_filter_fn filter;
    size_t dumps;
};

[[noreturn]] void trap_child(const trap_case &c, const std::string &folder)
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(SIGTRAP, SIG_DFL);
    if (!crash_handler_init(folder.c_str(), c.filter, count_done, nullptr, CRASH_TYPES_ALL, c.dump_debug))
        _exit(3);
    raise(SIGTRAP);
    _exit(0);
}

class CrashKitDeathTest : public ::testing::TestWithParam<trap_case> {};

// A debug trap is dumped only when the handler dumps debug exceptions; a
// fault in the filter itself is caught on the dump thread. Either way the
// process ends by the signal it got.
TEST_P(CrashKitDeathTest, EndsByTheSignalWhateverTheDumpDid)
{
    const trap_case &c = GetParam();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *inherited = getenv(FOLDER_VAR);
    std::optional<TempDir> tmp;
    if (!inherited) {
        tmp.emplace();
        setenv(FOLDER_VAR, tmp->path().c_str(), 1);
    }
    std::string folder = inherited ? inherited : tmp->path();
    EXPECT_EXIT(trap_child(c, folder), ::testing::KilledBySignal(SIGTRAP), "");
    unsetenv(FOLDER_VAR);
    EXPECT_EQ(dumps_in(folder), c.dumps);
}

const trap_case trap_cases[] = {
    {"DebugTrapDumped", true, agree, 1},
    {"DebugTrapLeftAlone", false, agree, 0},
    {"FaultInTheFilterIsCaught", true, fault_in_filter, 0},
};

INSTANTIATE_TEST_SUITE_P(Traps, CrashKitDeathTest, ::testing::ValuesIn(trap_cases),
                         [](const ::testing::TestParamInfo<trap_case> &i) { return std::string(i.param.name); });

} // namespace
