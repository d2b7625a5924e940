/*
 * Tests the completion port on epoll: operations are issued on associated descriptors as port_ov
 * records, and their results come back as packets from port_wait. An operation either finishes
 * inside port_issue, which returns its result and still queues a packet, or returns PORT_PENDING
 * and is parked until a wait finds the descriptor ready. An error returned by port_issue itself
 * queues nothing. The fixtures own the port, and many tests end by checking that no extra packet
 * is left. Some look into the port's own fields or its epoll registration to check states that
 * results alone do not show.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/linux/port.h"

namespace {

// Closes through the port, which also ends an association first.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            port_close(fd);
        // With -1 here a second reset, or the destructor after one, does nothing. A test that
        // passes the descriptor to port_close itself sets fd to -1 for the same reason.
        fd = -1;
    }
};

static port_ov make_ov(int op, void *buf = nullptr, size_t len = 0)
{
    // The braces zero every field not set below, so offset starts at 0 and addr and addrlen at
    // null; tests fill those in afterwards when the operation needs them.
    port_ov ov{};
    ov.op = op;
    ov.buf = buf;
    ov.len = len;
    return ov;
}

static port_entry take_one(port *p)
{
    port_entry e[PORT_MAX_ENTRIES];
    // Takes at most one packet and waits without limit, so a completion that never comes hangs the
    // test here instead of failing it.
    int n = port_wait(p, e, 1, -1);
    EXPECT_EQ(n, 1);
    return e[0];
}

// Polls without sleeping. The array must have room for PORT_MAX_ENTRIES packets, as that is the
// limit passed on.
static int take_now(port *p, port_entry *e) { return port_wait(p, e, PORT_MAX_ENTRIES, 0); }

static bool waiting(port *p)
{
    // in_wait is changed by the waiting thread, so it is read under the port's own lock.
    os_lock_lock(&p->lock);
    bool w = p->in_wait;
    os_lock_unlock(&p->lock);
    return w;
}

static void until_waiting(port *p)
{
    // Tests call this before they post, so that the post meets a thread already in its wait and
    // must wake it. Posting earlier could let the waiter find the packet queued and never exercise
    // the wake-up.
    while (!waiting(p))
        usleep(100);
}

// The events fd is registered for on the port's epoll, as the kernel shows
// them (less EPOLLERR and EPOLLHUP, which it always adds); -1 when it is not
// registered.
static long registered_events(port *p, int fd)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", p->epfd);
    FILE *f = fopen(path, "r");
    // A separate value for a failed open keeps it from passing as "not registered", which is -1
    // and which some tests expect.
    if (!f)
        return -2;
    char line[256];
    long found = -1;
    while (fgets(line, sizeof line, f)) {
        int tfd;
        unsigned long ev;
        // The kernel prints one such line for each registered descriptor, the number in decimal
        // and the event mask in hexadecimal. Other lines do not match both fields and are skipped.
        if (sscanf(line, "tfd: %d events: %lx", &tfd, &ev) == 2 && tfd == fd)
            found = (long)(ev & ~(unsigned long)(EPOLLERR | EPOLLHUP));
    }
    fclose(f);
    return found;
}

// ASSERT returns from the function it stands in, which must therefore return void; the caller goes
// on after a failure unless it checks for one.
static void socket_pair(int sv[2]) { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0); }
static void pipe_pair(int sv[2]) { ASSERT_EQ(pipe2(sv, O_CLOEXEC), 0); }

// A socket of the family bound to its loopback address, port 0; -1 when the
// machine has no such loopback.
static int bound_socket(int family, int type, sockaddr_storage *ss, socklen_t *len)
{
    int s = socket(family, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    memset(ss, 0, sizeof *ss);
    if (family == AF_INET) {
        auto *a = (sockaddr_in *)ss;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        *len = sizeof *a;
    } else {
        auto *a = (sockaddr_in6 *)ss;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        *len = sizeof *a;
    }
    // Binding to port 0 lets the kernel pick a free port. getsockname then writes the chosen
    // number into ss, so callers can connect or send to that address.
    if (bind(s, (sockaddr *)ss, *len) < 0 || getsockname(s, (sockaddr *)ss, len) < 0) {
        close(s);
        return -1;
    }
    return s;
}

// Compares family, port and address alone. Comparing whole structures would also take in fields
// that say nothing about the endpoint, such as padding.
static bool same_endpoint(const sockaddr_storage &a, const sockaddr_storage &b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        auto &x = (const sockaddr_in &)a, &y = (const sockaddr_in &)b;
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    auto &x = (const sockaddr_in6 &)a, &y = (const sockaddr_in6 &)b;
    return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

// A listening TCP socket on 127.0.0.1.
struct Listener {
    Fd fd;
    sockaddr_storage addr;
    socklen_t len;
    Listener()
    {
        fd.fd = bound_socket(AF_INET, SOCK_STREAM, &addr, &len);
        EXPECT_GE(fd.fd, 0);
        // With a backlog a client's connect can finish before anything accepts it, which tests on
        // a single thread depend on.
        EXPECT_EQ(listen(fd.fd, 16), 0);
    }
};

struct PortFixture : ::testing::Test {
    port *p = nullptr;
    void SetUp() override { ASSERT_EQ(port_create(&p), 0); }
    void TearDown() override
    {
        // A test that destroys the port itself sets p to null, so it is not destroyed twice.
        if (p)
            port_destroy(p);
    }
};

/* ---- posted packets and the wait ---- */

using PortPost = PortFixture;

TEST_F(PortPost, PacketCarriesWhatWasPostedInOrderAtMostMaxAtATime)
{
    int marker;
    // Posts one packet more than a wait may return, so the first wait gives PORT_MAX_ENTRIES
    // packets and the second gives the one left over, whose bytes value is PORT_MAX_ENTRIES.
    for (int i = 0; i < PORT_MAX_ENTRIES + 1; i++)
        ASSERT_EQ(port_post(p, 0x51, &marker, i), 0);
    port_entry e[PORT_MAX_ENTRIES];
    ASSERT_EQ(port_wait(p, e, PORT_MAX_ENTRIES, -1), PORT_MAX_ENTRIES);
    for (int i = 0; i < PORT_MAX_ENTRIES; i++) {
        EXPECT_EQ(e[i].key, 0x51u);
        EXPECT_EQ(e[i].ov, &marker);
        EXPECT_EQ(e[i].bytes, i);
        EXPECT_EQ(e[i].status, 0);
    }
    ASSERT_EQ(port_wait(p, e, PORT_MAX_ENTRIES, -1), 1);
    EXPECT_EQ(e[0].bytes, PORT_MAX_ENTRIES);
    EXPECT_EQ(take_now(p, e), 0);
    // Room for no entries is an invalid argument and not an empty result, which would be 0.
    EXPECT_EQ(port_wait(p, e, 0, 0), -EINVAL);
}

// The owner's mark: queued once however often it is posted, taken as one
// packet, postable again once taken, and dropped (not freed) with the port.
TEST_F(PortPost, MarkFoldsRepeatedPostsIntoOnePacket)
{
    port_mark m;
    port_mark_init(&m, 0x77, p);
    int other;
    EXPECT_TRUE(port_post_mark(p, &m));
    ASSERT_EQ(port_post(p, 0x51, &other, 5), 0);
    EXPECT_FALSE(port_post_mark(p, &m));
    port_entry e[PORT_MAX_ENTRIES];
    // Three successful or folded posts give two packets: the mark keeps the place of its first
    // post, ahead of the other packet, and the repeat adds nothing.
    ASSERT_EQ(take_now(p, e), 2);
    EXPECT_EQ(e[0].key, 0x77u);
    EXPECT_EQ(e[0].ov, p);
    EXPECT_EQ(e[0].bytes, 0);
    EXPECT_EQ(e[1].key, 0x51u);
    // Taking the packet cleared the mark, so this post queues it anew. It is left in the queue on
    // purpose, for port_destroy to find.
    EXPECT_TRUE(port_post_mark(p, &m));
    port_destroy(p);
    p = nullptr;
    // The mark belongs to the test and lives on its stack, so it can still be read after the port
    // is gone; it must no longer count as queued.
    EXPECT_EQ(m.queued, 0);
}

TEST_F(PortPost, MarkWakesAWaiterWithoutTimeOut)
{
    port_mark m;
    port_mark_init(&m, 3, nullptr);
    port_entry got{};
    std::thread waiter([&] {
        port_entry e[PORT_MAX_ENTRIES];
        if (port_wait(p, e, PORT_MAX_ENTRIES, -1) == 1)
            got = e[0];
    });
    until_waiting(p);
    EXPECT_TRUE(port_post_mark(p, &m));
    // The join also orders the waiter's write to got before the read below, so got needs no lock.
    waiter.join();
    EXPECT_EQ(got.key, 3u);
}

class PortWaitTimeout : public PortFixture, public ::testing::WithParamInterface<int> {};

TEST_P(PortWaitTimeout, EmptyPortGivesNothing)
{
    port_entry e[PORT_MAX_ENTRIES];
    EXPECT_EQ(port_wait(p, e, PORT_MAX_ENTRIES, GetParam()), 0);
    // A wait that times out must clear in_wait as well; otherwise a later post would take the port
    // for one with a sleeping waiter.
    EXPECT_FALSE(waiting(p));
}

// Covers a pure poll, the shortest real sleep and a longer one.
INSTANTIATE_TEST_SUITE_P(PortMs, PortWaitTimeout, ::testing::Values(0, 1, 30));

TEST_F(PortPost, AnAwakePortIsNotRung)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(port_post(p, 1, nullptr, i), 0);
    uint64_t v;
    // Nobody sleeps in port_wait, so the posts must leave the bell untouched: a non-blocking read
    // finds nothing and fails with EAGAIN. The packets themselves are still there for the wait
    // below.
    EXPECT_EQ(read(p->bell, &v, sizeof v), -1);
    EXPECT_EQ(errno, EAGAIN);
    port_entry e[PORT_MAX_ENTRIES];
    EXPECT_EQ(take_now(p, e), 3);
}

TEST_F(PortPost, PostWakesAWaiterWithoutTimeOut)
{
    port_entry got{};
    std::thread waiter([&] {
        port_entry e[PORT_MAX_ENTRIES];
        if (port_wait(p, e, PORT_MAX_ENTRIES, -1) == 1)
            got = e[0];
    });
    until_waiting(p);
    ASSERT_EQ(port_post(p, 9, p, 0), 0);
    waiter.join();
    EXPECT_EQ(got.key, 9u);
    EXPECT_EQ(got.ov, p);
    // The ring was consumed with the wake-up, so the next waiter sleeps.
    uint64_t v;
    EXPECT_EQ(read(p->bell, &v, sizeof v), -1);
    EXPECT_EQ(p->rung, 0);
}

// Every post is seen by a waiter that never times out: a lost wake-up hangs.
TEST_F(PortPost, NoWakeUpIsLostUnderConcurrentPosts)
{
    // Each post carries a number of its own, t * kEach + i, as an index into seen. Poster 2 at i =
    // 5 sends 40005, and the four posters together cover 0 to 79999 without overlap.
    constexpr int kThreads = 4, kEach = 20000;
    std::vector<std::atomic<int>> seen(kThreads * kEach);
    std::atomic<int> duplicates{0};
    std::thread waiter([&] {
        int count = 0;
        // A small array makes the waiter leave packets behind often, so it must also come back for
        // those without a new ring.
        port_entry e[3];
        while (count < kThreads * kEach) {
            int n = port_wait(p, e, 3, -1);
            if (n < 0)
                return;
            // The count includes duplicates, so the loop would end after 80000 packets even if one
            // came twice; the check of each slot at the end would then show the one that was
            // missed.
            for (int i = 0; i < n; i++, count++)
                if (seen[e[i].bytes].fetch_add(1) != 0)
                    duplicates++;
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; t++)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                ASSERT_EQ(port_post(p, 1, nullptr, t * kEach + i), 0);
                // Giving up the processor now and then mixes the posters with the waiter, so that
                // the queue runs empty and the waiter goes to sleep more often.
                if (i % 64 == 0)
                    sched_yield();
            }
        });
    for (auto &t : posters)
        t.join();
    waiter.join();
    EXPECT_EQ(duplicates.load(), 0);
    for (auto &s : seen)
        ASSERT_EQ(s.load(), 1);
}

/* ---- stream handles: reads ---- */

struct StreamKind {
    const char *name;
    void (*make)(int fds[2]); // fds[0] is read by the port, fds[1] feeds it
};

// The order matters: read_case_name uses the value as an index into its list of names.
enum class Feed { Before, After, PeerClosed };

class PortStreamRead : public PortFixture, public ::testing::WithParamInterface<std::tuple<StreamKind, Feed>> {};

TEST_P(PortStreamRead, CompletesWithTheBytesOrEndOfInput)
{
    auto [kind, feed] = GetParam();
    int fds[2];
    kind.make(fds);
    Fd ours(fds[0]), peer(fds[1]);
    ASSERT_EQ(port_associate(p, ours.fd, 0xABC), 0);
    // Association itself switches the descriptor to non-blocking mode, so that an attempt at issue
    // returns when there is nothing to read and the operation can be parked.
    EXPECT_TRUE(fcntl(ours.fd, F_GETFL) & O_NONBLOCK);

    char buf[16] = {};
    port_ov ov = make_ov(PORT_OP_READ, buf, sizeof buf);
    if (feed == Feed::Before) {
        ASSERT_EQ(write(peer.fd, "hello", 5), 5);
        // The result is known at once, yet the packet still comes through the port, as the common
        // checks below show.
        EXPECT_EQ(port_issue(ours.fd, &ov), 5);
    } else {
        EXPECT_EQ(port_issue(ours.fd, &ov), PORT_PENDING);
        if (feed == Feed::After)
            ASSERT_EQ(write(peer.fd, "hello", 5), 5);
        else
            peer.reset();
    }
    port_entry e = take_one(p);
    EXPECT_EQ(e.key, 0xABCu);
    EXPECT_EQ(e.ov, &ov);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(ov.status, 0);
    // End of input is a success with 0 bytes, not an error. The comparison of the buffer then
    // takes 0 characters from both sides and holds for empty strings.
    int64_t want = feed == Feed::PeerClosed ? 0 : 5;
    EXPECT_EQ(e.bytes, want);
    EXPECT_EQ(ov.bytes, want);
    EXPECT_EQ(std::string(buf, want), std::string("hello", want));
    port_entry more[PORT_MAX_ENTRIES];
    // An operation completes once: no second packet may follow, even where the result was already
    // returned at issue.
    EXPECT_EQ(take_now(p, more), 0);
}

static std::string read_case_name(const ::testing::TestParamInfo<std::tuple<StreamKind, Feed>> &info)
{
    static const char *feeds[] = {"DataBefore", "DataAfter", "PeerClosed"};
    return std::string(std::get<0>(info.param).name) + feeds[(int)std::get<1>(info.param)];
}

static const StreamKind kSocketPair{"socketpair", socket_pair};
static const StreamKind kPipe{"pipe", pipe_pair};

INSTANTIATE_TEST_SUITE_P(PortKinds, PortStreamRead,
                         ::testing::Combine(::testing::Values(kSocketPair, kPipe),
                                            ::testing::Values(Feed::Before, Feed::After, Feed::PeerClosed)),
                         read_case_name);

struct StreamPair : PortFixture {
    Fd a, b;
    void SetUp() override
    {
        PortFixture::SetUp();
        int sv[2];
        socket_pair(sv);
        a.fd = sv[0];
        b.fd = sv[1];
    }
    void TearDown() override
    {
        // The descriptors go before the port, so that port_close ends their associations while the
        // port still exists.
        a.reset();
        b.reset();
        PortFixture::TearDown();
    }
};

using PortStream = StreamPair;

TEST_F(PortStream, ParkedReadsFinishInIssueOrder)
{
    ASSERT_EQ(port_associate(p, a.fd, 1), 0);
    char x[3], y[3];
    port_ov r1 = make_ov(PORT_OP_READ, x, 3), r2 = make_ov(PORT_OP_READ, y, 3);
    ASSERT_EQ(port_issue(a.fd, &r1), PORT_PENDING);
    ASSERT_EQ(port_issue(a.fd, &r2), PORT_PENDING);
    // A single write serves both parked reads: r1 takes "abc" and r2 takes "def". Serving them in
    // the other order would swap the buffers as well as the packets.
    ASSERT_EQ(write(b.fd, "abcdef", 6), 6);
    port_entry e[PORT_MAX_ENTRIES];
    int n = 0;
    while (n < 2) {
        // The two completions may come from one wait or from two, so the packets are gathered
        // behind those already taken.
        int r = port_wait(p, e + n, PORT_MAX_ENTRIES - n, -1);
        ASSERT_GT(r, 0);
        n += r;
    }
    EXPECT_EQ(e[0].ov, &r1);
    EXPECT_EQ(e[1].ov, &r2);
    EXPECT_EQ(std::string(x, 3), "abc");
    EXPECT_EQ(std::string(y, 3), "def");
}

TEST_F(PortStream, ErrorsAtIssueQueueNothing)
{
    char c = 'x';
    port_ov ov = make_ov(PORT_OP_WRITE, &c, 1);
    EXPECT_EQ(port_issue(a.fd, &ov), -EBADF); // not associated yet
    ASSERT_EQ(port_associate(p, a.fd, 1), 0);
    // Operation 0 is none that the port knows, and it is refused even though the handle is
    // associated.
    port_ov bad = make_ov(0, &c, 1);
    EXPECT_EQ(port_issue(a.fd, &bad), -EINVAL);
    b.reset();
    // Without MSG_NOSIGNAL this would kill the process.
    EXPECT_EQ(port_issue(a.fd, &ov), -EPIPE);
    port_entry e[PORT_MAX_ENTRIES];
    // Each failure above was reported by the return value alone. A packet as well would make the
    // caller handle the same operation twice.
    EXPECT_EQ(take_now(p, e), 0);
}

TEST_F(PortStream, ImmediateWriteFromAnotherThreadWakesTheWaiter)
{
    ASSERT_EQ(port_associate(p, a.fd, 5), 0);
    port_entry got{};
    std::thread waiter([&] {
        port_entry e[PORT_MAX_ENTRIES];
        if (port_wait(p, e, PORT_MAX_ENTRIES, -1) == 1)
            got = e[0];
    });
    until_waiting(p);
    port_ov ov = make_ov(PORT_OP_WRITE, (void *)"ping", 4);
    // The write finishes on this thread and its count is returned here, but the packet must also
    // wake the thread asleep in port_wait.
    EXPECT_EQ(port_issue(a.fd, &ov), 4);
    waiter.join();
    EXPECT_EQ(got.ov, &ov);
    EXPECT_EQ(got.key, 5u);
    EXPECT_EQ(got.bytes, 4);
    char buf[4];
    ASSERT_EQ(read(b.fd, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
}

// Parked operations must not wait behind a FIFO that is never empty.
TEST_F(PortStream, QueuedPacketsDoNotHideReadiness)
{
    ASSERT_EQ(port_associate(p, a.fd, 1), 0);
    char buf[8];
    port_ov ov = make_ov(PORT_OP_READ, buf, sizeof buf);
    ASSERT_EQ(port_issue(a.fd, &ov), PORT_PENDING);
    ASSERT_EQ(write(b.fd, "z", 1), 1);
    ASSERT_EQ(port_post(p, 2, nullptr, 0), 0);
    port_entry e[PORT_MAX_ENTRIES];
    // One wait must return both: the posted packet from the queue first, then the read that became
    // ready.
    ASSERT_EQ(port_wait(p, e, PORT_MAX_ENTRIES, -1), 2);
    EXPECT_EQ(e[0].key, 2u);
    EXPECT_EQ(e[1].ov, &ov);
    EXPECT_EQ(e[1].bytes, 1);
}

// A waiter that always finds packets queued still looks at readiness, if
// not at every wait.
TEST_F(PortStream, AFifoThatNeverRunsDryStillLetsReadinessIn)
{
    ASSERT_EQ(port_associate(p, a.fd, 1), 0);
    char buf[8];
    port_ov ov = make_ov(PORT_OP_READ, buf, sizeof buf);
    ASSERT_EQ(port_issue(a.fd, &ov), PORT_PENDING);
    port_entry e[PORT_MAX_ENTRIES];
    ASSERT_EQ(port_post(p, 2, nullptr, 0), 0);
    ASSERT_EQ(port_wait(p, e, PORT_MAX_ENTRIES, -1), 1); // looked: nothing ready yet
    ASSERT_EQ(write(b.fd, "z", 1), 1);
    int waits = 0;
    bool read = false;
    // The upper limit makes the test end with a failure, not loop for ever, if readiness is never
    // looked at. The real bound is checked after the loop.
    while (!read && waits <= 2 * PORT_LOOK_EVERY) {
        ASSERT_EQ(port_post(p, 2, nullptr, 0), 0);
        int n = port_wait(p, e, PORT_MAX_ENTRIES, -1);
        ASSERT_GT(n, 0);
        waits++;
        for (int i = 0; i < n; i++)
            read = read || e[i].ov == &ov;
    }
    EXPECT_TRUE(read);
    // Readiness must be looked at at least once in PORT_LOOK_EVERY waits; the one extra allows for
    // where in that cycle the data arrived.
    EXPECT_LE(waits, PORT_LOOK_EVERY + 1);
}

/* ---- stream handles: writes ---- */

static std::vector<char> pattern(size_t n, int seed)
{
    std::vector<char> v(n);
    // Different seeds give different byte sequences, so misplaced or mixed data is noticed. With
    // seed 7 the values run 7, 14, 21 and so on, and at i = 35 the 252 wraps to 1.
    for (size_t i = 0; i < n; i++)
        v[i] = (char)((i * seed + seed) % 251);
    return v;
}

// Fills the socket's small send buffer with a big write that is parked
// after a partial take.
static void park_big_write(int fd, port_ov *ov, std::vector<char> &data)
{
    ASSERT_EQ(port_issue(fd, ov), PORT_PENDING);
    // The kernel took a part, which shows that the record was tried and that its progress is kept
    // in done.
    EXPECT_GT(ov->done, 0u);
    EXPECT_LT(ov->done, data.size());
}

TEST_F(PortStream, WritesCompleteWholeAndNeverOvertake)
{
    int small = 4096;
    // A small send buffer makes sure that the large write cannot fit at once. It is set before the
    // association and before anything is sent.
    ASSERT_EQ(setsockopt(a.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(port_associate(p, a.fd, 1), 0);
    std::vector<char> big = pattern(1 << 20, 7), mid = pattern(64 << 10, 13), one = {'Z'};
    port_ov w1 = make_ov(PORT_OP_WRITE, big.data(), big.size());
    port_ov w2 = make_ov(PORT_OP_WRITE, mid.data(), mid.size());
    port_ov w3 = make_ov(PORT_OP_WRITE, one.data(), 1);
    port_ov flush = make_ov(PORT_OP_FLUSH);
    park_big_write(a.fd, &w1, big);
    // Drain what the socket holds: it could take w2 now, yet w2 must queue
    // behind w1, untried.
    std::string got;
    char buf[4096];
    ssize_t n;
    // Stops when the socket is empty for now. The bytes are kept in got, since they are the start
    // of the stream that is compared as a whole at the end.
    while ((n = recv(b.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.append(buf, (size_t)n);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(port_issue(a.fd, &w2), PORT_PENDING);
    ASSERT_EQ(port_issue(a.fd, &w3), PORT_PENDING);
    ASSERT_EQ(port_issue(a.fd, &flush), PORT_PENDING);
    // Nothing of w2 was sent although the socket had room. Had it been tried, its bytes would have
    // landed in the middle of w1.
    EXPECT_EQ(w2.done, 0u);
    EXPECT_EQ(w3.done, 0u);
    // While a write is parked the port also asks for EPOLLOUT, as it needs to hear when the socket
    // has room again.
    EXPECT_EQ(registered_events(p, a.fd), (long)(EPOLLIN | EPOLLOUT | EPOLLET));

    std::string expect(big.begin(), big.end());
    expect.append(mid.begin(), mid.end());
    expect += 'Z';
    // The reader has to run beside the waits below: the parked writes can go on only as it makes
    // room. Its reads block, since b was never associated, and got belongs to this thread until
    // the join.
    std::thread reader([&] {
        char buf[512];
        while (got.size() < expect.size()) {
            ssize_t n = read(b.fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
    });
    std::vector<void *> order;
    while (order.size() < 4) {
        port_entry e[PORT_MAX_ENTRIES];
        int n = port_wait(p, e, PORT_MAX_ENTRIES, -1);
        if (n <= 0) {
            ADD_FAILURE() << "wait " << n;
            break;
        }
        for (int i = 0; i < n; i++) {
            auto *ov = (port_ov *)e[i].ov;
            EXPECT_EQ(e[i].status, 0);
            EXPECT_EQ(e[i].bytes, (int64_t)ov->len); // whole, never a part
            order.push_back(ov);
        }
    }
    reader.join();
    // The flush comes last because it completes when all writes issued before it are done.
    EXPECT_EQ(order, (std::vector<void *>{&w1, &w2, &w3, &flush}));
    EXPECT_EQ(registered_events(p, a.fd), (long)(EPOLLIN | EPOLLET)); // nothing parked: no EPOLLOUT
    EXPECT_TRUE(got == expect);
}

TEST_F(PortStream, FlushOfAnIdleHandleCompletesAtOnce)
{
    ASSERT_EQ(port_associate(p, a.fd, 4), 0);
    port_ov flush = make_ov(PORT_OP_FLUSH);
    // With no write parked there is nothing to wait for, so the flush returns 0 and still queues
    // its packet.
    EXPECT_EQ(port_issue(a.fd, &flush), 0);
    port_entry e = take_one(p);
    EXPECT_EQ(e.ov, &flush);
    EXPECT_EQ(e.key, 4u);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.bytes, 0);
    char c;
    EXPECT_EQ(recv(b.fd, &c, 1, MSG_DONTWAIT), -1); // nothing was sent
    EXPECT_EQ(errno, EAGAIN);
}

/* ---- detach and close ---- */

using PortLife = StreamPair;

TEST_F(PortLife, AssociationRules)
{
    EXPECT_EQ(port_associate(p, a.fd, 1), 0);
    // Input is watched from the start, before any read is parked, and edge-triggered: epoll
    // reports a change and does not repeat it while data stays unread.
    EXPECT_EQ(registered_events(p, a.fd), (long)(EPOLLIN | EPOLLET));
    EXPECT_EQ(port_associate(p, a.fd, 1), -EEXIST);
    EXPECT_EQ(port_associate(p, -1, 1), -EBADF);
    // A number that was just valid and is now closed, which must be refused like -1.
    int dead = dup(b.fd);
    close(dead);
    EXPECT_EQ(port_associate(p, dead, 1), -EBADF);
    // b is open but was never associated, which gives a different error from a bad descriptor.
    EXPECT_EQ(port_detach(b.fd), -ENOENT);
}

TEST_F(PortLife, CloseCancelsParkedOperationsBeforeTheNumberIsReused)
{
    int small = 4096;
    ASSERT_EQ(setsockopt(a.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(port_associate(p, a.fd, 1), 0);
    char buf[8];
    std::vector<char> big = pattern(1 << 20, 3);
    port_ov rd = make_ov(PORT_OP_READ, buf, sizeof buf);
    port_ov wr = make_ov(PORT_OP_WRITE, big.data(), big.size());
    ASSERT_EQ(port_issue(a.fd, &rd), PORT_PENDING);
    park_big_write(a.fd, &wr, big);
    // Saved before the close, to compare with the byte count in the cancellation packet.
    size_t taken = wr.done;

    // Ownership passes to the explicit port_close. Without this, TearDown would close the old
    // number again, which by then belongs to the new socket in c.
    int old = a.fd;
    a.fd = -1;
    ASSERT_EQ(port_close(old), 0);
    int sv[2];
    socket_pair(sv);
    Fd c(sv[0]), d(sv[1]);
    ASSERT_EQ(c.fd, old); // Linux hands the lowest free number out again
    ASSERT_EQ(port_associate(p, c.fd, 2), 0);

    port_entry e[PORT_MAX_ENTRIES];
    // Exactly the two cancellations are queued. They keep key 1 of the old association, although
    // the same number is now registered under key 2.
    ASSERT_EQ(take_now(p, e), 2);
    EXPECT_EQ(e[0].ov, &rd);
    EXPECT_EQ(e[0].key, 1u);
    EXPECT_EQ(e[0].status, -ECANCELED);
    EXPECT_EQ(e[1].ov, &wr);
    EXPECT_EQ(e[1].key, 1u);
    EXPECT_EQ(e[1].status, -ECANCELED);
    // A cancelled write reports how much had already gone out, so its owner knows that the peer
    // may have received a part.
    EXPECT_EQ(e[1].bytes, (int64_t)taken);

    // The new file under the old number works with its own key.
    port_ov rd2 = make_ov(PORT_OP_READ, buf, sizeof buf);
    // Parking again proves that no old readiness or parked record was carried over to the new
    // file.
    ASSERT_EQ(port_issue(c.fd, &rd2), PORT_PENDING);
    ASSERT_EQ(write(d.fd, "new", 3), 3);
    port_entry n = take_one(p);
    EXPECT_EQ(n.ov, &rd2);
    EXPECT_EQ(n.key, 2u);
    EXPECT_EQ(n.bytes, 3);
}

TEST_F(PortLife, DetachCancelsAndLeavesTheFdOpenForAnotherPort)
{
    ASSERT_EQ(port_associate(p, a.fd, 1), 0);
    char buf[8];
    port_ov rd = make_ov(PORT_OP_READ, buf, sizeof buf);
    ASSERT_EQ(port_issue(a.fd, &rd), PORT_PENDING);
    ASSERT_EQ(port_detach(a.fd), 0);
    port_entry e = take_one(p);
    EXPECT_EQ(e.ov, &rd);
    EXPECT_EQ(e.status, -ECANCELED);
    // Detaching takes the descriptor out of epoll but leaves it open, which the next check shows.
    EXPECT_EQ(registered_events(p, a.fd), -1);
    EXPECT_NE(fcntl(a.fd, F_GETFD), -1);
    EXPECT_EQ(port_issue(a.fd, &rd), -EBADF);
    EXPECT_EQ(port_detach(a.fd), -ENOENT);

    port *q;
    ASSERT_EQ(port_create(&q), 0);
    ASSERT_EQ(port_associate(q, a.fd, 7), 0);
    ASSERT_EQ(write(b.fd, "hi", 2), 2);
    // The record can be used again once its cancellation packet has been taken. The data is
    // already there, so the read finishes at issue.
    EXPECT_EQ(port_issue(a.fd, &rd), 2);
    port_entry f = take_one(q);
    EXPECT_EQ(f.key, 7u);
    port_entry none[PORT_MAX_ENTRIES];
    // The completion goes to the port that holds the association now; the former port sees nothing
    // of it.
    EXPECT_EQ(take_now(p, none), 0);
    port_destroy(q);
}

TEST_F(PortLife, DestroyDetachesItsHandlesAndDropsQueuedPackets)
{
    port *q;
    ASSERT_EQ(port_create(&q), 0);
    ASSERT_EQ(port_associate(q, a.fd, 1), 0);
    char buf[8];
    port_ov rd = make_ov(PORT_OP_READ, buf, sizeof buf);
    ASSERT_EQ(port_issue(a.fd, &rd), PORT_PENDING);
    // Queued packets and a parked read together: port_destroy must deal with both without anyone
    // taking them.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(port_post(q, 1, nullptr, i), 0);
    port_destroy(q);
    // Succeeds only if port_destroy ended the old association; otherwise the descriptor would
    // still count as taken and give -EEXIST.
    EXPECT_EQ(port_associate(p, a.fd, 2), 0);
    ASSERT_EQ(write(b.fd, "x", 1), 1);
    EXPECT_EQ(port_issue(a.fd, &rd), 1);
    // Key 2 shows that the packet belongs to the new association and not to the one that went with
    // q.
    EXPECT_EQ(take_one(p).key, 2u);
}

/* ---- synchronous handles ---- */

using PortFile = PortFixture;

TEST_F(PortFile, RegularFileRunsAtOnceAtTheRecordsOffset)
{
    char path[] = "/tmp/yarx-port-XXXXXX";
    Fd f(mkstemp(path));
    ASSERT_GE(f.fd, 0);
    // The name goes at once, and the file itself lives until the descriptor is closed, so nothing
    // is left behind however the test ends.
    unlink(path);
    ASSERT_EQ(port_associate(p, f.fd, 3), 0);
    EXPECT_FALSE(fcntl(f.fd, F_GETFL) & O_NONBLOCK);
    // epoll does not accept regular files, so the port keeps this association without registering
    // it, and leaves the descriptor in blocking mode.
    EXPECT_EQ(registered_events(p, f.fd), -1);

    port_ov w1 = make_ov(PORT_OP_WRITE, (void *)"0123456789", 10);
    EXPECT_EQ(port_issue(f.fd, &w1), 10);
    port_ov w2 = make_ov(PORT_OP_WRITE, (void *)"AB", 2);
    // Each record brings its own position. Writing "AB" at 4 over "0123456789" gives "0123AB6789",
    // so the six bytes from offset 2 below are "23AB67".
    w2.offset = 4;
    EXPECT_EQ(port_issue(f.fd, &w2), 2);
    char buf[8] = {};
    port_ov r1 = make_ov(PORT_OP_READ, buf, 6);
    r1.offset = 2;
    EXPECT_EQ(port_issue(f.fd, &r1), 6);
    EXPECT_EQ(std::string(buf, 6), "23AB67");
    port_ov r2 = make_ov(PORT_OP_READ, buf, 6);
    // Far behind the end of the ten-byte file, where a read succeeds with 0 bytes.
    r2.offset = 100;
    EXPECT_EQ(port_issue(f.fd, &r2), 0);

    port_entry e[PORT_MAX_ENTRIES];
    // Operations that ran at once still queue one packet each, in the order of issue.
    ASSERT_EQ(take_now(p, e), 4);
    void *want[] = {&w1, &w2, &r1, &r2};
    int64_t bytes[] = {10, 2, 6, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(e[i].ov, want[i]);
        EXPECT_EQ(e[i].bytes, bytes[i]);
        EXPECT_EQ(e[i].key, 3u);
    }
    port_ov bad = make_ov(PORT_OP_READ, buf, 6);
    // As a signed file offset this value is -1, which is no valid position. The error is returned
    // at issue and no packet follows.
    bad.offset = ~0ull;
    EXPECT_EQ(port_issue(f.fd, &bad), -EINVAL);
    EXPECT_EQ(take_now(p, e), 0);
}

TEST_F(PortFile, DeviceThatCannotBlockRunsAtOnce)
{
    Fd z(open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(z.fd, 0);
    ASSERT_EQ(port_associate(p, z.fd, 4), 0);
    char buf[16];
    // Filled with ones first, so that the zeros checked below must have come from the read.
    memset(buf, 1, sizeof buf);
    port_ov r = make_ov(PORT_OP_READ, buf, sizeof buf);
    EXPECT_EQ(port_issue(z.fd, &r), 16);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[15], 0);
    EXPECT_EQ(take_one(p).ov, &r);
}

/* ---- datagrams ---- */

struct Udp {
    Fd fd;
    sockaddr_storage addr;
    socklen_t len;
    // The descriptor stays -1 where the machine lacks the family, and the tests then skip.
    explicit Udp(int family) { fd.fd = bound_socket(family, SOCK_DGRAM, &addr, &len); }
};

class PortDgram : public PortFixture, public ::testing::WithParamInterface<int> {};

TEST_P(PortDgram, EachDatagramComesWithItsSender)
{
    Udp s(GetParam()), c(GetParam());
    if (s.fd.fd < 0 || c.fd.fd < 0)
        GTEST_SKIP() << "no loopback for this family";
    ASSERT_EQ(port_associate(p, s.fd.fd, 1), 0);
    char buf[64];
    sockaddr_storage peer;
    // Goes in as the room for the address and comes back as the length written, so it has to be
    // set again before each receive.
    socklen_t plen = sizeof peer;
    port_ov ov = make_ov(PORT_OP_RECVFROM, buf, sizeof buf);
    ov.addr = (sockaddr *)&peer;
    ov.addrlen = &plen;
    ASSERT_EQ(port_issue(s.fd.fd, &ov), PORT_PENDING);
    ASSERT_EQ(sendto(c.fd.fd, "ping", 4, 0, (sockaddr *)&s.addr, s.len), 4);
    port_entry e = take_one(p);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.bytes, 4);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
    EXPECT_EQ(plen, c.len);
    EXPECT_TRUE(same_endpoint(peer, c.addr));

    // Two queued datagrams are two receives, never one.
    ASSERT_EQ(sendto(c.fd.fd, "a", 1, 0, (sockaddr *)&s.addr, s.len), 1);
    ASSERT_EQ(sendto(c.fd.fd, "bb", 2, 0, (sockaddr *)&s.addr, s.len), 2);
    // Waits until at least the first datagram has arrived. The second may still be on its way, so
    // the loop accepts a receive that parks as well as one that finishes at once.
    struct pollfd pfd = {s.fd.fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, -1), 1);
    for (int want : {1, 2}) {
        plen = sizeof peer;
        // The same record is issued twice, which is allowed since its packet is taken before the
        // next round. In both branches one packet is taken, and the sizes 1 and 2 show that the
        // datagrams were not joined.
        int64_t r = port_issue(s.fd.fd, &ov);
        if (r == PORT_PENDING)
            r = take_one(p).bytes;
        else
            take_one(p);
        EXPECT_EQ(r, want);
        EXPECT_TRUE(same_endpoint(peer, c.addr));
    }
}

TEST_P(PortDgram, SendtoReachesTheDestination)
{
    Udp s(GetParam()), c(GetParam());
    if (s.fd.fd < 0 || c.fd.fd < 0)
        GTEST_SKIP() << "no loopback for this family";
    ASSERT_EQ(port_associate(p, c.fd.fd, 1), 0);
    port_ov ov = make_ov(PORT_OP_SENDTO, (void *)"pong", 4);
    ov.addr = (sockaddr *)&s.addr;
    // For a send the address and its length are input: they name the destination.
    ov.addrlen = &s.len;
    EXPECT_EQ(port_issue(c.fd.fd, &ov), 4);
    EXPECT_EQ(take_one(p).ov, &ov);
    char buf[8];
    ASSERT_EQ(recv(s.fd.fd, buf, sizeof buf, 0), 4);
    EXPECT_EQ(memcmp(buf, "pong", 4), 0);
}

INSTANTIATE_TEST_SUITE_P(PortFamilies, PortDgram, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

class PortDgramTrunc : public PortFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(PortDgramTrunc, TruncatedDatagramFailsWithEmsgsize)
{
    bool parked = GetParam();
    Udp s(AF_INET), c(AF_INET);
    ASSERT_GE(s.fd.fd, 0);
    ASSERT_EQ(port_associate(p, s.fd.fd, 1), 0);
    char small[4];
    port_ov ov = make_ov(PORT_OP_RECVFROM, small, sizeof small);
    port_entry e[PORT_MAX_ENTRIES];
    if (parked) {
        ASSERT_EQ(port_issue(s.fd.fd, &ov), PORT_PENDING);
    }
    ASSERT_EQ(sendto(c.fd.fd, "0123456789", 10, 0, (sockaddr *)&s.addr, s.len), 10);
    if (parked) {
        ASSERT_EQ(port_wait(p, e, PORT_MAX_ENTRIES, -1), 1);
        // Of ten bytes four fitted and the rest is lost, as a datagram is taken whole. The packet
        // therefore carries an error together with the number of bytes that are in the buffer.
        EXPECT_EQ(e[0].status, -EMSGSIZE);
        EXPECT_EQ(e[0].bytes, 4);
    } else {
        // Found at once, it still completes through the port: the datagram
        // was taken either way.
        struct pollfd pfd = {s.fd.fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, -1), 1);
        // The return value alone does not show the truncation: it is the count of 4, and the error
        // stands in the packet.
        EXPECT_EQ(port_issue(s.fd.fd, &ov), 4);
        ASSERT_EQ(take_now(p, e), 1);
        EXPECT_EQ(e[0].status, -EMSGSIZE);
        EXPECT_EQ(e[0].bytes, 4);
    }
}

INSTANTIATE_TEST_SUITE_P(PortWhen, PortDgramTrunc, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Parked" : "AtOnce"; });

/* ---- accept and connect ---- */

static int tcp_client() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

class PortAccept : public PortFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(PortAccept, GivesTheNewSocketAndItsPeer)
{
    bool parked = GetParam();
    Listener l;
    ASSERT_EQ(port_associate(p, l.fd.fd, 1), 0);
    Fd client(tcp_client());
    if (!parked) {
        // The connection is complete and waits in the listener's backlog, so the accept finds it
        // at issue.
        ASSERT_EQ(connect(client.fd, (sockaddr *)&l.addr, l.len), 0);
    }
    sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    port_ov ov = make_ov(PORT_OP_ACCEPT);
    ov.addr = (sockaddr *)&peer;
    ov.addrlen = &plen;
    int64_t r = port_issue(l.fd.fd, &ov);
    if (parked) {
        EXPECT_EQ(r, PORT_PENDING);
        ASSERT_EQ(connect(client.fd, (sockaddr *)&l.addr, l.len), 0);
    }
    port_entry e = take_one(p);
    EXPECT_EQ(e.ov, &ov);
    EXPECT_EQ(e.status, 0);
    ASSERT_GE(e.bytes, 0);
    if (!parked) {
        // For an accept the result is the new socket's descriptor, and it must be the same in the
        // return value and in the packet.
        EXPECT_EQ(r, e.bytes);
    }
    // Takes ownership of the accepted socket, so that it is closed however the checks below turn
    // out.
    Fd accepted((int)e.bytes);
    EXPECT_TRUE(fcntl(accepted.fd, F_GETFD) & FD_CLOEXEC);
    sockaddr_storage mine;
    socklen_t mlen = sizeof mine;
    ASSERT_EQ(getsockname(client.fd, (sockaddr *)&mine, &mlen), 0);
    EXPECT_EQ(plen, (socklen_t)sizeof(sockaddr_in));
    EXPECT_TRUE(same_endpoint(peer, mine));
}

INSTANTIATE_TEST_SUITE_P(PortWhen, PortAccept, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Parked" : "AtOnce"; });

using PortConnect = PortFixture;

// A connect finishes either at once or through the port; the result is the same.
static int connect_result(port *p, int fd, port_ov *ov)
{
    int64_t r = port_issue(fd, ov);
    // An error at issue queues no packet, so waiting for one would hang. After a success at once
    // the packet would still be in the queue.
    if (r != PORT_PENDING)
        return (int)r;
    port_entry e = take_one(p);
    EXPECT_EQ(e.ov, ov);
    return e.status;
}

TEST_F(PortConnect, CompletesAndTheSocketCarriesData)
{
    Listener l;
    Fd c(tcp_client());
    ASSERT_EQ(port_associate(p, c.fd, 1), 0);
    port_ov ov = make_ov(PORT_OP_CONNECT);
    ov.addr = (sockaddr *)&l.addr;
    ov.addrlen = &l.len;
    int64_t r = port_issue(c.fd, &ov);
    // Both outcomes are valid on loopback, and both lead to one packet, so the test can take it
    // without telling them apart.
    ASSERT_TRUE(r == 0 || r == PORT_PENDING) << r;
    port_entry e = take_one(p);
    EXPECT_EQ(e.ov, &ov);
    EXPECT_EQ(e.status, 0);

    port_ov w = make_ov(PORT_OP_WRITE, (void *)"x", 1);
    EXPECT_EQ(port_issue(c.fd, &w), 1);
    EXPECT_EQ(take_one(p).ov, &w);
    Fd s(accept4(l.fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
    char ch;
    ASSERT_EQ(read(s.fd, &ch, 1), 1);
    EXPECT_EQ(ch, 'x');
}

TEST_F(PortConnect, RefusedConnectFailsWithEconnrefused)
{
    sockaddr_storage addr;
    socklen_t len;
    // Keeping the port bound stops another program from listening on it during the test, so the
    // connect is sure to be refused.
    Fd bound(bound_socket(AF_INET, SOCK_STREAM, &addr, &len)); // bound, not listening
    ASSERT_GE(bound.fd, 0);
    Fd c(tcp_client());
    ASSERT_EQ(port_associate(p, c.fd, 1), 0);
    port_ov ov = make_ov(PORT_OP_CONNECT);
    ov.addr = (sockaddr *)&addr;
    ov.addrlen = &len;
    EXPECT_EQ(connect_result(p, c.fd, &ov), -ECONNREFUSED);
    port_entry e[PORT_MAX_ENTRIES];
    EXPECT_EQ(take_now(p, e), 0);
}

// A loopback connection to l: its client end c, associated with p under
// key 1, and the accepted end s.
static void connected_pair(port *p, Listener &l, Fd &c, Fd &s)
{
    c.fd = tcp_client();
    // Connects before the association, while the socket still blocks, so the connection is
    // complete when connect returns.
    ASSERT_EQ(connect(c.fd, (sockaddr *)&l.addr, l.len), 0);
    s.fd = accept4(l.fd.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(port_associate(p, c.fd, 1), 0);
}

TEST_F(PortConnect, PeerResetFailsTheParkedRead)
{
    Listener l;
    Fd c, s;
    connected_pair(p, l, c, s);
    // An ASSERT that fails in connected_pair leaves just that helper, so the test has to stop
    // itself here.
    if (HasFatalFailure())
        return;
    char buf[8];
    port_ov ov = make_ov(PORT_OP_READ, buf, sizeof buf);
    ASSERT_EQ(port_issue(c.fd, &ov), PORT_PENDING);
    struct linger lg = {1, 0}; // close with a reset
    ASSERT_EQ(setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    s.reset();
    port_entry e = take_one(p);
    EXPECT_EQ(e.ov, &ov);
    EXPECT_EQ(e.status, -ECONNRESET);
}

/* ---- TCP: a short read took all there was ---- */

// What follows the data a short read takes, and whether epoll reported it
// before that read.
enum class Behind { MoreDataLater, EndLater, EndReported, UrgentReported };

// Until fd has at least bytes queued and, with end, the peer's end behind them.
static bool until_arrived(int fd, int bytes, bool end, short ev)
{
    // At least 50000 pauses of 100 microseconds, about five seconds, before it gives up.
    for (int i = 0; i < 50000; i++) {
        int queued = 0;
        pollfd pf = {fd, ev, 0};
        // FIONREAD gives the number of bytes queued, and poll with no timeout checks the wanted
        // event without consuming data. Both must hold in the same round.
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= bytes && poll(&pf, 1, 0) == 1 &&
            (!end || (pf.revents & POLLRDHUP)))
            return true;
        usleep(100);
    }
    return false;
}

class PortShortRead : public PortFixture, public ::testing::WithParamInterface<Behind> {};

// The read after a short one parks without trying, yet completes on what
// follows, also on an end or urgent data epoll reported before the short read.
TEST_P(PortShortRead, NextReadCompletesOnWhatFollows)
{
    Behind b = GetParam();
    Listener l;
    Fd c, s;
    connected_pair(p, l, c, s);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(write(s.fd, "abc", 3), 3);
    port_entry e[PORT_MAX_ENTRIES];
    if (b == Behind::EndReported || b == Behind::UrgentReported) {
        if (b == Behind::EndReported) {
            ASSERT_EQ(shutdown(s.fd, SHUT_WR), 0);
        } else {
            // The urgent byte puts a mark in the TCP stream behind "abc". A read stops at the
            // mark, so it is short even though "de" is already queued after it.
            ASSERT_EQ(send(s.fd, "!", 1, MSG_OOB), 1);
            ASSERT_EQ(write(s.fd, "de", 2), 2);
        }
        // Without this the report might reach epoll only after the short read, and the test would
        // no longer cover the case it is for.
        ASSERT_TRUE(until_arrived(c.fd, 3, b == Behind::EndReported,
                                  b == Behind::EndReported ? POLLRDHUP : POLLPRI));
        EXPECT_EQ(port_wait(p, e, PORT_MAX_ENTRIES, 1), 0); // takes the report with no read parked
    }
    char buf[16];
    port_ov r1 = make_ov(PORT_OP_READ, buf, sizeof buf);
    ASSERT_EQ(port_issue(c.fd, &r1), 3); // short: the urgent mark or all there was
    EXPECT_EQ(take_one(p).ov, &r1);
    EXPECT_EQ(std::string(buf, 3), "abc");
    port_ov r2 = make_ov(PORT_OP_READ, buf, sizeof buf);
    int64_t r = port_issue(c.fd, &r2);
    // In the reported cases the second read may finish at issue or later through the port, so its
    // result is checked by the packet alone.
    if (b == Behind::MoreDataLater || b == Behind::EndLater) {
        EXPECT_EQ(r, PORT_PENDING);
        if (b == Behind::MoreDataLater)
            ASSERT_EQ(write(s.fd, "de", 2), 2);
        else
            ASSERT_EQ(shutdown(s.fd, SHUT_WR), 0);
    }
    // A report taken before the short read is never given again: waiting
    // for one would wait for ever.
    ASSERT_EQ(port_wait(p, e, PORT_MAX_ENTRIES, 10000), 1);
    EXPECT_EQ(e[0].ov, &r2);
    // An end gives an empty read. After the urgent mark the read gives "de": the "!" is
    // out-of-band data and is not part of the normal stream.
    std::string want = b == Behind::EndLater || b == Behind::EndReported ? "" : "de";
    EXPECT_EQ(e[0].bytes, (int64_t)want.size());
    EXPECT_EQ(std::string(buf, want.size()), want);
}

static std::string behind_name(const ::testing::TestParamInfo<Behind> &info)
{
    // In the order of Behind, whose value is the index.
    static const char *names[] = {"MoreDataLater", "EndLater", "EndReported", "UrgentReported"};
    return names[(int)info.param];
}

INSTANTIATE_TEST_SUITE_P(PortBehind, PortShortRead,
                         ::testing::Values(Behind::MoreDataLater, Behind::EndLater, Behind::EndReported,
                                           Behind::UrgentReported),
                         behind_name);

} // namespace
