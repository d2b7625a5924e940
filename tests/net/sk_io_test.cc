/*
 * Exercises socket I/O on queues against real loopback sockets: attaching, datagrams, listening,
 * connecting, sending and IPv4/IPv6 pairs. A test creates an IoQueue, attaches a library socket
 * with the address of a Rec as its first argument word, and lets a plain socket play the other
 * side. Ops running for the queue write what they see into the Rec under its mutex, and the test
 * polls it with eventually. Where the order of events matters, with_fd holds the fd's lock so that
 * a completion cannot be processed early, and an empty on_queue call lets earlier queue work
 * finish before the final checks.
 */
#include <gtest/gtest.h>

#include "tests/support/helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/fd/fd.h"
#include "net/sk_io.h"
#include "yarx.h"

namespace {

/* ---- helpers ---- */

struct IoQueue {
    int id;
    explicit IoQueue(uint32_t flags = YARX_MPQ_IOCP)
    {
        id = yarx_mpq_create_flags(flags, 0, 10000, "sk-q", nullptr, nullptr, nullptr);
        EXPECT_GT(id, 0) << "errno " << *yarx_errno_ptr();
    }
    ~IoQueue()
    {
        // A failed create leaves no positive id, so there is nothing to destroy. Otherwise the
        // destructor waits for the queue to end.
        if (id > 0)
            yarx_mpq_destroy_wait(id);
    }
};

// Runs fn on queue qid and returns once it has run: everything the queue had
// to do before it is done.
// The fd of h looked at (or changed) under its lock.
template <class F> auto with_fd(intptr_t h, F f)
{
    // The handle must be attached. fd_get takes a reference that fd_put drops at the end, so the
    // entry stays valid while f runs. f may call library functions on the same handle, as the
    // connect tests do.
    fd_entry *e = fd_get(h);
    EXPECT_NE(e, nullptr) << "no fd for " << h;
    fd_obj *fd = fd_of(e);
    os_lock_lock(&fd->lock);
    // The result is taken by value before the lock is released. Because r needs a type, a lambda
    // with nothing to report returns 0.
    auto r = f(fd);
    os_lock_unlock(&fd->lock);
    fd_put(e);
    return r;
}

// The flags are a snapshot and can change as soon as the lock is released. Tests therefore wait
// for the event or drain the queue before they rely on a bit.
uint32_t flags_of(intptr_t h)
{
    return with_fd(h, [](fd_obj *fd) { return fd->flags; });
}

// A handle counts as registered if fd_get finds an entry for it; the reference this takes is given
// back at once.
bool registered(intptr_t h)
{
    fd_entry *e = fd_get(h);
    if (e)
        fd_put(e);
    return e != nullptr;
}

std::string af_name(int af) { return af == AF_INET ? "V4" : "V6"; }

socklen_t len_of(int af) { return af == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// 127.0.0.1 or ::1 with port.
sockaddr_storage loopback(int af, int port = 0)
{
    // Zeroing the whole storage also clears the fields not set below, such as the IPv6 scope and
    // flow label. With the default port 0, bind lets the system choose a free port.
    sockaddr_storage ss = {};
    if (af == AF_INET) {
        auto *a = (sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons((uint16_t)port);
    } else {
        auto *a = (sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons((uint16_t)port);
    }
    return ss;
}

int port_of(const sockaddr_storage &ss)
{
    return ntohs(ss.ss_family == AF_INET ? ((const sockaddr_in &)ss).sin_port : ((const sockaddr_in6 &)ss).sin6_port);
}

// Returns the raw bytes of the socket's own address, as long as the system reports it. Comparing
// two such strings checks family, port, address and length in one step.
std::string name_of(int s)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    EXPECT_EQ(getsockname(s, (sockaddr *)&ss, &len), 0);
    return std::string((const char *)&ss, len);
}

sockaddr_storage sockname(int s)
{
    sockaddr_storage ss = {};
    socklen_t len = sizeof ss;
    EXPECT_EQ(getsockname(s, (sockaddr *)&ss, &len), 0);
    return ss;
}

// Plain sockets (the C library's, not the library's) with receive and send
// time-outs, so no blocking call of a test waits without bound.
int plain_socket(int af, int type)
{
    // The 10-second limits make a blocking recv, accept or connect on this socket fail instead of
    // hanging the whole test run.
    int s = socket(af, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(s, 0);
    timeval tv = {10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return s;
}

// Returns the socket it was given so that calls can be nested, as in bound(plain_socket(...), af).
// The port is the system's choice and is read back with sockname.
int bound(int s, int af)
{
    sockaddr_storage a = loopback(af);
    EXPECT_EQ(bind(s, (sockaddr *)&a, len_of(af)), 0) << strerror(errno);
    return s;
}

int plain_listener(int af, int backlog, sockaddr_storage *addr)
{
    int l = bound(plain_socket(af, SOCK_STREAM), af);
    EXPECT_EQ(listen(l, backlog), 0);
    *addr = sockname(l);
    return l;
}

// A port nobody listens on.
sockaddr_storage closed_port(int af)
{
    // Binding makes the system pick a port that is free, and closing the socket without ever
    // listening leaves a port where a connect is refused.
    int s = bound(plain_socket(af, SOCK_STREAM), af);
    sockaddr_storage a = sockname(s);
    close(s);
    return a;
}

// A listener whose accept queue is full: SYNs to it go unanswered, so a
// connect to it stays in progress.
struct FullListener {
    int l = -1, filler = -1;
    sockaddr_storage addr;
    explicit FullListener(int af)
    {
        // Linux queues one connection more than the backlog, so with a backlog of 0 the single
        // filler connection is enough to fill the queue. The filler is never accepted and has to
        // stay open for as long as the listener is used.
        l = plain_listener(af, 0, &addr);
        filler = plain_socket(af, SOCK_STREAM);
        EXPECT_EQ(connect(filler, (sockaddr *)&addr, len_of(af)), 0);
        // The client is connected before the listener has taken the last
        // handshake packet: full only once the connection is queued.
        pollfd p = {l, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 10000), 1);
    }
    ~FullListener()
    {
        close(filler);
        close(l);
    }
};

// Reads until n bytes have arrived, but returns less on end of input, error or time-out, so
// callers compare the whole result. Asking for at most n - out.size() bytes leaves whatever
// follows in the socket for the next call.
std::string recv_exactly(int s, size_t n)
{
    std::string out;
    std::vector<char> buf(65536);
    while (out.size() < n) {
        ssize_t r = recv(s, buf.data(), std::min(buf.size(), n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf.data(), (size_t)r);
    }
    return out;
}

// Makes letters that reveal lost, repeated or swapped data. With seed 0 the text starts "ahovc":
// 0, 7, 14, 21, then 28 % 26 = 2. As 7 and 26 share no factor, 26 letters pass before the cycle
// repeats, and another seed shifts it.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (i * 7 + seed) % 26);
    return s;
}

// The accept record as the data op of a listening socket receives it.
struct AcceptRec {
    intptr_t sock;
    sockaddr_storage peer;
    uint32_t peer_len;
};
// The 8-byte socket, the 128-byte address and the 4-byte length make 140, padded to 144 by the
// alignment of the socket field.
static_assert(sizeof(AcceptRec) == 144, "the accept record's layout");

// What the ops saw. argv[0] of every fd in these tests points at one.
struct Rec {
    // Ops write from queue threads while the test reads from its own, so the recorded fields are
    // used under mu. The settings echo_qid, reply and handle are read by ops without it and must
    // be set before the socket is attached. The fds hold only this object's address, so it has to
    // outlive the op calls.
    std::mutex mu;
    std::vector<std::string> frames; // one per data call
    std::vector<std::string> peers;  // a datagram's sender, an accepted peer
    std::vector<size_t> rec_lens;    // lengths the listening data op got
    std::vector<intptr_t> accepted;
    std::vector<int> events;
    std::string stream;
    int eofs = 0;
    int echo_qid = 0; // accepted sockets are attached as echo streams here
    bool reply = false; // a datagram goes back to its sender with yarx_sendto
    intptr_t handle = -1;

    // Returns a copy of the chosen member made under the lock. An expression such as
    // get(&Rec::frames)[0] therefore indexes a private copy that a running op cannot change.
    template <class T> T get(T Rec::*m)
    {
        std::lock_guard<std::mutex> g(mu);
        return this->*m;
    }
    size_t nframes() { return get(&Rec::frames).size(); }
    std::vector<int> evs() { return get(&Rec::events); }
};

// Keeps events in the order they arrive. Failures come as negated errno values, such as -EMSGSIZE,
// and sit in the same list as YARX_FD_WRITABLE.
int on_event(intptr_t, int ev, uintptr_t, uintptr_t argv[])
{
    Rec *r = (Rec *)argv[0];
    std::lock_guard<std::mutex> g(r->mu);
    r->events.push_back(ev);
    return 0;
}

int on_datagram(void *data, size_t len, uintptr_t, uintptr_t argv[], void *extra)
{
    Rec *r = (Rec *)argv[0];
    const char *area = (const char *)extra;
    uint32_t plen;
    // For a datagram, extra points at a 128-byte address area followed by the sender's length at
    // offset 128. memcpy reads it without relying on alignment.
    memcpy(&plen, area + 128, 4);
    {
        // Recorded before the reply: the test reads the records once the
        // last reply is back, and may then end while this thread still runs.
        std::lock_guard<std::mutex> g(r->mu);
        r->frames.emplace_back((const char *)data, len);
        // A length above the area is stored as an empty peer, so the test's comparison fails
        // without reading past the 128 bytes.
        r->peers.emplace_back(area, plen <= 128 ? plen : 0);
    }
    if (r->reply) {
        // The reply uses the address area just as it was received. An empty datagram is answered
        // too, with an expected result of 0.
        EXPECT_EQ(yarx_sendto(r->handle, data, len, 0, (const sockaddr *)area, (int)plen), (int64_t)len);
    }
    return 0;
}

int on_stream(void *data, size_t len, uintptr_t, uintptr_t argv[], void *extra)
{
    Rec *r = (Rec *)argv[0];
    EXPECT_EQ(extra, nullptr);
    std::lock_guard<std::mutex> g(r->mu);
    // Length 0 marks the end of input. It also adds an empty entry to frames, while appending
    // nothing leaves stream as it was.
    if (len == 0)
        r->eofs++;
    r->stream.append((const char *)data, len);
    r->frames.emplace_back((const char *)data, len);
    return 0;
}

// An echo stream: argv[0] its Rec, argv[1] its socket.
int on_echo(void *data, size_t len, uintptr_t, uintptr_t argv[], void *)
{
    intptr_t s = (intptr_t)argv[1];
    if (len == 0) {
        Rec *r = (Rec *)argv[0];
        {
            // The count is raised before the socket is closed, so a client that sees the
            // connection end can already rely on eofs. The inner block releases the mutex before
            // yarx_close is called.
            std::lock_guard<std::mutex> g(r->mu);
            r->eofs++;
        }
        EXPECT_EQ(yarx_close(s), 0);
        return 0;
    }
    // The echo goes out from inside the data op, and the send must accept the whole piece at once.
    // Keeping the pieces in order is then up to the fd's write queue.
    EXPECT_EQ(yarx_send(s, data, len, 0), (int64_t)len);
    return 0;
}

int on_accept(void *data, size_t len, uintptr_t, uintptr_t argv[], void *extra)
{
    Rec *r = (Rec *)argv[0];
    EXPECT_EQ(extra, nullptr);
    AcceptRec a;
    // The copy is limited to the size of the record, while the length really received goes into
    // rec_lens, where the test compares it with 144.
    memcpy(&a, data, std::min(len, sizeof a));
    if (r->echo_qid) {
        // Queue -2 means the queue whose thread is running this op, so echo_qid acts only as a
        // switch and its value is not passed on. The two argument words are what on_echo reads
        // back: the Rec and the accepted socket.
        EXPECT_EQ(yarx_mpq_add_stream_socket(-2, a.sock, 1, 65536, nullptr, on_echo, on_event, 2, (uintptr_t)r,
                                             (uintptr_t)a.sock),
                  0);
    }
    std::lock_guard<std::mutex> g(r->mu);
    r->rec_lens.push_back(len);
    r->accepted.push_back(a.sock);
    r->peers.emplace_back((const char *)&a.peer, a.peer_len <= 128 ? a.peer_len : 0);
    return 0;
}

// The handle is stored before attaching, because a datagram may arrive straight away and
// on_datagram replies through rec.handle. The default of 65536 bytes has room for any UDP
// datagram.
int add_dgram(int qid, intptr_t s, Rec &rec, size_t max_packet = 65536)
{
    rec.handle = s;
    return yarx_mpq_add_dgram_socket(qid, s, max_packet, on_datagram, on_event, 1, (uintptr_t)&rec);
}

// With enable 0 the stream does not start at once, as needed for a socket that is still to be
// connected. Tests pass 1 for a socket that is connected already.
int add_stream(int qid, intptr_t s, Rec &rec, int enable)
{
    rec.handle = s;
    return yarx_mpq_add_stream_socket(qid, s, enable, 65536, nullptr, on_stream, on_event, 1, (uintptr_t)&rec);
}

// A backlog above 0 starts listening as part of the attach, so a refusal by the system fails this
// call. With 0, listening waits for yarx_mpq_listen.
int add_listen(int qid, intptr_t s, Rec &rec, int backlog)
{
    rec.handle = s;
    return yarx_mpq_add_listen_socket(qid, s, backlog, on_accept, on_event, 1, (uintptr_t)&rec);
}

// A library socket bound to the loopback address of af.
int lib_socket(int af, int type, bool bind_it = true)
{
    // A stream socket that will be connected through the queue is made with bind_it false, since a
    // connect on a bound one is refused with EINVAL.
    int s = yarx_socket(af, type, 0);
    EXPECT_GE(s, 0);
    return bind_it ? bound(s, af) : s;
}

int64_t no_frame(const void *, size_t, uintptr_t, uintptr_t[]) { return 0; }

// The parameter is the address family. Each TEST_P on this fixture runs once for AF_INET and once
// for AF_INET6.
class SkFamily : public ::testing::TestWithParam<int> {};

std::string family_name(const ::testing::TestParamInfo<int> &i) { return af_name(i.param); }

/* ---- attaching ---- */

TEST(SkAttach, BadArgumentsAreRefusedAndLeaveNothingRegistered)
{
    IoQueue q;
    // This queue lacks YARX_MPQ_IOCP, and attaching a socket to it has to fail with EINVAL.
    IoQueue plain(0);
    Rec rec;
    int s = lib_socket(AF_INET, SOCK_DGRAM);
    // Creating a queue and destroying it gives an id that was once real, so the ESRCH case tests a
    // queue that has ended and not just a made-up number.
    int gone = yarx_mpq_create_flags(YARX_MPQ_IOCP, 0, 10, "gone", nullptr, nullptr, nullptr);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(yarx_mpq_destroy_wait(gone), 0);
    uintptr_t a = (uintptr_t)&rec;
    // 64 argument words are the most an attach takes, so 65 gives E2BIG. These calls pass a single
    // word along with the count 65, so the count has to be refused before the words are read. The
    // -2 case fails because the test's own thread belongs to no queue.
    struct Case {
        const char *what;
        std::function<int()> call;
        int err;
    } cases[] = {
        {"dgram, 65 words",
         [&] { return yarx_mpq_add_dgram_socket(q.id, s, 1024, on_datagram, on_event, 65, a); }, E2BIG},
        {"stream, 65 words",
         [&] { return yarx_mpq_add_stream_socket(q.id, s, 1, 1024, nullptr, on_stream, on_event, 65, a); }, E2BIG},
        {"listen, 65 words",
         [&] { return yarx_mpq_add_listen_socket(q.id, s, 4, on_accept, on_event, 65, a); }, E2BIG},
        {"dgram, socket -1",
         [&] { return yarx_mpq_add_dgram_socket(q.id, -1, 1024, on_datagram, on_event, 1, a); }, EBADF},
        {"stream, socket -1",
         [&] { return yarx_mpq_add_stream_socket(q.id, -1, 1, 1024, nullptr, on_stream, on_event, 1, a); }, EBADF},
        {"listen, socket -1",
         [&] { return yarx_mpq_add_listen_socket(q.id, -1, 4, on_accept, on_event, 1, a); }, EBADF},
        {"queue gone", [&] { return yarx_mpq_add_dgram_socket(gone, s, 1024, on_datagram, on_event, 1, a); }, ESRCH},
        {"own queue off a queue thread",
         [&] { return yarx_mpq_add_stream_socket(-2, s, 0, 1024, nullptr, on_stream, on_event, 1, a); }, ESRCH},
        {"event back end",
         [&] { return yarx_mpq_add_dgram_socket(plain.id, s, 1024, on_datagram, on_event, 1, a); }, EINVAL},
        {"no data op", [&] { return yarx_mpq_add_dgram_socket(q.id, s, 1024, nullptr, on_event, 1, a); }, EINVAL},
        {"frame op, small packet",
         [&] { return yarx_mpq_add_stream_socket(q.id, s, 0, 1023, no_frame, on_stream, on_event, 1, a); }, EINVAL},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        *yarx_errno_ptr() = 0;
        // The error number was zeroed just before, so the code compared here cannot be left over
        // from the previous case.
        EXPECT_EQ(errno_after(c.call()), c.err);
        EXPECT_FALSE(registered(s));
    }
    // Every refusal left the socket free to attach.
    ASSERT_EQ(add_dgram(q.id, s, rec), 0);
    // A second attach gives EBUSY and must not disturb the first, which yarx_close then ends
    // normally.
    EXPECT_EQ(errno_after(add_dgram(q.id, s, rec)), EBUSY) << "attached already";
    EXPECT_EQ(yarx_close(s), 0);
}

TEST(SkAttach, SixtyFourWordsReachTheOps)
{
    IoQueue q;
    Rec rec;
    int s = lib_socket(AF_INET, SOCK_DGRAM);
    // The values are multiples of 3, so a shifted or dropped word would be noticed. The last one
    // is 63 * 3 = 189; slot 0 is replaced by the Rec because the ops expect it there.
    uintptr_t w[64];
    for (int i = 0; i < 64; i++)
        w[i] = (uintptr_t)i * 3;
    w[0] = (uintptr_t)&rec;
// Expands to eight arguments, and eight uses pass all 64 words as separate variable arguments,
// which an array could not do.
#define W8(i) w[i], w[i + 1], w[i + 2], w[i + 3], w[i + 4], w[i + 5], w[i + 6], w[i + 7]
    ASSERT_EQ(yarx_mpq_add_dgram_socket(q.id, s, 1024, on_datagram, on_event, 64, W8(0), W8(8), W8(16), W8(24),
                                        W8(32), W8(40), W8(48), W8(56)),
              0);
#undef W8
    uintptr_t last = 0;
    ASSERT_EQ(yarx_mpq_fd_arg(s, 63, &last), 0);
    EXPECT_EQ(last, w[63]);
    EXPECT_EQ(yarx_close(s), 0);
}

// A handle that is not a socket fails where a socket call meets it, with
// ENOTSOCK, and stays in a state the host can end.
TEST(SkAttach, NonSocketHandlesFailWithEnotsock)
{
    IoQueue q;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    Rec rec;
    // Attaching a pipe as a datagram socket succeeds, because no socket call is needed yet. The
    // first receive then fails, and the error arrives through the event op.
    ASSERT_EQ(add_dgram(q.id, p[0], rec), 0);
    ASSERT_TRUE(eventually([&] { return !rec.evs().empty(); }));
    EXPECT_EQ(rec.evs(), std::vector<int>{-ENOTSOCK});
    EXPECT_EQ(flags_of(p[0]) & FD_F_ENABLED, 0u) << "the error path disabled it";
    EXPECT_EQ(yarx_close(p[0]), 0);

    Rec lrec;
    // Here the backlog of 4 makes the attach itself call listen, so ENOTSOCK is returned directly
    // and the registration is undone.
    EXPECT_EQ(errno_after(add_listen(q.id, p[1], lrec, 4)), ENOTSOCK);
    EXPECT_FALSE(registered(p[1])) << "a failed attach leaves nothing behind";

    Rec crec;
    // Attached through the general call with the default read and write ops, a pipe end is
    // accepted. Connect and listen on it are then refused, and the connecting mark must not
    // remain.
    ASSERT_EQ(yarx_mpq_add_fd(q.id, p[1], 0, 1024, YARX_FD_DEFAULT_READ, YARX_FD_DEFAULT_WRITE, nullptr, on_stream,
                              on_event, 1, (uintptr_t)&crec),
              0);
    sockaddr_storage to = loopback(AF_INET, 9);
    EXPECT_EQ(errno_after(yarx_mpq_connect(p[1], (sockaddr *)&to, sizeof(sockaddr_in), 1000)), ENOTSOCK);
    EXPECT_EQ(flags_of(p[1]) & FD_F_CONNECTING, 0u);
    EXPECT_EQ(errno_after(yarx_mpq_listen(p[1], 4)), EINVAL) << "not a listening fd";
    EXPECT_EQ(yarx_close(p[1]), 0);
}

/* ---- datagrams ---- */

TEST_P(SkFamily, DatagramsArriveInOrderWithTheirSenderAndRepliesGoBack)
{
    int af = GetParam();
    IoQueue q;
    Rec rec;
    rec.reply = true;
    int s = lib_socket(af, SOCK_DGRAM);
    ASSERT_EQ(add_dgram(q.id, s, rec), 0);
    sockaddr_storage to = sockname(s);
    int peer = bound(plain_socket(af, SOCK_DGRAM), af);
    // Empty datagrams stand at the start and in the middle, since a zero-length read must count as
    // a message here and not as the end of input.
    const size_t sizes[] = {0, 1, 1000, 60000, 0, 7};
    for (size_t i = 0; i < std::size(sizes); i++) {
        std::string d = pattern(sizes[i], (unsigned)i);
        ASSERT_EQ(sendto(peer, d.data(), d.size(), 0, (sockaddr *)&to, len_of(af)), (ssize_t)d.size());
    }
    std::vector<char> buf(65536);
    for (size_t i = 0; i < std::size(sizes); i++) {
        sockaddr_storage from;
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(peer, buf.data(), buf.size(), 0, (sockaddr *)&from, &flen);
        ASSERT_EQ(n, (ssize_t)sizes[i]) << "reply " << i;
        EXPECT_EQ(std::string(buf.data(), (size_t)n), pattern(sizes[i], (unsigned)i));
        EXPECT_EQ(std::string((const char *)&from, flen), name_of(s)) << "from the library's socket";
    }
    // The last reply is back and each datagram was recorded before its reply, so the lists are
    // complete without further waiting.
    auto frames = rec.get(&Rec::frames);
    auto peers = rec.get(&Rec::peers);
    ASSERT_EQ(frames.size(), std::size(sizes));
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i], pattern(sizes[i], (unsigned)i)) << "datagram " << i;
        EXPECT_EQ(peers[i], name_of(peer)) << "sender of " << i;
        EXPECT_EQ(peers[i].size(), len_of(af));
    }
    // Writable events may or may not have been reported, so their number is left open. What
    // matters is that no error is among them.
    for (int ev : rec.evs())
        EXPECT_EQ(ev, YARX_FD_WRITABLE);
    close(peer);
    EXPECT_EQ(yarx_close(s), 0);
}

// A datagram longer than the buffer is never delivered cut short: it fails
// the fd with EMSGSIZE; enabled again, the fd reads the next ones.
TEST_P(SkFamily, OversizedDatagramTakesTheErrorPathAndIsDropped)
{
    int af = GetParam();
    IoQueue q;
    Rec rec;
    int s = lib_socket(af, SOCK_DGRAM);
    ASSERT_EQ(add_dgram(q.id, s, rec, 1024), 0);
    sockaddr_storage to = sockname(s);
    int peer = bound(plain_socket(af, SOCK_DGRAM), af);
    // With a buffer of 1024 bytes, the first datagram fits exactly and the second is one byte too
    // long.
    for (size_t n : {1024u, 1025u}) {
        std::string d = pattern(n, 1);
        ASSERT_EQ(sendto(peer, d.data(), n, 0, (sockaddr *)&to, len_of(af)), (ssize_t)n);
    }
    ASSERT_TRUE(eventually([&] { return !rec.evs().empty(); }));
    // Running an empty function on the queue lets the work already waiting there finish, so a
    // second event or a wrongly delivered frame would be visible in the checks below.
    on_queue(q.id, [] {});
    EXPECT_EQ(rec.evs(), std::vector<int>{-EMSGSIZE});
    ASSERT_EQ(rec.nframes(), 1u);
    EXPECT_EQ(rec.get(&Rec::frames)[0], pattern(1024, 1)) << "a datagram that fits is whole";
    EXPECT_EQ(flags_of(s) & FD_F_ENABLED, 0u);
    // The failure disabled the fd, and a disabled fd refuses sends with ECANCELED until it is
    // enabled again.
    EXPECT_EQ(errno_after(yarx_sendto(s, "x", 1, 0, (sockaddr *)&to, len_of(af))), ECANCELED);

    ASSERT_EQ(yarx_mpq_enable_fd(s), 0);
    ASSERT_EQ(sendto(peer, "next", 4, 0, (sockaddr *)&to, len_of(af)), 4);
    ASSERT_TRUE(eventually([&] { return rec.nframes() == 2; }));
    // The frame after the 1024-byte one is "next", so the oversized datagram was dropped and not
    // delivered late.
    EXPECT_EQ(rec.get(&Rec::frames)[1], "next");
    close(peer);
    EXPECT_EQ(yarx_close(s), 0);
}

// An event op that keeps the fd (clears its error) keeps it working: reading
// goes on after the failed read, and a failed connect no longer holds sends back.
int keep_fd(intptr_t h, int ev, uintptr_t argc, uintptr_t argv[])
{
    on_event(h, ev, argc, argv);
    EXPECT_EQ(yarx_fd_clear_err(h), 0);
    return 0;
}

TEST_P(SkFamily, KeptDatagramFdReadsOnAfterAnOversizedDatagram)
{
    int af = GetParam();
    IoQueue q;
    Rec rec;
    int s = lib_socket(af, SOCK_DGRAM);
    rec.handle = s;
    ASSERT_EQ(yarx_mpq_add_dgram_socket(q.id, s, 1024, on_datagram, keep_fd, 1, (uintptr_t)&rec), 0);
    sockaddr_storage to = sockname(s);
    int peer = bound(plain_socket(af, SOCK_DGRAM), af);
    std::string big = pattern(2000, 3);
    ASSERT_EQ(sendto(peer, big.data(), big.size(), 0, (sockaddr *)&to, len_of(af)), (ssize_t)big.size());
    ASSERT_EQ(sendto(peer, "after", 5, 0, (sockaddr *)&to, len_of(af)), 5);
    // No enable call is made here. That "after" arrives at all shows that reading went on once the
    // event op had cleared the error.
    ASSERT_TRUE(eventually([&] { return rec.nframes() == 1; }));
    EXPECT_EQ(rec.get(&Rec::frames)[0], "after");
    EXPECT_EQ(rec.evs(), std::vector<int>{-EMSGSIZE});
    EXPECT_NE(flags_of(s) & FD_F_ENABLED, 0u);
    close(peer);
    EXPECT_EQ(yarx_close(s), 0);
}

TEST_P(SkFamily, KeptFdAfterARefusedConnectIsNoLongerConnecting)
{
    int af = GetParam();
    IoQueue q;
    Rec rec;
    sockaddr_storage to = closed_port(af);
    int s = lib_socket(af, SOCK_STREAM, false);
    rec.handle = s;
    ASSERT_EQ(yarx_mpq_add_stream_socket(q.id, s, 0, 65536, nullptr, on_stream, keep_fd, 1, (uintptr_t)&rec), 0);
    // The 0 only says that the connect was started. The refusal comes later, through the event op.
    ASSERT_EQ(yarx_mpq_connect(s, (sockaddr *)&to, len_of(af), 10000), 0);
    ASSERT_TRUE(eventually([&] { return !rec.evs().empty(); }));
    // The event is recorded before keep_fd clears the error, so the queue is drained first.
    // Otherwise the flags could be read before the clearing is done.
    on_queue(q.id, [] {});
    EXPECT_EQ(rec.evs(), std::vector<int>{-ECONNREFUSED});
    EXPECT_EQ(flags_of(s) & FD_F_CONNECTING, 0u);
    // Tried at once on the unconnected socket instead of queued for ever.
    EXPECT_EQ(yarx_send(s, "x", 1, 0), -1);
    EXPECT_EQ(yarx_close(s), 0);
}

TEST(SkSendto, DestinationsOutsideTheAreaAndWrongFamiliesAreRefused)
{
    IoQueue q;
    Rec rec;
    int s = lib_socket(AF_INET, SOCK_DGRAM);
    ASSERT_EQ(add_dgram(q.id, s, rec), 0);
    int peer = bound(plain_socket(AF_INET, SOCK_DGRAM), AF_INET);
    sockaddr_storage to = sockname(peer);
    sockaddr_storage v6 = loopback(AF_INET6, port_of(to));
    // The address area has 128 bytes, so 129 is the first length that is too long. A null address
    // is refused only because its length is 16; with length 0 it is allowed. The IPv6 case is sent
    // to the same port, so only the family is wrong.
    struct Case {
        const char *what;
        const sockaddr *dest;
        int len, err;
    } cases[] = {
        {"129 bytes", (sockaddr *)&to, 129, EINVAL},
        {"negative", (sockaddr *)&to, -1, EINVAL},
        {"no address", nullptr, 16, EINVAL},
        {"IPv6 address on an IPv4 socket", (sockaddr *)&v6, sizeof(sockaddr_in6), EAFNOSUPPORT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errno_after(yarx_sendto(s, "bad", 3, 0, c.dest, c.len)), c.err);
    }
    // The fd is intact: a good destination of 128 bytes (the family's record
    // in a zeroed storage area) is taken whole.
    EXPECT_EQ(yarx_sendto(s, "good", 4, 0, (sockaddr *)&to, (int)sizeof(sockaddr_storage)), 4);
    char buf[8];
    // This is the first datagram the peer reads, so it also shows that none of the refused "bad"
    // sends got out.
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);
    EXPECT_EQ(memcmp(buf, "good", 4), 0);
    EXPECT_EQ(flags_of(s) & FD_F_ENABLED, FD_F_ENABLED);
    close(peer);
    EXPECT_EQ(yarx_close(s), 0);
}

TEST(SkSendto, LengthZeroSendsToTheConnectedPeer)
{
    IoQueue q;
    Rec rec;
    int s = lib_socket(AF_INET, SOCK_DGRAM);
    int peer = bound(plain_socket(AF_INET, SOCK_DGRAM), AF_INET);
    sockaddr_storage to = sockname(peer);
    // The socket is connected with the plain system call before it is attached, so the library's
    // own connect takes no part in this test.
    ASSERT_EQ(connect(s, (sockaddr *)&to, sizeof(sockaddr_in)), 0);
    ASSERT_EQ(add_dgram(q.id, s, rec), 0);
    // A null address with length 0 leaves the destination to the system, which uses the connected
    // peer. The result is the same as with yarx_send below.
    EXPECT_EQ(yarx_sendto(s, "peer", 4, 0, nullptr, 0), 4);
    EXPECT_EQ(yarx_send(s, "send", 4, 0), 4);
    char buf[8];
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);
    EXPECT_EQ(memcmp(buf, "peer", 4), 0);
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);
    EXPECT_EQ(memcmp(buf, "send", 4), 0);
    close(peer);
    EXPECT_EQ(yarx_close(s), 0);
}

/* ---- listening ---- */

TEST_P(SkFamily, ListeningSocketHandsEachAcceptedSocketWithItsPeer)
{
    int af = GetParam();
    IoQueue q;
    Rec rec;
    int l = lib_socket(af, SOCK_STREAM);
    ASSERT_EQ(add_listen(q.id, l, rec, 16), 0);
    EXPECT_NE(flags_of(l) & FD_F_LISTENING, 0u);
    sockaddr_storage to = sockname(l);
    std::vector<int> clients;
    for (int i = 0; i < 3; i++) {
        int c = plain_socket(af, SOCK_STREAM);
        ASSERT_EQ(connect(c, (sockaddr *)&to, len_of(af)), 0);
        clients.push_back(c);
    }
    // The clients connected one after another and are accepted in that order, so index i means the
    // same connection in clients, accepted and peers.
    ASSERT_TRUE(eventually([&] { return rec.get(&Rec::accepted).size() == clients.size(); }));
    auto accepted = rec.get(&Rec::accepted);
    auto peers = rec.get(&Rec::peers);
    for (size_t i = 0; i < clients.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rec.get(&Rec::rec_lens)[i], 144u);
        EXPECT_EQ(peers[i].size(), len_of(af)) << "16 for IPv4, 28 for IPv6";
        EXPECT_EQ(peers[i], name_of(clients[i])) << "accepted in connect order";
        // The accepted socket is the client's peer, and the host's.
        ASSERT_EQ(send(clients[i], "hi", 2, 0), 2);
        int a = (int)accepted[i];
        // The accepted socket was not made by plain_socket, so it gets its own receive time-out
        // before the blocking read.
        timeval tv = {10, 0};
        setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(recv_exactly(a, 2), "hi");
        // Accepting does not attach the new socket. It belongs to the receiver, which is why the
        // test ends it with plain close and not yarx_close.
        EXPECT_FALSE(registered(a));
        close(a);
        close(clients[i]);
    }
    EXPECT_TRUE(rec.evs().empty());
    EXPECT_EQ(yarx_close(l), 0);
}

TEST(SkListen, BacklogZeroWaitsForListenAndFailuresClearTheMark)
{
    IoQueue q;
    Rec rec;
    int l = lib_socket(AF_INET, SOCK_STREAM);
    // Attaching with backlog 0 registers the fd only. Neither the listening mark nor FD_F_IN may
    // be set until yarx_mpq_listen is called.
    ASSERT_EQ(add_listen(q.id, l, rec, 0), 0);
    EXPECT_EQ(flags_of(l) & (FD_F_LISTENING | FD_F_IN), 0u) << "not listening, not attached";
    EXPECT_EQ(errno_after(yarx_send(l, "x", 1, 0)), EAGAIN) << "no write op";

    ASSERT_EQ(yarx_mpq_listen(l, 4), 0);
    // A repeated listen is refused, but its error path must not clear the mark set by the first
    // one. The connection accepted below shows that listening goes on.
    EXPECT_EQ(errno_after(yarx_mpq_listen(l, 4)), EEXIST);
    EXPECT_NE(flags_of(l) & FD_F_LISTENING, 0u) << "a second listen keeps the first";
    sockaddr_storage to = sockname(l);
    int c = plain_socket(AF_INET, SOCK_STREAM);
    ASSERT_EQ(connect(c, (sockaddr *)&to, sizeof(sockaddr_in)), 0);
    ASSERT_TRUE(eventually([&] { return rec.get(&Rec::accepted).size() == 1; }));
    close((int)rec.get(&Rec::accepted)[0]);
    close(c);
    EXPECT_EQ(yarx_close(l), 0);

    // listen refused by the system: the mark goes, and so does an attach
    // that asked for it.
    int u = lib_socket(AF_INET, SOCK_DGRAM);
    Rec urec;
    // A datagram socket cannot listen. With backlog 4 the whole attach fails and is undone; with
    // backlog 0 it succeeds, and the later listen fails but leaves the fd attached without the
    // mark.
    EXPECT_EQ(errno_after(add_listen(q.id, u, urec, 4)), EOPNOTSUPP);
    EXPECT_FALSE(registered(u));
    ASSERT_EQ(add_listen(q.id, u, urec, 0), 0);
    EXPECT_EQ(errno_after(yarx_mpq_listen(u, 4)), EOPNOTSUPP);
    EXPECT_EQ(flags_of(u) & FD_F_LISTENING, 0u);
    EXPECT_EQ(yarx_close(u), 0);

    // Only a listening fd accepts.
    int st = lib_socket(AF_INET, SOCK_STREAM);
    // This fd is attached as a stream and not through the listen call, so listen is refused with
    // EINVAL although the socket itself could listen.
    Rec srec;
    ASSERT_EQ(add_stream(q.id, st, srec, 0), 0);
    EXPECT_EQ(errno_after(yarx_mpq_listen(st, 4)), EINVAL);
    EXPECT_EQ(flags_of(st) & FD_F_LISTENING, 0u);
    EXPECT_EQ(yarx_close(st), 0);

    // A socket never attached is unknown to the queue functions, hence EBADF, and it is ended with
    // plain close.
    int never = lib_socket(AF_INET, SOCK_STREAM);
    EXPECT_EQ(errno_after(yarx_mpq_listen(never, 4)), EBADF);
    close(never);
}

TEST(SkListen, AcceptTransformNeedsAWholeUnit)
{
    // Only the length decides here: a complete unit yields the 144 bytes of the accept record,
    // while a unit one byte short or empty gives -EINVAL.
    char unit[FD_ACCEPT_UNIT] = {};
    EXPECT_EQ(__listen_sk_accept_transform(unit, FD_ACCEPT_UNIT, 0, nullptr), 144);
    EXPECT_EQ(__listen_sk_accept_transform(unit, FD_ACCEPT_UNIT - 1, 0, nullptr), -EINVAL);
    EXPECT_EQ(__listen_sk_accept_transform(unit, 0, 0, nullptr), -EINVAL);
}

/* ---- connecting ---- */

TEST_P(SkFamily, SendsMadeWhileConnectingLeaveInOrderOnceConnected)
{
    int af = GetParam();
    IoQueue q;
    Rec rec;
    sockaddr_storage addr;
    int l = plain_listener(af, 4, &addr);
    int s = lib_socket(af, SOCK_STREAM, false);
    ASSERT_EQ(add_stream(q.id, s, rec, 0), 0);
    // The parts add up to 6 + 300000 + 0 + 4 = 300010 bytes. The empty one adds no data but still
    // takes a place in the queue, so wq_count has to be 4.
    const std::vector<std::string> parts = {"first;", pattern(300000, 3), "", "last"};
    with_fd(s, [&](fd_obj *fd) {
        // The completion waits for this lock: everything below happens while
        // the connect is in progress.
        EXPECT_EQ(yarx_mpq_connect(s, (sockaddr *)&addr, len_of(af), 10000), 0);
        EXPECT_NE(fd->flags & FD_F_CONNECTING, 0u);
        EXPECT_NE(fd->connect_timer, -1);
        for (auto &p : parts)
            EXPECT_EQ(yarx_send(s, p.data(), p.size(), 0), (int64_t)p.size());
        EXPECT_EQ(fd->wq_count, parts.size()) << "all queued";
        EXPECT_EQ(fd->flags & FD_F_READING, 0u) << "no read while connecting";
        // The second connect fails, yet it must not clear the mark or the state of the first one,
        // which is still under way.
        EXPECT_EQ(errno_after(yarx_mpq_connect(s, (sockaddr *)&addr, len_of(af), 10000)), EEXIST);
        EXPECT_NE(fd->flags & FD_F_CONNECTING, 0u) << "the connect in progress keeps its mark";
        return 0;
    });
    // By now with_fd has released the lock, so the completion can be processed and the queued
    // sends can leave.
    int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    timeval tv = {10, 0};
    setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string all;
    for (auto &p : parts)
        all += p;
    EXPECT_TRUE(recv_exactly(a, all.size()) == all) << "every byte, in order";
    // The first event shows that the connect has finished. After that the reply tests that reading
    // starts by itself, even though the stream was attached with enable 0.
    ASSERT_TRUE(eventually([&] { return !rec.evs().empty(); }));
    ASSERT_EQ(send(a, "reply", 5, 0), 5);
    ASSERT_TRUE(eventually([&] { return rec.get(&Rec::stream) == "reply"; })) << "reading started";
    for (int ev : rec.evs())
        EXPECT_EQ(ev, YARX_FD_WRITABLE);
    with_fd(s, [](fd_obj *fd) {
        EXPECT_EQ(fd->flags & FD_F_CONNECTING, 0u);
        EXPECT_EQ(fd->connect_timer, -1) << "the time-out ends with the connect";
        return 0;
    });
    close(a);
    ASSERT_TRUE(eventually([&] { return rec.get(&Rec::eofs) == 1; }));
    EXPECT_EQ(yarx_close(s), 0);
    close(l);
}

// The send flags travel with the request: MSG_OOB marks the byte whether it
// leaves at once or after the connect.
TEST(SkSend, FlagsTravelWithQueuedAndImmediateSends)
{
    IoQueue q;
    Rec rec;
    sockaddr_storage addr;
    int l = plain_listener(AF_INET, 4, &addr);
    int s = lib_socket(AF_INET, SOCK_STREAM, false);
    ASSERT_EQ(add_stream(q.id, s, rec, 0), 0);
    // Holding the lock keeps the connect from completing, so the three sends have to be queued
    // together with their flags.
    with_fd(s, [&](fd_obj *fd) {
        EXPECT_EQ(yarx_mpq_connect(s, (sockaddr *)&addr, sizeof(sockaddr_in), 10000), 0);
        EXPECT_EQ(yarx_send(s, "ab", 2, 0), 2);
        EXPECT_EQ(yarx_send(s, "X", 1, MSG_OOB), 1);
        EXPECT_EQ(yarx_send(s, "cd", 2, 0), 2);
        EXPECT_EQ(fd->wq_count, 3u);
        return 0;
    });
    int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    timeval tv = {10, 0};
    setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Waits for the urgent mark and then fetches the byte separately from the stream. That is why
    // the normal data read afterwards is "abcd", without the X between "ab" and "cd".
    auto urgent = [&] {
        pollfd p = {a, POLLPRI, 0};
        EXPECT_EQ(poll(&p, 1, 10000), 1);
        char c = 0;
        EXPECT_EQ(recv(a, &c, 1, MSG_OOB), 1);
        return c;
    };
    EXPECT_EQ(urgent(), 'X') << "queued while connecting";
    EXPECT_EQ(recv_exactly(a, 4), "abcd");
    // Once the writable event is in, the connect is over, and the next send takes the direct path
    // instead of the queue.
    ASSERT_TRUE(eventually([&] { return !rec.evs().empty(); }));
    EXPECT_EQ(yarx_send(s, "Y", 1, MSG_OOB), 1);
    EXPECT_EQ(urgent(), 'Y') << "sent at once";
    EXPECT_EQ(yarx_close(s), 0);
    close(a);
    close(l);
}

// What follows a request's data tells its op how to send it: the flags at
// the first multiple of 8 after the data, a sendto's destination 8 bytes
// after them and its length after the 128-byte area.
TEST(SkSend, QueuedRequestsCarryTheirTail)
{
    IoQueue q;
    Rec rec;
    int s = lib_socket(AF_INET, SOCK_DGRAM, false);
    int peer = bound(plain_socket(AF_INET, SOCK_DGRAM), AF_INET);
    sockaddr_storage to = sockname(peer);
    ASSERT_EQ(yarx_mpq_add_dgram_socket(q.id, s, 1024, on_datagram, on_event, 1, (uintptr_t)&rec), 0);
    // A datagram socket starts reading as soon as it is attached, so it is disabled before the
    // connect below.
    ASSERT_EQ(yarx_mpq_disable_fd(s), 0);
    with_fd(s, [&](fd_obj *fd) {
        // A datagram socket connects at once; its completion waits for this
        // lock, so the sends below are queued.
        EXPECT_EQ(yarx_mpq_connect(s, (sockaddr *)&to, sizeof(sockaddr_in), -1), 0);
        EXPECT_EQ(yarx_send(s, "fives", 5, MSG_DONTROUTE), 5);
        EXPECT_EQ(yarx_sendto(s, "to3", 3, MSG_DONTROUTE, (sockaddr *)&to, sizeof(sockaddr_in)), 3);
        // A plain write has no tail, so its extra must be 0. Its 8 bytes are already a multiple of
        // 8.
        EXPECT_EQ(yarx_write(s, "w8bytes!", 8), 8);
        fd_req *r = fd->wq_head;
        EXPECT_EQ(fd->wq_count, 3u);
        int32_t flags;
        uint32_t len;
        EXPECT_EQ(r->extra, 4u);
        // The range from cursor to end covers the payload only. The tail lies behind it and must
        // not be sent as data.
        EXPECT_EQ(r->end - r->cursor, 5);
        memcpy(&flags, r->data + 8, 4);
        EXPECT_EQ(flags, MSG_DONTROUTE);
        r = r->next;
        // For "to3" the flags sit at offset 8, the destination at 16 and its length at 16 + 128 =
        // 144, which is 8 + 136. The tail runs from 8 to 152, padding included, and so counts 144
        // bytes.
        EXPECT_EQ(r->extra, 144u);
        memcpy(&flags, r->data + 8, 4);
        memcpy(&len, r->data + 8 + 136, 4);
        EXPECT_EQ(flags, MSG_DONTROUTE);
        EXPECT_EQ(memcmp(r->data + 16, &to, sizeof(sockaddr_in)), 0);
        EXPECT_EQ(len, sizeof(sockaddr_in));
        EXPECT_EQ(r->next->extra, 0u) << "a plain write";
        return 0;
    });
    // After the lock is released the three requests leave as three separate datagrams in the order
    // queued, with the tails left out of the data.
    char buf[16];
    for (const char *want : {"fives", "to3", "w8bytes!"}) {
        ssize_t n = recv(peer, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), want);
    }
    close(peer);
    EXPECT_EQ(yarx_close(s), 0);
}

// How connects end: the outcome reaches the event op, and a failed fd keeps
// no connecting mark and refuses sends.
TEST_P(SkFamily, ConnectOutcomesReachTheEventOp)
{
    int af = GetParam();
    // A time-out of 0 is a real limit that has already passed, unlike -1, which means none. The
    // refused case gets 10 seconds so that the refusal comes well before the limit.
    struct Case {
        const char *what;
        int timeout_ms;
        bool full; // to a listener that never answers, else to a closed port
        int event;
    } cases[] = {
        {"refused", 10000, false, -ECONNREFUSED},
        {"time-out", 50, true, -ETIMEDOUT},
        {"time-out 0, due at once", 0, true, -ETIMEDOUT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        IoQueue q;
        Rec rec;
        FullListener full(af);
        sockaddr_storage to = c.full ? full.addr : closed_port(af);
        int s = lib_socket(af, SOCK_STREAM, false);
        ASSERT_EQ(add_stream(q.id, s, rec, 0), 0);
        with_fd(s, [&](fd_obj *) {
            // Held: the outcome cannot be processed before the send is queued.
            EXPECT_EQ(yarx_mpq_connect(s, (sockaddr *)&to, len_of(af), c.timeout_ms), 0);
            // The send is accepted and reports its full length although the connect is going to
            // fail. The caller learns of the failure from the event alone.
            EXPECT_EQ(yarx_send(s, "queued", 6, 0), 6);
            return 0;
        });
        ASSERT_TRUE(eventually([&] { return !rec.evs().empty(); }));
        // Draining the queue makes the next check strict: exactly one event for the failed
        // connect, with none added for the queued send.
        on_queue(q.id, [] {});
        EXPECT_EQ(rec.evs(), std::vector<int>{c.event});
        uint32_t f = flags_of(s);
        EXPECT_EQ(f & (FD_F_CONNECTING | FD_F_ENABLED), 0u);
        // The failed connect disabled the fd, so this send is refused with ECANCELED instead of
        // being queued behind a connection that will never come.
        EXPECT_EQ(errno_after(yarx_send(s, "x", 1, 0)), ECANCELED);
        EXPECT_EQ(yarx_close(s), 0);
    }
}

TEST(SkConnect, NoTimeOutArmsNoTimer)
{
    IoQueue q;
    Rec rec;
    // The full listener never answers, so the connect is certain to be still in progress when the
    // flags are checked.
    FullListener full(AF_INET);
    int s = lib_socket(AF_INET, SOCK_STREAM, false);
    ASSERT_EQ(add_stream(q.id, s, rec, 0), 0);
    ASSERT_EQ(yarx_mpq_connect(s, (sockaddr *)&full.addr, sizeof(sockaddr_in), -1), 0);
    with_fd(s, [](fd_obj *fd) {
        EXPECT_EQ(fd->connect_timer, -1);
        EXPECT_NE(fd->flags & FD_F_CONNECTING, 0u);
        return 0;
    });
    // Closing the fd in the middle of the connect reports nothing: the event list is still empty
    // afterwards.
    EXPECT_EQ(yarx_close(s), 0);
    EXPECT_TRUE(rec.evs().empty());
}

// A connect refused when it is made leaves no mark behind: the fd is not
// left connecting, and sends are refused instead of queued for ever.
TEST(SkConnect, FailedCallsLeaveNoConnectingMark)
{
    IoQueue q;
    sockaddr_storage addr;
    int l = plain_listener(AF_INET, 4, &addr);
    sockaddr_storage v6 = loopback(AF_INET6, port_of(addr));
    socklen_t v4len = sizeof(sockaddr_in);
    // The rows fall into two groups. A bad pointer or length is found before the fd is touched, so
    // ENABLED stays set. A refusal met later, for a bound socket or a wrong family, disables the
    // fd.
    struct Case {
        const char *what;
        bool prebound;
        const sockaddr *to;
        int len, err;
        uint32_t enabled; // ENABLED afterwards: untouched, or disabled
    } cases[] = {
        {"bound already", true, (sockaddr *)&addr, (int)v4len, EINVAL, 0},
        {"IPv6 destination on an IPv4 socket", false, (sockaddr *)&v6, sizeof(sockaddr_in6), EAFNOSUPPORT, 0},
        {"destination longer than 128", false, (sockaddr *)&addr, 129, EINVAL, FD_F_ENABLED},
        {"negative length", false, (sockaddr *)&addr, -1, EINVAL, FD_F_ENABLED},
        {"no destination", false, nullptr, (int)v4len, EINVAL, FD_F_ENABLED},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Rec rec;
        int s = lib_socket(AF_INET, SOCK_STREAM, c.prebound);
        ASSERT_EQ(add_stream(q.id, s, rec, 0), 0);
        EXPECT_EQ(errno_after(yarx_mpq_connect(s, c.to, c.len, 1000)), c.err);
        uint32_t f = flags_of(s);
        EXPECT_EQ(f & FD_F_CONNECTING, 0u);
        EXPECT_EQ(f & FD_F_ENABLED, c.enabled);
        // An fd that is still enabled but not connected answers EAGAIN, and a disabled one
        // ECANCELED. In neither case may the byte be queued, as the next check shows.
        EXPECT_EQ(errno_after(yarx_send(s, "x", 1, 0)), c.enabled ? EAGAIN : ECANCELED);
        EXPECT_EQ(with_fd(s, [](fd_obj *fd) { return fd->wq_count; }), 0u);
        // The failure was already given as the return value, so the event op must not report it a
        // second time, not even after the queue has run.
        on_queue(q.id, [] {});
        EXPECT_TRUE(rec.evs().empty());
        EXPECT_EQ(yarx_close(s), 0);
    }

    // Attached already (and connected): EEXIST, and the fd goes on as before.
    int c = plain_socket(AF_INET, SOCK_STREAM);
    ASSERT_EQ(connect(c, (sockaddr *)&addr, v4len), 0);
    int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    Rec rec;
    ASSERT_EQ(add_stream(q.id, a, rec, 1), 0);
    // The refused connect leaves a working connection alone. Sending and receiving are both tried
    // afterwards to prove it.
    EXPECT_EQ(errno_after(yarx_mpq_connect(a, (sockaddr *)&addr, v4len, 1000)), EEXIST);
    EXPECT_EQ(flags_of(a) & FD_F_CONNECTING, 0u);
    EXPECT_EQ(yarx_send(a, "still", 5, 0), 5);
    EXPECT_EQ(recv_exactly(c, 5), "still") << "sent at once, not held";
    ASSERT_EQ(send(c, "in", 2, 0), 2);
    ASSERT_TRUE(eventually([&] { return rec.get(&Rec::stream) == "in"; }));
    EXPECT_EQ(yarx_close(a), 0);
    close(c);

    int never = lib_socket(AF_INET, SOCK_STREAM, false);
    EXPECT_EQ(errno_after(yarx_mpq_connect(never, (sockaddr *)&addr, v4len, 1000)), EBADF);
    close(never);
    close(l);
}

/* ---- sending ---- */

// A read-only zero mapping: the source of the big sends costs no memory.
struct Zeros {
    size_t n;
    void *p;
    explicit Zeros(size_t len) : n(len), p(mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
    {
        EXPECT_NE(p, MAP_FAILED);
    }
    ~Zeros() { munmap(p, n); }
};

TEST(SkSend, TheSendRoomIs128MiB)
{
    // 0x8000000 is 134217728 bytes, or 128 MiB.
    const size_t room = 0x8000000;
    Zeros z(room + 1);
    IoQueue q;
    {
        // Everything is queued while the connect is in progress.
        Rec rec;
        FullListener full(AF_INET);
        int s = lib_socket(AF_INET, SOCK_STREAM, false);
        ASSERT_EQ(add_stream(q.id, s, rec, 0), 0);
        // No time-out is set, so the connect cannot expire while the large sends are being queued.
        ASSERT_EQ(yarx_mpq_connect(s, (sockaddr *)&full.addr, sizeof(sockaddr_in), -1), 0);
        // One byte more than the whole room could never fit, so the answer is EMSGSIZE. EAGAIN,
        // further down, means that there is no room at present.
        EXPECT_EQ(errno_after(yarx_send(s, z.p, room + 1, 0)), EMSGSIZE);
        EXPECT_EQ(yarx_send(s, z.p, 100u << 20, 0), (int64_t)(100u << 20));
        // 100 MiB and 28 MiB fill the 128 MiB exactly. After that a single byte is refused, while
        // an empty send needs no room and passes.
        EXPECT_EQ(yarx_send(s, z.p, 28u << 20, 0), (int64_t)(28u << 20));
        EXPECT_EQ(errno_after(yarx_send(s, z.p, 1, 0)), EAGAIN) << "the room is taken";
        EXPECT_EQ(yarx_send(s, z.p, 0, 0), 0) << "an empty send still fits";
        EXPECT_EQ(with_fd(s, [](fd_obj *fd) { return fd->wq_bytes; }), (uint64_t)room);
        EXPECT_EQ(yarx_close(s), 0);
    }
    {
        // An idle connected fd takes one whole room at once.
        Rec rec;
        sockaddr_storage addr;
        int l = plain_listener(AF_INET, 4, &addr);
        int c = plain_socket(AF_INET, SOCK_STREAM);
        ASSERT_EQ(connect(c, (sockaddr *)&addr, sizeof(sockaddr_in)), 0);
        int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_EQ(add_stream(q.id, a, rec, 1), 0);
        EXPECT_EQ(yarx_send(a, z.p, room, 0), (int64_t)room);
        // The size is judged before the free room, so the answer is EMSGSIZE whether or not the
        // first send is still under way.
        EXPECT_EQ(errno_after(yarx_send(a, z.p, room + 1, 0)), EMSGSIZE);
        EXPECT_EQ(yarx_close(a), 0);
        close(c);
        close(l);
    }
}

TEST(SkSend, RefusalsFollowTheFdsState)
{
    // Follows one socket through its states and checks the answer to a send in each: EBADF before
    // the attach, EAGAIN before the connect, success once connected, ECANCELED when disabled and
    // EBADF again after the close.
    IoQueue q;
    Rec rec;
    sockaddr_storage addr;
    int l = plain_listener(AF_INET, 4, &addr);
    int s = lib_socket(AF_INET, SOCK_STREAM, false);
    EXPECT_EQ(errno_after(yarx_send(s, "x", 1, 0)), EBADF) << "never attached";
    EXPECT_EQ(errno_after(yarx_sendto(s, "x", 1, 0, (sockaddr *)&addr, sizeof(sockaddr_in))), EBADF);
    EXPECT_EQ(errno_after(yarx_send(-1, "x", 1, 0)), EBADF);
    ASSERT_EQ(add_stream(q.id, s, rec, 0), 0);
    EXPECT_EQ(errno_after(yarx_send(s, "x", 1, 0)), EAGAIN) << "attached with enable 0";
    ASSERT_EQ(yarx_mpq_connect(s, (sockaddr *)&addr, sizeof(sockaddr_in), 10000), 0);
    int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    // The writable event marks the end of the connect, so the send that follows is made on a
    // connected fd.
    ASSERT_TRUE(eventually([&] { return !rec.evs().empty(); }));
    EXPECT_EQ(yarx_send(s, "ok", 2, 0), 2);
    EXPECT_EQ(recv_exactly(a, 2), "ok");
    ASSERT_EQ(yarx_mpq_disable_fd(s), 0);
    EXPECT_EQ(errno_after(yarx_send(s, "x", 1, 0)), ECANCELED) << "disabled";
    EXPECT_EQ(errno_after(yarx_sendto(s, "x", 1, 0, nullptr, 0)), ECANCELED);
    EXPECT_EQ(yarx_close(s), 0);
    EXPECT_EQ(errno_after(yarx_send(s, "x", 1, 0)), EBADF) << "closed";
    close(a);
    close(l);
}

// The peer goes away while a big send is under way: the send's failure
// reaches the event op; the process never sees SIGPIPE.
TEST(SkSend, PeerThatLeavesMidStreamEndsInTheErrorPath)
{
    struct sigaction sa;
    // With no new action given, this call only reads the current one. The default action must be
    // in place, because an ignored SIGPIPE would let the test pass without proving anything.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    ASSERT_EQ(sa.sa_handler, SIG_DFL) << "a SIGPIPE would end this test";
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        IoQueue q;
        Rec rec;
        sockaddr_storage addr;
        int l = plain_listener(AF_INET, 4, &addr);
        int c = plain_socket(AF_INET, SOCK_STREAM);
        ASSERT_EQ(connect(c, (sockaddr *)&addr, sizeof(sockaddr_in)), 0);
        int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_EQ(add_stream(q.id, a, rec, 1), 0);
        // 16 MiB is meant to be far more than the socket buffers take, so much of it is still
        // waiting when the peer leaves. The send nevertheless accepts everything at once.
        std::string big = pattern(16u << 20, 5);
        EXPECT_EQ(yarx_send(a, big.data(), big.size(), 0), (int64_t)big.size());
        EXPECT_EQ(recv_exactly(c, 1000), big.substr(0, 1000)) << "mid-stream";
        if (reset) {
            // Lingering switched on with 0 seconds makes close reset the connection instead of
            // ending it in the normal way.
            linger lg = {1, 0};
            ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
        }
        close(c);
        // Writable events may come first, so the wait is for a negative event and not just for the
        // first one.
        ASSERT_TRUE(eventually([&] {
            for (int ev : rec.evs())
                if (ev < 0)
                    return true;
            return false;
        }));
        on_queue(q.id, [] {});
        int err = 0;
        for (int ev : rec.evs())
            if (ev < 0)
                err = ev;
        // Which of the two errors appears depends on whether the failing call meets the reset
        // itself or comes after it, so both are accepted.
        EXPECT_TRUE(err == -ECONNRESET || err == -EPIPE) << err;
        EXPECT_EQ(flags_of(a) & FD_F_ENABLED, 0u);
        EXPECT_EQ(yarx_close(a), 0);
        close(l);
    }
}

/* ---- talking with plain sockets ---- */

TEST_P(SkFamily, PlainClientTalksToAnEchoServer)
{
    int af = GetParam();
    IoQueue q;
    Rec rec;
    // A non-zero value makes on_accept attach the accepted socket as an echo stream. It is set
    // before the listener is attached, because on_accept reads it without the lock.
    rec.echo_qid = q.id;
    int l = lib_socket(af, SOCK_STREAM);
    ASSERT_EQ(add_listen(q.id, l, rec, 8), 0);
    sockaddr_storage to = sockname(l);

    int c = plain_socket(af, SOCK_STREAM);
    ASSERT_EQ(connect(c, (sockaddr *)&to, len_of(af)), 0);
    // The twenty pieces have lengths 1, 998, 1995 and so on, 189450 bytes in all, each with its
    // own seed.
    std::string out;
    for (unsigned i = 0; i < 20; i++)
        out += pattern(1 + i * 997, i);
    std::string back;
    // The echo is read while the data is still being sent. Reading only afterwards could fill the
    // buffers in both directions and leave each side waiting for the other. The string back is
    // looked at only after the join.
    std::thread reader([&] { back = recv_exactly(c, out.size()); });
    for (size_t off = 0; off < out.size();) {
        ssize_t n = send(c, out.data() + off, std::min<size_t>(4096, out.size() - off), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += (size_t)n;
    }
    reader.join();
    EXPECT_TRUE(back == out) << "echoed whole and in order (" << back.size() << " of " << out.size() << ")";
    // Ending only the sending side lets the server see the end of input and close, while this
    // socket can still read that close as a 0.
    ASSERT_EQ(shutdown(c, SHUT_WR), 0);
    char b;
    EXPECT_EQ(recv(c, &b, 1, 0), 0) << "the server closed on end of input";
    EXPECT_EQ(rec.get(&Rec::eofs), 1);
    close(c);
    EXPECT_EQ(yarx_close(l), 0);
}

TEST_P(SkFamily, ClientTalksToAPlainServer)
{
    int af = GetParam();
    sockaddr_storage addr;
    int l = plain_listener(af, 4, &addr);
    const std::string request = "GET /" + pattern(5000, 9) + "\n";
    const std::string response = pattern(200000, 4);
    std::string got_request;
    std::thread server([&] {
        int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (a < 0)
            return;
        timeval tv = {10, 0};
        setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        got_request = recv_exactly(a, request.size());
        // A single send may take only part of the 200000 bytes, so the loop continues from what
        // was accepted and gives up on an error.
        for (size_t off = 0; off < response.size();) {
            ssize_t n = send(a, response.data() + off, response.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
        close(a);
    });
    IoQueue q;
    Rec rec;
    int s = lib_socket(af, SOCK_STREAM, false);
    ASSERT_EQ(add_stream(q.id, s, rec, 0), 0);
    ASSERT_EQ(yarx_mpq_connect(s, (sockaddr *)&addr, len_of(af), 10000), 0);
    // The request is sent without waiting for the connect. Whether it is queued first or leaves
    // directly depends on timing, and the call has to return its full length either way.
    EXPECT_EQ(yarx_send(s, request.data(), request.size(), 0), (int64_t)request.size());
    // The outcome is kept and checked after the join. The join also makes got_request readable
    // here, since the server thread writes it without a lock.
    bool ended = eventually([&] { return rec.get(&Rec::eofs) == 1; });
    server.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(got_request == request);
    EXPECT_TRUE(rec.get(&Rec::stream) == response) << rec.get(&Rec::stream).size() << " bytes";
    for (int ev : rec.evs())
        EXPECT_EQ(ev, YARX_FD_WRITABLE);
    EXPECT_EQ(yarx_close(s), 0);
    close(l);
}

INSTANTIATE_TEST_SUITE_P(Sk, SkFamily, ::testing::Values(AF_INET, AF_INET6), family_name);

/* ---- dual-stack pairs ---- */

// With the prefix :: the IPv4 address 0.0.0.1 maps to ::1, so the IPv4 to
// IPv6 conversion can be tried on loopback.
struct ZeroPrefix {
    // The prefix is set by a call that takes no socket or queue. The destructor calls the setter
    // again with null, and it also runs when an ASSERT leaves the test early.
    ZeroPrefix()
    {
        in6_addr zero = {};
        yarx_net_set_ipv6_prefix(&zero);
    }
    ~ZeroPrefix() { yarx_net_set_ipv6_prefix(nullptr); }
};

// Takes texts of both families: a colon marks an IPv6 address, for which 28 bytes are expected
// instead of 16.
sockaddr_storage v4_text(const char *text, int port)
{
    sockaddr_storage ss = {};
    EXPECT_EQ(yarx_ip_sk_addr_from_string((sockaddr *)&ss, text, port), strchr(text, ':') ? 28 : 16);
    return ss;
}

TEST(SkIpSk, SendtoPicksTheSocketAndConvertsTheDestination)
{
    IoQueue q;
    ZeroPrefix prefix;
    Rec r4, r6;
    int s4 = lib_socket(AF_INET, SOCK_DGRAM), s6 = lib_socket(AF_INET6, SOCK_DGRAM);
    ASSERT_EQ(add_dgram(q.id, s4, r4), 0);
    ASSERT_EQ(add_dgram(q.id, s6, r6), 0);
    int p4 = bound(plain_socket(AF_INET, SOCK_DGRAM), AF_INET);
    int p6 = bound(plain_socket(AF_INET6, SOCK_DGRAM), AF_INET6);
    int port4 = port_of(sockname(p4)), port6 = port_of(sockname(p6));
    sockaddr_storage to4 = loopback(AF_INET, port4), to6 = loopback(AF_INET6, port6);
    sockaddr_storage mapped = v4_text("::ffff:127.0.0.1", port4), one = v4_text("0.0.0.1", port6);
    sockaddr_storage doc = v4_text("2001:db8::1", port6);
    sockaddr_storage unix_dest = {};
    unix_dest.ss_family = AF_UNIX;
    // A pair lists its IPv4 socket first and its IPv6 socket second, with -1 for one that is
    // absent. The rows with one socket force a conversion, and those that cannot be served end in
    // EINVAL.
    struct Case {
        const char *what;
        ip_sk pair;
        const sockaddr_storage *dest;
        int peer;     // the plain socket it reaches, -1: refused
        int from;     // the library socket it leaves by
    } cases[] = {
        {"IPv4 by the IPv4 socket", {s4, s6}, &to4, p4, s4},
        {"IPv6 by the IPv6 socket", {s4, s6}, &to6, p6, s6},
        {"IPv4-mapped by the IPv4 socket", {s4, -1}, &mapped, p4, s4},
        {"IPv4 through the prefix by the IPv6 socket", {-1, s6}, &one, p6, s6},
        {"IPv6 without an IPv4 form", {s4, -1}, &doc, -1, -1},
        {"no socket", {-1, -1}, &to4, -1, -1},
        {"another family", {s4, s6}, &unix_dest, -1, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The payload is the name of the case, so a datagram left over from another row would not
        // match.
        std::string d = c.what;
        int64_t r = yarx_ip_sk_sendto(&c.pair, d.data(), d.size(), 0, (const sockaddr *)c.dest);
        if (c.peer < 0) {
            EXPECT_EQ(errno_after(r), EINVAL);
            continue;
        }
        ASSERT_EQ(r, (int64_t)d.size());
        char buf[128];
        sockaddr_storage from;
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(c.peer, buf, sizeof buf, 0, (sockaddr *)&from, &flen);
        ASSERT_EQ(n, (ssize_t)d.size());
        EXPECT_EQ(std::string(buf, (size_t)n), d);
        // The sender's address shows which of the two library sockets the datagram left by, which
        // the payload alone could not tell.
        EXPECT_EQ(std::string((const char *)&from, flen), name_of(c.from));
    }
    close(p4);
    close(p6);
    EXPECT_EQ(yarx_close(s4), 0);
    EXPECT_EQ(yarx_close(s6), 0);
}

TEST(SkIpSk, ConnectPicksTheSocketAndConvertsTheDestination)
{
    IoQueue q;
    ZeroPrefix prefix;
    sockaddr_storage a4, a6;
    int l4 = plain_listener(AF_INET, 4, &a4), l6 = plain_listener(AF_INET6, 4, &a6);
    sockaddr_storage mapped = v4_text("::ffff:127.0.0.1", port_of(a4)), one = v4_text("0.0.0.1", port_of(a6));
    struct Case {
        const char *what;
        int af;               // the family of the pair's one socket
        const sockaddr_storage *dest;
        int listener;
    } cases[] = {
        {"IPv4-mapped by the IPv4 socket", AF_INET, &mapped, l4},
        {"IPv4 through the prefix by the IPv6 socket", AF_INET6, &one, l6},
        {"IPv6 by the IPv6 socket", AF_INET6, &a6, l6},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Rec rec;
        int s = lib_socket(c.af, SOCK_STREAM, false);
        ASSERT_EQ(add_stream(q.id, s, rec, 0), 0);
        // Only the side matching the socket's family is filled, so a destination of the other
        // family has to be converted before the connect can work.
        ip_sk pair = {c.af == AF_INET ? s : -1, c.af == AF_INET6 ? s : -1};
        ASSERT_EQ(yarx_mpq_ip_sk_connect(&pair, (const sockaddr *)c.dest, 10000), 0);
        // Accepting on the listener named in the row proves that the converted address and port
        // were right. The single writable event then shows the connect ended without an error.
        int a = accept4(c.listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(a, 0);
        ASSERT_TRUE(eventually([&] { return !rec.evs().empty(); }));
        EXPECT_EQ(rec.evs(), std::vector<int>{YARX_FD_WRITABLE});
        close(a);
        EXPECT_EQ(yarx_close(s), 0);
    }
    // With neither socket present there is nothing to connect, and the call fails at once with
    // EINVAL.
    ip_sk none = {-1, -1};
    EXPECT_EQ(errno_after(yarx_mpq_ip_sk_connect(&none, (const sockaddr *)&a4, 1000)), EINVAL);
    close(l4);
    close(l6);
}

} // namespace
