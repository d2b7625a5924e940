/*
 * Checks the system queries (processor count, kernel version, UUID, data path, build identity,
 * debugger detection) and the null post to a port. Expected values come from a direct system call
 * or from the format the text must have. Buffers are filled with 'x' beforehand where a test has
 * to show that nothing was written. The debugger tests change the traced state themselves, once in
 * a forked child and once with a Tracer.
 */
#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "os/linux/port.h"
#include "os/linux/sysinfo.h"
#include "tests/support/helpers.h"
#include "tests/support/tracer.h"
#include "yarx.h"

namespace {

TEST(SysInfo, ProcessorsCountIsTheOnlineCount)
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_GE(online, 1);
    EXPECT_EQ(yarx_processors_count(), online);
    EXPECT_EQ(__processors_count(), online);
}

TEST(SysInfo, OsVersionPrintsTheKernelReleaseBounded)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    int v[3] = {0, 0, 0};
    // Parsing stops at the first part that does not fit, and the numbers not reached stay 0:
    // "6.8.0-45-generic" gives "Linux 6.8.0", and "5.10-rc1" gives "Linux 5.10.0".
    sscanf(u.release, "%d.%d.%d", &v[0], &v[1], &v[2]);
    char want[64];
    snprintf(want, sizeof want, "Linux %d.%d.%d", v[0], v[1], v[2]);

    char buf[64];
    EXPECT_EQ(yarx_os_version(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, want);
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(yarx_os_version(buf, 8), 0);
    // Eight bytes hold seven characters and the terminator, so "Linux 6.8.0" becomes "Linux 6";
    // the cut still returns 0.
    EXPECT_EQ(std::string(buf), std::string(want, 7));
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(yarx_os_version(buf, 0), 0);
    // Size 0 leaves no room even for a terminator, so the buffer must stay as it was, and a null
    // buffer is accepted.
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(yarx_os_version(nullptr, 0), 0);
}

TEST(SysInfo, UuidIsThirtyTwoLowerHexDigitsOfARandomUuid)
{
    char buf[40];
    memset(buf, 'x', sizeof buf);
    *yarx_errno_ptr() = 0;
    // The 32 digits need 33 bytes with the terminator. A smaller buffer is refused whole, not
    // filled with a shortened UUID.
    EXPECT_EQ(yarx_get_uuid(buf, 32), -1);
    EXPECT_EQ(*yarx_errno_ptr(), EINVAL);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(yarx_get_uuid(buf, 0), -1);

    std::set<std::string> seen;
    for (int i = 0; i < 16; i++) {
        memset(buf, 'x', sizeof buf);
        ASSERT_EQ(yarx_get_uuid(buf, 33), 0);
        ASSERT_EQ(strlen(buf), 32u);
        for (int k = 0; k < 32; k++)
            ASSERT_TRUE(isxdigit((unsigned char)buf[k]) && !isupper((unsigned char)buf[k])) << buf;
        // With the dashes gone, the 8-4-4-4-12 groups start at 0, 8, 12, 16 and 20, which puts the
        // version digit at 12 and the variant digit at 16.
        EXPECT_EQ(buf[12], '4') << buf;                      // version 4: random
        EXPECT_NE(strchr("89ab", buf[16]), nullptr) << buf; // RFC 4122 variant
        seen.insert(buf);
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST(SysInfo, DataPathIsAFreshCopyOfTheCurrentFolder)
{
    char *a = yarx_get_data_path(), *b = yarx_get_data_path();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a, ".");
    // Both copies are still held here; if a were freed before the second call, the allocator could
    // hand out the same address again.
    EXPECT_NE(a, b);
    yarx_free(a);
    yarx_free(b);
}

TEST(SysInfo, BuildIdentityIsABranchAndAnAbbreviatedCommit)
{
    std::string branch = yarx_get_git_branch(), commit = yarx_get_git_commit();
    // This compares pointers, not text: repeated calls return the same string, which the caller
    // does not free.
    EXPECT_EQ(yarx_get_git_branch(), yarx_get_git_branch());
    EXPECT_FALSE(branch.empty());
    if (commit.empty())
        EXPECT_TRUE(std::regex_match(branch, std::regex("release/[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"))) << branch;
    else
        EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{7}"))) << commit;
}

TEST(SysInfo, PlatformObjectPairHandsTheObjectBack)
{
    int x;
    EXPECT_EQ(yarx_platform_obj_get(&x), &x);
    EXPECT_EQ(yarx_platform_obj_get(nullptr), nullptr);
    yarx_platform_obj_put(&x);
}

// In a child: 0 untraced, then traced by the parent (PTRACE_TRACEME).
TEST(SysInfo, DebuggerPresentFollowsTheTracer)
{
    EXPECT_EQ(os_debugger_present(), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code, since a failed expectation in it would not reach
    // the parent's results. _exit also keeps it from running the exit handlers inherited from the
    // test program.
    if (pid == 0) {
        if (os_debugger_present() != 0)
            _exit(1);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(3);
        _exit(os_debugger_present() ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "ptrace is not allowed here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: traced before TRACEME, 2: not seen as traced";
}

// A tracer attached from outside (as a debugger attaches) is seen, and its
// detach too.
TEST(SysInfo, DebuggerPresentWhileATracerIsAttached)
{
    // A process can have only one tracer, so a second could not attach.
    if (os_debugger_present())
        GTEST_SKIP() << "already run under a debugger";
    {
        Tracer t;
        if (t.error() != 0)
            GTEST_SKIP() << "ptrace refused here: errno " << t.error();
        EXPECT_NE(os_debugger_present(), 0);
    }
    // The Tracer's scope has ended here; the check allows some time for the state to return to 0.
    EXPECT_TRUE(eventually([] { return os_debugger_present() == 0; }));
}

TEST(SysInfo, NullPostIsAWakeUpWithNoKeyRecordOrBytes)
{
    port *p = nullptr;
    ASSERT_EQ(port_create(&p), 0);
    ASSERT_EQ(os_iocp_post_null(p), 0);
    ASSERT_EQ(os_iocp_post_null(p), 0);
    port_entry e[4];
    // Two posts give two entries although there is room for four, so wake-ups are not merged.
    ASSERT_EQ(port_wait(p, e, 4, 0), 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(e[i].key, 0u);
        EXPECT_EQ(e[i].ov, nullptr);
        EXPECT_EQ(e[i].bytes, 0);
        EXPECT_EQ(e[i].status, 0);
    }
    port_destroy(p);
}

} // namespace
