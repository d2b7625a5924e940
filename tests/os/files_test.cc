/*
 * Drives the open, stat, directory, rename and unlink calls against a real file system. The tests
 * share a fixture whose umask reading feeds the expected modes and whose teardown looks at the
 * library's error cell after the last call. Successes are mostly confirmed by a stat of the
 * result, failures by the errno left behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"
#include "yarx.h"

namespace {

// Real files in a fresh folder. The error cell holds a marker that the calls,
// which report through errno, must leave alone.
class OsFiles : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        // Setting the umask is the only way to read it, so it is cleared and restored at once.
        mode_t m = umask(0);
        umask(m);
        mask = m;
        *yarx_errno_ptr() = EDOM;
    }
    void TearDown() override { EXPECT_EQ(*yarx_errno_ptr(), EDOM); }

    // errno after a call that must fail with -1.
    static int failure(int r)
    {
        // The call under test runs as the argument, so only this comparison stands between it and
        // the reading of errno.
        EXPECT_EQ(r, -1);
        return errno;
    }
    void write_file(const std::string &path, const char *text)
    {
        int fd = yarx_os_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Writes no terminator, so a file's size is the length of its text: "first" makes 5 bytes.
        ASSERT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
        close(fd);
    }

    TempDir dir;
    mode_t mask = 0;
};

TEST_F(OsFiles, OpenPassesTheModeOnlyWithACreateFlag)
{
    std::string f = dir / "created";
    int fd = yarx_os_open(f.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(yarx_os_fstat(fd, &st), 0);
    // 07777 strips the file type and keeps the permission, set-id and sticky bits. Under a mask of
    // 022, 0640 stays 0640; under 077 it becomes 0600.
    EXPECT_EQ(st.st_mode & 07777, 0640 & ~mask);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    close(fd);

    // O_EXCL on an existing file, and no create flag on a missing one.
    EXPECT_EQ(failure(yarx_os_open(f.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640)), EEXIST);
    // A mode is given here, yet without a create flag the missing file must stay missing.
    EXPECT_EQ(failure(yarx_os_open((dir / "missing").c_str(), O_RDONLY, 0777)), ENOENT);
    // O_DIRECTORY alone is half of O_TMPFILE's bits and asks for no mode.
    fd = yarx_os_open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    close(fd);
}

TEST_F(OsFiles, OpenReadsTheModeOfAnUnnamedFile)
{
    // O_TMPFILE takes the folder's path and creates a file without a name in it, so the mode
    // counts although O_CREAT is not given.
    int fd = yarx_os_open(dir.path().c_str(), O_RDWR | O_TMPFILE, 0604);
    if (fd < 0 && errno == EOPNOTSUPP)
        GTEST_SKIP() << "the temporary folder's file system has no O_TMPFILE";
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(yarx_os_fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604 & ~mask);
    // No directory entry refers to the file, hence no links.
    EXPECT_EQ(st.st_nlink, 0u);
    close(fd);
}

TEST_F(OsFiles, StatAndFstatDescribeTheSameFile)
{
    std::string f = dir / "data";
    write_file(f, "twelve bytes");
    struct stat by_path, by_fd;
    ASSERT_EQ(yarx_os_stat(f.c_str(), &by_path), 0);
    int fd = yarx_os_open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(yarx_os_fstat(fd, &by_fd), 0);
    close(fd);
    // An inode number is unique only within its device, so both must match to prove it is one
    // file.
    EXPECT_EQ(by_path.st_ino, by_fd.st_ino);
    EXPECT_EQ(by_path.st_dev, by_fd.st_dev);
    EXPECT_EQ(by_path.st_size, 12);
    EXPECT_EQ(by_fd.st_size, 12);

    EXPECT_EQ(failure(yarx_os_stat((dir / "missing").c_str(), &by_path)), ENOENT);
    EXPECT_EQ(failure(yarx_os_fstat(-1, &by_fd)), EBADF);
}

TEST_F(OsFiles, MkdirAndRmdir)
{
    std::string d = dir / "sub";
    ASSERT_EQ(yarx_os_mkdir(d.c_str()), 0);
    struct stat st;
    ASSERT_EQ(yarx_os_stat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The call takes no mode: a folder starts from 0777 and loses the umask's bits, giving 0755
    // under 022.
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
    EXPECT_EQ(failure(yarx_os_mkdir(d.c_str())), EEXIST);

    write_file(d + "/inside", "x");
    EXPECT_EQ(failure(yarx_os_rmdir(d.c_str())), ENOTEMPTY);
    EXPECT_EQ(failure(yarx_os_rmdir((d + "/inside").c_str())), ENOTDIR);
    // The folder can be removed only once it is empty, so the file goes first.
    ASSERT_EQ(yarx_os_unlink((d + "/inside").c_str()), 0);
    ASSERT_EQ(yarx_os_rmdir(d.c_str()), 0);
    EXPECT_EQ(failure(yarx_os_stat(d.c_str(), &st)), ENOENT);
    EXPECT_EQ(failure(yarx_os_rmdir(d.c_str())), ENOENT);
}

TEST_F(OsFiles, RenameAndUnlink)
{
    std::string a = dir / "a", b = dir / "b";
    write_file(a, "first");
    write_file(b, "second, replaced");
    // b already exists and is replaced: its size drops from 16 to the 5 bytes that came from a.
    ASSERT_EQ(yarx_os_rename(a.c_str(), b.c_str()), 0);
    struct stat st;
    EXPECT_EQ(failure(yarx_os_stat(a.c_str(), &st)), ENOENT);
    ASSERT_EQ(yarx_os_stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(failure(yarx_os_rename(a.c_str(), b.c_str())), ENOENT);

    ASSERT_EQ(yarx_os_unlink(b.c_str()), 0);
    EXPECT_EQ(failure(yarx_os_unlink(b.c_str())), ENOENT);
    // Linux answers EISDIR when unlink is given a folder; removing one is left to rmdir.
    EXPECT_EQ(failure(yarx_os_unlink(dir.path().c_str())), EISDIR);
}

} // namespace
