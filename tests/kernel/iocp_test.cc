/*
 * Runs completion-port queues against real sockets and pipes and checks how completions are
 * batched, counted, torn down and passed to fd callbacks. The callbacks run during dispatch and
 * leave their results in file-level atomics, which each test that uses them resets before adding
 * its fd. The first test drives the queue by hand on its own thread; the others create a named
 * queue and poll for state it changes.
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
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kernel/fd/fd.h"
#include "kernel/mpq/mpq.h"

namespace {

static std::atomic<int> events;

static int count_event(intptr_t, int ev, uintptr_t, uintptr_t[])
{
    // Other event kinds are ignored, so the total counts write completions alone.
    if (ev == YARX_FD_WRITABLE)
        events++;
    return 0;
}

static int no_data(void *, size_t, uintptr_t, uintptr_t[], void *) { return 0; }

TEST(IocpWait, SixtyFiveReadyCompletionsTakeTwoWaits)
{
    // The queue is tied to the thread that creates it, and calling wait directly lets the test
    // decide when completions are dispatched.
    std::thread t([] {
        int qid = yarx_mpq_create_current();
        ASSERT_GT(qid, 0);
        mpq *q = mpq_current;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        events = 0;
        ASSERT_EQ(yarx_mpq_add_fd(-2, sv[0], 1, 64, nullptr, YARX_FD_DEFAULT_WRITE, nullptr, no_data, count_event,
                                  0),
                  0);
        // Each write finishes at once; its completion waits in the port.
        for (int i = 0; i < 65; i++)
            ASSERT_EQ(yarx_write(sv[0], "w", 1), 1);
        // yarx_write must not call the event callback itself; nothing is delivered until the queue
        // waits.
        EXPECT_EQ(events.load(), 0);
        // One wait hands out at most 64 completions, so 65 writes split into 64 here and 1 in the
        // next call.
        EXPECT_EQ(q->ops->wait(q, 0), 64);
        EXPECT_EQ(events.load(), 64);
        EXPECT_EQ(q->ops->wait(q, 0), 1);
        EXPECT_EQ(events.load(), 65);
        uint64_t c = 0;
        // The counter adds up completions, not waits: two waits, yet 65.
        EXPECT_EQ(yarx_mpq_exec_counters(nullptr, nullptr, &c), 0);
        EXPECT_EQ(c, 65u);
        EXPECT_EQ(yarx_close(sv[0]), 0);
        close(sv[1]);
        EXPECT_EQ(yarx_mpq_destroy(qid), 0);
        // The loop has to return once the queue is destroyed, or the join below would hang.
        yarx_mpq_loop();
    });
    t.join();
}

TEST(IocpWait, CallToASleepingQueueTakesOneMarker)
{
    int qid = yarx_mpq_create_flags(YARX_MPQ_IOCP, 0, 100, "marker-q", nullptr, nullptr, nullptr);
    ASSERT_GT(qid, 0);
    mpq *q = mpq_get(qid);
    ASSERT_NE(q, nullptr);
    uint64_t c1 = 0, c2 = 0;
    on_queue(qid, [&] { yarx_mpq_exec_counters(nullptr, nullptr, &c1); });
    // The second call must find the queue asleep, since that is the wake-up path being measured.
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&q->sleeping, __ATOMIC_SEQ_CST) == 1; }));
    on_queue(qid, [&] { yarx_mpq_exec_counters(nullptr, nullptr, &c2); });
    // The difference is used because earlier work may already have counted: if c1 is 3, c2 must be
    // 4.
    EXPECT_EQ(c2 - c1, 1u);
    // The marker that woke the queue must have been consumed by now.
    EXPECT_EQ(__atomic_load_n(&q->be.iocp.markers, __ATOMIC_SEQ_CST), 0);
    mpq_put(q);
    EXPECT_EQ(yarx_mpq_destroy_wait(qid), 0);
}

TEST(IocpTeardown, DetachesFdsAndDropsTheirReferences)
{
    int qid = yarx_mpq_create_flags(YARX_MPQ_IOCP, 0, 100, "teardown-q", nullptr, nullptr, nullptr);
    ASSERT_GT(qid, 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(yarx_mpq_add_fd(qid, p[0], 1, 64, YARX_FD_DEFAULT_READ, nullptr, nullptr, no_data, nullptr, 0), 0);
    // This reference keeps the entry and its fd_obj readable after the queue is gone, until fd_put
    // below.
    fd_entry *e = fd_get(p[0]);
    ASSERT_NE(e, nullptr);
    fd_obj *fd = fd_of(e);
    // A read waits on the port when the queue goes.
    ASSERT_TRUE(eventually([&] {
        // The queue may change the flags concurrently, so they are read under the fd's lock.
        os_lock_lock(&fd->lock);
        bool r = fd->flags & FD_F_READING;
        os_lock_unlock(&fd->lock);
        return r;
    }));
    ASSERT_EQ(yarx_mpq_destroy_wait(qid), 0);
    EXPECT_EQ(__atomic_load_n(&e->refs, __ATOMIC_SEQ_CST), 1) << "only this test's reference is left";
    // Lookup by number fails even though the entry is still held here.
    EXPECT_EQ(fd_get(p[0]), nullptr);
    EXPECT_EQ(fd->flags & FD_F_ENABLED, 0u);
    EXPECT_FALSE(list_linked(&fd->qlink));
    EXPECT_EQ(fd->flags & FD_F_ATTACHED, 0u);
    EXPECT_EQ(port_detach(p[0]), -ENOENT) << "off the port";
    EXPECT_NE(fcntl(p[0], F_GETFD), -1) << "the handle stays open";
    EXPECT_EQ(yarx_write(p[0], "x", 1), -1);
    EXPECT_EQ(*yarx_errno_ptr(), EBADF);
    fd_put(e);
    // Teardown leaves the descriptors open, so the test closes both ends itself.
    close(p[0]);
    close(p[1]);
}

// The read op of a listening fd: one accept a read.
static int64_t accept_op(intptr_t h, void *, size_t len, size_t, void *ov, uintptr_t, uintptr_t[])
{
    // A buffer shorter than one unit is refused before anything is issued.
    if (len < FD_ACCEPT_UNIT)
        return -EINVAL;
    port_ov *o = (port_ov *)ov;
    *o = port_ov{};
    o->op = PORT_OP_ACCEPT;
    return port_issue((int)h, o);
}

static std::atomic<intptr_t> accepted{-1};
static std::atomic<size_t> unit_len{0};

static int take_accept(void *d, size_t len, uintptr_t, uintptr_t[], void *)
{
    intptr_t s;
    memcpy(&s, d, sizeof s);
    // The length is stored before the socket because the test polls accepted and then reads
    // unit_len; the reverse order could show it a stale 0.
    unit_len = len;
    accepted = s;
    return 0;
}

TEST(IocpDispatch, ListeningFdsReadUnitCarriesTheAcceptedSocket)
{
    accepted = -1;
    unit_len = 0;
    int qid = yarx_mpq_create_flags(YARX_MPQ_IOCP, 0, 100, "listen-q", nullptr, nullptr, nullptr);
    ASSERT_GT(qid, 0);
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    // The port is left at 0, so the kernel picks a free one and getsockname fetches it for the
    // connect.
    ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    ASSERT_EQ(getsockname(l, (sockaddr *)&a, &alen), 0);

    mpq *q = mpq_get(qid);
    fd_ops ops = {};
    ops.read = accept_op;
    ops.data = take_accept;
    ASSERT_EQ(__mpq_add_fd(q, l, 0, FD_ACCEPT_UNIT, 0, &ops, 0, 0, nullptr), 0);
    mpq_put(q);
    fd_entry *e = fd_get(l);
    os_lock_lock(&fd_of(e)->lock);
    // The fd is marked as listening after it is added but before it is enabled, so no read can
    // start without the flag.
    fd_of(e)->flags |= FD_F_LISTENING;
    os_lock_unlock(&fd_of(e)->lock);
    fd_put(e);
    ASSERT_EQ(yarx_mpq_enable_fd(l), 0);

    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, (sockaddr *)&a, sizeof a), 0);
    ASSERT_TRUE(eventually([] { return accepted.load() >= 0; }));
    EXPECT_EQ(unit_len.load(), (size_t)FD_ACCEPT_UNIT);
    int s = (int)accepted.load();
    ASSERT_EQ(write(c, "hi", 2), 2);
    char buf[2];
    // Bytes written by the client arrive on s only if s is the other end of that very connection.
    EXPECT_EQ(recv(s, buf, 2, MSG_WAITALL), 2) << "the unit's first word is the accepted socket";
    EXPECT_EQ(memcmp(buf, "hi", 2), 0);
    close(s);
    close(c);
    EXPECT_EQ(yarx_close(l), 0);
    EXPECT_EQ(yarx_mpq_destroy_wait(qid), 0);
}

} // namespace
