// Fd objects: a handle bound to one I/O queue, found by handle value in the
// process-wide handle registry, with its input buffer, its write queue and
// the ops that move bytes.
//
// The registry holds fd objects and async-file contexts alike; both start
// with fd_entry. An fd object is one allocation: the record, argv, the input
// buffer (capacity bytes), the extra area (extra_size bytes).
//
// References: the registry holds one while the entry is installed, the
// owner queue's fd list one while the fd is attached, every operation issued
// on the port one until its completion is dispatched (or drained), every
// lookup one while it works. The destructor, at the last one, frees every
// request still in flight or queued.
//
// Invariants (fd lock held):
//  - handle is fixed while the fd is installed; it becomes -1 only after the
//    fd was uninstalled and detached, and the number is closed after that,
//    so nothing reaches a closed number through an fd.
//  - FD_F_READING is set exactly while read_ov belongs to the port (issued
//    and its completion not yet dispatched); the buffer is not compacted and
//    read_ov not reused meanwhile.
//  - Every issued request is in the in-flight tree until its completion is
//    dispatched. At most one of them is pending with the platform and not yet
//    known to be whole: pending_write, with write_inflight set. While it is
//    set nothing else is issued, so a remainder put back at the head of the
//    queue keeps the stream's order.
//  - wq_bytes is the sum of (end - cursor) over the queued requests.
//  - The handle is associated with the owner's port only while the fd is on
//    the owner's fd list (FD_F_ATTACHED, which mirrors qlink for readers
//    that hold only the fd lock): detaching ends the association, so the
//    host may close or reuse the number of a detached or deleted fd.
//
// Lock order: the fd lock (recursive), then the owner queue's fd-list lock,
// then the port's handle and port locks; the fd lock before a queue's
// call-queue lock; the fd lock before a timer's lock (the connect time-out
// never takes the fd lock from its timer callback). The registry's rwlock is
// a leaf.
//
// Reads, completions, input and output processing of one fd run on the
// owner queue's thread only; other threads change marks, attach, detach,
// issue or queue writes and queue processing calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/argv.h"
#include "lib/base/list.h"
#include "os/linux/kernel/thread.h"
#include "os/linux/port.h"
#include "yarx.h"

struct mpq;

// Marks (fd_obj.flags).
#define FD_F_CONNECTING 0x1u
#define FD_F_LISTENING 0x2u
#define FD_F_EOF 0x4u
#define FD_F_ENABLED 0x10u
#define FD_F_DGRAM 0x20u // a read of 0 bytes is an empty datagram, not the end
#define FD_F_ATTACHED 0x40u // on the owner's fd list (qlink's neighbours change under the list lock only)
#define FD_F_IN 0x100u
#define FD_F_OUT 0x200u
#define FD_F_READING 0x10000u
#define FD_F_HOST_READ 0x20000u  // the read op is the host's (no port packet of its own)
#define FD_F_HOST_WRITE 0x40000u

#define FD_KIND_AFILE 0
#define FD_KIND_FD 1

#define FD_MAX_ARGS ARGV_MAX_WORDS
#define FD_MIN_FRAMED_PACKET 1024
#define FD_MAX_PACKET 0x400000u
#define FD_MAX_EXTRA 4096u
#define FD_MAX_WRITE 0x8000000u  // one write, and the queued bytes of one fd
#define FD_COMPACT_ROOM 1024u
#define FD_COMPACT_TAIL 96u
// The read unit of a listening fd. Its completion's byte count is the
// accepted socket, which dispatch stores in the unit's first word.
#define FD_ACCEPT_UNIT 264

// Pre-delivery: the length to deliver, or negative to drop the frame.
typedef int64_t (*fd_pre_fn)(void *data, size_t len, uintptr_t argc, uintptr_t argv[]);

struct fd_ops {
    yarx_fd_read_fn read;
    yarx_fd_write_fn write;
    yarx_fd_frame_fn frame;
    fd_pre_fn pre;
    yarx_fd_data_fn data;
    yarx_fd_event_fn event;
};

// The registry header of every entry.
struct fd_entry {
    rb_node node; // keyed by handle, compared unsigned
    intptr_t handle;
    int32_t refs;
    int32_t kind;
    int32_t installed;         // in the registry: stored under its write lock, read atomically
    void (*dtor)(fd_entry *e); // at the last reference, before the free
};

// A write (or a connect, with no data: cursor = end = null). One allocation:
// the record, the data padded to 8, then extra bytes (a socket's send tail).
struct fd_req {
    rb_node node; // in-flight tree, keyed by &ov
    port_ov ov;
    fd_req *next; // queued writes
    char *cursor, *end;
    uint64_t extra;
    alignas(8) char data[];
};

struct fd_obj {
    fd_entry hdr;
    list_head qlink; // owner's fd list
    os_lock lock;    // recursive
    uint32_t flags;
    int32_t error;
    int32_t owner_qid;
    port_ov read_ov;
    int32_t connect_timer; // -1 for none
    uint64_t buf_size;     // max packet rounded up to 8
    uint64_t capacity;     // buf_size, doubled with a frame-size op
    char *base, *start, *end;
    uint64_t extra_size;
    rb_root inflight;
    int32_t write_inflight;
    fd_req *pending_write;
    fd_req *wq_head, *wq_tail;
    uint64_t wq_count, wq_bytes;
    fd_ops ops;
    uint64_t argc;
    uintptr_t argv[];
};

static inline fd_obj *fd_of(fd_entry *e) { return (fd_obj *)e; }
// The fd number of a handle; -1 (no number) for a value outside the range of
// numbers, which must never be cut down to one.
static inline int fd_num(intptr_t handle) { return handle >= 0 && handle <= INT32_MAX ? (int)handle : -1; }
static inline intptr_t fd_handle(const fd_obj *fd) { return fd->hdr.handle; }
static inline void *fd_extra_area(fd_obj *fd) { return fd->extra_size ? fd->base + fd->capacity : nullptr; }

/* ---- the registry ---- */

// The fd whose completion or processing call this thread runs now, with its
// lock held and a reference taken; null outside. A lookup of its own handle
// from inside its ops (a send from its data or event op) takes it without
// the registry.
extern __thread fd_obj *fd_serving __attribute__((tls_model("initial-exec")));
// Fd lock held and a reference taken: fd is served until fd_serve_end(the result).
static inline fd_obj *fd_serve_begin(fd_obj *fd)
{
    fd_obj *prev = fd_serving;
    fd_serving = fd;
    return prev;
}
static inline void fd_serve_end(fd_obj *prev) { fd_serving = prev; }

// Start-up: the registry's lock and empty tree; idempotent.
void fd_table_init(void);
// The fd layer's start-up hook.
void fd_init(void);
// The entry of handle with a reference, or null (handle -1 or none).
fd_entry *fd_get(intptr_t handle);
static inline void fd_hold(fd_entry *e) { __atomic_add_fetch(&e->refs, 1, __ATOMIC_SEQ_CST); }
void fd_put(fd_entry *e);
// The fd object of handle with a reference: 0, -EBADF when nothing is
// registered, -EINVAL for an entry of another kind (an asynchronous file).
int fd_obj_get(intptr_t handle, fd_obj **out);
// 0, -EBADF for handle -1, -EBUSY when the handle is registered already.
int __fd_install(intptr_t handle, fd_entry *e);
// 0 when the handle mapped to e and e was removed (the caller then drops the
// registry's reference), else -ENOENT.
int __fd_uninstall(fd_entry *e);

/* ---- life of an fd (results: 0 or a negated error number) ---- */

// Every fd adder ends here. host_ops: FD_F_HOST_READ/WRITE for ops of the
// host, whose results dispatch receives as packets the library posts.
int __mpq_add_fd(mpq *q, intptr_t handle, int enable, size_t max_packet, size_t extra_size, const fd_ops *ops,
                 uint32_t host_ops, uintptr_t argc, const uintptr_t *argv);
// Fd lock held: attaches fd to its owner queue (-ESRCH when gone) without
// touching the enabled mark.
int __fd_enable(fd_obj *fd);
// Fd lock held: clears the enabled mark and detaches.
int __fd_disable(fd_obj *fd);
int __fd_del(fd_obj *fd);
// yarx_close with the raw result.
int __fd_close(intptr_t handle);
// Fd lock held: arms the connect time-out (none for ms < 0): 0, or the
// timer's failure (nothing armed).
int __fd_set_connect_timer(fd_obj *fd, int ms);
void fd_kill_connect_timer(fd_obj *fd);
// Fd lock held: the error path.
void __fd_error(fd_obj *fd, int err);

/* ---- input and output (owner thread, fd lock held) ---- */

int __fd_process_in(fd_obj *fd);
int __fd_process_out(fd_obj *fd);
// 1 when ov is the record of a request in fd's in-flight tree.
int __fd_req_pending(fd_obj *fd, const void *ov);
// The request of ov taken out of the in-flight tree, or null when none.
fd_req *fd_req_take(fd_obj *fd, const void *ov);
void __fd_req_requeue_head(fd_obj *fd, fd_req *req);
// A request for len data bytes and extra tail bytes (record zeroed,
// cursor = data, end = data + len); null when memory is short.
fd_req *fd_req_alloc(size_t len, size_t extra);
static inline void fd_req_free(fd_req *req) { yarx_free(req); }
// Fd lock held: issues req now through issue (a connect, or a write the
// caller decided to send), with the operation's reference: the issue's
// result; on a failure other than PORT_PENDING nothing was issued and req is
// the caller's again.
int64_t fd_req_start(fd_obj *fd, fd_req *req, yarx_fd_write_fn issue);
// Fd lock held: whether a write of len bytes may be taken: 0, -ECANCELED
// (not enabled), -EMSGSIZE (above FD_MAX_WRITE), -EAGAIN (no output mark,
// or the queued bytes leave less room than len).
int fd_write_admit(const fd_obj *fd, size_t len);
// Fd lock held: nothing is queued or in flight and no connect is in
// progress, so a write issued now overtakes nothing.
static inline bool fd_write_idle(const fd_obj *fd)
{
    return !fd->wq_head && !fd->write_inflight && !(fd->flags & FD_F_CONNECTING);
}
// Fd lock held: sends req at once through issue when nothing is queued or in
// flight and no connect is in progress, else queues it. 0, or the failure of
// the immediate issue (req freed).
int fd_write_req(fd_obj *fd, fd_req *req, yarx_fd_write_fn issue);
// The default ops: the port's read and write.
int64_t fd_default_read(intptr_t handle, void *buf, size_t len, size_t extra_size, void *ov, uintptr_t argc,
                        uintptr_t argv[]);
int64_t fd_default_write(intptr_t handle, const void *data, size_t len, size_t extra_size, void *ov,
                         uintptr_t argc, uintptr_t argv[]);

/* ---- the owner queue's fd list ---- */

void __iocp_fdlist_init(mpq *q);
// Fd lock held: takes fd off q's list (-ENODEV when it is not on it).
int __iocp_detach_fd(mpq *q, fd_obj *fd);
// Teardown: every listed fd is uninstalled (when the registry maps its handle
// to it) and detached; the list lock is destroyed. Handles stay open.
void __iocp_detach_all(mpq *q);

// The completions and fd lists the port back end hands over (fd_port.cc).
extern const struct iocp_packet_ops fd_packet_ops;
// Associating the handle with the owner's port, and ending it (fd_port.cc).
int iocp_add_fd(mpq *q, fd_obj *fd);
int iocp_del_fd(mpq *q, fd_obj *fd);
int iocp_modify_fd(mpq *q, fd_obj *fd);
