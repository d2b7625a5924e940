// The completion port: completion-style I/O for the queues on epoll.
//
// One port per I/O queue: an epoll fd, an eventfd doorbell, a FIFO of
// completion packets and an in-wait flag. Beside the ports, one process-wide
// table of associated handles indexed by fd number. An operation is issued
// with an overlapped record (port_ov) that the issuer owns; it is tried at
// once, and what cannot finish is parked on its handle until epoll reports
// readiness to the port's waiter, which retries it. Every finished operation,
// at once or later, becomes one packet in the port's FIFO; port_wait hands
// the packets to the port's one waiting thread.
//
// Handles. Regular files and block devices are synchronous: their
// operations run at once (pread/pwrite at the record's offset) and never
// park. So are files that epoll refuses (character devices without poll,
// such as /dev/null), with read/write. Anything else is switched to
// O_NONBLOCK and registered edge-triggered: EPOLLIN always (with EPOLLPRI and
// EPOLLRDHUP for TCP sockets), EPOLLOUT only while a write or connect is
// parked. The epoll data word carries the
// handle's generation and fd, so events harvested before a detach or close
// are recognised as stale and ignored.
//
// Invariants.
// - A handle is associated (h->port != null) with exactly one port and is
//   then on that port's handle list; both change together, under the handle
//   lock and the port lock.
// - A record is in at most one place: parked on its handle's reads or writes
//   (FIFO order), or queued in its port's FIFO, or with its owner. From the
//   issue until the packet is taken (or the issue returned an error) the
//   record belongs to the port and must not be touched or freed.
// - Only the head of a parked list is ever retried; an operation issued
//   while others of its direction are parked is parked behind them, so
//   operations of one direction on one handle never overtake each other.
// - A stream write finishes only when all its bytes are taken (or it fails).
// - h->out_armed == 1 exactly while the writes list is not empty.
// - h->in_ready == 0 only after an input attempt found the handle drained
//   (EAGAIN, or a short read of a TCP socket) and before epoll reported
//   input again; reads issued meanwhile park without a system call. Once a
//   report told of the peer's end, an error or urgent data (EPOLLRDHUP,
//   EPOLLHUP, EPOLLERR, EPOLLPRI), which may stand behind the data a short
//   read took and are reported only once, only EAGAIN clears it.
// - The generation changes at every detach and close; a registration is
//   made with the current one.
// - rung == 1: the doorbell has been, or is about to be, written and the
//   waiter has not read it yet; pushers ring only while in_wait && !rung.
//
// Lock order: a caller's lock (the fd lock) before the handle lock before
// the port lock. The port never calls out while holding either; blocking
// work of synchronous handles and close(2) run under the handle lock.
// One thread at a time may wait on a port (its queue's thread); any thread
// may issue, post, detach or close.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "lib/base/list.h"
#include "os/linux/kernel/thread.h"

// Issue result: parked, the completion comes through the port. Not an errno.
#define PORT_PENDING (-997)

// Packets taken per epoll harvest, and the most a queue takes per wait.
#define PORT_MAX_ENTRIES 64
// A waiter that keeps finding packets queued looks at readiness once in this
// many waits, not at every one.
#define PORT_LOOK_EVERY 8

// Handles are fds below this; association of a larger one fails (EMFILE).
#define PORT_FD_LIMIT (1 << 24)

enum port_op : int32_t {
    PORT_OP_READ = 1, // read (recv on sockets), pread on seekable files
    PORT_OP_WRITE,    // write (send on sockets), pwrite on seekable files
    PORT_OP_RECVFROM, // one datagram with its sender; truncated: -EMSGSIZE
    PORT_OP_SENDTO,   // to addr (or the connected peer when addr is null)
    PORT_OP_ACCEPT,   // accept4(SOCK_CLOEXEC): bytes is the new fd
    PORT_OP_CONNECT,  // non-blocking connect to addr: bytes 0
    PORT_OP_FLUSH,    // a write of nothing: bytes 0 once the writes before it
                      // are done, without a system call
};

// A packet in a port's FIFO: inside a record, a posted packet, or a mark.
#define PORT_PKT_OV 0
#define PORT_PKT_POSTED 1
#define PORT_PKT_MARK 2
struct port_pkt {
    list_head link;
    int32_t posted; // PORT_PKT_*
};

// A packet its owner keeps (a queue's wake marker): posting it allocates
// nothing, so it cannot fail. A mark is queued at most once; posting it while
// it is queued does nothing, so posts before it is taken fold into one. The
// owner keeps it alive until it is taken or the port is destroyed.
struct port_mark {
    port_pkt pkt;
    uintptr_t key;
    void *ov;
    int32_t queued; // under the port's lock
};

// The overlapped record. The issuer fills the request part (the rest may be
// left zero) and keeps the record alive until its completion is taken.
struct port_ov {
    // The request.
    int32_t op;            // port_op; 0 is refused (EINVAL)
    int32_t flags;         // MSG_* flags of socket operations
    void *buf;             // data to write, or room to read into
    size_t len;
    uint64_t offset;       // file position on seekable synchronous handles
    struct sockaddr *addr; // RECVFROM, ACCEPT: the peer goes here;
                           // SENDTO, CONNECT: the destination
    socklen_t *addrlen;    // RECVFROM, ACCEPT: room in, length out;
                           // SENDTO, CONNECT: the destination's length
    // The result, set when the operation finished: status 0 or -errno; bytes
    // transferred (a failed stream write: the bytes taken before the error).
    int32_t status;
    int64_t bytes;
    // Owned by the port while issued.
    uintptr_t key;   // the handle's key when the operation finished
    port_pkt pkt;    // parked list or FIFO
    size_t done;     // bytes of a write taken so far
    int32_t started; // a connect has been started
};

// What port_wait hands out. For an operation ov is its record and
// key/bytes/status are its key and result; for a posted packet, what was
// posted.
struct port_entry {
    uintptr_t key;
    void *ov;
    int64_t bytes;
    int32_t status;
};

struct port {
    int epfd;
    int bell;        // eventfd, non-blocking, registered level-triggered
    os_lock lock;    // guards everything below
    list_head fifo;  // port_pkt, oldest first
    list_head handles;
    int32_t in_wait; // the waiter is, or is about to be, in epoll_wait
    int32_t rung;
    int32_t parked;  // operations parked on this port's handles (atomic)
    int32_t unlooked; // the waiter's: waits that took packets without a look at
                      // readiness since the last look (PORT_LOOK_EVERY at first)
};

// A new port: 0 and *out, or -errno.
int port_create(port **out);
// Detaches every handle still associated (their parked operations are
// cancelled into the FIFO), drops every packet still queued (closing a socket
// accepted into one, which nobody could learn of), closes the port's fds and
// frees it. No thread may be waiting on it.
void port_destroy(port *p);

// Associates fd with p under key: 0; -EBADF (not an open fd), -EEXIST
// (associated already), -EMFILE (fd too large), -ENOMEM, or the failure of
// fcntl or epoll_ctl.
int port_associate(port *p, int fd, uintptr_t key);
// Ends the association without closing fd: its parked operations complete
// with -ECANCELED. 0, or -ENOENT when fd is not associated. fd stays
// O_NONBLOCK.
int port_detach(int fd);
// Detaches fd when it is associated, then closes it, all under the handle
// lock: 0 or -errno of close(2). fd must be closed only this way while it is
// associated: its number may be reused the moment close(2) returns.
int port_close(int fd);

// Issues ov on fd: bytes done at once (always with a packet queued),
// PORT_PENDING (parked), or -errno with nothing queued (-EBADF when fd is
// not associated, -EINVAL for an unknown op).
int64_t port_issue(int fd, port_ov *ov);

// A stream socket's send straight from the caller's buffer, tried only
// while nothing of fd's is parked on the write side (so it overtakes
// nothing): the bytes the socket took at once (0 when it took none or
// nothing was tried), or -errno (-EBADF when fd is not associated). No
// packet is queued.
int64_t port_send_now(int fd, const void *buf, size_t len, int flags);

// Queues a packet {key, ov, bytes, status 0}: 0 or -ENOMEM.
int port_post(port *p, uintptr_t key, void *ov, int64_t bytes);

void port_mark_init(port_mark *m, uintptr_t key, void *ov);
// Queues the mark as a packet {key, ov, 0, status 0}: true when this call
// queued it, false when it was queued already.
bool port_post_mark(port *p, port_mark *m);

// Takes up to max packets (max >= 1); when none is queued, waits up to ms
// milliseconds (negative: no limit) for readiness or a packet, retrying the
// parked operations that became ready. While operations are parked, a wait
// with ms 0 that finds none queued first looks at readiness without
// blocking, and so does any wait that finds packets queued when
// PORT_LOOK_EVERY waits in a row took packets without a look, so a FIFO that
// never runs dry cannot starve them. Returns the number taken (0: time-out),
// or -errno when epoll_wait fails.
int port_wait(port *p, port_entry *entries, int max, int64_t ms);
