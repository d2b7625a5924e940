// Files: the open flags, the plain calls with 64-bit counts and positions,
// asynchronous read, write and seek in order on one handle, closing with
// operations waiting or in progress, and bad input.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/file/afile.h"
#include "kernel/task/task.h"
#include "os/linux/files.h"
#include "tests/kernel/task_support.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_dir.h"

using tasktest::Gate;

namespace {

// The ll suffix makes products such as 4 * GiB 64-bit arithmetic; in a 32-bit int that product
// would overflow.
const int64_t GiB = 1ll << 30;

// F_GETFD only reads the descriptor's flags, so the test leaves the descriptor untouched. It says
// that the number is open, not that it still names the same file.
bool number_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Whether a thread of this process sits in read(2) on fd: its syscall file
// names the call (0) and its first argument.
bool blocked_in_read(int fd)
{
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return false;
    bool found = false;
    char want[32];
    // The trailing space ends the argument, so fd 5 looks for "0 0x5 " and does not match a thread
    // reading fd 0x5a.
    snprintf(want, sizeof want, "0 0x%x ", fd);
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/syscall";
        char line[256] = {};
        // A thread may end between the directory listing and this open, so a failure skips that
        // thread and the search goes on.
        int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (f < 0)
            continue;
        // One byte less than the zeroed buffer is read, which leaves a terminator for strncmp.
        ssize_t n = read(f, line, sizeof line - 1);
        close(f);
        if (n > 0 && strncmp(line, want, strlen(want)) == 0)
            found = true;
    }
    closedir(d);
    return found;
}

bool write_all(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // close comes first in the expression so that it runs even after a short write; the result is
    // true only if both succeeded.
    return close(fd) == 0 && ok;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so callers
// compare with text they expect to be there.
std::string read_all(const std::string &path)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[256];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    if (fd >= 0)
        close(fd);
    return s;
}

// The task of a handle's context, -1 when it has none.
int task_of(intptr_t h)
{
    // A successful fd_get must be paired with fd_put. The id is copied out in between, so the
    // entry is not touched after the reference is given back.
    fd_entry *e = fd_get(h);
    if (!e)
        return -1;
    // The kind is checked before afile_of is applied; an entry of another kind, such as a queue's
    // fd object, counts as having no context.
    int id = e->kind == FD_KIND_AFILE ? afile_of(e)->task_id : -1;
    fd_put(e);
    return id;
}

// Tests poll this after a close, because the context may go away only some time after
// yarx_file_close has returned.
bool has_ctx(intptr_t h) { return task_of(h) != -1; }

// Real files in a fresh folder; the error cell holds a marker the calls
// that report no error must leave alone.
class Files : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        // umask can be read only by setting it, so it is set to 0 and put back at once. The value
        // is process-wide: a file made by another thread between the two calls would miss the
        // mask.
        mode_t m = umask(0);
        umask(m);
        mask = m;
    }
    TempDir dir;
    mode_t mask = 0;
};

/* ---- open ---- */

TEST_F(Files, OpenMapsTheFlagNumbersToAccessAndDisposition)
{
    // Each row gives the flags, whether a file holding "abc" is there beforehand, and the expected
    // outcome. A size of 3 means the contents were kept, 0 that they were truncated or the file is
    // new. In rows that must fail, size and access are not looked at.
    struct Case {
        const char *what;
        int flags;
        bool exists;
        bool opens;
        int64_t size; // after the open (the file held "abc")
        bool readable, writable;
    } cases[] = {
        {"0x301 over a file: created anew, write only", 0x301, true, true, 0, false, true},
        {"0x301 without a file", 0x301, false, true, 0, false, true},
        {"0x000 opens what exists", 0x000, true, true, 3, true, false},
        {"0x000 without a file", 0x000, false, false, 0, false, false},
        {"0x400 is open existing too", 0x402, true, true, 3, true, true},
        {"0x100 creates", 0x100, false, true, 0, true, false},
        {"0x100 keeps what exists", 0x102, true, true, 3, true, true},
        {"0x200 truncates what exists", 0x201, true, true, 0, false, true},
        {"0x200 without a file", 0x201, false, false, 0, false, false},
        {"0x200 without write access", 0x200, true, false, 0, false, false},
        {"0x600 truncates what exists", 0x602, true, true, 0, true, true},
        {"0x600 without write access", 0x600, true, false, 0, false, false},
        {"0x300 with read access only creates anew", 0x300, true, true, 0, true, false},
        {"0x500 refuses what exists", 0x502, true, false, 0, false, false},
        {"0x500 creates", 0x502, false, true, 0, true, true},
        {"0x700 creates", 0x701, false, true, 0, false, true},
        {"0x700 refuses what exists", 0x701, true, false, 0, false, false},
        {"access 3", 0x3, true, false, 0, false, false},
        {"access 3 with create", 0x103, false, false, 0, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every row gets its own file name, f0, f1 and so on, so a file left by one row cannot
        // make another row's "without a file" untrue.
        std::string name = std::to_string(n++);
        std::string path = dir / name.insert(0, 1, 'f');
        if (c.exists) {
            ASSERT_TRUE(write_all(path, "abc"));
        }
        *yarx_errno_ptr() = EDOM;
        intptr_t h = yarx_file_open(path.c_str(), c.flags, 0);
        if (!c.opens) {
            EXPECT_EQ(h, -1);
            EXPECT_EQ(*yarx_errno_ptr(), EDOM) << "nothing in the error cell";
            struct stat st;
            // A refused open must neither create a missing file nor remove an existing one, and
            // the comparison with "abc" below shows that it did not truncate before refusing.
            EXPECT_EQ(stat(path.c_str(), &st) == 0, c.exists) << "no file made";
            if (c.exists) {
                EXPECT_EQ(read_all(path), "abc");
            }
            continue;
        }
        ASSERT_GE(h, 0);
        // The size has to be checked before the write below, which could change it.
        EXPECT_EQ(yarx_file_size(h), c.size);
        EXPECT_TRUE(fcntl((int)h, F_GETFD) & FD_CLOEXEC);
        char b;
        // Reading an empty file gives 0, which still counts as readable; only a negative result
        // means that access was refused. The write must really move its one byte.
        EXPECT_EQ(yarx_file_read(h, &b, 1) >= 0, c.readable);
        EXPECT_EQ(yarx_file_write(h, "z", 1) == 1, c.writable);
        if (!c.exists) {
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            // New files ask for 0666 and the process mask takes bits away: with a mask of 022 the
            // result is 0644.
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
        }
        EXPECT_EQ(yarx_file_close(h), 0);
    }
}

/* ---- the plain calls ---- */

TEST_F(Files, PlainCallsReadWriteSeekAndReportErrorsInTheCell)
{
    std::string path = dir / "plain";
    // Per the table above, 0x300 creates the file anew and access 2 allows both reading and
    // writing, which the calls below need.
    intptr_t h = yarx_file_open(path.c_str(), 0x302);
    ASSERT_GE(h, 0);
    EXPECT_EQ(yarx_file_write(h, "hello world", 11), 11);
    // A null buffer is acceptable when the count is zero.
    EXPECT_EQ(yarx_file_write(h, nullptr, 0), 0);
    EXPECT_EQ(yarx_file_lseek(h, 0, 2), 11) << "whence 2, offset 0: the size";
    // The position is 11 after the write, and 11 - 5 = 6 is where "world" starts. The read then
    // asks for 16 bytes and gets the 5 that are left.
    EXPECT_EQ(yarx_file_lseek(h, -5, 1), 6);
    char buf[16] = {};
    EXPECT_EQ(yarx_file_read(h, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "world");
    // The position goes back to the start so that the large read below finds all 11 bytes.
    EXPECT_EQ(yarx_file_lseek(h, 0, 0), 0);
    // A count of 4 GiB is not cut down to 32 bits (to nothing); the buffer
    // spans the most one read moves, unbacked until written.
    void *big = mmap(nullptr, OS_FILE_MAX_IO, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    ASSERT_NE(big, MAP_FAILED);
    EXPECT_EQ(yarx_file_read(h, big, (size_t)(4 * GiB)), 11);
    EXPECT_EQ(memcmp(big, "hello world", 11), 0);
    munmap(big, OS_FILE_MAX_IO);
    // The three refusals cover a whence above the range 0 to 2, one below it, and a valid whence
    // whose resulting position would be negative.
    EXPECT_EQ(errno_after(yarx_file_lseek(h, 0, 3)), EINVAL);
    EXPECT_EQ(errno_after(yarx_file_lseek(h, 0, -1)), EINVAL);
    EXPECT_EQ(errno_after(yarx_file_lseek(h, -1, 0)), EINVAL);
    EXPECT_EQ(yarx_file_close(h), 0);
    // Nothing may open a descriptor between the close and these checks; a reused number would no
    // longer give EBADF.
    EXPECT_EQ(errno_after(yarx_file_read(h, buf, 1)), EBADF);
    EXPECT_EQ(errno_after(yarx_file_write(h, "x", 1)), EBADF);
    EXPECT_EQ(errno_after(yarx_file_close(h)), EBADF);
    EXPECT_EQ(errno_after(yarx_file_close(-1)), EBADF);
    *yarx_errno_ptr() = EDOM;
    // Unlike the calls above, the size query reports a bad handle by its return value alone and
    // leaves the marker in the cell.
    EXPECT_EQ(yarx_file_size(h), -1);
    EXPECT_EQ(*yarx_errno_ptr(), EDOM);
}

TEST_F(Files, PositionsPastFourGigabytesKeepTheirLowBitsAndNeverLookLikeErrors)
{
    std::string path = dir / "sparse";
    intptr_t h = yarx_file_open(path.c_str(), 0x302);
    ASSERT_GE(h, 0);
    int64_t size = 3 * GiB + 1;
    // Extending the file this way gives it its length without writing data. A file system that
    // refuses the length skips the test instead of failing it.
    if (ftruncate((int)h, size) != 0)
        GTEST_SKIP() << "the temporary folder takes no 3 GiB sparse file: " << strerror(errno);
    EXPECT_EQ(yarx_file_size(h), size);
    // The steps depend on their order, since whence 1 moves from where the previous step ended:
    // 0x7fffffff + 0x7fffffff = 0xfffffffe, then + 1 = 0xffffffff, + 2 = 0x100000001, and - 16 =
    // 0xfffffff1.
    struct Step {
        int offset, whence;
        int64_t pos;
    } steps[] = {
        {0, 2, size},                       // the end: reads as a negative int32
        {0x7fffffff, 0, 0x7fffffff},
        {0x7fffffff, 1, 0xfffffffell},
        {1, 1, 0xffffffffll},               // reads as -1
        {2, 1, 0x100000001ll},              // beyond 4 GiB
        {-16, 1, 0xfffffff1ll},             // reads as -15, an error number's value
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.pos);
        *yarx_errno_ptr() = EDOM;
        // The int result carries only the low 32 bits: position 0x100000001 comes back as 1, and
        // 0xffffffff as -1. A caller therefore needs the error cell to tell a position from a
        // failure.
        EXPECT_EQ(yarx_file_lseek(h, s.offset, s.whence), (int)(uint32_t)s.pos);
        EXPECT_EQ(*yarx_errno_ptr(), EDOM) << "a seek that succeeds sets no error";
        // The system's own lseek shows the full 64-bit position, which the int result cannot.
        EXPECT_EQ(lseek((int)h, 0, SEEK_CUR), s.pos);
    }
    EXPECT_EQ(yarx_file_close(h), 0);
}

TEST_F(Files, CloseOfAQueuesFdObjectIsRefusedAndLeavesItAlone)
{
    int qid = yarx_mpq_create_flags(YARX_MPQ_IOCP, 0, 100, "file-fdq", nullptr, nullptr, nullptr);
    ASSERT_NE(qid, -1);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // Nothing is written to the pipe, and p[0] is closed before p[1], so this callback has neither
    // data nor an end of file to handle.
    auto data = [](void *, size_t, uintptr_t, uintptr_t[], void *) { return 0; };
    ASSERT_EQ(yarx_mpq_add_fd(qid, p[0], 0, 64, YARX_FD_DEFAULT_READ, nullptr, nullptr, data, nullptr, 0), 0);
    // The refusal must come before any teardown: the number stays open and the entry keeps its
    // kind, as the next checks show.
    EXPECT_EQ(errno_after(yarx_file_close(p[0])), EINVAL);
    EXPECT_TRUE(number_open(p[0]));
    fd_entry *e = fd_get(p[0]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, FD_KIND_FD);
    fd_put(e);
    // Lambdas without captures convert to plain function pointers. Valid callbacks are passed so
    // that EINVAL can only come from the kind of handle.
    auto rcb = [](int, intptr_t, int64_t, void *, uintptr_t, uintptr_t[]) {};
    auto wcb = [](int, intptr_t, int64_t, uintptr_t, uintptr_t[]) {};
    auto scb = [](int, intptr_t, int32_t, uintptr_t, uintptr_t[]) {};
    EXPECT_EQ(errno_after(yarx_file_aread(p[0], 1, rcb, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_file_awrite(p[0], "x", 1, wcb, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_file_alseek(p[0], 0, 0, scb, 0)), EINVAL);
    // The object belongs to the queue, so yarx_close ends it, and that happens before the queue
    // itself is destroyed.
    EXPECT_EQ(yarx_close(p[0]), 0);
    close(p[1]);
    yarx_mpq_destroy_wait(qid);
}

/* ---- asynchronous calls ---- */

struct Cb {
    char kind; // 'r', 'w', 's'
    // 1 when a close overtook the operation, 0 when it completed normally.
    int discarded;
    intptr_t handle;
    // 64 bits hold the read and write counts as well as the 32-bit seek results. A failure arrives
    // as a negative error number, such as -EINVAL.
    int64_t result;
    // Kept apart from data, because a null buffer and a read of zero bytes both leave data empty.
    bool null_buffer;
    std::string data;
    uintptr_t tag;
    std::string thread;
};

// Collects callback records from several threads. Operations carry its address as an argument
// word, so it must outlive every operation that was given it.
struct Cbs {
    std::mutex mu;
    std::vector<Cb> cbs;
    void add(Cb c)
    {
        char name[16] = {};
        // The name is taken on the calling thread, before the lock, so it is that of the thread
        // the callback ran on. 16 bytes is the Linux limit, terminator included.
        pthread_getname_np(pthread_self(), name, sizeof name);
        c.thread = name;
        std::lock_guard<std::mutex> g(mu);
        cbs.push_back(c);
    }
    // Returns a copy made under the lock, so a test can walk it while further callbacks are still
    // being added.
    std::vector<Cb> all()
    {
        std::lock_guard<std::mutex> g(mu);
        return cbs;
    }
    size_t size() { return all().size(); }
};

// argv: [0] Cbs *, [1] tag, then optionally [2] a Gate to pass first and
// [3] a handle to close from inside the callback.
void read_cb(int discarded, intptr_t h, int64_t result, void *buf, uintptr_t argc, uintptr_t argv[])
{
    // The gate comes before the record: while a test holds the gate, this callback is not yet
    // counted in Cbs. The argc check keeps shorter argument lists from being read past their end,
    // and a zero word means no gate.
    if (argc > 2 && argv[2])
        ((Gate *)argv[2])->pass();
    // Both conditions matter: a read discarded while waiting brings a null buffer with a positive
    // result, its requested size. The bytes are copied, so the record does not depend on buf after
    // the callback returns.
    std::string data = buf && result > 0 ? std::string((const char *)buf, (size_t)result) : std::string();
    ((Cbs *)argv[0])->add({'r', discarded, h, result, buf == nullptr, data, argv[1], {}});
    // The record is added before the close, so the callbacks of operations which that close
    // discards come after this one in the list.
    if (argc > 3 && argv[3]) {
        EXPECT_EQ(yarx_file_close((intptr_t)argv[3]), 0);
    }
}

void write_cb(int discarded, intptr_t h, int64_t result, uintptr_t, uintptr_t argv[])
{
    ((Cbs *)argv[0])->add({'w', discarded, h, result, false, {}, argv[1], {}});
}

void seek_cb(int discarded, intptr_t h, int32_t result, uintptr_t, uintptr_t argv[])
{
    ((Cbs *)argv[0])->add({'s', discarded, h, result, false, {}, argv[1], {}});
}

// All four words are passed each time, with 0 standing for no gate and no handle to close; handle
// 0 can therefore not be closed this way.
int aread(intptr_t h, size_t n, Cbs &cbs, uintptr_t tag, Gate *g = nullptr, intptr_t close_h = 0)
{
    return yarx_file_aread(h, n, read_cb, 4, (uintptr_t)&cbs, tag, (uintptr_t)g, (uintptr_t)close_h);
}

struct Pipe {
    // pipe2 fills two ints starting at rd, so rd and wr must stay next to each other and in this
    // order.
    int rd = -1, wr = -1;
    Pipe() { EXPECT_EQ(pipe2(&rd, O_CLOEXEC), 0); }
    // Only the write end is closed here; the read end is left to the test, which closes it through
    // yarx_file_close. A test that closes wr itself must set it to -1 to avoid a second close.
    ~Pipe()
    {
        if (wr >= 0)
            close(wr);
    }
    void put(const char *s) { ASSERT_EQ(write(wr, s, strlen(s)), (ssize_t)strlen(s)); }
    // Counts the bytes still in the pipe without taking them, which shows whether a read has
    // started consuming; -1 means the query failed.
    int unread()
    {
        int n = -1;
        ioctl(rd, FIONREAD, &n);
        return n;
    }
};

TEST_F(Files, AsyncWriteSeekReadRunInOrderWithCallbacksOnGenpThreads)
{
    std::string path = dir / "async";
    intptr_t h = yarx_file_open(path.c_str(), 0x302);
    ASSERT_GE(h, 0);
    Cbs cbs;
    ASSERT_EQ(yarx_file_awrite(h, "hello async", 11, write_cb, 2, (uintptr_t)&cbs, 1), 0);
    // A write of nothing still takes its turn and gets its callback, with result 0.
    ASSERT_EQ(yarx_file_awrite(h, nullptr, 0, write_cb, 2, (uintptr_t)&cbs, 2), 0);
    ASSERT_EQ(yarx_file_awrite(h, "!", 1, nullptr, 0), 0);
    ASSERT_EQ(yarx_file_alseek(h, 6, 0, seek_cb, 2, (uintptr_t)&cbs, 3), 0);
    ASSERT_EQ(aread(h, 64, cbs, 4), 0);
    // A bad whence is accepted here and reported as -EINVAL through the callback, whereas the
    // plain seek fails directly. The operations after it still run.
    ASSERT_EQ(yarx_file_alseek(h, 0, 7, seek_cb, 2, (uintptr_t)&cbs, 5), 0);
    ASSERT_EQ(yarx_file_alseek(h, 0, 2, seek_cb, 2, (uintptr_t)&cbs, 6), 0);
    // Seven operations were submitted but the "!" write has no callback, hence six.
    ASSERT_TRUE(eventually([&] { return cbs.size() == 6; }));
    std::vector<Cb> all = cbs.all();
    // The writes move the position by 11, 0 and 1 to 12. The seek goes to 6, the read gets the 6
    // bytes "async!", the bad seek fails, and the last seek finds the end at 12.
    int64_t want[] = {11, 0, 6, 6, -EINVAL, 12};
    for (size_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i].tag, i + 1) << "callbacks in submission order";
        EXPECT_EQ(all[i].result, want[i]);
        EXPECT_EQ(all[i].discarded, 0);
        EXPECT_EQ(all[i].handle, h);
        EXPECT_EQ(all[i].thread.rfind("GENP", 0), 0u) << all[i].thread;
    }
    EXPECT_EQ(all[3].data, "async!");
    EXPECT_EQ(read_all(path), "hello async!");
    EXPECT_EQ(yarx_file_close(h), 0);
    ASSERT_TRUE(eventually([&] { return !has_ctx(h); }));
}

TEST_F(Files, ManyReadsOfOneHandleRunOneAfterTheOtherInOrder)
{
    std::string path = dir / "bytes";
    std::string text;
    // Neighbouring bytes differ, so two reads that swapped places would show up in the data as
    // well as in the tags.
    for (int i = 0; i < 200; i++)
        text += (char)('A' + i % 26);
    ASSERT_TRUE(write_all(path, text));
    intptr_t h = yarx_file_open(path.c_str(), 0);
    ASSERT_GE(h, 0);
    Cbs cbs;
    // The tag doubles as the file offset the read should get, since each read moves the shared
    // position by one byte.
    for (uintptr_t i = 0; i < text.size(); i++)
        ASSERT_EQ(aread(h, 1, cbs, i), 0);
    ASSERT_TRUE(eventually([&] { return cbs.size() == text.size(); }));
    std::vector<Cb> all = cbs.all();
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_EQ(all[i].tag, i);
        EXPECT_EQ(all[i].data, text.substr(i, 1));
    }
    EXPECT_EQ(yarx_file_close(h), 0);
}

TEST_F(Files, ASecondReadStartsOnlyAfterTheFirstOnesCallbackRan)
{
    Pipe p;
    Cbs cbs;
    Gate first_cb;
    ASSERT_EQ(aread(p.rd, 1, cbs, 1, &first_cb), 0);
    ASSERT_EQ(aread(p.rd, 1, cbs, 2), 0);
    int task = task_of(p.rd);
    ASSERT_NE(task, -1);
    // Only the second read counts as waiting; the first has already been taken up and sits on the
    // empty pipe.
    EXPECT_EQ(yarx_task_waiting_ops_count(task), 1);
    p.put("a");
    // The first callback must be known to be inside the gate before "b" is written. From then on
    // the second read has data ready, and only the ordering rule holds it back.
    ASSERT_TRUE(eventually([&] { return first_cb.entered.load() == 1; }));
    p.put("b");
    EXPECT_EQ(yarx_task_waiting_ops_count(task), 1) << "the second waits for the first callback";
    // The one unread byte is "b": the first read took "a" and the second has not touched the pipe.
    EXPECT_EQ(p.unread(), 1);
    first_cb.release();
    ASSERT_TRUE(eventually([&] { return cbs.size() == 2; }));
    EXPECT_EQ(cbs.all()[0].data, "a");
    EXPECT_EQ(cbs.all()[1].data, "b");
    EXPECT_EQ(yarx_file_close(p.rd), 0);
}

TEST_F(Files, CloseWhileAReadWaitsDiscardsItAndTheNumberOutlivesTheReadInProgress)
{
    Pipe p;
    Cbs cbs;
    ASSERT_EQ(aread(p.rd, 1, cbs, 1), 0); // blocks in its do phase: the pipe is empty
    // 77 is unlike any count the pipe could deliver here, so seeing it later proves that the
    // result is the requested size.
    ASSERT_EQ(aread(p.rd, 77, cbs, 2), 0);
    // The write goes to the pipe's read end and could not succeed, but it is discarded while still
    // waiting and never gets that far.
    ASSERT_EQ(yarx_file_awrite(p.rd, "x", 1, write_cb, 2, (uintptr_t)&cbs, 3), 0);
    int task = task_of(p.rd);
    ASSERT_NE(task, -1);
    // The close must meet a read that is really inside the system call; without this wait it could
    // come before the read has begun.
    ASSERT_TRUE(eventually([&] { return blocked_in_read(p.rd); }));
    EXPECT_EQ(yarx_task_waiting_ops_count(task), 2);
    EXPECT_EQ(yarx_file_close(p.rd), 0);
    // The waiting ones were discarded before the close returned.
    std::vector<Cb> all = cbs.all();
    // The count is checked without polling, which is what proves that both discards ran inside
    // yarx_file_close.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].tag, 2u);
    EXPECT_EQ(all[0].discarded, 1);
    EXPECT_TRUE(all[0].null_buffer);
    EXPECT_EQ(all[0].result, 77) << "its size";
    EXPECT_EQ(all[1].tag, 3u);
    EXPECT_EQ(all[1].discarded, 1);
    EXPECT_EQ(all[1].result, 1);
    // The read in progress holds the number: still open, and closed to calls.
    EXPECT_TRUE(number_open(p.rd));
    char b;
    EXPECT_EQ(errno_after(yarx_file_read(p.rd, &b, 1)), EBADF);
    EXPECT_EQ(errno_after(yarx_file_lseek(p.rd, 0, 1)), EBADF);
    EXPECT_EQ(errno_after(aread(p.rd, 1, cbs, 4)), EBADF);
    EXPECT_EQ(errno_after(yarx_file_close(p.rd)), EBADF);
    // open hands out the lowest free number, so a p.rd released too early could come back here.
    int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_NE(other, p.rd) << "the number is not free yet";
    close(other);
    // The byte lets the blocked read return. Its callback is marked as discarded yet has data,
    // unlike the two waiting operations, which never ran.
    p.put("z");
    ASSERT_TRUE(eventually([&] { return cbs.size() == 3; }));
    Cb last = cbs.all()[2];
    EXPECT_EQ(last.tag, 1u);
    EXPECT_EQ(last.discarded, 1);
    EXPECT_EQ(last.data, "z") << "what it read comes with it";
    ASSERT_TRUE(eventually([&] { return !has_ctx(p.rd) && !number_open(p.rd); }));
}

TEST_F(Files, CloseFromInsideAReadCallbackDiscardsTheRestAndClosesTheHandle)
{
    std::string path = dir / "inside";
    ASSERT_TRUE(write_all(path, "0123456789"));
    intptr_t h = yarx_file_open(path.c_str(), 0);
    ASSERT_GE(h, 0);
    Cbs cbs;
    Gate hold;
    // The gate holds the first callback until all four reads are submitted, so the close inside it
    // finds three operations to discard.
    ASSERT_EQ(aread(h, 2, cbs, 1, &hold, h), 0);
    for (uintptr_t i = 2; i <= 4; i++)
        ASSERT_EQ(aread(h, 2, cbs, i), 0);
    ASSERT_TRUE(eventually([&] { return hold.entered.load() == 1; }));
    hold.release();
    ASSERT_TRUE(eventually([&] { return cbs.size() == 4; }));
    std::vector<Cb> all = cbs.all();
    EXPECT_EQ(all[0].tag, 1u);
    EXPECT_EQ(all[0].data, "01");
    EXPECT_EQ(all[0].discarded, 0);
    for (size_t i = 1; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i].discarded, 1);
        EXPECT_TRUE(all[i].null_buffer) << "none of them read";
        // The requested size again, not a count of bytes read: the file still had 8 bytes for
        // these reads.
        EXPECT_EQ(all[i].result, 2);
    }
    ASSERT_TRUE(eventually([&] { return !has_ctx(h) && !number_open((int)h); }));
}

TEST_F(Files, RacingFirstCallsShareOneContext)
{
    std::string path = dir / "race";
    // All bytes are the same, so the data check holds in whichever order the eight threads get
    // their reads in.
    ASSERT_TRUE(write_all(path, std::string(64, 'r')));
    for (int round = 0; round < 20; round++) {
        // The context comes with the first asynchronous call, so every round needs a fresh handle
        // to repeat the race.
        intptr_t h = yarx_file_open(path.c_str(), 0);
        ASSERT_GE(h, 0);
        Cbs cbs;
        std::atomic<int> go{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; t++)
            ts.emplace_back([&, t] {
                // The threads spin until go is set, so that their first calls fall as close
                // together as possible. t is captured by value because the loop goes on changing
                // it.
                while (!go.load())
                    std::this_thread::yield();
                EXPECT_EQ(aread(h, 1, cbs, (uintptr_t)t), 0);
            });
        go = 1;
        for (auto &t : ts)
            t.join();
        ASSERT_TRUE(eventually([&] { return cbs.size() == 8; }));
        for (const Cb &c : cbs.all())
            EXPECT_EQ(c.data, "r");
        EXPECT_EQ(yarx_file_close(h), 0);
        // The next open may reuse the same number, so the old context has to be gone before the
        // next round starts.
        ASSERT_TRUE(eventually([&] { return !has_ctx(h); }));
    }
}

// A close racing with a handle's first asynchronous call: either comes
// first, nothing is freed under the other, and an accepted read ends.
TEST_F(Files, CloseRacingTheFirstCallLosesNothing)
{
    for (int round = 0; round < 100; round++) {
        Pipe p;
        Cbs cbs;
        std::atomic<int> go{0}, accepted{0};
        std::thread reader([&] {
            while (!go.load())
                std::this_thread::yield();
            if (aread(p.rd, 1, cbs, 1) == 0)
                accepted = 1;
            else
                EXPECT_EQ(*yarx_errno_ptr(), EBADF);
        });
        std::thread closer([&] {
            while (!go.load())
                std::this_thread::yield();
            // The close has to succeed whichever thread comes first, with or without a context on
            // the handle.
            EXPECT_EQ(yarx_file_close(p.rd), 0);
        });
        go = 1;
        reader.join();
        closer.join();
        // With the last write end gone, a blocked read returns 0 for end of file and its callback
        // can run. Setting wr to -1 then keeps the destructor from closing the number again.
        close(p.wr); // a read blocked on the pipe ends
        p.wr = -1;
        // Only an accepted read owes a callback; waiting after a refused one would never end in
        // success.
        if (accepted.load()) {
            ASSERT_TRUE(eventually([&] { return cbs.size() == 1; }));
        }
        // A call that came after the close met a closed number: close its
        // context as a host would.
        if (has_ctx(p.rd))
            yarx_file_close(p.rd);
        ASSERT_TRUE(eventually([&] { return !has_ctx(p.rd); }));
    }
}

TEST_F(Files, AsyncBadInputIsRefusedBeforeAnythingRuns)
{
    std::string path = dir / "bad";
    ASSERT_TRUE(write_all(path, "abc"));
    // Access 2 allows writing, so the refused write below fails for its null buffer and not for
    // lack of access.
    intptr_t h = yarx_file_open(path.c_str(), 2);
    ASSERT_GE(h, 0);
    Cbs cbs;
    // The words after the first two are zero, so read_cb finds neither a gate nor a handle to
    // close when it is given 55 of them.
    uintptr_t words[ARGV_MAX_WORDS] = {(uintptr_t)&cbs, 9};
    EXPECT_EQ(errno_after(yarx_file_aread(h, 1, nullptr, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_file_awrite(h, nullptr, 1, write_cb, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_file_aread_argv(h, 1, read_cb, 2, nullptr)), EINVAL);
    // 56 words are one too many, while the same call with 55 is accepted further down; the two
    // calls pin the limit from both sides.
    EXPECT_EQ(errno_after(yarx_file_aread_argv(h, 1, read_cb, 56, words)), EPERM);
    // None of the 65 words is actually passed, so the refusal has to rest on the count alone.
    EXPECT_EQ(errno_after(yarx_file_aread(h, 1, read_cb, 65)), EPERM);
    EXPECT_EQ(errno_after(yarx_file_aread(-1, 1, read_cb, 2, (uintptr_t)&cbs, 9)), EBADF);
    EXPECT_EQ(cbs.size(), 0u);
    EXPECT_EQ(yarx_file_aread_argv(h, 1, read_cb, 55, words), 0);
    // A count of 4 GiB is not cut to nothing.
    EXPECT_EQ(yarx_file_alseek(h, 0, 0, nullptr, 0), 0);
    // The seek before this puts the position back to 0 after the one-byte read; without it the
    // result would be 2 and the data "bc".
    EXPECT_EQ(aread(h, (size_t)(4 * GiB), cbs, 10), 0);
    // Exactly two callbacks arrive, one for each accepted read: the seek has none, and the refused
    // calls must not add any.
    ASSERT_TRUE(eventually([&] { return cbs.size() == 2; }));
    EXPECT_EQ(cbs.all()[0].data, "a");
    EXPECT_EQ(cbs.all()[1].result, 3);
    EXPECT_EQ(cbs.all()[1].data, "abc");
    EXPECT_EQ(yarx_file_close(h), 0);
}

} // namespace
