/*
 * Checks file creation and a write that must deliver all its bytes. Regular files cover
 * truncation, mode and error returns; a pipe covers writes that are cut short. In the pipe test
 * the main thread reads slowly while one thread writes and another sends it signals. Atomics tie
 * these together: the writer publishes its id before it starts, and the signaller stops once the
 * write is marked as done.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "os/linux/files.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(FileWrite, CreateTruncatesAndKeepsTheFdFromExec)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string f = dir / "out";
    int fd = os_file_create(f.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_file_write_all(fd, "0123456789", 10), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    os_file_close(fd);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);
    // The umask can only be read by setting it, so it is put straight back. With a mask of 022 the
    // mode stays 0644; with 077 it becomes 0600.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

    fd = os_file_create(f.c_str());
    ASSERT_GE(fd, 0);
    os_file_close(fd);
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "an existing file is truncated";

    // These calls return the negated error code itself, where the system calls give -1 and set
    // errno.
    EXPECT_EQ(os_file_create((dir / "no-such-dir/out").c_str()), -ENOENT);
    EXPECT_EQ(os_file_write_all(-1, "x", 1), -EBADF);
}

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen++; }

// A slow reader and a signal every millisecond: the writer's blocking pipe
// writes come back short (with SA_RESTART) or cut (without), and every byte
// still arrives once, in order.
TEST(FileWrite, WriteAllGoesOnAfterShortAndInterruptedWrites)
{
    for (int restart : {1, 0}) {
        struct sigaction sa = {}, old;
        sa.sa_handler = count_signal;
        sa.sa_flags = restart ? SA_RESTART : 0;
        ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
        signals_seen = 0;
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // One MiB is far more than a pipe holds by default, so the writer has to block.
        std::vector<unsigned char> sent(1 << 20), got;
        // i * 31 alone repeats every 256 bytes; the slow i / 4099 term shifts the pattern, so a
        // lost or doubled block shows up in the comparison.
        for (size_t i = 0; i < sent.size(); i++)
            sent[i] = (unsigned char)(i * 31 + i / 4099);
        std::atomic<pid_t> writer_tid{0};
        std::atomic<bool> written{false};
        int result = -1;
        std::thread writer([&] {
            writer_tid = (pid_t)syscall(SYS_gettid);
            result = os_file_write_all(p[1], sent.data(), sent.size());
            written = true;
            // Closing the write end is what lets the reader see end of file and leave its loop.
            close(p[1]);
        });
        std::thread signaller([&] {
            while (!writer_tid)
                std::this_thread::yield();
            while (!written) {
                // Aimed at the writer's thread; a signal to the whole process could be taken by
                // another one.
                syscall(SYS_tgkill, getpid(), writer_tid.load(), SIGUSR2);
                usleep(1000);
            }
        });
        unsigned char buf[1000];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            ASSERT_GT(n, 0) << "errno " << errno;
            got.insert(got.end(), buf, buf + n);
            // Pauses roughly once per 50000 bytes, when the total has just passed a multiple, so
            // that the pipe fills up again.
            if (got.size() % 50000 < sizeof buf)
                usleep(2000);
        }
        writer.join();
        signaller.join();
        close(p[0]);
        // Only after the signaller is joined: under the default disposition a late SIGUSR2 would
        // end the process.
        sigaction(SIGUSR2, &old, nullptr);
        EXPECT_EQ(result, 0) << "restart " << restart;
        EXPECT_TRUE(got == sent) << "restart " << restart << ": " << got.size() << " bytes of " << sent.size();
        EXPECT_GT(signals_seen.load(), 0) << "the writer was never interrupted: the test says nothing";
    }
}

} // namespace
