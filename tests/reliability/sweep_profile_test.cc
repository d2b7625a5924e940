// Sweep path: a host thread registers itself for profiling. And the
// profiler's counting, which cannot refuse, with the heap exhausted.
#include <errno.h>
#include <unistd.h>

#include <csignal>

#include <vector>

#include "diag/profile.h"
#include "tests/reliability/sweep.h"
#include "tests/reliability/sweep_support.h"
#include "yarx.h"

namespace sweep {
namespace {

bool registered_already() { return yarx_profile_register_this("again") == -1 && *yarx_errno_ptr() == EEXIST; }

Path register_path()
{
    Path p;
    p.name = "profile_register_this";
    p.setup = [](Ctx &) {};
    p.act = [](Ctx &) { return (int64_t)yarx_profile_register_this("sw-profiled"); };
    p.effect = [](Ctx &) { return registered_already(); };
    // The clear takes the watchdog the registration started with it.
    p.teardown = [](Ctx &c) {
        c.registered = registered_already();
        yarx_profile_clear_registered();
    };
    p.check = [](Ctx &c, bool ok) { return expect_count("registrations", c.registered, ok); };
    p.thread_layer = true; // a thread handle that cannot be had refuses with EPERM
    return p;
}

INSTANTIATE_TEST_SUITE_P(Profile, Sweep, ::testing::ValuesIn(cases_of(std::vector<Path>{register_path()})),
                         case_name);

// The watchdog's tick has no one to report to: a sample that needs a node or
// a leaf it cannot have ends the process.
TEST(ProfileExhaustedHeap, ASampleNeedingANodeAborts)
{
    const uintptr_t fake = 0xffff900000000000ull;
    ASSERT_EQ(__profile_add_range("heap.so", fake, fake + 0x100, nullptr), 0);
    __profile_hit(fake, 1); // the path exists: counting it again allocates nothing
    auto exhausted = [](uintptr_t pc) {
        failalloc::arm(1, failalloc::Mode::from_then_on);
        __profile_hit(pc, 1);
        failalloc::disarm();
        _exit(failalloc::refused() ? 1 : 0);
    };
    EXPECT_EXIT(exhausted(fake), ::testing::ExitedWithCode(0), "") << "a known address needs no allocation";
    EXPECT_EXIT(exhausted(fake + 0x7), ::testing::KilledBySignal(SIGABRT), "") << "a new leaf";
    EXPECT_EXIT(exhausted(fake + 0x80), ::testing::KilledBySignal(SIGABRT), "") << "a new node";
}

} // namespace
} // namespace sweep
