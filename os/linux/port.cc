#include "os/linux/port.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "os/linux/kernel/clock.h"
#include "yarx.h"

// One slot per fd number. Slots live in chunks that are never freed, so a
// slot found by number stays valid memory whatever happens to the fd.
struct port_handle {
    os_lock lock; // owner-checked; guards every field below but fd
    port *owner;  // null while not associated
    uintptr_t key;
    uint32_t gen;
    uint8_t sync;      // not on epoll: operations run at once
    uint8_t seekable;  // pread/pwrite at the record's offset
    uint8_t socket;    // send/recv, MSG_NOSIGNAL
    uint8_t out_armed; // EPOLLOUT registered
    uint8_t drains;    // a TCP socket: a short read took all there was
    uint8_t in_ready;  // input may be waiting: cleared when a read found the handle drained,
                       // set by every input report epoll gives after that
    uint8_t in_final;  // a report told of the peer's end, an error or urgent data,
                       // which no later report repeats: short reads no longer clear in_ready
    list_head reads;   // parked port_ov, oldest first
    list_head writes;
    list_head link; // on owner->handles, under the owner's lock
    int fd;
};

struct posted_pkt {
    port_pkt pkt;
    uintptr_t key;
    void *ov;
    int64_t bytes;
};

#define CHUNK_SHIFT 8
#define CHUNK_SLOTS (1 << CHUNK_SHIFT)

static port_handle *chunks[PORT_FD_LIMIT >> CHUNK_SHIFT];

// The epoll data word of the doorbell; its fd half is beyond every handle.
static const uint64_t BELL_WORD = ~0ull;

static inline uint64_t data_word(uint32_t gen, int fd) { return (uint64_t)gen << 32 | (uint32_t)fd; }

static port_handle *handle_of(int fd)
{
    if ((unsigned)fd >= PORT_FD_LIMIT)
        return nullptr;
    port_handle *c = __atomic_load_n(&chunks[fd >> CHUNK_SHIFT], __ATOMIC_ACQUIRE);
    return c ? &c[fd & (CHUNK_SLOTS - 1)] : nullptr;
}

static port_handle *handle_make(int fd)
{
    port_handle **slot = &chunks[fd >> CHUNK_SHIFT];
    port_handle *c = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!c) {
        c = (port_handle *)yarx_calloc(CHUNK_SLOTS, sizeof *c);
        if (!c)
            return nullptr;
        int base = fd & ~(CHUNK_SLOTS - 1);
        for (int i = 0; i < CHUNK_SLOTS; i++) {
            os_lock_init(&c[i].lock);
            list_init(&c[i].reads);
            list_init(&c[i].writes);
            list_mark_unlinked(&c[i].link);
            c[i].fd = base + i;
        }
        port_handle *seen = nullptr;
        if (!__atomic_compare_exchange_n(slot, &seen, c, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            for (int i = 0; i < CHUNK_SLOTS; i++)
                os_lock_destroy(&c[i].lock);
            yarx_free(c);
            c = seen;
        }
    }
    return &c[fd & (CHUNK_SLOTS - 1)];
}

static inline port_ov *ov_of(list_head *l) { return container_of(container_of(l, port_pkt, link), port_ov, pkt); }

static void ring(port *p)
{
    uint64_t one = 1;
    while (write(p->bell, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Port lock held: queues a packet; true when the caller must ring, which is
// only when the waiter sleeps and nobody rang yet.
static bool enqueue(port *p, port_pkt *k)
{
    list_add_tail(&k->link, &p->fifo);
    bool must_ring = p->in_wait && !p->rung;
    if (must_ring)
        p->rung = 1;
    return must_ring;
}

static void push(port *p, port_pkt *k)
{
    os_lock_lock(&p->lock);
    bool must_ring = enqueue(p, k);
    os_lock_unlock(&p->lock);
    if (must_ring)
        ring(p);
}

// Handle lock held. The record is the port's (and then the waiter's) from
// here: nothing may read it after the push.
static void finish(port_handle *h, port_ov *ov)
{
    ov->key = h->key;
    ov->pkt.posted = PORT_PKT_OV;
    push(h->owner, &ov->pkt);
}

/* ---- attempts ----
 * Each either finishes the record (status and bytes set) or says that it
 * would block; synchronous handles never block. */

// TRY_TRUNCATED: a datagram longer than the room was taken and dropped; it
// completes with -EMSGSIZE through the port like any finished operation,
// also when that happened at once (the datagram is gone either way).
enum { TRY_DONE, TRY_AGAIN, TRY_TRUNCATED };

static inline int done_ok(port_ov *ov, int64_t n)
{
    ov->status = 0;
    ov->bytes = n;
    return TRY_DONE;
}

static inline int done_err(port_ov *ov, int err, int64_t n)
{
    ov->status = -err;
    ov->bytes = n;
    return TRY_DONE;
}

static inline bool would_block(const port_handle *h, int e) { return !h->sync && (e == EAGAIN || e == EWOULDBLOCK); }

static int try_read(port_handle *h, int fd, port_ov *ov)
{
    for (;;) {
        ssize_t n;
        if (h->seekable)
            n = pread(fd, ov->buf, ov->len, (off_t)ov->offset);
        else if (h->socket)
            n = recv(fd, ov->buf, ov->len, ov->flags | MSG_DONTWAIT);
        else
            n = read(fd, ov->buf, ov->len);
        if (n >= 0) {
            // Edge-triggered epoll reports every later arrival, so the next
            // read need not try before it does.
            if (h->drains && !h->in_final && n > 0 && (size_t)n < ov->len && !ov->flags)
                h->in_ready = 0;
            return done_ok(ov, n);
        }
        int e = errno;
        if (e == EINTR)
            continue;
        return would_block(h, e) ? TRY_AGAIN : done_err(ov, e, 0);
    }
}

static int try_write(port_handle *h, int fd, port_ov *ov)
{
    bool to = ov->op == PORT_OP_SENDTO && ov->addr && ov->addrlen;
    for (;;) {
        const char *b = (const char *)ov->buf + ov->done;
        size_t left = ov->len - ov->done;
        ssize_t n;
        if (h->seekable)
            n = pwrite(fd, b, left, (off_t)(ov->offset + ov->done));
        else if (to)
            n = sendto(fd, b, left, ov->flags | MSG_NOSIGNAL | MSG_DONTWAIT, ov->addr, *ov->addrlen);
        else if (h->socket)
            n = send(fd, b, left, ov->flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        else
            n = write(fd, b, left);
        if (n < 0) {
            int e = errno;
            if (e == EINTR)
                continue;
            if (would_block(h, e))
                return TRY_AGAIN;
            // A synchronous write that failed part way reports what it wrote.
            if (h->sync && ov->done)
                return done_ok(ov, (int64_t)ov->done);
            return done_err(ov, e, (int64_t)ov->done);
        }
        ov->done += (size_t)n;
        if (ov->done >= ov->len)
            return done_ok(ov, (int64_t)ov->len);
        // A short write on a non-blocking handle means its buffer is full:
        // the next try is worth making only after the next EPOLLOUT.
        if (!h->sync)
            return TRY_AGAIN;
        if (n == 0)
            return done_ok(ov, (int64_t)ov->done);
    }
}

static int try_recvfrom(port_handle *h, int fd, port_ov *ov)
{
    struct iovec iov = {ov->buf, ov->len};
    struct msghdr m = {};
    bool named = ov->addr && ov->addrlen;
    m.msg_name = named ? ov->addr : nullptr;
    m.msg_namelen = named ? *ov->addrlen : 0;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    for (;;) {
        ssize_t n = recvmsg(fd, &m, ov->flags | MSG_DONTWAIT);
        if (n >= 0) {
            if (named)
                *ov->addrlen = m.msg_namelen;
            // The rest of a datagram that did not fit is gone: a failure.
            if (m.msg_flags & MSG_TRUNC) {
                done_err(ov, EMSGSIZE, n);
                return TRY_TRUNCATED;
            }
            return done_ok(ov, n);
        }
        int e = errno;
        if (e == EINTR)
            continue;
        return would_block(h, e) ? TRY_AGAIN : done_err(ov, e, 0);
    }
}

static int try_accept(port_handle *h, int fd, port_ov *ov)
{
    bool named = ov->addr && ov->addrlen;
    for (;;) {
        int c = accept4(fd, named ? ov->addr : nullptr, named ? ov->addrlen : nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            return done_ok(ov, c);
        int e = errno;
        // A connection that failed before it was taken (reset or aborted by
        // its peer, or a network error pending on it) says nothing about the
        // listening socket: take the next one.
        if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT ||
            e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH)
            continue;
        return would_block(h, e) ? TRY_AGAIN : done_err(ov, e, 0);
    }
}

static int try_connect(port_handle *h, int fd, port_ov *ov)
{
    if (!ov->started) {
        // The end an unconnected socket reports is not the connection's.
        h->in_final = 0;
        if (connect(fd, ov->addr, ov->addrlen ? *ov->addrlen : 0) == 0)
            return done_ok(ov, 0);
        int e = errno;
        // An interrupted connect goes on in the background, as one in progress.
        if ((e != EINPROGRESS && e != EINTR) || h->sync)
            return done_err(ov, e, 0);
        ov->started = 1;
        return TRY_AGAIN;
    }
    // Retried on EPOLLOUT, EPOLLERR or EPOLLHUP. A report harvested from
    // before the connect began (an unconnected socket reports EPOLLHUP when
    // it is registered) does not end it: without an error, only a socket
    // that has a peer is connected.
    int err = 0;
    socklen_t l = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) < 0)
        return done_err(ov, errno, 0);
    if (err)
        return done_err(ov, err, 0);
    struct sockaddr_storage peer;
    socklen_t pl = sizeof peer;
    if (getpeername(fd, (struct sockaddr *)&peer, &pl) == 0)
        return done_ok(ov, 0);
    return errno == ENOTCONN ? TRY_AGAIN : done_err(ov, errno, 0);
}

static inline bool is_write_side(int op)
{
    return op == PORT_OP_WRITE || op == PORT_OP_SENDTO || op == PORT_OP_CONNECT || op == PORT_OP_FLUSH;
}

static int try_input(port_handle *h, int fd, port_ov *ov)
{
    switch (ov->op) {
    case PORT_OP_READ:
        return try_read(h, fd, ov);
    case PORT_OP_RECVFROM:
        return try_recvfrom(h, fd, ov);
    default:
        return try_accept(h, fd, ov);
    }
}

static int attempt(port_handle *h, int fd, port_ov *ov)
{
    if (ov->op == PORT_OP_FLUSH)
        return done_ok(ov, 0);
    if (is_write_side(ov->op))
        return ov->op == PORT_OP_CONNECT ? try_connect(h, fd, ov) : try_write(h, fd, ov);
    // Known drained: the system call would only say so again.
    if (!h->in_ready)
        return TRY_AGAIN;
    int a = try_input(h, fd, ov);
    if (a == TRY_AGAIN)
        h->in_ready = 0;
    return a;
}

/* ---- parking and readiness ---- */

// The input reports a handle is registered for. A TCP socket also asks for
// the peer's end and urgent data, so that a report says when a short read
// may have left them behind.
static inline uint32_t in_events(const port_handle *h)
{
    return h->drains ? EPOLLIN | EPOLLPRI | EPOLLRDHUP : EPOLLIN;
}

static int set_out(port_handle *h, bool out)
{
    struct epoll_event ev = {};
    ev.events = in_events(h) | EPOLLET | (out ? EPOLLOUT : 0u);
    ev.data.u64 = data_word(h->gen, h->fd);
    if (epoll_ctl(h->owner->epfd, EPOLL_CTL_MOD, h->fd, &ev) < 0)
        return -errno;
    h->out_armed = out;
    return 0;
}

static int64_t park(port_handle *h, port_ov *ov, list_head *q)
{
    // Registering EPOLLOUT checks readiness at once, so a buffer that
    // drained since the failed try still produces an event.
    if (q == &h->writes && !h->out_armed) {
        int r = set_out(h, true);
        if (r < 0)
            return r;
    }
    ov->pkt.posted = PORT_PKT_OV;
    list_add_tail(&ov->pkt.link, q);
    __atomic_add_fetch(&h->owner->parked, 1, __ATOMIC_RELAXED);
    return PORT_PENDING;
}

static void unpark(port_handle *h, port_ov *ov)
{
    list_del(&ov->pkt.link);
    __atomic_sub_fetch(&h->owner->parked, 1, __ATOMIC_RELAXED);
}

static void retry(port_handle *h, list_head *q)
{
    while (!list_empty(q)) {
        port_ov *ov = ov_of(q->next);
        if (attempt(h, h->fd, ov) == TRY_AGAIN)
            break;
        unpark(h, ov);
        finish(h, ov);
    }
}

// Handle lock held, h associated: ends the association. The parked
// operations complete with -ECANCELED before the number can be reused.
static void unhook(port_handle *h)
{
    port *p = h->owner;
    if (!h->sync)
        epoll_ctl(p->epfd, EPOLL_CTL_DEL, h->fd, nullptr);
    list_head *lists[2] = {&h->reads, &h->writes};
    for (list_head *q : lists) {
        while (!list_empty(q)) {
            port_ov *ov = ov_of(q->next);
            unpark(h, ov);
            ov->status = -ECANCELED;
            ov->bytes = (int64_t)ov->done;
            finish(h, ov);
        }
    }
    h->out_armed = 0;
    h->gen++;
    os_lock_lock(&p->lock);
    list_del(&h->link);
    os_lock_unlock(&p->lock);
    h->owner = nullptr;
    h->key = 0;
}

/* ---- the interface ---- */

int port_create(port **out)
{
    port *p = (port *)yarx_calloc(1, sizeof *p);
    if (!p)
        return -ENOMEM;
    p->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (p->epfd < 0) {
        int e = errno;
        yarx_free(p);
        return -e;
    }
    p->bell = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = BELL_WORD;
    if (p->bell < 0 || epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->bell, &ev) < 0) {
        int e = errno;
        if (p->bell >= 0)
            close(p->bell);
        close(p->epfd);
        yarx_free(p);
        return -e;
    }
    os_lock_init(&p->lock);
    list_init(&p->fifo);
    list_init(&p->handles);
    p->unlooked = PORT_LOOK_EVERY;
    *out = p;
    return 0;
}

void port_destroy(port *p)
{
    for (;;) {
        os_lock_lock(&p->lock);
        port_handle *h = list_empty(&p->handles) ? nullptr : container_of(p->handles.next, port_handle, link);
        os_lock_unlock(&p->lock);
        if (!h)
            break;
        // The slot outlives everything; it may have been detached meanwhile.
        os_lock_lock(&h->lock);
        if (h->owner == p)
            unhook(h);
        os_lock_unlock(&h->lock);
    }
    os_lock_lock(&p->lock);
    while (!list_empty(&p->fifo)) {
        port_pkt *k = container_of(p->fifo.next, port_pkt, link);
        list_del(&k->link);
        if (k->posted == PORT_PKT_MARK) {
            container_of(k, port_mark, pkt)->queued = 0;
        } else if (k->posted == PORT_PKT_POSTED) {
            yarx_free(container_of(k, posted_pkt, pkt));
        } else {
            // Nobody can learn of a socket accepted into a dropped packet.
            port_ov *ov = container_of(k, port_ov, pkt);
            if (ov->op == PORT_OP_ACCEPT && ov->status == 0)
                close((int)ov->bytes);
        }
    }
    os_lock_unlock(&p->lock);
    close(p->bell);
    close(p->epfd);
    os_lock_destroy(&p->lock);
    yarx_free(p);
}

// A TCP read stops short only at the end of what is queued (or at an urgent
// mark, which EPOLLPRI tells); a Unix stream also stops between writers and a
// pipe at each packet of a packet-mode writer, so those are never drained.
static bool is_tcp(int fd)
{
    int proto = 0;
    socklen_t len = sizeof proto;
    return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) == 0 && proto == IPPROTO_TCP;
}

int port_associate(port *p, int fd, uintptr_t key)
{
    if (fd < 0)
        return -EBADF;
    if (fd >= PORT_FD_LIMIT)
        return -EMFILE;
    struct stat st;
    if (fstat(fd, &st) < 0)
        return -errno;
    port_handle *h = handle_make(fd);
    if (!h)
        return -ENOMEM;
    os_lock_lock(&h->lock);
    int r = 0;
    if (h->owner) {
        r = -EEXIST;
        goto out;
    }
    h->seekable = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
    h->sync = h->seekable;
    h->socket = S_ISSOCK(st.st_mode);
    h->drains = h->socket && is_tcp(fd);
    h->out_armed = 0;
    if (!h->sync) {
        struct epoll_event ev = {};
        ev.events = in_events(h) | EPOLLET;
        ev.data.u64 = data_word(h->gen, fd);
        if (epoll_ctl(p->epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
            // epoll refuses only files that never block: run them at once.
            if (errno != EPERM) {
                r = -errno;
                goto out;
            }
            h->sync = 1;
        } else {
            int fl = fcntl(fd, F_GETFL);
            if (fl < 0 || (!(fl & O_NONBLOCK) && fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)) {
                r = -errno;
                epoll_ctl(p->epfd, EPOLL_CTL_DEL, fd, nullptr);
                goto out;
            }
        }
    }
    h->in_ready = 1;
    h->in_final = 0;
    h->owner = p;
    h->key = key;
    os_lock_lock(&p->lock);
    list_add_tail(&h->link, &p->handles);
    os_lock_unlock(&p->lock);
out:
    os_lock_unlock(&h->lock);
    return r;
}

int port_detach(int fd)
{
    port_handle *h = handle_of(fd);
    if (!h)
        return -ENOENT;
    os_lock_lock(&h->lock);
    int r = -ENOENT;
    if (h->owner) {
        unhook(h);
        r = 0;
    }
    os_lock_unlock(&h->lock);
    return r;
}

int port_close(int fd)
{
    port_handle *h = handle_of(fd);
    if (!h)
        return close(fd) < 0 ? -errno : 0;
    os_lock_lock(&h->lock);
    if (h->owner)
        unhook(h);
    int r = close(fd) < 0 ? -errno : 0;
    os_lock_unlock(&h->lock);
    return r;
}

int64_t port_issue(int fd, port_ov *ov)
{
    if (ov->op < PORT_OP_READ || ov->op > PORT_OP_FLUSH)
        return -EINVAL;
    port_handle *h = handle_of(fd);
    if (!h)
        return -EBADF;
    os_lock_lock(&h->lock);
    if (!h->owner) {
        os_lock_unlock(&h->lock);
        return -EBADF;
    }
    ov->status = 0;
    ov->bytes = 0;
    ov->done = 0;
    ov->started = 0;
    list_head *q = is_write_side(ov->op) ? &h->writes : &h->reads;
    int64_t r;
    int a;
    if (!list_empty(q)) {
        r = park(h, ov, q); // behind the parked ones: no overtaking
    } else if ((a = attempt(h, fd, ov)) == TRY_AGAIN) {
        r = park(h, ov, q);
    } else if (ov->status < 0 && a != TRY_TRUNCATED) {
        r = ov->status;
    } else {
        r = ov->bytes;
        finish(h, ov);
    }
    os_lock_unlock(&h->lock);
    return r;
}

int64_t port_send_now(int fd, const void *buf, size_t len, int flags)
{
    port_handle *h = handle_of(fd);
    if (!h)
        return -EBADF;
    os_lock_lock(&h->lock);
    int64_t r = 0;
    if (!h->owner) {
        r = -EBADF;
    } else if (h->socket && !h->seekable && !h->sync && list_empty(&h->writes)) {
        for (;;) {
            ssize_t n = send(fd, buf, len, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                r = n;
                break;
            }
            int e = errno;
            if (e == EINTR)
                continue;
            r = would_block(h, e) ? 0 : -e;
            break;
        }
    }
    os_lock_unlock(&h->lock);
    return r;
}

int port_post(port *p, uintptr_t key, void *ov, int64_t bytes)
{
    posted_pkt *k = (posted_pkt *)yarx_malloc(sizeof *k);
    if (!k)
        return -ENOMEM;
    k->pkt.posted = PORT_PKT_POSTED;
    k->key = key;
    k->ov = ov;
    k->bytes = bytes;
    push(p, &k->pkt);
    return 0;
}

void port_mark_init(port_mark *m, uintptr_t key, void *ov)
{
    m->pkt.posted = PORT_PKT_MARK;
    m->key = key;
    m->ov = ov;
    m->queued = 0;
}

bool port_post_mark(port *p, port_mark *m)
{
    os_lock_lock(&p->lock);
    bool post = !m->queued;
    bool must_ring = false;
    if (post) {
        m->queued = 1;
        must_ring = enqueue(p, &m->pkt);
    }
    os_lock_unlock(&p->lock);
    if (must_ring)
        ring(p);
    return post;
}

// Takes up to max packets. With enter and nothing taken, marks the waiter
// as in the wait under the same lock, so a later push rings.
static int take(port *p, port_entry *e, int max, bool enter)
{
    list_head gone;
    list_init(&gone);
    int n = 0;
    os_lock_lock(&p->lock);
    while (n < max && !list_empty(&p->fifo)) {
        port_pkt *k = container_of(p->fifo.next, port_pkt, link);
        list_del(&k->link);
        if (k->posted == PORT_PKT_MARK) {
            port_mark *m = container_of(k, port_mark, pkt);
            e[n] = {m->key, m->ov, 0, 0};
            m->queued = 0;
        } else if (k->posted == PORT_PKT_POSTED) {
            posted_pkt *pp = container_of(k, posted_pkt, pkt);
            e[n] = {pp->key, pp->ov, pp->bytes, 0};
            list_add_tail(&k->link, &gone);
        } else {
            port_ov *ov = container_of(k, port_ov, pkt);
            e[n] = {ov->key, ov, ov->bytes, ov->status};
        }
        n++;
    }
    if (n == 0 && enter)
        p->in_wait = 1;
    os_lock_unlock(&p->lock);
    list_for_each_safe(l, next, &gone) yarx_free(container_of(l, posted_pkt, pkt.link));
    return n;
}

static void harvest(port *p, const struct epoll_event *evs, int n)
{
    for (int i = 0; i < n; i++) {
        uint64_t w = evs[i].data.u64;
        if (w == BELL_WORD) {
            uint64_t v;
            while (read(p->bell, &v, sizeof v) < 0 && errno == EINTR) {
            }
            os_lock_lock(&p->lock);
            p->rung = 0;
            os_lock_unlock(&p->lock);
            continue;
        }
        port_handle *h = handle_of((int)(uint32_t)w);
        if (!h)
            continue;
        uint32_t m = evs[i].events;
        os_lock_lock(&h->lock);
        // A stale event: detached or closed since epoll reported it.
        if (h->owner == p && h->gen == (uint32_t)(w >> 32)) {
            if (m & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
                h->in_ready = 1;
                if (m & (EPOLLPRI | EPOLLRDHUP | EPOLLERR | EPOLLHUP))
                    h->in_final = 1;
                retry(h, &h->reads);
            }
            if (m & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
                retry(h, &h->writes);
                if (list_empty(&h->writes) && h->out_armed)
                    set_out(h, false);
            }
        }
        os_lock_unlock(&h->lock);
    }
}

static int ms_left(const struct timespec &dl)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ns = (int64_t)(dl.tv_sec - now.tv_sec) * 1000000000 + (dl.tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return 0;
    int64_t ms = (ns + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

static int poll_epoll(port *p, struct epoll_event *evs, int timeout)
{
    int r;
    while ((r = epoll_wait(p->epfd, evs, PORT_MAX_ENTRIES, timeout)) < 0 && errno == EINTR) {
    }
    return r < 0 ? -errno : r;
}

int port_wait(port *p, port_entry *entries, int max, int64_t ms)
{
    if (max < 1)
        return -EINVAL;
    struct epoll_event evs[PORT_MAX_ENTRIES];
    // Look at readiness first when operations are parked: with the FIFO
    // empty only for ms 0 (a wait that blocks looks anyway), with packets
    // queued once the FIFO has been taken from often enough without a look,
    // so one that never runs dry cannot starve them.
    if (__atomic_load_n(&p->parked, __ATOMIC_RELAXED) > 0) {
        os_lock_lock(&p->lock);
        bool queued = !list_empty(&p->fifo);
        os_lock_unlock(&p->lock);
        if (queued ? p->unlooked >= PORT_LOOK_EVERY : ms == 0) {
            int r = poll_epoll(p, evs, 0);
            if (r < 0)
                return r;
            p->unlooked = 0;
            harvest(p, evs, r);
        }
    }
    int n = take(p, entries, max, false);
    if (n > 0) {
        p->unlooked++;
        return n;
    }
    if (ms == 0)
        return 0;
    struct timespec deadline = os_deadline_ms(ms < 0 ? 0 : ms);
    for (;;) {
        n = take(p, entries, max, true);
        if (n > 0) {
            p->unlooked++;
            return n;
        }
        int r;
        for (;;) {
            r = epoll_wait(p->epfd, evs, PORT_MAX_ENTRIES, ms < 0 ? -1 : ms_left(deadline));
            if (r >= 0 || errno != EINTR)
                break;
        }
        int e = errno;
        os_lock_lock(&p->lock);
        p->in_wait = 0;
        os_lock_unlock(&p->lock);
        if (r < 0)
            return -e;
        p->unlooked = 0;
        harvest(p, evs, r);
        n = take(p, entries, max, false);
        if (n > 0 || (ms >= 0 && ms_left(deadline) == 0))
            return n;
    }
}
