// Sockets on I/O queues: the socket ops of datagram, stream and listening
// fds, sending, connecting with a time-out, and listening.
//
// Layouts (all offsets 8-aligned):
//  - send request: the data, then at the first multiple of 8 after it the
//    tail: the 32-bit send flags; for a sendto, 8 bytes after the tail's
//    start, the 128-byte destination area and its 32-bit length. The
//    request's extra tells the op which tail it has: SK_TAIL_SEND,
//    SK_TAIL_SENDTO, or 0 (a plain yarx_write: no flags).
//  - peer area of a datagram fd (its extra area, right after the read
//    buffer): the sender's address (128 bytes), then its 32-bit length.
//  - read unit of a listening fd (FD_ACCEPT_UNIT bytes): the accepted socket
//    (stored by dispatch), the peer's address (128 bytes), its 32-bit
//    length. accept4 writes the address and length in place, so the first
//    SK_ACCEPT_REC bytes are the accept record the host receives.
//  - connect request: no data (cursor, end and extra 0); its room holds a
//    copy of the destination and its length, as the port reads them.
//
// Connect, listen and the sends run under the fd lock. A connect holds the
// connecting mark from before the fd is attached until its completion is
// processed; while it is set nothing is read and every send is queued, so no
// failure may leave it behind.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstring>

#include "kernel/fd/fd.h"
#include "kernel/mpq/mpq.h"
#include "lib/argv.h"
#include "lib/base/err.h"
#include "net/sk_io.h"
#include "net/sock.h"
#include "os/linux/port.h"

#define SK_ADDR_ROOM 128u
#define SK_TAIL_SEND 4u
#define SK_TAIL_SENDTO 144u
#define SK_TAIL_DEST 8u                       // destination area within the tail
#define SK_TAIL_DEST_LEN (SK_TAIL_DEST + SK_ADDR_ROOM)
#define SK_PEER_AREA (SK_ADDR_ROOM + 8u)      // a datagram fd's extra area
#define SK_ACCEPT_ADDR 8u                     // peer address within the read unit
#define SK_ACCEPT_LEN (SK_ACCEPT_ADDR + SK_ADDR_ROOM)
#define SK_ACCEPT_REC 144
#define SK_CONNECT_ROOM (SK_ADDR_ROOM + 8u)

static_assert(sizeof(socklen_t) == 4, "address lengths are 32-bit fields");
static_assert(SK_ACCEPT_LEN + 4 <= SK_ACCEPT_REC && SK_ACCEPT_REC <= FD_ACCEPT_UNIT, "accept record fits the unit");
static_assert(SK_TAIL_DEST_LEN + 4 <= SK_TAIL_SENDTO, "sendto tail holds its destination");

static inline char *align8(const void *p) { return (char *)(((uintptr_t)p + 7) & ~(uintptr_t)7); }

// The tail of a request whose data left ends at data + len: the end of the
// data does not move as a partial write advances the cursor.
static inline char *tail_of(const void *data, size_t len) { return align8((const char *)data + len); }

/* ---- the socket ops ---- */

int64_t __sk_recv_op(intptr_t sock, void *buf, size_t room, size_t extra, void *ov, uintptr_t argc, uintptr_t argv[])
{
    return fd_default_read(sock, buf, room, extra, ov, argc, argv);
}

int64_t __sk_recvfrom_op(intptr_t sock, void *buf, size_t room, size_t extra, void *ov, uintptr_t argc,
                         uintptr_t argv[])
{
    if (extra < SK_PEER_AREA)
        return fd_default_read(sock, buf, room, extra, ov, argc, argv);
    char *peer = align8((char *)buf + room);
    socklen_t *peer_len = (socklen_t *)(peer + SK_ADDR_ROOM);
    *peer_len = SK_ADDR_ROOM;
    port_ov *o = (port_ov *)ov;
    *o = port_ov{};
    o->op = PORT_OP_RECVFROM;
    o->buf = buf;
    o->len = room;
    o->addr = (sockaddr *)peer;
    o->addrlen = peer_len;
    return port_issue((int)sock, o);
}

int64_t __sk_accept_op(intptr_t sock, void *record, size_t room, size_t extra, void *ov, uintptr_t, uintptr_t[])
{
    char *rec = (char *)record;
    socklen_t *peer_len = (socklen_t *)(rec + SK_ACCEPT_LEN);
    *(intptr_t *)rec = -1;
    *peer_len = SK_ADDR_ROOM;
    port_ov *o = (port_ov *)ov;
    *o = port_ov{};
    o->op = PORT_OP_ACCEPT;
    o->addr = (sockaddr *)(rec + SK_ACCEPT_ADDR);
    o->addrlen = peer_len;
    int64_t r = port_issue((int)sock, o);
    if (r < 0)
        return r;
    *(intptr_t *)rec = (intptr_t)r;
    return FD_ACCEPT_UNIT;
}

// accept4 put the peer's address and length where the record has them.
int64_t __listen_sk_accept_transform(void *record, size_t len, uintptr_t, uintptr_t[])
{
    return len < FD_ACCEPT_UNIT ? -EINVAL : SK_ACCEPT_REC;
}

int64_t __sk_send_op(intptr_t sock, const void *data, size_t len, size_t extra, void *ov, uintptr_t, uintptr_t[])
{
    port_ov *o = (port_ov *)ov;
    *o = port_ov{};
    o->op = PORT_OP_WRITE;
    o->buf = (void *)data;
    o->len = len;
    if (extra >= SK_TAIL_SEND)
        o->flags = *(const int32_t *)tail_of(data, len);
    return port_issue((int)sock, o);
}

int64_t __sk_sendto_op(intptr_t sock, const void *data, size_t len, size_t extra, void *ov, uintptr_t argc,
                       uintptr_t argv[])
{
    if (extra < SK_TAIL_SENDTO)
        return __sk_send_op(sock, data, len, extra, ov, argc, argv);
    char *tail = tail_of(data, len);
    socklen_t *to_len = (socklen_t *)(tail + SK_TAIL_DEST_LEN);
    port_ov *o = (port_ov *)ov;
    *o = port_ov{};
    o->op = PORT_OP_SENDTO;
    o->flags = *(const int32_t *)tail;
    o->buf = (void *)data;
    o->len = len;
    // No destination: the connected peer.
    if (*to_len) {
        o->addr = (sockaddr *)(tail + SK_TAIL_DEST);
        o->addrlen = to_len;
    }
    return port_issue((int)sock, o);
}

/* ---- sending ---- */

// The request of a send the socket took whole at once: its completion, in
// the order of the fd's writes, reports the drained queue; nothing is sent.
static int64_t sk_sent_op(intptr_t sock, const void *, size_t, size_t, void *ov, uintptr_t, uintptr_t[])
{
    port_ov *o = (port_ov *)ov;
    *o = port_ov{};
    o->op = PORT_OP_FLUSH;
    return port_issue((int)sock, o);
}

// Fd lock held. to_len < 0: a send, without a destination.
static int64_t sk_send_any(fd_obj *fd, const void *data, size_t len, int flags, const sockaddr *to, int to_len)
{
    int r = fd_write_admit(fd, len);
    if (r < 0)
        return r;
    bool sendto = to_len >= 0;
    size_t tail_room = sendto ? SK_TAIL_SENDTO : SK_TAIL_SEND;
    // A stream send that overtakes nothing goes from the caller's buffer;
    // only what the socket did not take is copied. Its request comes first,
    // without room for data: memory short, nothing leaves; a send taken
    // whole needs no more, and its completion reports the drained queue.
    bool direct = !sendto && len && !(fd->flags & FD_F_DGRAM) && fd_write_idle(fd);
    fd_req *req = fd_req_alloc(direct ? 0 : len, tail_room);
    if (!req)
        return -ENOMEM;
    size_t taken = 0;
    if (direct) {
        int64_t n = port_send_now(fd_num(fd_handle(fd)), data, len, flags);
        if (n < 0) {
            fd_req_free(req);
            return n;
        }
        taken = (size_t)n;
        if (taken < len) {
            fd_req_free(req);
            req = fd_req_alloc(len - taken, tail_room);
            if (!req) {
                // Part of it went and the rest cannot be kept: the stream
                // ends here rather than go on with a gap.
                __fd_error(fd, -ENOMEM);
                return -ENOMEM;
            }
        }
    }
    size_t rest = len - taken;
    if (rest)
        memcpy(req->data, (const char *)data + taken, rest);
    char *tail = tail_of(req->data, rest);
    *(int32_t *)tail = flags;
    if (sendto) {
        if (to_len)
            memcpy(tail + SK_TAIL_DEST, to, (size_t)to_len);
        *(socklen_t *)(tail + SK_TAIL_DEST_LEN) = (socklen_t)to_len;
    }
    yarx_fd_write_fn issue = sendto ? __sk_sendto_op : taken && !rest ? sk_sent_op : __sk_send_op;
    r = fd_write_req(fd, req, issue);
    return r < 0 ? r : (int64_t)len;
}

static int64_t __sk_send(fd_obj *fd, const void *data, size_t len, int flags)
{
    return sk_send_any(fd, data, len, flags, nullptr, -1);
}

static int64_t __sk_sendto(fd_obj *fd, const void *data, size_t len, int flags, const sockaddr *to, int to_len)
{
    // The destination area holds 128 bytes.
    if (to_len < 0 || (unsigned)to_len > SK_ADDR_ROOM || (!to && to_len))
        return -EINVAL;
    return sk_send_any(fd, data, len, flags, to, to_len);
}

/* ---- connecting ---- */

static int64_t sk_connect_issue(intptr_t sock, const void *, size_t, size_t, void *ov, uintptr_t, uintptr_t[])
{
    return port_issue((int)sock, (port_ov *)ov);
}

// Fd lock held, the fd attached and marked: binds the wildcard address of the
// socket's family and issues the connect. 0, or a negated error number with
// nothing issued.
static int __sk_connect_ex(fd_obj *fd, const sockaddr *to, int len)
{
    int s = (int)fd_handle(fd);
    int family = 0;
    socklen_t fl = sizeof family;
    if (getsockopt(s, SOL_SOCKET, SO_DOMAIN, &family, &fl) < 0)
        return -errno;
    if (family != AF_INET && family != AF_INET6)
        return -EAFNOSUPPORT;
    // The port is left to the connect, which may take one that a closed
    // connection to another destination still holds; chosen by the bind, it
    // must be free of those too, and connects fail with EADDRINUSE once they
    // hold the ephemeral range (a busy client's TIME_WAIT connections).
    int one = 1;
    setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // An already bound socket fails here.
    if (yarx_ip_sk_bind_port_only(s, family, 0) < 0)
        return -errno;
    fd_req *req = fd_req_alloc(0, SK_CONNECT_ROOM);
    if (!req)
        return -ENOMEM;
    char *dest = req->data;
    socklen_t *dest_len = (socklen_t *)(dest + SK_ADDR_ROOM);
    memcpy(dest, to, (size_t)len);
    *dest_len = (socklen_t)len;
    req->cursor = req->end = nullptr;
    req->extra = 0;
    req->ov.op = PORT_OP_CONNECT;
    req->ov.addr = (sockaddr *)dest;
    req->ov.addrlen = dest_len;
    int64_t r = fd_req_start(fd, req, sk_connect_issue);
    if (r < 0 && r != PORT_PENDING) {
        fd_req_free(req);
        return (int)r;
    }
    return 0;
}

// Fd lock held.
static int sk_connect(fd_obj *fd, const sockaddr *to, int len, int timeout_ms)
{
    const uint32_t marks = FD_F_CONNECTING | FD_F_ENABLED;
    uint32_t was = fd->flags & marks;
    fd->flags |= marks;
    int r = __fd_enable(fd);
    if (r < 0) {
        // Not attached by this call (EEXIST: attached already, and maybe
        // connecting): the fd stays as it was.
        fd->flags = (fd->flags & ~marks) | was;
        return r;
    }
    // The time-out first: once the connect is issued it must be bounded, and
    // a timer that cannot be had then would leave it unbounded.
    r = __fd_set_connect_timer(fd, timeout_ms);
    if (r == 0) {
        r = __sk_connect_ex(fd, to, len);
        if (r < 0)
            fd_kill_connect_timer(fd);
    }
    if (r < 0) {
        // Attached with nothing to end the mark: undo the attach, so later
        // sends are refused rather than queued for a connect that never
        // completes.
        fd->flags &= ~FD_F_CONNECTING;
        __fd_disable(fd);
        return r;
    }
    return 0;
}

/* ---- listening ---- */

// Fd lock held.
static int __sk_listen_enable(fd_obj *fd, int backlog)
{
    // Only the accept op reads the listening fd's unit.
    if (fd->ops.read != __sk_accept_op)
        return -EINVAL;
    const uint32_t marks = FD_F_LISTENING | FD_F_ENABLED;
    uint32_t was = fd->flags & marks;
    if (listen((int)fd_handle(fd), backlog) < 0)
        return -errno;
    fd->flags |= marks;
    int r = __fd_enable(fd);
    if (r < 0)
        fd->flags = (fd->flags & ~marks) | was;
    return r;
}

/* ---- lookups ---- */

static int sk_listen(intptr_t sock, int backlog)
{
    fd_obj *fd;
    int r = fd_obj_get(sock, &fd);
    if (r < 0)
        return r;
    mpq *q = mpq_get_or_this(fd->owner_qid);
    if (!q) {
        fd_put(&fd->hdr);
        return -ESRCH;
    }
    os_lock_lock(&fd->lock);
    r = __sk_listen_enable(fd, backlog);
    os_lock_unlock(&fd->lock);
    mpq_put_unless_this(q);
    fd_put(&fd->hdr);
    return r;
}

static int sk_add(int qid, intptr_t sock, int enable, size_t max_packet, size_t extra, const fd_ops &ops,
                  uintptr_t argc, const uintptr_t *argv)
{
    mpq *q = mpq_get_or_this(qid);
    if (!q)
        return -ESRCH;
    int r = __mpq_add_fd(q, sock, enable, max_packet, extra, &ops, 0, argc, argv);
    mpq_put_unless_this(q);
    return r;
}

/* ---- exports ---- */


int yarx_mpq_add_dgram_socket(int qid, intptr_t sock, size_t max_packet, yarx_fd_data_fn data,
                                       yarx_fd_event_fn event, uintptr_t argc, ...)
{
    if (argc > FD_MAX_ARGS)
        return (int)err_ret(-E2BIG);
    ARGV_FROM_VARIADIC(argv, argc);
    fd_ops ops = {};
    ops.read = __sk_recvfrom_op;
    ops.write = __sk_sendto_op;
    ops.data = data;
    ops.event = event;
    return (int)err_ret(sk_add(qid, sock, 1, max_packet, SK_PEER_AREA, ops, argc, argv));
}

int yarx_mpq_add_stream_socket(int qid, intptr_t sock, int enable, size_t max_packet,
                                        yarx_fd_frame_fn frame, yarx_fd_data_fn data, yarx_fd_event_fn event,
                                        uintptr_t argc, ...)
{
    if (argc > FD_MAX_ARGS)
        return (int)err_ret(-E2BIG);
    ARGV_FROM_VARIADIC(argv, argc);
    fd_ops ops = {};
    ops.read = __sk_recv_op;
    ops.write = __sk_send_op;
    ops.frame = frame;
    ops.data = data;
    ops.event = event;
    return (int)err_ret(sk_add(qid, sock, enable, max_packet, 0, ops, argc, argv));
}

int yarx_mpq_add_listen_socket(int qid, intptr_t sock, int backlog, yarx_fd_data_fn accepted,
                                        yarx_fd_event_fn event, uintptr_t argc, ...)
{
    if (argc > FD_MAX_ARGS)
        return (int)err_ret(-E2BIG);
    ARGV_FROM_VARIADIC(argv, argc);
    fd_ops ops = {};
    ops.read = __sk_accept_op;
    ops.pre = __listen_sk_accept_transform;
    ops.data = accepted;
    ops.event = event;
    int r = sk_add(qid, sock, 0, FD_ACCEPT_UNIT, 0, ops, argc, argv);
    if (r < 0 || backlog == 0)
        return (int)err_ret(r);
    r = sk_listen(sock, backlog);
    if (r < 0) {
        // The caller learns of a failed attach: nothing stays registered
        // under the socket, which remains the caller's.
        fd_entry *e = fd_get(sock);
        if (e) {
            if (__fd_uninstall(e) == 0)
                fd_put(e);
            fd_put(e);
        }
    }
    return (int)err_ret(r);
}

int yarx_mpq_connect(intptr_t sock, const struct sockaddr *to, int len, int timeout_ms)
{
    fd_obj *fd;
    int r = fd_obj_get(sock, &fd);
    if (r < 0)
        return (int)err_ret(r);
    if (!to || len <= 0 || (unsigned)len > SK_ADDR_ROOM) {
        fd_put(&fd->hdr);
        return (int)err_ret(-EINVAL);
    }
    os_lock_lock(&fd->lock);
    r = sk_connect(fd, to, len, timeout_ms);
    os_lock_unlock(&fd->lock);
    fd_put(&fd->hdr);
    return (int)err_ret(r);
}

int yarx_mpq_listen(intptr_t sock, int backlog) { return (int)err_ret(sk_listen(sock, backlog)); }

int64_t yarx_send(intptr_t sock, const void *data, size_t len, int flags)
{
    fd_obj *fd;
    int64_t r = fd_obj_get(sock, &fd);
    if (r < 0)
        return err_ret(r);
    os_lock_lock(&fd->lock);
    r = __sk_send(fd, data, len, flags);
    os_lock_unlock(&fd->lock);
    fd_put(&fd->hdr);
    return err_ret(r);
}

int64_t yarx_sendto(intptr_t sock, const void *data, size_t len, int flags, const struct sockaddr *to,
                             int to_len)
{
    fd_obj *fd;
    int64_t r = fd_obj_get(sock, &fd);
    if (r < 0)
        return err_ret(r);
    os_lock_lock(&fd->lock);
    r = __sk_sendto(fd, data, len, flags, to, to_len);
    os_lock_unlock(&fd->lock);
    fd_put(&fd->hdr);
    return err_ret(r);
}

// The dual-stack pair sends and connects through the socket of the destination's family.
int64_t yarx_ip_sk_sendto(const ip_sk *sk, const void *data, size_t len, int flags, const struct sockaddr *dest)
{
    sockaddr_storage scratch;
    int sock, to_len;
    const sockaddr *to;
    int r = ip_sk_pick(sk, dest, &scratch, &sock, &to, &to_len);
    if (r < 0)
        return err_ret(r);
    return yarx_sendto(sock, data, len, flags, to, to_len);
}

int yarx_mpq_ip_sk_connect(const ip_sk *sk, const struct sockaddr *dest, int timeout_ms)
{
    sockaddr_storage scratch;
    int sock, to_len;
    const sockaddr *to;
    int r = ip_sk_pick(sk, dest, &scratch, &sock, &to, &to_len);
    if (r < 0)
        return (int)err_ret(r);
    return yarx_mpq_connect(sock, to, to_len, timeout_ms);
}

