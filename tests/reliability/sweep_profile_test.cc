// Sweep path: a host thread registers itself for profiling. And the
// profiler's counting, which cannot refuse, and its dump, which reports
// nothing, with the heap exhausted.
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "diag/profile.h"
#include "tests/reliability/sweep.h"
#include "tests/reliability/sweep_support.h"
#include "tests/support/profile_dump_reader.h"
#include "tests/support/temp_dir.h"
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
    int added = 0;
    __profile_add_range("heap.so", fake, fake + 0x100, &added);
    ASSERT_EQ(added, 1);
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

// A dump with the Nth allocation refused, or every one from the Nth on:
// the file is whole, or empty, or the process ended for want of a tree node;
// never a file whose checksums vouch for bytes that are missing.
TEST(ProfileExhaustedHeap, ADumpIsWholeOrEmpty)
{
    const uintptr_t fake = 0xffff900000010000ull;
    // One sample whose module name takes the chain past its first buffer.
    std::string name(6000, 'm');
    int added = 0;
    __profile_add_range(name.c_str(), fake, fake + 0x100, &added);
    ASSERT_EQ(added, 1);
    yarx_free(yarx_addr_syminfo((uintptr_t)&yarx_profile_dump, nullptr)); // the symbol session, made once
    yarx_profile_reset(); // only this test's sample is dumped
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir / "profile.dump";
    for (failalloc::Mode m : {failalloc::Mode::once, failalloc::Mode::from_then_on}) {
        for (uint64_t n = 1; n < 1000; n++) {
            unlink(path.c_str());
            failalloc::reset();
            auto dump = [&] {
                __profile_hit(fake, 1);
                failalloc::arm(n, m);
                yarx_profile_dump(path.c_str(), 3, 0);
                failalloc::disarm();
                _exit(0);
            };
            int status = 0;
            auto any_end = [&status](int s) {
                status = s;
                return true;
            };
            EXPECT_EXIT(dump(), any_end, "");
            bool refused = failalloc::refused() > 0;
            std::string what = std::string(failalloc::mode_name(m)) + " N=" + std::to_string(n);
            if (WIFSIGNALED(status)) {
                EXPECT_TRUE(refused && WTERMSIG(status) == SIGABRT) << what << ": signal " << WTERMSIG(status);
                continue;
            }
            bool exists = false;
            std::vector<uint8_t> bytes = dump_reader::file_bytes(path, &exists);
            EXPECT_TRUE(exists) << what;
            dump_reader::Dump d;
            if (!bytes.empty() || !refused) {
                EXPECT_EQ(dump_reader::parse(bytes, &d), "") << what;
                EXPECT_EQ(d.sample_sum, 1u) << what;
            }
            if (!refused)
                break;
        }
    }
}

} // namespace
} // namespace sweep
