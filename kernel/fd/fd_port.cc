// The fd layer's side of the completion port: associating handles, and the
// completions the back end hands over (iocp.h).
//
// Completions run on the owner queue's thread. For an fd packet the key is
// the fd object and ov its read record or the record inside one of its
// requests; the operation held a reference on the fd, which is dropped once
// the completion is applied. Every completion is applied, also for an fd
// that is disabled (bytes read are kept undelivered, a write's remainder goes
// back to the head of its queue), so a later enable finds the fd whole;
// processing runs only for an enabled, open fd.
#include <errno.h>
#include <unistd.h>

#include "kernel/fd/fd.h"
#include "kernel/mpq/iocp.h"
#include "kernel/mpq/mpq.h"
#include "os/linux/port.h"

int iocp_add_fd(mpq *q, fd_obj *fd)
{
    int h = fd_num(fd_handle(fd));
    return h < 0 ? -EBADF : port_associate(q->be.iocp.port, h, (uintptr_t)fd);
}

// Ends the association, unlike the platform's port, which keeps a handle
// until it is closed: the host may close or reuse the number once the fd is
// detached. Operations still parked complete with -ECANCELED.
int iocp_del_fd(mpq *, fd_obj *fd)
{
    if (int h = fd_num(fd_handle(fd)); h >= 0)
        port_detach(h);
    return 0;
}

int iocp_modify_fd(mpq *, fd_obj *) { return 0; }

// A read completion. Fd lock held.
static void read_done(fd_obj *fd, const port_entry &e)
{
    fd->flags &= ~FD_F_READING;
    bool listening = fd->flags & FD_F_LISTENING;
    if (fd_handle(fd) == -1) {
        // Nobody can learn of a socket accepted for a closed fd.
        if (listening && e.status >= 0)
            close((int)e.bytes);
        return;
    }
    bool enabled = fd->flags & FD_F_ENABLED;
    if (e.status == -ECANCELED) {
        // Cancelled by a detach: no result. Enabled again meanwhile, the
        // fd reads anew.
        if (enabled)
            __fd_process_in(fd);
        return;
    }
    if (e.status < 0) {
        if (enabled) {
            __fd_error(fd, e.status);
            // An fd its event op kept goes on reading.
            if (fd_handle(fd) != -1 && (fd->flags & FD_F_ENABLED) && !(fd->flags & FD_F_READING))
                __fd_process_in(fd);
        }
        return;
    }
    int64_t add = e.bytes;
    if (listening) {
        *(intptr_t *)fd->end = (intptr_t)e.bytes; // the accepted socket
        add = FD_ACCEPT_UNIT;
    }
    if (add == 0)
        fd->flags |= FD_F_EOF;
    fd->end += add;
    if (enabled)
        __fd_process_in(fd);
}

// A write or connect completion; req is out of the in-flight tree. Fd lock held.
static void write_done(fd_obj *fd, fd_req *req, const port_entry &e)
{
    bool data = req->cursor != nullptr;
    bool cancelled = e.status == -ECANCELED;
    if (data && (e.status >= 0 || cancelled) && e.bytes > 0) {
        uint64_t left = (uint64_t)(req->end - req->cursor);
        req->cursor += (uint64_t)e.bytes < left ? (uint64_t)e.bytes : left;
    }
    if (req == fd->pending_write) {
        fd->pending_write = nullptr;
        fd->write_inflight = 0;
    }
    bool open = fd_handle(fd) != -1;
    // A remainder (a short write, or one cut off by a detach) is written
    // before every later write.
    bool requeue = open && data && req->cursor < req->end && (e.status >= 0 || cancelled);
    if (requeue)
        __fd_req_requeue_head(fd, req);
    // A connect that failed is over: an fd its event op keeps is no longer
    // connecting, so later sends are tried instead of queued for ever.
    if (!data && e.status < 0 && !cancelled)
        fd->flags &= ~FD_F_CONNECTING;
    if (open && (fd->flags & FD_F_ENABLED)) {
        if (e.status < 0 && !requeue)
            __fd_error(fd, e.status);
        else
            __fd_process_out(fd);
    }
    if (!requeue)
        fd_req_free(req);
}

static void fd_packet(const port_entry &e)
{
    fd_obj *fd = (fd_obj *)e.key;
    fd_hold(&fd->hdr);
    os_lock_lock(&fd->lock);
    fd_obj *prev = fd_serve_begin(fd);
    if (e.ov == &fd->read_ov) {
        read_done(fd, e);
        fd_put(&fd->hdr); // the operation's
    } else if (fd_req *req = fd_req_take(fd, e.ov)) {
        write_done(fd, req, e);
        fd_put(&fd->hdr);
    }
    fd_serve_end(prev);
    os_lock_unlock(&fd->lock);
    fd_put(&fd->hdr);
}

// A packet left at teardown: the reference its operation held goes.
static void drop_fd_packet(const port_entry &e)
{
    fd_obj *fd = (fd_obj *)e.key;
    os_lock_lock(&fd->lock);
    // Nobody can learn of a socket accepted into a dropped packet.
    if (e.ov == &fd->read_ov && (fd->flags & FD_F_LISTENING) && e.status >= 0)
        close((int)e.bytes);
    os_lock_unlock(&fd->lock);
    fd_put(&fd->hdr);
}

const iocp_packet_ops fd_packet_ops = {__iocp_fdlist_init, __iocp_detach_all, fd_packet, drop_fd_packet};
