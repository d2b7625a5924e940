// Fd input and output: input processing keeps one read outstanding and cuts
// the buffer into frames delivered in place; writes are copied into requests
// sent at once or queued, and output processing sends the queue in order.
#include <errno.h>

#include <cstring>

#include "kernel/fd/fd.h"
#include "kernel/mpq/mpq.h"
#include "kernel/task/resume_ctx.h"
#include "lib/base/err.h"
#include "lib/rbtree.h"

static inline void note_activity(void)
{
    if (mpq *q = mpq_current)
        __atomic_store_n(&q->activity_tick, (uint32_t)yarx_tick_now(), __ATOMIC_RELAXED);
}

static inline void reset_ctx(void)
{
    if (mpq *q = mpq_current)
        __resume_ctx_reset(q->cur_ctx);
}

static inline bool attached(const fd_obj *fd)
{
    return (fd->flags & (FD_F_ENABLED | FD_F_ATTACHED)) == (FD_F_ENABLED | FD_F_ATTACHED);
}

// A host's op has no way to hand an operation to the port: it did its work
// at once, and its result becomes the packet the port queues for its own.
static int64_t post_result(fd_obj *fd, void *ov, int64_t r)
{
    if (r < 0)
        return r;
    mpq *q = mpq_current;
    if (!q || q->id != fd->owner_qid)
        return -ESRCH;
    int p = port_post(q->be.iocp.port, (uintptr_t)fd, ov, r);
    return p < 0 ? p : r;
}

/* ---- the default ops ---- */

int64_t fd_default_read(intptr_t handle, void *buf, size_t len, size_t, void *ov, uintptr_t, uintptr_t[])
{
    port_ov *o = (port_ov *)ov;
    // A seekable file reads on where the record's last read ended (other
    // handles ignore the offset), or it would deliver its start for ever.
    uint64_t pos = o->offset + (o->status == 0 && o->bytes > 0 ? (uint64_t)o->bytes : 0);
    *o = port_ov{};
    o->offset = pos;
    o->op = PORT_OP_READ;
    o->buf = buf;
    o->len = len;
    return port_issue(fd_num(handle), o);
}

int64_t fd_default_write(intptr_t handle, const void *data, size_t len, size_t, void *ov, uintptr_t, uintptr_t[])
{
    port_ov *o = (port_ov *)ov;
    *o = port_ov{};
    o->op = PORT_OP_WRITE;
    o->buf = (void *)data;
    o->len = len;
    return port_issue(fd_num(handle), o);
}

/* ---- requests ---- */

fd_req *fd_req_alloc(size_t len, size_t extra)
{
    size_t room = (len + 7) & ~(size_t)7;
    fd_req *req = (fd_req *)yarx_malloc(sizeof(fd_req) + room + extra);
    if (!req)
        return nullptr;
    memset(req, 0, sizeof *req);
    req->cursor = req->data;
    req->end = req->data + len;
    req->extra = extra;
    return req;
}

static void tree_insert(fd_obj *fd, fd_req *req)
{
    uintptr_t k = (uintptr_t)&req->ov;
    rb_node **link = &fd->inflight.node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = k < (uintptr_t)&rb_entry(parent, fd_req, node)->ov ? &parent->left : &parent->right;
    }
    rb_link_node(&req->node, parent, link);
    __rb_insert_fixup(&req->node, &fd->inflight);
}

static fd_req *tree_find(fd_obj *fd, const void *ov)
{
    uintptr_t k = (uintptr_t)ov;
    for (rb_node *n = fd->inflight.node; n;) {
        fd_req *r = rb_entry(n, fd_req, node);
        uintptr_t rk = (uintptr_t)&r->ov;
        if (k == rk)
            return r;
        n = k < rk ? n->left : n->right;
    }
    return nullptr;
}

int __fd_req_pending(fd_obj *fd, const void *ov) { return tree_find(fd, ov) != nullptr; }

fd_req *fd_req_take(fd_obj *fd, const void *ov)
{
    fd_req *r = tree_find(fd, ov);
    if (r)
        __rb_erase(&r->node, &fd->inflight);
    return r;
}

static inline uint64_t left_of(const fd_req *r) { return (uint64_t)(r->end - r->cursor); }

void __fd_req_requeue_head(fd_obj *fd, fd_req *req)
{
    req->next = fd->wq_head;
    fd->wq_head = req;
    if (!fd->wq_tail)
        fd->wq_tail = req;
    fd->wq_count++;
    fd->wq_bytes += left_of(req);
}

static void queue_append(fd_obj *fd, fd_req *req)
{
    req->next = nullptr;
    if (fd->wq_tail)
        fd->wq_tail->next = req;
    else
        fd->wq_head = req;
    fd->wq_tail = req;
    fd->wq_count++;
    fd->wq_bytes += left_of(req);
}

static void queue_pop(fd_obj *fd)
{
    fd_req *req = fd->wq_head;
    fd->wq_head = req->next;
    if (!fd->wq_head)
        fd->wq_tail = nullptr;
    req->next = nullptr;
    fd->wq_count--;
    fd->wq_bytes -= left_of(req);
}

// Issues the rest of req through issue, with a reference for the operation.
// Issued, req is in the in-flight tree; when its completion is not known to
// be whole yet it becomes the pending write, and nothing else is issued
// until it completes. Failed, nothing was issued and the reference is back.
static int64_t start_write(fd_obj *fd, fd_req *req, yarx_fd_write_fn issue, bool host)
{
    uint64_t left = left_of(req);
    fd_hold(&fd->hdr);
    int64_t r = issue(fd_handle(fd), req->cursor, left, req->extra, &req->ov, (uintptr_t)fd->argc, fd->argv);
    if (host)
        r = post_result(fd, &req->ov, r);
    if (r < 0 && r != PORT_PENDING) {
        fd_put(&fd->hdr);
        return r;
    }
    tree_insert(fd, req);
    if (r == PORT_PENDING || (uint64_t)r < left) {
        fd->write_inflight = 1;
        fd->pending_write = req;
    }
    return r;
}

int64_t fd_req_start(fd_obj *fd, fd_req *req, yarx_fd_write_fn issue) { return start_write(fd, req, issue, false); }

int fd_write_req(fd_obj *fd, fd_req *req, yarx_fd_write_fn issue)
{
    if (fd_write_idle(fd)) {
        int64_t r = start_write(fd, req, issue, false);
        if (r < 0 && r != PORT_PENDING) {
            fd_req_free(req);
            return (int)r;
        }
        return 0;
    }
    queue_append(fd, req);
    return 0;
}

/* ---- input ---- */

// Moves the undelivered bytes to the base: always without a frame-size op,
// else only when the room left, or what was consumed, makes it worth it.
static void compact(fd_obj *fd)
{
    uint64_t undelivered = (uint64_t)(fd->end - fd->start);
    uint64_t consumed = (uint64_t)(fd->start - fd->base);
    if (fd->ops.frame) {
        uint64_t room = (uint64_t)(fd->base + fd->capacity - fd->end);
        bool worth = room < FD_COMPACT_ROOM || (consumed > fd->buf_size && undelivered < FD_COMPACT_ROOM) ||
                     (undelivered <= FD_COMPACT_TAIL && consumed >= fd->buf_size / 2);
        if (!worth)
            return;
    }
    if (consumed) {
        memmove(fd->base, fd->start, undelivered);
        fd->start = fd->base;
        fd->end = fd->base + undelivered;
    }
}

int __fd_process_in(fd_obj *fd)
{
    if (!(fd->flags & FD_F_IN))
        return 0;
    for (;;) {
        note_activity();
        uint64_t n = (uint64_t)(fd->end - fd->start);
        int64_t len = (int64_t)n;
        if (fd->ops.frame) {
            len = 0;
            if (n > 0) {
                len = fd->ops.frame(fd->start, n, (uintptr_t)fd->argc, fd->argv);
                if (fd_handle(fd) == -1)
                    return 0;
                if (len < 0 || (uint64_t)len > n) {
                    int err = len < 0 ? (int)len : -EINVAL;
                    __fd_error(fd, err);
                    return err;
                }
            }
        }
        bool eof = fd->flags & FD_F_EOF;
        if (len == 0 && !eof)
            break;
        int64_t d = len;
        if (fd->ops.pre) {
            d = fd->ops.pre(fd->start, (size_t)len, (uintptr_t)fd->argc, fd->argv);
            if (fd_handle(fd) == -1)
                return 0;
        }
        if (d >= 0) {
            fd->ops.data(fd->start, (size_t)d, (uintptr_t)fd->argc, fd->argv, fd_extra_area(fd));
            reset_ctx();
            if (fd_handle(fd) == -1)
                return 0;
        }
        fd->start += len;
        // The end of input comes after every complete frame: the call of
        // length 0 is the last one.
        if (eof && len == 0) {
            // A stream has ended: nothing more is read. An empty datagram
            // is only a datagram.
            if (fd->ops.frame || !(fd->flags & FD_F_DGRAM))
                return 0;
            fd->flags &= ~FD_F_EOF;
            break;
        }
        if (len == 0 || !(fd->flags & FD_F_IN))
            break;
    }
    if (!(fd->flags & FD_F_IN))
        return 0;
    // The outstanding read writes at the end it was given: nothing moves
    // under it.
    if (fd->flags & FD_F_READING)
        return 0;
    compact(fd);
    if (!attached(fd))
        return 0;
    uint64_t room = fd->capacity - (uint64_t)(fd->end - fd->base);
    if (room == 0) {
        // A frame longer than the whole buffer can never complete.
        __fd_error(fd, -EINVAL);
        return -EINVAL;
    }
    fd_hold(&fd->hdr);
    fd->flags |= FD_F_READING;
    int64_t r = fd->ops.read(fd_handle(fd), fd->end, room, fd->extra_size, &fd->read_ov, (uintptr_t)fd->argc,
                             fd->argv);
    if (fd->flags & FD_F_HOST_READ)
        r = post_result(fd, &fd->read_ov, r);
    if (r >= 0 || r == PORT_PENDING)
        return 0;
    fd->flags &= ~FD_F_READING;
    __fd_error(fd, (int)r);
    fd_put(&fd->hdr);
    return (int)r;
}

/* ---- output ---- */

int __fd_process_out(fd_obj *fd)
{
    if (fd->flags & FD_F_CONNECTING) {
        // The connect has completed: input was held back until now.
        __fd_process_in(fd);
        fd->flags &= ~FD_F_CONNECTING;
        fd_kill_connect_timer(fd);
    }
    // The pending write's completion runs this again.
    if (fd->write_inflight)
        return 0;
    while (fd->wq_head && (fd->flags & FD_F_OUT)) {
        note_activity();
        fd_req *req = fd->wq_head;
        int64_t r = start_write(fd, req, fd->ops.write, fd->flags & FD_F_HOST_WRITE);
        if (r < 0 && r != PORT_PENDING) {
            __fd_error(fd, (int)r);
            return (int)r;
        }
        queue_pop(fd);
        if (fd->write_inflight)
            return 0;
    }
    if (fd->ops.event) {
        fd->ops.event(fd_handle(fd), YARX_FD_WRITABLE, (uintptr_t)fd->argc, fd->argv);
        reset_ctx();
    }
    return 0;
}

/* ---- writing ---- */

int fd_write_admit(const fd_obj *fd, size_t len)
{
    uint64_t room = fd->wq_bytes >= FD_MAX_WRITE ? 0 : FD_MAX_WRITE - fd->wq_bytes;
    if (!(fd->flags & FD_F_ENABLED))
        return -ECANCELED;
    if (len > FD_MAX_WRITE)
        return -EMSGSIZE;
    if (!(fd->flags & FD_F_OUT) || len > room)
        return -EAGAIN;
    return 0;
}

int64_t yarx_write(intptr_t handle, const void *data, size_t len)
{
    fd_obj *fd;
    if (int r = fd_obj_get(handle, &fd))
        return err_ret(r);
    os_lock_lock(&fd->lock);
    int64_t r = fd_write_admit(fd, len);
    if (r == 0) {
        fd_req *req = fd_req_alloc(len, 0);
        if (!req) {
            r = -ENOMEM;
        } else {
            if (len)
                memcpy(req->data, data, len);
            r = fd_write_req(fd, req, fd_default_write);
            if (r == 0)
                r = (int64_t)len;
        }
    }
    os_lock_unlock(&fd->lock);
    fd_put(&fd->hdr);
    return err_ret(r);
}
