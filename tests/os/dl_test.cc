/*
 * Checks that the library finds its own folder and loads shared objects by full path or bare name.
 */
#include "os/linux/dl.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <string>

namespace {

// This binary holds the library's code (it links the objects).
TEST(OsDl, SelfDirIsThisProgramsAbsoluteFolder)
{
    char exe[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
    // Keeps the final slash: /a/b/prog gives /a/b/. The load test relies on this when it appends a
    // file name directly.
    std::string want(exe, strrchr(exe, '/') + 1);

    char buf[PATH_MAX];
    EXPECT_EQ(os_dl_self_dir(buf, sizeof buf), (int)want.size());
    EXPECT_EQ(buf, want);

    // Starts non-empty, so the empty string found afterwards must come from the failing call.
    char small[8] = "x";
    ASSERT_GT(want.size(), sizeof small);
    EXPECT_EQ(os_dl_self_dir(small, sizeof small), -ENAMETOOLONG);
    EXPECT_STREQ(small, "");
    // The size excludes the terminator, so this buffer is exactly one byte short.
    EXPECT_EQ(os_dl_self_dir(buf, want.size()), -ENAMETOOLONG) << "no room for the terminator";
}

TEST(OsDl, OpenLoadsByPathOrThroughTheSearch)
{
    char buf[PATH_MAX];
    ASSERT_GT(os_dl_self_dir(buf, sizeof buf), 0);
    EXPECT_TRUE(os_dl_open((std::string(buf) + "libmodule_t_silent.so").c_str()));
    EXPECT_TRUE(os_dl_open("libc.so.6"));
    EXPECT_FALSE(os_dl_open((std::string(buf) + "libmodule_t_none.so").c_str()));
    EXPECT_FALSE(os_dl_open("libmodule_t_none.so"));
}

} // namespace
