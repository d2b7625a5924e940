/*
 * Exercises fds attached to completion-port queues, over real pipes, files and sockets: adding,
 * reading, framing, writing, connecting, disabling and closing. In the usual path a test passes
 * the address of a Rec as argument word 0, the data, event and frame ops fill it on the queue's
 * thread under its mutex, and the test thread polls it through eventually(). An empty on_queue()
 * call then makes one trip through the queue before the test asserts that nothing more came. Where
 * results don't show enough, with_fd looks at the fd object's own flags and counters under its
 * lock. Some tests set those flags by hand to hold an fd in its connecting state.
 */
#include <gtest/gtest.h>

#include "tests/support/helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/fd/fd.h"
#include "kernel/mpq/mpq.h"
#include "kernel/timer/timer.h"
#include "tests/support/log_capture.h"

namespace {

/* ---- helpers ---- */

struct IoQueue {
    int id;
    // The default flags make a queue that fds can join. Passing 0 makes the event-backed kind,
    // which yarx_mpq_add_fd refuses with EINVAL.
    explicit IoQueue(const char *name = "fd-q", uint32_t flags = YARX_MPQ_IOCP)
    {
        id = yarx_mpq_create_flags(flags, 0, 10000, name, nullptr, nullptr, nullptr);
        EXPECT_GT(id, 0) << "errno " << *yarx_errno_ptr();
    }
    // Locals are destroyed in reverse order, so a Rec declared before its IoQueue is still there
    // while the queue shuts down and its ops may still write to it. Keep that order in new tests.
    ~IoQueue()
    {
        if (id > 0)
            yarx_mpq_destroy_wait(id);
    }
};

// Runs fn on queue qid and returns once it has run.
static bool fd_open(int h) { return fcntl(h, F_GETFD) != -1; }

// The fd object of h, looked at under its lock.
template <class F> static auto with_fd(intptr_t h, F f)
{
    // The entry is held from fd_get to fd_put, so it stays usable even if the fd is closed
    // meanwhile. The plain auto makes r a copy taken under the lock, not a reference that outlives
    // it.
    fd_entry *e = fd_get(h);
    EXPECT_NE(e, nullptr);
    fd_obj *fd = fd_of(e);
    os_lock_lock(&fd->lock);
    auto r = f(fd);
    os_lock_unlock(&fd->lock);
    fd_put(e);
    return r;
}

// Gives a snapshot. The queue thread may change the flags as soon as the lock is dropped, so tests
// poll this when a change is still on its way.
static uint32_t flags_of(intptr_t h)
{
    return with_fd(h, [](fd_obj *fd) { return fd->flags; });
}

// Reads the counter on the queue's own thread. Getting there wakes the queue, so a reading can
// itself add one completion to the next one. Capturing c by reference relies on on_queue returning
// only after the lambda has run.
static uint64_t completions_of(int qid)
{
    uint64_t c = 0;
    on_queue(qid, [&] { yarx_mpq_exec_counters(nullptr, nullptr, &c); });
    return c;
}

// Compares the whole text and the level, so the same message with another fd number or error code
// doesn't count as a match.
static bool has_message(LogCapture &log, const std::string &text)
{
    for (auto &m : log.messages())
        if (m.level == 2 && m.text == text)
            return true;
    return false;
}

// For fd 7, error -22 and result 0 this gives "yarx: disable fd 7 due to error -22, returns 0."
static std::string disable_line(int h, int err, int r)
{
    char buf[128];
    snprintf(buf, sizeof buf, "yarx: disable fd %d due to error %d, returns %d.", h, err, r);
    return buf;
}

// What the ops saw. argv[0] of every fd in these tests points at one.
struct Rec {
    // Taken by the ops on the queue thread and by the accessors below, which return copies so a
    // test can look at them while deliveries go on.
    std::mutex mu;
    std::string data;
    // One entry per data-op call, in order. A 0 stands for the end of input on a stream, or for an
    // empty datagram.
    std::vector<size_t> lens;
    std::vector<int> events;
    std::vector<int> event_queues;
    std::vector<int> data_queues;
    // The data op is not given the handle, so it closes the fd through this copy, which must be
    // set before the fd is attached.
    intptr_t handle = -1;
    bool close_in_data = false;
    // Starts at 1, which is neither success (0) nor failure (-1), so a test can tell that
    // yarx_close was really called.
    int close_result = 1;
    // Makes the event op clear the error, which keeps the fd attached instead of letting it be
    // disabled.
    bool clear_on_error = false;
    // Frame-size mode: 0 length-prefixed frames, 1 one-byte frames, 2 too
    // long, 3 broken, 4 never complete.
    int frame_mode = 0;
    // Offsets in the stream: delivered counts the bytes given to the data op, seen is the furthest
    // point an op has been shown. With 7 bytes delivered and 5 more buffered for the frame op,
    // seen is 12.
    uint64_t delivered = 0, seen = 0;

    std::string text()
    {
        std::lock_guard<std::mutex> g(mu);
        return data;
    }
    size_t calls()
    {
        std::lock_guard<std::mutex> g(mu);
        return lens.size();
    }
    std::vector<int> evs()
    {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    std::vector<size_t> all_lens()
    {
        std::lock_guard<std::mutex> g(mu);
        return lens;
    }
};

static int rec_data(void *d, size_t len, uintptr_t, uintptr_t argv[], void *)
{
    Rec *r = (Rec *)argv[0];
    bool close_now;
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->data.append((const char *)d, len);
        r->lens.push_back(len);
        r->data_queues.push_back(yarx_mpq_this());
        r->delivered += len;
        // Matters for fds without a frame op, where the data op is the first to see the bytes.
        // With framing, rec_frame has already moved seen at least this far.
        if (r->seen < r->delivered)
            r->seen = r->delivered;
        close_now = r->close_in_data;
    }
    // Done after the lock is released, so an op entered from within yarx_close could take mu
    // without deadlocking.
    if (close_now)
        r->close_result = yarx_close(r->handle);
    return 0;
}

// The clear flag is copied out so that yarx_fd_clear_err runs without mu held. Clearing has to
// happen inside this op: an error still set when it returns gets the fd disabled.
static int rec_event(intptr_t h, int ev, uintptr_t, uintptr_t argv[])
{
    Rec *r = (Rec *)argv[0];
    bool clear;
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->events.push_back(ev);
        r->event_queues.push_back(yarx_mpq_this());
        clear = r->clear_on_error;
    }
    if (ev < 0 && clear)
        yarx_fd_clear_err(h);
    return 0;
}

// A positive result is the length of the next frame with its header, 0 asks for more bytes, and a
// negative one fails the stream with that error.
static int64_t rec_frame(const void *d, size_t n, uintptr_t, uintptr_t argv[])
{
    Rec *r = (Rec *)argv[0];
    std::lock_guard<std::mutex> g(r->mu);
    // The buffered bytes start right after the delivered ones, so delivered + n is the stream
    // offset reached. Tests use it to know that a chunk has arrived even when it completes no
    // frame.
    if (r->seen < r->delivered + n)
        r->seen = r->delivered + n;
    switch (r->frame_mode) {
    case 1:
        return 1;
    case 2:
        // Claims one byte more than is buffered, a length the library has to refuse.
        return (int64_t)n + 1;
    case 3:
        return -EPROTO;
    case 4:
        return 0;
    }
    if (n < 4)
        return 0;
    uint32_t payload;
    memcpy(&payload, d, 4);
    // A payload of 3 makes a 7-byte frame: with 6 bytes buffered the answer is 0, with 7 or more
    // it is 7. The sum is done in size_t so that on a 64-bit build a huge payload value can't wrap
    // it.
    return n >= 4 + (size_t)payload ? 4 + (int64_t)payload : 0;
}

struct Pipe {
    int rd = -1, wr = -1;
    // pipe2 writes two ints starting at rd, read end first, so rd and wr must stay adjacent and in
    // this order.
    Pipe() { EXPECT_EQ(pipe2(&rd, O_CLOEXEC), 0); }
    // A test that gives an end to yarx_close sets the member to -1. Otherwise the number would be
    // closed a second time, when it may already belong to another descriptor.
    ~Pipe()
    {
        if (rd >= 0)
            close(rd);
        if (wr >= 0)
            close(wr);
    }
    void close_wr()
    {
        close(wr);
        wr = -1;
    }
    // A fatal assertion leaves only this helper, and the calling test carries on. The same holds
    // for tcp_pair.
    void put(const std::string &s) { ASSERT_EQ(write(wr, s.data(), s.size()), (ssize_t)s.size()); }
};

// A connected loopback TCP pair.
static void tcp_pair(int *client, int *server)
{
    // The zeroed port lets the kernel pick a free one, and getsockname reads it back into a for
    // the connect. connect returns once the connection sits in the backlog, so a single thread can
    // connect first and accept afterwards.
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    ASSERT_EQ(getsockname(l, (sockaddr *)&a, &len), 0);
    *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(*client, (sockaddr *)&a, sizeof a), 0);
    *server = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(*server, 0);
    close(l);
}

// Picks its port like tcp_pair, but leaves the socket listening; the caller closes it. On return
// *a holds the address to connect to.
static int listener(sockaddr_in *a)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *a = {};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *a;
    EXPECT_EQ(bind(l, (sockaddr *)a, sizeof *a), 0);
    EXPECT_EQ(listen(l, 4), 0);
    EXPECT_EQ(getsockname(l, (sockaddr *)a, &len), 0);
    return l;
}

// Registers rec by address, so it must outlive the registration. With enable 0 the fd object
// exists but is on no queue yet, which lets a test prepare input or flags before it enables the
// fd.
static int add_reader(int qid, int h, Rec &rec, bool framed = false, int enable = 1)
{
    rec.handle = h;
    return yarx_mpq_add_fd(qid, h, enable, 1024, YARX_FD_DEFAULT_READ, nullptr, framed ? rec_frame : nullptr,
                           rec_data, rec_event, 1, (uintptr_t)&rec);
}

// Gives a write op and no read op, so what happens shows in rec's events and not in its data.
static int add_writer(int qid, int h, Rec &rec, int enable = 1)
{
    rec.handle = h;
    return yarx_mpq_add_fd(qid, h, enable, 1024, nullptr, YARX_FD_DEFAULT_WRITE, nullptr, rec_data, rec_event, 1,
                           (uintptr_t)&rec);
}

// Stops early at end of input or on an error and returns what it has, so callers must check the
// result. The min keeps it from taking bytes beyond n.
static std::string read_exactly(int h, size_t n)
{
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        ssize_t r = read(h, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0)
            break;
        out.append(buf, (size_t)r);
    }
    return out;
}

/* ---- adding ---- */

TEST(FdAdd, RefusesBadArguments)
{
    IoQueue q;
    IoQueue ev("fd-event", 0);
    Pipe p;
    Rec rec;
    // Pairs of cases show on which side two limits fall: 1023 is refused and 1024 accepted for a
    // framed fd, 0x400000 (4 MiB) is accepted and one byte more refused.
    struct Case {
        const char *what;
        int qid;
        size_t max;
        bool framed;
        bool data;
        uintptr_t argc;
        int err; // 0: accepted
    } cases[] = {
        {"event-backed queue", ev.id, 1024, false, true, 1, EINVAL},
        {"unknown queue", 0x7fff0001, 1024, false, true, 1, EINVAL},
        {"framed below 1024", q.id, 1023, true, true, 1, EINVAL},
        {"framed at 1024", q.id, 1024, true, true, 1, 0},
        {"above 4 MiB", q.id, 0x400001, false, true, 1, EINVAL},
        {"at 4 MiB", q.id, 0x400000, false, true, 1, 0},
        {"no buffer", q.id, 0, false, true, 1, EINVAL},
        {"no data op", q.id, 64, false, false, 1, EINVAL},
        {"65 words", q.id, 64, false, true, 65, E2BIG},
    };
    // The cases share p.rd, so an accepted add is deleted before the next case, and a refused one
    // must leave no fd object. errno is cleared first so that an old code can't pass for a new
    // one.
    for (auto &c : cases) {
        *yarx_errno_ptr() = 0;
        int r = yarx_mpq_add_fd(c.qid, p.rd, 1, c.max, YARX_FD_DEFAULT_READ, nullptr, c.framed ? rec_frame : nullptr,
                                c.data ? rec_data : nullptr, nullptr, c.argc, (uintptr_t)&rec);
        if (c.err == 0) {
            EXPECT_EQ(r, 0) << c.what;
            EXPECT_EQ(yarx_mpq_del_fd(p.rd), 0) << c.what;
        } else {
            EXPECT_EQ(r, -1) << c.what;
            EXPECT_EQ(*yarx_errno_ptr(), c.err) << c.what;
            EXPECT_EQ(fd_get(p.rd), nullptr) << c.what << ": nothing left behind";
        }
    }
}

// The first add keeps p.rd registered, so the second meets EBUSY although the handle is open
// (valid: 1). The handle -1 is not open at all and gives EBADF (valid: 0).
TEST(FdAdd, InstallFailureIsLoggedAndReported)
{
    Rec rec;
    Pipe p;
    IoQueue q;
    ASSERT_EQ(add_reader(q.id, p.rd, rec, false, 0), 0);
    struct Case {
        intptr_t h;
        int err;
        int valid;
    } cases[] = {{p.rd, EBUSY, 1}, {-1, EBADF, 0}};
    for (auto c : cases) {
        LogCapture log;
        EXPECT_EQ(errno_after(add_reader(q.id, (int)c.h, rec)), c.err);
        char line[96];
        snprintf(line, sizeof line, "yarx: install fd(%d, valid: %d) failed!", (int)c.h, c.valid);
        EXPECT_TRUE(has_message(log, line)) << line;
    }
    EXPECT_EQ(yarx_close(p.rd), 0);
    p.rd = -1;
}

TEST(FdAdd, FailedAttachLeavesNothingRegistered)
{
    IoQueue q("attach-q");
    // Searches upwards from 1048576 for a number that isn't open. Registering such a number
    // succeeds and the attach then fails, which is why the "enable" line is expected and not the
    // "install" one.
    int h = 1 << 20;
    while (fd_open(h))
        h++;
    Rec rec;
    LogCapture log;
    EXPECT_EQ(errno_after(add_reader(q.id, h, rec)), EBADF);
    char line[96];
    snprintf(line, sizeof line, "yarx: enable fd(%d, valid: 0) on <attach-q> failed!", h);
    EXPECT_TRUE(has_message(log, line)) << line;
    EXPECT_EQ(fd_get(h), nullptr);
}

// Guards gate_open and gate_entered. They are static because hold_queue is a plain function and
// can't capture a test's locals.
static std::mutex gate_mu;
static std::condition_variable gate_cv;
static bool gate_open, gate_entered;

static void hold_queue(const int64_t *, void *, uintptr_t, uintptr_t[])
{
    // The wait releases gate_mu while it blocks the queue thread, so the test can take the mutex
    // to see gate_entered and later to set gate_open.
    std::unique_lock<std::mutex> g(gate_mu);
    gate_entered = true;
    gate_cv.notify_all();
    gate_cv.wait(g, [] { return gate_open; });
}

// The add runs on its own thread, so one that blocks shows up as a failed expectation and not as a
// hung test: the gate is opened whether or not the add has returned.
TEST(FdAdd, AttachNeverWaitsForRoomOnAFullQueue)
{
    IoQueue q("full-q");
    int small = yarx_mpq_create_flags(YARX_MPQ_IOCP, 0, 1, "one-call", nullptr, nullptr, nullptr);
    ASSERT_GT(small, 0);
    gate_open = gate_entered = false;
    // The running call fills the queue: a limited send would wait for it.
    ASSERT_EQ(yarx_mpq_queue(small, -1, -1, "hold", hold_queue, 0), 0);
    {
        std::unique_lock<std::mutex> g(gate_mu);
        gate_cv.wait(g, [] { return gate_entered; });
    }
    Pipe p;
    Rec rec;
    std::atomic<bool> added{false};
    std::thread adder([&] {
        EXPECT_EQ(add_reader(small, p.rd, rec), 0);
        added = true;
    });
    // Must be sampled before the gate opens, since afterwards even an add that had waited for room
    // would finish.
    bool returned = eventually([&] { return added.load(); });
    {
        std::lock_guard<std::mutex> g(gate_mu);
        gate_open = true;
    }
    gate_cv.notify_all();
    adder.join();
    EXPECT_TRUE(returned) << "the add waited for room with the fd lock held";
    // Shows that the fd really joined the queue, and not just that the call returned 0.
    p.put("room");
    ASSERT_TRUE(eventually([&] { return rec.text() == "room"; }));
    EXPECT_EQ(yarx_mpq_del_fd(p.rd), 0);
    EXPECT_EQ(yarx_mpq_destroy_wait(small), 0);
}

/* ---- lookups and arguments ---- */

TEST(FdLookup, ExportsOnAnUnknownHandle)
{
    Pipe p; // a real number that names no fd object
    uintptr_t arg;
    // Interest value 4 gives EINVAL although the handle is unknown too, so the bits are checked
    // before the lookup. Deleting answers ENOENT where the others answer EBADF.
    struct Case {
        const char *what;
        std::function<int64_t()> call;
        int err;
    } cases[] = {
        {"enable", [&] { return (int64_t)yarx_mpq_enable_fd(p.rd); }, EBADF},
        {"disable", [&] { return (int64_t)yarx_mpq_disable_fd(p.rd); }, EBADF},
        {"modify", [&] { return (int64_t)yarx_mpq_modify_fd(p.rd, YARX_FD_IN); }, EBADF},
        {"modify bad bits", [&] { return (int64_t)yarx_mpq_modify_fd(p.rd, 4); }, EINVAL},
        {"del", [&] { return (int64_t)yarx_mpq_del_fd(p.rd); }, ENOENT},
        {"clear_err", [&] { return (int64_t)yarx_fd_clear_err(p.rd); }, EBADF},
        {"fd_arg", [&] { return (int64_t)yarx_mpq_fd_arg(p.rd, 0, &arg); }, EBADF},
        {"write", [&] { return yarx_write(p.rd, "x", 1); }, EBADF},
    };
    for (auto &c : cases)
        EXPECT_EQ(errno_after(c.call()), c.err) << c.what;
    // The failed calls must leave a descriptor that isn't registered open.
    EXPECT_TRUE(fd_open(p.rd));
}

TEST(FdLookup, FdArgGivesTheCopiedWords)
{
    IoQueue q;
    Pipe p;
    ASSERT_EQ(yarx_mpq_add_fd(q.id, p.rd, 0, 64, nullptr, nullptr, nullptr, rec_data, nullptr, 3, (uintptr_t)11,
                              (uintptr_t)22, (uintptr_t)33),
              0);
    uintptr_t v = 0;
    // Three words were stored, so index 2 gives 33 and index 3 is ENOENT. A null output pointer is
    // allowed and just tells whether the index exists.
    EXPECT_EQ(yarx_mpq_fd_arg(p.rd, 2, &v), 0);
    EXPECT_EQ(v, 33u);
    EXPECT_EQ(yarx_mpq_fd_arg(p.rd, 0, nullptr), 0);
    EXPECT_EQ(errno_after(yarx_mpq_fd_arg(p.rd, 3, &v)), ENOENT);
    EXPECT_EQ(yarx_close(p.rd), 0);
    p.rd = -1;
}

/* ---- input ---- */

enum Kind { PIPE, UNIX_STREAM, TCP };

// Runs the same test over three kinds of stream. rd is the end to attach and wr the end to write
// from; a test that closes one itself sets it to -1 so that TearDown skips it.
class FdRead : public ::testing::TestWithParam<Kind> {
  protected:
    int rd = -1, wr = -1;
    void SetUp() override
    {
        int sv[2];
        switch (GetParam()) {
        case PIPE:
            ASSERT_EQ(pipe2(sv, O_CLOEXEC), 0);
            rd = sv[0];
            wr = sv[1];
            break;
        case UNIX_STREAM:
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            rd = sv[0];
            wr = sv[1];
            break;
        case TCP:
            tcp_pair(&wr, &rd);
            break;
        }
    }
    void TearDown() override
    {
        if (wr >= 0)
            close(wr);
        if (rd >= 0)
            close(rd);
    }
};

TEST_P(FdRead, BytesWrittenBeforeAttachArriveThenEndOfInputOnce)
{
    Rec rec;
    IoQueue q;
    ASSERT_EQ(write(wr, "hello", 5), 5);
    ASSERT_EQ(add_reader(q.id, rd, rec), 0);
    ASSERT_TRUE(eventually([&] { return rec.text() == "hello"; })) << rec.text();
    EXPECT_EQ(rec.data_queues[0], q.id);
    ASSERT_EQ(write(wr, " world", 6), 6);
    close(wr);
    wr = -1;
    // back() needs a non-empty vector, which the earlier wait for "hello" guarantees.
    ASSERT_TRUE(eventually([&] { return rec.all_lens().back() == 0; }));
    // Nothing is read after the end: no read outstanding, none delivered.
    on_queue(q.id, [] {});
    EXPECT_EQ(rec.text(), "hello world");
    EXPECT_EQ(rec.all_lens().back(), 0u);
    // How the bytes were split into deliveries isn't fixed, so only the zero lengths are counted:
    // the end of input must come exactly once.
    size_t zeros = 0;
    for (size_t l : rec.all_lens())
        zeros += l == 0;
    EXPECT_EQ(zeros, 1u);
    EXPECT_EQ(flags_of(rd) & FD_F_READING, 0u);
    // Succeeds because an fd that has met its end of input is still attached.
    EXPECT_EQ(yarx_mpq_del_fd(rd), 0);
}

INSTANTIATE_TEST_SUITE_P(FdKinds, FdRead, ::testing::Values(PIPE, UNIX_STREAM, TCP),
                         [](const ::testing::TestParamInfo<Kind> &i) {
                             return std::string(i.param == PIPE ? "Pipe" : i.param == UNIX_STREAM ? "Unix" : "Tcp");
                         });

TEST(FdFile, RegularFileIsReadThroughThenEnds)
{
    Rec rec;
    IoQueue q;
    char path[] = "/tmp/yarx-fd-XXXXXX";
    int h = mkostemp(path, O_CLOEXEC);
    ASSERT_GE(h, 0);
    // The open descriptor keeps the data readable, and no file stays behind if the test fails.
    unlink(path);
    std::string body(3000, '\0');
    // 1024 is not a multiple of 23, so the 1 KiB chunks start at different letters (A, M, B) and a
    // repeated or swapped chunk would show.
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (char)('A' + i % 23);
    ASSERT_EQ(write(h, body.data(), body.size()), (ssize_t)body.size());
    // The write left the file offset at 3000 and nothing rewinds it, so the library's reads must
    // keep their own position from 0. They return 1024 + 1024 + 952 = 3000 bytes, then 0 for the
    // end.
    ASSERT_EQ(add_reader(q.id, h, rec), 0); // 1 KiB reads
    ASSERT_TRUE(eventually([&] { return rec.calls() > 0 && rec.all_lens().back() == 0; }));
    on_queue(q.id, [] {});
    EXPECT_EQ(rec.text(), body);
    EXPECT_EQ(rec.all_lens(), (std::vector<size_t>{1024, 1024, 952, 0}));
    EXPECT_EQ(yarx_close(h), 0);
}

// Builds the layout rec_frame parses, with the count in host byte order. frame_of(2, 1) is 6
// bytes: the number 2 and then "bc". Different seeds make the payloads start at different letters.
static std::string frame_of(size_t payload, unsigned seed)
{
    std::string f(4 + payload, '\0');
    uint32_t n = (uint32_t)payload;
    memcpy(&f[0], &n, 4);
    for (size_t i = 0; i < payload; i++)
        f[4 + i] = (char)('a' + (seed + i) % 26);
    return f;
}

// With the 4-byte header, a payload of 1020 fills 1 KiB exactly and one of 2044 comes to 2048, the
// whole capacity. Frames of size 0 check that a bare header is delivered too.
TEST(FdFrame, FramesHoldAcrossEverySplit)
{
    // Payload sizes: empty, tiny, around the 1 KiB buffer, and near the 2 KiB capacity.
    const size_t sizes[] = {0, 1, 5, 1019, 1020, 2044, 7, 3, 1500, 96, 0, 900};
    std::string stream;
    std::vector<std::string> frames;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        frames.push_back(frame_of(sizes[i], (unsigned)i));
        stream += frames.back();
    }
    struct Split {
        const char *what;
        std::function<size_t(size_t)> next;
    };
    // The fixed seed gives the same random chunks, of 1 to 2600 bytes, on each run.
    std::mt19937 rng(7);
    Split splits[] = {
        {"byte by byte", [](size_t) { return (size_t)1; }},
        {"three bytes", [](size_t) { return (size_t)3; }},
        {"whole", [&](size_t left) { return left; }},
        {"random", [&](size_t) { return (size_t)(rng() % 2600 + 1); }},
    };
    for (auto &s : splits) {
        Rec rec;
        Pipe p;
        IoQueue q;
        ASSERT_EQ(add_reader(q.id, p.rd, rec, true), 0);
        size_t off = 0;
        while (off < stream.size()) {
            size_t n = std::min(s.next(stream.size() - off), stream.size() - off);
            p.put(stream.substr(off, n));
            off += n;
            // Each chunk reaches the framer before the next is written.
            ASSERT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> g(rec.mu);
                // Bytes count as seen even while their frame is incomplete, and nothing past off
                // has been written, so equality is the right test. Without this wait, small chunks
                // could merge in the pipe and the split would go untested.
                return rec.seen == off;
            })) << s.what << " at " << off;
        }
        ASSERT_TRUE(eventually([&] { return rec.calls() == frames.size(); })) << s.what;
        // Declared after q, so mu is free again before the queue is destroyed and an op can't be
        // left blocked on it.
        std::lock_guard<std::mutex> g(rec.mu);
        size_t at = 0;
        for (size_t i = 0; i < frames.size(); i++) {
            // The recorded lengths cut the data back into frames, which checks the boundaries as
            // well as the bytes.
            EXPECT_EQ(rec.data.substr(at, rec.lens[i]), frames[i]) << s.what << " frame " << i;
            at += rec.lens[i];
        }
    }
}

TEST(FdFrame, EndOfInputComesAfterEveryCompleteFrame)
{
    Rec rec;
    Pipe p;
    IoQueue q;
    // Left disabled so that all 19 bytes (7 + 6 + 6) and the end of input are already in place
    // when the first read is made.
    ASSERT_EQ(add_reader(q.id, p.rd, rec, true, 0), 0);
    // Two frames and the start of a third arrive with the end in one go.
    p.put(frame_of(3, 0) + frame_of(2, 1) + frame_of(10, 2).substr(0, 6));
    p.close_wr();
    ASSERT_EQ(yarx_mpq_enable_fd(p.rd), 0);
    ASSERT_TRUE(eventually([&] { return rec.calls() == 3; }));
    on_queue(q.id, [] {});
    // The third frame would need 14 bytes and only 6 came, so it is not delivered and the end of
    // input follows the second frame.
    EXPECT_EQ(rec.all_lens(), (std::vector<size_t>{7, 6, 0}));
    EXPECT_EQ(flags_of(p.rd) & (FD_F_READING | FD_F_EOF), FD_F_EOF);
    EXPECT_EQ(yarx_mpq_del_fd(p.rd), 0);
}

TEST(FdFrame, FramingErrorsFailTheFd)
{
    // Mode 2 answers 11 when 10 bytes are buffered, mode 3 returns its own error, which is passed
    // on unchanged, and mode 4 still asks for more when 2048 bytes have filled the buffer, so
    // waiting could not help.
    struct Case {
        const char *what;
        int mode;
        size_t bytes;
        int err;
    } cases[] = {
        {"longer than buffered", 2, 10, -EINVAL},
        {"broken stream", 3, 10, -EPROTO},
        {"longer than the buffer", 4, 2048, -EINVAL},
    };
    for (auto &c : cases) {
        Rec rec;
        Pipe p;
        IoQueue q;
        rec.frame_mode = c.mode;
        LogCapture log;
        ASSERT_EQ(add_reader(q.id, p.rd, rec, true), 0);
        p.put(std::string(c.bytes, 'x'));
        ASSERT_TRUE(eventually([&] { return !rec.evs().empty(); })) << c.what;
        on_queue(q.id, [] {});
        EXPECT_EQ(rec.evs(), std::vector<int>{c.err}) << c.what;
        EXPECT_EQ(rec.calls(), 0u) << c.what;
        EXPECT_TRUE(has_message(log, disable_line(p.rd, c.err, 0))) << c.what;
        // The error has already detached the fd, so a further disable finds nothing to do. For the
        // same reason the del below returns -1, though it does remove the fd object.
        EXPECT_EQ(errno_after(yarx_mpq_disable_fd(p.rd)), ENODEV) << c.what;
        EXPECT_EQ(yarx_mpq_del_fd(p.rd), -1);
    }
}

TEST(FdDgram, EmptyDatagramIsDeliveredAndReadingGoesOn)
{
    IoQueue q;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    Rec rec;
    // Sent before the attach so that the empty datagram is the first thing read. On a datagram
    // socket a length of 0 is a message, not an end of input, so reading has to go on.
    ASSERT_EQ(send(sv[1], "", 0, 0), 0);
    ASSERT_EQ(send(sv[1], "abc", 3, 0), 3);
    ASSERT_EQ(add_reader(q.id, sv[0], rec), 0);
    ASSERT_TRUE(eventually([&] { return rec.calls() == 2; }));
    ASSERT_EQ(send(sv[1], "z", 1, 0), 1);
    ASSERT_TRUE(eventually([&] { return rec.calls() == 3; }));
    EXPECT_EQ(rec.all_lens(), (std::vector<size_t>{0, 3, 1}));
    EXPECT_EQ(rec.text(), "abcz");
    EXPECT_EQ(yarx_close(sv[0]), 0);
    close(sv[1]);
}

/* ---- closing and deleting ---- */

TEST(FdClose, CloseInsideTheDataOpStopsDeliveryAtOnce)
{
    Rec rec;
    Pipe p;
    IoQueue q;
    rec.frame_mode = 1; // one-byte frames
    rec.close_in_data = true;
    // All three one-byte frames are there before the attach, so "b" and "c" may already be
    // buffered when the op closes the fd during "a". Delivery must check for the close after each
    // frame.
    p.put("abc");
    ASSERT_EQ(add_reader(q.id, p.rd, rec, true), 0);
    ASSERT_TRUE(eventually([&] { return rec.calls() >= 1; }));
    on_queue(q.id, [] {});
    EXPECT_EQ(rec.text(), "a");
    EXPECT_EQ(rec.close_result, 0);
    EXPECT_FALSE(fd_open(p.rd));
    EXPECT_EQ(fd_get(p.rd), nullptr);
    p.rd = -1;
}

TEST(FdClose, HandleWithoutFdObjectIsClosed)
{
    Pipe p;
    // With no fd object registered, yarx_close still closes the plain descriptor.
    EXPECT_EQ(yarx_close(p.rd), 0);
    EXPECT_FALSE(fd_open(p.rd));
    p.rd = -1;
    EXPECT_EQ(errno_after(yarx_close(-1)), EBADF);
}

TEST(FdClose, ClosedFdRefusesWritesAndKeepsNoNumber)
{
    Rec rec;
    Pipe p;
    IoQueue q;
    ASSERT_EQ(add_writer(q.id, p.wr, rec), 0);
    // This reference keeps the entry readable after yarx_close has unregistered it, until fd_put
    // gives it back.
    fd_entry *e = fd_get(p.wr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(yarx_close(p.wr), 0);
    EXPECT_FALSE(fd_open(p.wr));
    // With the number wiped, code that still holds the entry can't act on a new descriptor that
    // happens to get the same number.
    EXPECT_EQ(e->handle, -1);
    EXPECT_EQ(fd_of(e)->flags & FD_F_ENABLED, 0u);
    EXPECT_EQ(errno_after(yarx_write(p.wr, "x", 1)), EBADF);
    fd_put(e);
    p.wr = -1;
}

TEST(FdDel, DelOfAnUnattachedFdReportsEnodevAndRemovesIt)
{
    Rec rec;
    Pipe p;
    IoQueue q;
    ASSERT_EQ(add_reader(q.id, p.rd, rec, false, 0), 0);
    LogCapture log;
    // ENODEV says there was nothing to detach, yet the registration goes all the same. Unlike
    // yarx_close, del leaves the descriptor open for its owner.
    EXPECT_EQ(errno_after(yarx_mpq_del_fd(p.rd)), ENODEV);
    char line[96];
    snprintf(line, sizeof line, "yarx: del event fd %d failed with error=%d", p.rd, ENODEV);
    EXPECT_TRUE(has_message(log, line)) << line;
    EXPECT_EQ(fd_get(p.rd), nullptr);
    EXPECT_TRUE(fd_open(p.rd));
}

TEST(FdDel, DeletedFdsHandleCanJoinAnotherQueue)
{
    Rec r1, r2;
    Pipe p;
    IoQueue q1("del-1"), q2("del-2");
    ASSERT_EQ(add_reader(q1.id, p.rd, r1), 0);
    // Makes sure a read is in flight when the fd is deleted. If that read lived on, it could take
    // the bytes meant for the second queue and r2 would wait for them in vain.
    ASSERT_TRUE(eventually([&] { return flags_of(p.rd) & FD_F_READING; }));
    EXPECT_EQ(yarx_mpq_del_fd(p.rd), 0);
    EXPECT_EQ(fd_get(p.rd), nullptr);
    EXPECT_TRUE(fd_open(p.rd));
    EXPECT_EQ(port_detach(p.rd), -ENOENT) << "the handle left the port";
    ASSERT_EQ(add_reader(q2.id, p.rd, r2), 0);
    p.put("moved");
    ASSERT_TRUE(eventually([&] { return r2.text() == "moved"; }));
    EXPECT_EQ(r2.data_queues[0], q2.id);
    EXPECT_EQ(r1.calls(), 0u);
    EXPECT_EQ(yarx_mpq_del_fd(p.rd), 0);
}

/* ---- the error path ---- */

TEST(FdError, PeerResetReachesTheEventOpAndDisablesTheFd)
{
    // With keep the event op clears the error: the fd stays attached, no disable line is logged
    // and a later disable returns 0. Without it the fd is already disabled and that call gives
    // ENODEV.
    for (bool keep : {false, true}) {
        Rec rec;
        IoQueue q;
        int c, s;
        tcp_pair(&c, &s);
        rec.clear_on_error = keep;
        LogCapture log;
        ASSERT_EQ(add_reader(q.id, s, rec), 0);
        ASSERT_TRUE(eventually([&] { return flags_of(s) & FD_F_READING; }));
        // Linger switched on with a time of 0 turns the close into a reset. A normal close would
        // arrive as an end of input and not as an error.
        linger lg = {1, 0};
        ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
        close(c); // sends a reset
        ASSERT_TRUE(eventually([&] { return !rec.evs().empty(); }));
        on_queue(q.id, [] {});
        EXPECT_EQ(rec.evs(), std::vector<int>{-ECONNRESET});
        EXPECT_EQ(rec.event_queues[0], q.id);
        // A kept fd reads anew, and that read meets the end of input; either
        // way nothing stays in flight.
        EXPECT_TRUE(eventually([&] { return (flags_of(s) & FD_F_READING) == 0; }))
            << "a failed read is no longer in flight";
        EXPECT_EQ(has_message(log, disable_line(s, -ECONNRESET, 0)), !keep);
        if (keep)
            EXPECT_EQ(yarx_mpq_disable_fd(s), 0) << "kept attached";
        else
            EXPECT_EQ(errno_after(yarx_mpq_disable_fd(s)), ENODEV);
        EXPECT_TRUE(fd_open(s));
        EXPECT_EQ(yarx_close(s), 0);
    }
}

/* ---- nothing spins ---- */

TEST(FdIdle, IdleEndedAndDisabledFdsDoNoWork)
{
    Rec ri, re, ro;
    Pipe idle, ended, off;
    IoQueue q;
    ASSERT_EQ(add_reader(q.id, idle.rd, ri), 0);
    ASSERT_EQ(add_reader(q.id, ended.rd, re), 0);
    ASSERT_EQ(add_reader(q.id, off.rd, ro), 0);
    ended.close_wr();
    ASSERT_TRUE(eventually([&] { return re.calls() == 1; }));
    ASSERT_EQ(yarx_mpq_disable_fd(off.rd), 0);
    ASSERT_TRUE(eventually([&] { return !(flags_of(off.rd) & FD_F_READING); }));
    ASSERT_TRUE(eventually([&] { return flags_of(idle.rd) & FD_F_READING; }));

    // Taken only after the three fds have settled, so their last completions fall outside the
    // measured window.
    uint64_t c1 = completions_of(q.id);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t c2 = completions_of(q.id);
    EXPECT_LE(c2 - c1, 1u) << "only the wake-up of the second look";
    EXPECT_EQ(flags_of(idle.rd) & FD_F_READING, FD_F_READING) << "one read waits";
    EXPECT_EQ(flags_of(ended.rd) & FD_F_READING, 0u) << "nothing read after the end";
    EXPECT_EQ(port_detach(off.rd), -ENOENT) << "a disabled fd is off the port";
    EXPECT_EQ(re.calls(), 1u);
    for (int h : {idle.rd, ended.rd, off.rd})
        EXPECT_EQ(yarx_close(h), 0);
    idle.rd = ended.rd = off.rd = -1;
}

/* ---- enabling, disabling, interest ---- */

TEST(FdEnable, InputWrittenWhileDisabledArrivesAfterEnable)
{
    Rec rec;
    Pipe p;
    IoQueue q;
    ASSERT_EQ(add_reader(q.id, p.rd, rec), 0);
    ASSERT_TRUE(eventually([&] { return flags_of(p.rd) & FD_F_READING; }));
    // The two misuses get different codes: EEXIST for enabling an attached fd, ENODEV for
    // disabling a detached one.
    EXPECT_EQ(errno_after(yarx_mpq_enable_fd(p.rd)), EEXIST);
    ASSERT_EQ(yarx_mpq_disable_fd(p.rd), 0);
    EXPECT_EQ(errno_after(yarx_mpq_disable_fd(p.rd)), ENODEV);
    p.put("while off");
    // Waits for the outstanding read to end. Whether it was cut off or still took the bytes, they
    // must neither be delivered while the fd is disabled nor be lost before the enable.
    ASSERT_TRUE(eventually([&] { return !(flags_of(p.rd) & FD_F_READING); }));
    on_queue(q.id, [] {});
    EXPECT_EQ(rec.calls(), 0u);
    ASSERT_EQ(yarx_mpq_enable_fd(p.rd), 0);
    ASSERT_TRUE(eventually([&] { return rec.text() == "while off"; })) << rec.text();
    EXPECT_EQ(yarx_mpq_del_fd(p.rd), 0);
}

TEST(FdModify, InputOffHoldsDeliveryUntilInputIsOnAgain)
{
    Rec rec;
    Pipe p;
    IoQueue q;
    ASSERT_EQ(add_reader(q.id, p.rd, rec), 0);
    ASSERT_TRUE(eventually([&] { return flags_of(p.rd) & FD_F_READING; }));
    // No interest bits are left, but the fd stays attached. Input is turned off with a read
    // already in flight, so data can still come in that may not be delivered yet.
    ASSERT_EQ(yarx_mpq_modify_fd(p.rd, 0), 0);
    p.put("held");
    // The read in flight completes; its bytes wait in the buffer.
    ASSERT_TRUE(eventually([&] { return !(flags_of(p.rd) & FD_F_READING); }));
    on_queue(q.id, [] {});
    EXPECT_EQ(rec.calls(), 0u);
    ASSERT_EQ(yarx_mpq_modify_fd(p.rd, YARX_FD_IN), 0);
    ASSERT_TRUE(eventually([&] { return rec.text() == "held"; }));
    EXPECT_EQ(yarx_mpq_del_fd(p.rd), 0);
}

TEST(FdModify, OutputOnReportsWritableOnTheQueueThread)
{
    Rec w, r;
    Pipe p;
    IoQueue q;
    ASSERT_EQ(add_writer(q.id, p.wr, w), 0);
    ASSERT_EQ(yarx_mpq_modify_fd(p.wr, 0), 0);
    EXPECT_EQ(errno_after(yarx_write(p.wr, "x", 1)), EAGAIN);
    // The empty pipe can take data at once, so turning output on is answered with a writable event
    // although nothing was written.
    ASSERT_EQ(yarx_mpq_modify_fd(p.wr, YARX_FD_OUT), 0);
    ASSERT_TRUE(eventually([&] { return w.evs() == std::vector<int>{YARX_FD_WRITABLE}; }));
    EXPECT_EQ(w.event_queues[0], q.id);

    // No write op: output cannot be turned on.
    ASSERT_EQ(add_reader(q.id, p.rd, r), 0);
    // The call succeeds but drops the output bit, as there is no write op. Only FD_F_IN ends up
    // set, and a write then gets EAGAIN as if output were off.
    ASSERT_EQ(yarx_mpq_modify_fd(p.rd, YARX_FD_IN | YARX_FD_OUT), 0);
    EXPECT_EQ(flags_of(p.rd) & (FD_F_IN | FD_F_OUT), FD_F_IN);
    EXPECT_EQ(errno_after(yarx_write(p.rd, "x", 1)), EAGAIN);
    EXPECT_EQ(yarx_mpq_del_fd(p.rd), 0);
    EXPECT_EQ(yarx_mpq_del_fd(p.wr), 0);
}

TEST(FdModify, InterestOnAnUnattachedFdDoesNoIo)
{
    Rec rec;
    Pipe p;
    IoQueue q;
    LogCapture log;
    ASSERT_EQ(add_reader(q.id, p.rd, rec, false, 0), 0);
    // On an fd that no queue serves yet, interest is only noted: it starts no read and raises no
    // event. The enable below then picks up the waiting bytes.
    ASSERT_EQ(yarx_mpq_modify_fd(p.rd, YARX_FD_IN), 0);
    p.put("not yet");
    on_queue(q.id, [] {});
    EXPECT_TRUE(rec.evs().empty());
    EXPECT_EQ(rec.calls(), 0u);
    EXPECT_EQ(flags_of(p.rd) & FD_F_READING, 0u);
    ASSERT_EQ(yarx_mpq_enable_fd(p.rd), 0);
    ASSERT_TRUE(eventually([&] { return rec.text() == "not yet"; }));
    EXPECT_EQ(yarx_mpq_del_fd(p.rd), 0);
}

/* ---- the host's own ops ---- */

static std::atomic<int> host_read_fail;

static int64_t host_read(intptr_t h, void *buf, size_t len, size_t, void *, uintptr_t, uintptr_t[])
{
    // exchange resets the flag as it reads it, so the forced failure happens once and the next
    // call reads normally.
    if (host_read_fail.exchange(0))
        return -EIO;
    ssize_t n = read((int)h, buf, len);
    return n < 0 ? -errno : n;
}

static std::atomic<int> host_write_calls;

// Writes at most three bytes a call.
static int64_t host_write(intptr_t h, const void *data, size_t len, size_t, void *, uintptr_t, uintptr_t[])
{
    // Short on purpose, so the library has to carry on from the byte where the last call stopped.
    host_write_calls++;
    ssize_t n = write((int)h, data, std::min(len, (size_t)3));
    return n < 0 ? -errno : n;
}

TEST(FdHostOps, ReadOpResultsArriveAsCompletions)
{
    Rec rec;
    Pipe p;
    IoQueue q;
    rec.handle = p.rd;
    rec.clear_on_error = true;
    host_read_fail = 1;
    p.put("xyz");
    ASSERT_EQ(yarx_mpq_add_fd(q.id, p.rd, 1, 64, host_read, nullptr, nullptr, rec_data, rec_event, 1,
                              (uintptr_t)&rec),
              0);
    // The first read fails when issued; the event op keeps the fd.
    ASSERT_TRUE(eventually([&] { return rec.evs().size() == 1; }));
    on_queue(q.id, [] {});
    EXPECT_EQ(rec.evs(), std::vector<int>{-EIO});
    EXPECT_EQ(flags_of(p.rd) & FD_F_READING, 0u) << "a read that failed at issue is not in flight";
    EXPECT_EQ(rec.calls(), 0u);
    // Input on again reads anew: the bytes come through the op's result.
    ASSERT_EQ(yarx_mpq_modify_fd(p.rd, 0), 0);
    ASSERT_EQ(yarx_mpq_modify_fd(p.rd, YARX_FD_IN), 0);
    ASSERT_TRUE(eventually([&] { return rec.text() == "xyz"; }));
    // The op then finds the pipe empty: it cannot wait, so that is its error.
    ASSERT_TRUE(eventually([&] { return rec.evs().size() == 2; }));
    // This code can only come from a non-blocking pipe, while Pipe creates a blocking one. The
    // library must have switched the mode; a blocking read here would stall the queue thread.
    EXPECT_EQ(rec.evs()[1], -EAGAIN);
    EXPECT_EQ(yarx_mpq_del_fd(p.rd), 0);
}

TEST(FdHostOps, ShortWritesKeepTheirPlaceAheadOfLaterWrites)
{
    Rec rec;
    Pipe p;
    IoQueue q;
    rec.handle = p.wr;
    host_write_calls = 0;
    ASSERT_EQ(yarx_mpq_add_fd(q.id, p.wr, 1, 64, nullptr, host_write, nullptr, rec_data, rec_event, 1,
                              (uintptr_t)&rec),
              0);
    // Held as while connecting, so both go through the write op in order.
    with_fd(p.wr, [](fd_obj *fd) { return fd->flags |= FD_F_CONNECTING; });
    ASSERT_EQ(yarx_write(p.wr, "abcdefghij", 10), 10);
    ASSERT_EQ(yarx_write(p.wr, "KLM", 3), 3);
    // No connect will complete in this test to release the held writes, so it runs the output step
    // itself, on the queue thread and under the fd lock.
    on_queue(q.id, [&] { with_fd(p.wr, [](fd_obj *fd) { return __fd_process_out(fd); }); });
    EXPECT_EQ(read_exactly(p.rd, 13), "abcdefghijKLM");
    ASSERT_TRUE(eventually([&] { return !rec.evs().empty() && rec.evs().back() == YARX_FD_WRITABLE; }));
    // The ten bytes take four calls (3, 3, 3 and 1) and "KLM" takes one, which makes 5. A call
    // that mixed both writes would change the count.
    EXPECT_EQ(host_write_calls.load(), 5);
    EXPECT_EQ(with_fd(p.wr, [](fd_obj *fd) { return fd->wq_count + (uint64_t)fd->write_inflight; }), 0u);
    EXPECT_EQ(yarx_mpq_del_fd(p.wr), 0);
}

/* ---- writing ---- */

TEST(FdWrite, LimitsAndRefusals)
{
    Rec rec;
    Pipe p;
    IoQueue q;
    ASSERT_EQ(add_writer(q.id, p.wr, rec), 0);
    // Held as while connecting: everything written is queued.
    with_fd(p.wr, [](fd_obj *fd) { return fd->flags |= FD_F_CONNECTING; });
    std::vector<char> big(FD_MAX_WRITE, 'b');
    // A single write may be as large as FD_MAX_WRITE, and one of that size also fills the queue.
    // One byte more gets EAGAIN, while a write above the limit gets EMSGSIZE even with the queue
    // full.
    EXPECT_EQ(yarx_write(p.wr, big.data(), FD_MAX_WRITE), (int64_t)FD_MAX_WRITE);
    EXPECT_EQ(errno_after(yarx_write(p.wr, "x", 1)), EAGAIN) << "queued bytes at their limit";
    EXPECT_EQ(errno_after(yarx_write(p.wr, big.data(), FD_MAX_WRITE + 1)), EMSGSIZE);
    // Shows that the refused writes left no bytes in the queue.
    EXPECT_EQ(with_fd(p.wr, [](fd_obj *fd) { return fd->wq_bytes; }), (uint64_t)FD_MAX_WRITE);
    ASSERT_EQ(yarx_mpq_disable_fd(p.wr), 0);
    EXPECT_EQ(errno_after(yarx_write(p.wr, "x", 1)), ECANCELED);
    EXPECT_EQ(yarx_close(p.wr), 0);
    p.wr = -1;
}

TEST(FdWrite, TenThousandWritesThroughASmallBufferArriveInOrder)
{
    Rec rec;
    IoQueue q;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The kernel raises this to its own minimum, which is still far too small for the whole
    // stream, so writes have to queue.
    int small = 1;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(add_writer(q.id, sv[0], rec), 0);
    const uint32_t N = 10000;
    std::string got;
    // got belongs to this thread until the join, and the checks read it only after that.
    std::thread reader([&] { got = read_exactly(sv[1], N * 4); });
    for (uint32_t i = 0; i < N; i++)
        ASSERT_EQ(yarx_write(sv[0], &i, 4), 4);
    reader.join();
    ASSERT_EQ(got.size(), N * 4);
    // Each write carried its own index, so a lost, repeated or swapped one shows at its position.
    for (uint32_t i = 0; i < N; i++) {
        uint32_t v;
        memcpy(&v, &got[i * 4], 4);
        ASSERT_EQ(v, i);
    }
    ASSERT_TRUE(eventually([&] {
        // The reader can have all its bytes before the last write is marked complete, so the
        // drained state is polled and not checked once.
        return with_fd(sv[0], [](fd_obj *fd) { return fd->wq_count == 0 && !fd->write_inflight; }) &&
               !rec.evs().empty() && rec.evs().back() == YARX_FD_WRITABLE;
    }));
    for (int e : rec.evs())
        EXPECT_EQ(e, YARX_FD_WRITABLE);
    EXPECT_EQ(yarx_close(sv[0]), 0);
    close(sv[1]);
}

TEST(FdWrite, WriteCutOffByADisableResumesAfterEnable)
{
    Rec rec;
    IoQueue q;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int small = 1;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(add_writer(q.id, sv[0], rec), 0);
    std::string big(1 << 20, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts each repeat by 1 or 2, so a piece
    // resumed 256 bytes off would not match.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + i / 251);
    // Nobody reads yet and 1 MiB exceeds the small send buffer, so this write stays in flight and
    // "tail" has to queue behind it.
    ASSERT_EQ(yarx_write(sv[0], big.data(), big.size()), (int64_t)big.size());
    ASSERT_EQ(yarx_write(sv[0], "tail", 4), 4);
    EXPECT_EQ(with_fd(sv[0], [](fd_obj *fd) { return fd->write_inflight; }), 1) << "the big write waits";
    ASSERT_EQ(yarx_mpq_disable_fd(sv[0]), 0);
    // The cut-off write comes back to the head of the queue.
    ASSERT_TRUE(eventually([&] { return with_fd(sv[0], [](fd_obj *fd) { return fd->write_inflight == 0; }); }));
    // The rest of the big write and "tail". Had the rest gone to the back of the queue, its bytes
    // would arrive after "tail".
    EXPECT_EQ(with_fd(sv[0], [](fd_obj *fd) { return fd->wq_count; }), 2u);
    std::string got;
    std::thread reader([&] { got = read_exactly(sv[1], big.size() + 4); });
    ASSERT_EQ(yarx_mpq_enable_fd(sv[0]), 0);
    reader.join();
    EXPECT_TRUE(got == big + "tail") << "stream intact and in order";
    EXPECT_EQ(yarx_close(sv[0]), 0);
    close(sv[1]);
}

/* ---- connecting ---- */

static int64_t issue_prepared(intptr_t h, const void *, size_t, size_t, void *ov, uintptr_t, uintptr_t[])
{
    // Has the shape of a write op but ignores the data and length: it just issues the request
    // already prepared in ov, here the connect.
    return port_issue((int)h, (port_ov *)ov);
}

TEST(FdConnect, WritesQueuedWhileConnectingLeaveOnCompletion)
{
    Rec rec;
    IoQueue q;
    sockaddr_in a;
    int l = listener(&a);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rec.handle = c;
    ASSERT_EQ(yarx_mpq_add_fd(q.id, c, 0, 1024, YARX_FD_DEFAULT_READ, YARX_FD_DEFAULT_WRITE, nullptr, rec_data,
                              rec_event, 1, (uintptr_t)&rec),
              0);
    socklen_t alen = sizeof a;
    fd_req *req = fd_req_alloc(0, 0);
    req->cursor = req->end = nullptr;
    req->ov.op = PORT_OP_CONNECT;
    // The request holds pointers to a and alen, not copies, so both must stay alive while it uses
    // them.
    req->ov.addr = (sockaddr *)&a;
    req->ov.addrlen = &alen;
    fd_entry *e = fd_get(c);
    fd_obj *fd = fd_of(e);
    os_lock_lock(&fd->lock);
    // Set before __fd_enable, which would otherwise start a read on a socket that isn't connected.
    // The lock is held until the connect is started, so the queue thread can't act on a
    // half-prepared fd.
    fd->flags |= FD_F_CONNECTING;
    ASSERT_EQ(__fd_enable(fd), 0);
    // This thread already holds the fd lock, so yarx_write must work when its caller owns it.
    ASSERT_EQ(yarx_write(c, "ping", 4), 4);
    EXPECT_EQ(fd->wq_count, 1u) << "held while connecting";
    EXPECT_EQ(fd->flags & FD_F_READING, 0u) << "no read while connecting";
    __fd_set_connect_timer(fd, 60000);
    EXPECT_NE(fd->connect_timer, -1);
    // A connect may finish at once or stay pending, and both are fine here.
    int64_t r = fd_req_start(fd, req, issue_prepared);
    EXPECT_TRUE(r == 0 || r == PORT_PENDING) << r;
    os_lock_unlock(&fd->lock);

    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    EXPECT_EQ(read_exactly(s, 4), "ping");
    ASSERT_TRUE(eventually([&] { return !rec.evs().empty(); }));
    ASSERT_EQ(write(s, "pong", 4), 4);
    ASSERT_TRUE(eventually([&] { return rec.text() == "pong"; }));
    for (int ev : rec.evs())
        EXPECT_EQ(ev, YARX_FD_WRITABLE) << "the connect and the write completed";
    os_lock_lock(&fd->lock);
    EXPECT_EQ(fd->flags & FD_F_CONNECTING, 0u);
    EXPECT_EQ(fd->connect_timer, -1) << "the time-out ends with the connect";
    os_lock_unlock(&fd->lock);
    fd_put(e);
    EXPECT_EQ(yarx_close(c), 0);
    close(s);
    close(l);
}

// A connecting fd on a pipe, with its connect time-out armed at once.
static fd_entry *connecting(int qid, int h, Rec &rec, bool hold_lock)
{
    // The caller gets a reference to give back with fd_put. With hold_lock it also gets the fd
    // lock still held and must release it; until then the time-out can't be acted on.
    EXPECT_EQ(add_reader(qid, h, rec, false, 0), 0);
    fd_entry *e = fd_get(h);
    fd_obj *fd = fd_of(e);
    os_lock_lock(&fd->lock);
    fd->flags |= FD_F_CONNECTING;
    EXPECT_EQ(__fd_enable(fd), 0);
    __fd_set_connect_timer(fd, 0);
    EXPECT_NE(fd->connect_timer, -1);
    if (!hold_lock)
        os_lock_unlock(&fd->lock);
    return e;
}

TEST(FdConnect, TimeOutFailsTheFdUnlessTheEventOpKeepsIt)
{
    // No connect is issued here, so the timer alone ends the attempt.
    for (bool keep : {false, true}) {
        Rec rec;
        Pipe p;
        IoQueue q;
        rec.clear_on_error = keep;
        LogCapture log;
        fd_entry *e = connecting(q.id, p.rd, rec, false);
        ASSERT_TRUE(eventually([&] { return !rec.evs().empty(); }));
        on_queue(q.id, [] {});
        EXPECT_EQ(rec.evs(), std::vector<int>{-ETIMEDOUT});
        EXPECT_EQ(rec.event_queues[0], q.id);
        EXPECT_EQ(has_message(log, disable_line(p.rd, -ETIMEDOUT, 0)), !keep);
        EXPECT_EQ(with_fd(p.rd, [](fd_obj *fd) { return fd->connect_timer; }), -1);
        // A kept fd can be disabled once, while for the other the time-out has already done so.
        // Either way the fd is detached by the time of the del below, which therefore returns -1
        // in both rounds.
        if (keep)
            EXPECT_EQ(yarx_mpq_disable_fd(p.rd), 0);
        else
            EXPECT_EQ(errno_after(yarx_mpq_disable_fd(p.rd)), ENODEV);
        fd_put(e);
        EXPECT_EQ(yarx_mpq_del_fd(p.rd), -1);
    }
}

TEST(FdConnect, DetachWhileTheTimeOutFiresWaitsForNothing)
{
    Rec rec;
    Pipe p;
    IoQueue q;
    fd_entry *e = connecting(q.id, p.rd, rec, true);
    fd_obj *fd = fd_of(e);
    int id = fd->connect_timer;
    // The timer fires while this thread holds the fd lock...
    int active = 1;
    // active starts at 1, so only an answer from the call can end the wait. Once the timer has
    // fired, its handler needs the lock held here. A disable that waited for the handler would
    // therefore deadlock.
    ASSERT_TRUE(eventually([&] { return yarx_mpq_timer_active(id, &active) == 0 && !active; }));
    // ...and detaching kills it under the same lock.
    EXPECT_EQ(__fd_disable(fd), 0);
    EXPECT_EQ(fd->connect_timer, -1);
    os_lock_unlock(&fd->lock);
    // Two trips through the queue, so that work posted during the first is covered as well.
    on_queue(q.id, [] {});
    on_queue(q.id, [] {});
    EXPECT_TRUE(rec.evs().empty()) << "a time-out after the detach reports nothing";
    fd_put(e);
    EXPECT_EQ(yarx_close(p.rd), 0);
    p.rd = -1;
}

} // namespace
