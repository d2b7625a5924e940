// Fd objects and the handle registry: adding, attaching to and detaching
// from the owner queue, interest changes, deleting, closing, the error path
// and the connect time-out, and the exports that manage fds.
#include "kernel/fd/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstring>

#include "kernel/mpq/iocp.h"
#include "kernel/mpq/mpq.h"
#include "kernel/timer/timer.h"
#include "lib/argv.h"
#include "lib/base/err.h"
#include "lib/rbtree.h"
#include "os/linux/kernel/rwlock.h"

/* ---- the registry ---- */

static rwlock fd_tab_lock;
static rb_root fd_tab;
static int fd_tab_ready;

void fd_table_init(void)
{
    if (fd_tab_ready)
        return;
    fd_tab_ready = 1;
    __rwlock_init(&fd_tab_lock);
    fd_tab.node = nullptr;
    fd_tab.cmp = nullptr;
    fd_tab.count = 0;
}

// The back end hands the port's fd packets and the queue's fd list to us.
void fd_init(void) { iocp_set_packet_ops(&fd_packet_ops); }

static inline uintptr_t key_of(intptr_t handle) { return (uintptr_t)handle; }

// Registry lock held: the entry of handle, or null.
static fd_entry *registry_find(intptr_t handle)
{
    uintptr_t k = key_of(handle);
    rb_node *n = fd_tab.node;
    while (n) {
        fd_entry *e = rb_entry(n, fd_entry, node);
        uintptr_t ek = key_of(e->handle);
        if (k == ek)
            return e;
        n = k < ek ? n->left : n->right;
    }
    return nullptr;
}

__thread fd_obj *fd_serving __attribute__((tls_model("initial-exec")));

fd_entry *fd_get(intptr_t handle)
{
    if (handle == -1)
        return nullptr;
    // The served fd's handle changes only under its lock, which this thread
    // holds; installed says whether the registry still maps the handle to it.
    fd_obj *s = fd_serving;
    if (s && s->hdr.handle == handle && __atomic_load_n(&s->hdr.installed, __ATOMIC_ACQUIRE)) {
        fd_hold(&s->hdr);
        return &s->hdr;
    }
    __rwlock_rdlock(&fd_tab_lock);
    fd_entry *e = registry_find(handle);
    if (e)
        fd_hold(e);
    __rwlock_rdunlock(&fd_tab_lock);
    return e;
}

void fd_put(fd_entry *e)
{
    if (__atomic_sub_fetch(&e->refs, 1, __ATOMIC_SEQ_CST) != 0)
        return;
    if (e->dtor)
        e->dtor(e);
    yarx_free(e);
}

int __fd_install(intptr_t handle, fd_entry *e)
{
    if (handle == -1)
        return -EBADF;
    uintptr_t k = key_of(handle);
    int r = 0;
    __rwlock_wrlock(&fd_tab_lock);
    rb_node **link = &fd_tab.node, *parent = nullptr;
    while (*link) {
        parent = *link;
        uintptr_t pk = key_of(rb_entry(parent, fd_entry, node)->handle);
        if (k == pk) {
            r = -EBUSY;
            break;
        }
        link = k < pk ? &parent->left : &parent->right;
    }
    if (r == 0) {
        e->handle = handle;
        rb_link_node(&e->node, parent, link);
        __rb_insert_fixup(&e->node, &fd_tab);
        __atomic_store_n(&e->installed, 1, __ATOMIC_RELEASE);
    }
    __rwlock_wrunlock(&fd_tab_lock);
    return r;
}

int __fd_uninstall(fd_entry *e)
{
    int r = -ENOENT;
    __rwlock_wrlock(&fd_tab_lock);
    if (e->handle != -1 && registry_find(e->handle) == e) {
        __rb_erase(&e->node, &fd_tab);
        __atomic_store_n(&e->installed, 0, __ATOMIC_RELEASE);
        r = 0;
    }
    __rwlock_wrunlock(&fd_tab_lock);
    return r;
}

int fd_obj_get(intptr_t handle, fd_obj **out)
{
    fd_entry *e = fd_get(handle);
    if (!e)
        return -EBADF;
    if (e->kind != FD_KIND_FD) {
        fd_put(e);
        return -EINVAL;
    }
    *out = fd_of(e);
    return 0;
}

// As fd_obj_get, or null with *err, which is -none_err when nothing is registered.
static fd_obj *lookup(intptr_t handle, int none_err, int *err)
{
    fd_obj *fd = nullptr;
    *err = fd_obj_get(handle, &fd);
    if (*err == -EBADF)
        *err = -none_err;
    return *err ? nullptr : fd;
}

/* ---- the owner queue ---- */

// The owner queue (a reference taken unless it is the caller's), or null
// when it is gone.
static mpq *owner_get(const fd_obj *fd)
{
    mpq *self = mpq_current;
    if (self && self->id == fd->owner_qid)
        return self;
    return mpq_get(fd->owner_qid);
}

static inline void owner_put(mpq *q) { mpq_put_unless_this(q); }

static void __q_process_fd_in(const int64_t *, void *, uintptr_t argc, uintptr_t argv[]);
static void __q_process_fd_out(const int64_t *, void *, uintptr_t argc, uintptr_t argv[]);

// Sends a processing call for fd's handle to q: inline on q's own thread
// when asked, else queued past q's limit, so a sender holding the fd lock
// never waits for room.
static void send_processing(mpq *q, const fd_obj *fd, bool in, bool inl)
{
    uintptr_t argv[1] = {(uintptr_t)fd_handle(fd)};
    const char *name = in ? "__q_process_fd_in" : "__q_process_fd_out";
    mpq_fn f = in ? __q_process_fd_in : __q_process_fd_out;
    if (inl && q == mpq_current)
        __mpq_invoke_argv(q, 1, 0, -1, -1, name, f, 1, argv);
    else
        __mpq_force_queue_argv(q, -1, -1, name, f, 1, argv);
}

/* ---- the owner queue's fd list ---- */

void __iocp_fdlist_init(mpq *q)
{
    os_lock_init(&q->be.iocp.fd_lock);
    list_init(&q->be.iocp.fds);
    q->be.iocp.fd_count = 0;
}

// Fd lock held.
static int __fd_attach(fd_obj *fd, mpq *q)
{
    mpq_iocp_area *a = &q->be.iocp;
    os_lock_lock(&a->fd_lock);
    if (list_linked(&fd->qlink)) {
        os_lock_unlock(&a->fd_lock);
        return -EEXIST;
    }
    int r = iocp_add_fd(q, fd);
    if (r < 0) {
        os_lock_unlock(&a->fd_lock);
        return r;
    }
    fd_hold(&fd->hdr);
    list_add_tail(&fd->qlink, &a->fds);
    fd->flags |= FD_F_ATTACHED;
    __atomic_store_n(&a->fd_count, a->fd_count + 1, __ATOMIC_RELAXED);
    if (fd->ops.read)
        fd->flags |= FD_F_IN;
    if (fd->ops.write)
        fd->flags |= FD_F_OUT;
    os_lock_unlock(&a->fd_lock);

    if (!(fd->flags & FD_F_CONNECTING)) {
        send_processing(q, fd, true, true);
        // Writes left queued by an earlier detach would otherwise wait for
        // a completion that never comes.
        if (fd->wq_head)
            send_processing(q, fd, false, false);
    } else if (q != mpq_current) {
        mpq_wakeup(q);
    }
    return 0;
}

int __iocp_detach_fd(mpq *q, fd_obj *fd)
{
    // A detach cancels a parked connect: none is in progress afterwards, and
    // a later attach must read and write rather than wait for it.
    fd_kill_connect_timer(fd);
    fd->flags &= ~FD_F_CONNECTING;
    mpq_iocp_area *a = &q->be.iocp;
    os_lock_lock(&a->fd_lock);
    if (!list_linked(&fd->qlink)) {
        os_lock_unlock(&a->fd_lock);
        return -ENODEV;
    }
    list_del(&fd->qlink);
    fd->flags &= ~FD_F_ATTACHED;
    __atomic_store_n(&a->fd_count, a->fd_count - 1, __ATOMIC_RELAXED);
    iocp_del_fd(q, fd);
    os_lock_unlock(&a->fd_lock);
    fd_put(&fd->hdr); // the list's; the caller holds another
    return 0;
}

void __iocp_detach_all(mpq *q)
{
    mpq_iocp_area *a = &q->be.iocp;
    for (;;) {
        os_lock_lock(&a->fd_lock);
        fd_obj *fd = list_empty(&a->fds) ? nullptr : container_of(a->fds.next, fd_obj, qlink);
        if (fd)
            fd_hold(&fd->hdr);
        os_lock_unlock(&a->fd_lock);
        if (!fd)
            break;
        os_lock_lock(&fd->lock);
        if (__fd_uninstall(&fd->hdr) == 0)
            fd_put(&fd->hdr);
        fd->flags &= ~FD_F_ENABLED;
        __iocp_detach_fd(q, fd);
        os_lock_unlock(&fd->lock);
        fd_put(&fd->hdr);
    }
    a->fd_count = 0;
    os_lock_destroy(&a->fd_lock);
}

/* ---- life of an fd ---- */

static void fd_destroy(fd_entry *e)
{
    fd_obj *fd = fd_of(e);
    for (rb_node *n = rb_first_postorder(&fd->inflight), *next; n; n = next) {
        next = rb_next_postorder(n);
        fd_req_free(rb_entry(n, fd_req, node));
    }
    for (fd_req *r = fd->wq_head, *next; r; r = next) {
        next = r->next;
        fd_req_free(r);
    }
    os_lock_destroy(&fd->lock);
}

// The handle test of the failure messages.
static int handle_valid(intptr_t handle) { return fd_num(handle) >= 0 && fcntl(fd_num(handle), F_GETFD) != -1; }

static bool is_datagram(intptr_t handle)
{
    int type = 0;
    socklen_t len = sizeof type;
    return fd_num(handle) >= 0 && getsockopt(fd_num(handle), SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
           type == SOCK_DGRAM;
}

int __mpq_add_fd(mpq *q, intptr_t handle, int enable, size_t max_packet, size_t extra_size, const fd_ops *ops,
                 uint32_t host_ops, uintptr_t argc, const uintptr_t *argv)
{
    // A buffer of 0 bytes would issue reads of 0 bytes, which look like the
    // end of input.
    if (!(q->reg_flags & MPQ_F_IOCP) || max_packet == 0 || (ops->frame && max_packet < FD_MIN_FRAMED_PACKET) ||
        max_packet > FD_MAX_PACKET || extra_size >= FD_MAX_EXTRA || !ops->data)
        return -EINVAL;
    uint64_t bsize = ((uint64_t)max_packet + 7) & ~(uint64_t)7;
    uint64_t cap = ops->frame ? 2 * bsize : bsize;
    size_t fixed = (sizeof(fd_obj) + 7) & ~(size_t)7;
    fd_obj *fd = (fd_obj *)yarx_malloc(fixed + argc * sizeof(uintptr_t) + cap + extra_size);
    if (!fd)
        return -ENOMEM;
    memset(fd, 0, sizeof *fd);
    fd->hdr.handle = handle;
    fd->hdr.refs = 1;
    fd->hdr.kind = FD_KIND_FD;
    fd->hdr.dtor = fd_destroy;
    list_mark_unlinked(&fd->qlink);
    os_lock_init_recursive(&fd->lock);
    fd->flags = FD_F_ENABLED | (host_ops & (FD_F_HOST_READ | FD_F_HOST_WRITE)) |
                (is_datagram(handle) ? FD_F_DGRAM : 0);
    fd->owner_qid = q->id;
    fd->connect_timer = -1;
    fd->buf_size = bsize;
    fd->capacity = cap;
    fd->base = fd->start = fd->end = (char *)fd + fixed + argc * sizeof(uintptr_t);
    fd->extra_size = extra_size;
    fd->ops = *ops;
    fd->argc = argc;
    if (argc)
        memcpy(fd->argv, argv, argc * sizeof(uintptr_t));

    int r = __fd_install(handle, &fd->hdr);
    if (r < 0) {
        yarx_log(2, "yarx: install fd(%d, valid: %d) failed!", (int)handle, handle_valid(handle));
        yarx_msleep(1000);
        fd_put(&fd->hdr);
        return r;
    }
    if (!enable)
        return 0;
    fd_hold(&fd->hdr); // for the duration: others may delete it once installed
    os_lock_lock(&fd->lock);
    r = (fd->flags & FD_F_ENABLED) ? __fd_attach(fd, q) : 0;
    os_lock_unlock(&fd->lock);
    if (r < 0) {
        if (__fd_uninstall(&fd->hdr) == 0)
            fd_put(&fd->hdr);
        yarx_log(2, "yarx: enable fd(%d, valid: %d) on <%s> failed!", (int)handle, handle_valid(handle),
                 q->name ? q->name : "");
        yarx_msleep(1000);
    }
    fd_put(&fd->hdr);
    return r;
}

int __fd_enable(fd_obj *fd)
{
    mpq *q = owner_get(fd);
    if (!q)
        return -ESRCH;
    int r = __fd_attach(fd, q);
    owner_put(q);
    return r;
}

int __fd_disable(fd_obj *fd)
{
    fd->flags &= ~FD_F_ENABLED;
    mpq *q = owner_get(fd);
    if (!q) {
        fd_kill_connect_timer(fd);
        return 0;
    }
    int r = __iocp_detach_fd(q, fd);
    owner_put(q);
    return r;
}

int __fd_del(fd_obj *fd)
{
    intptr_t h = fd_handle(fd);
    int r = __fd_uninstall(&fd->hdr);
    if (r == 0)
        fd_put(&fd->hdr); // the registry's; the caller holds another
    else
        yarx_log(2, "yarx: remove fd %d failed with error=%d", (int)h, -r);
    os_lock_lock(&fd->lock);
    int d = __fd_disable(fd);
    os_lock_unlock(&fd->lock);
    if (d < 0) {
        yarx_log(2, "yarx: del event fd %d failed with error=%d", (int)h, -d);
        return d;
    }
    return r;
}

int __fd_close(intptr_t handle)
{
    fd_entry *e = fd_get(handle);
    if (!e)
        return fd_num(handle) < 0 ? -EBADF : port_close(fd_num(handle));
    if (e->kind != FD_KIND_FD) {
        fd_put(e);
        return -EINVAL;
    }
    fd_obj *fd = fd_of(e);
    __fd_del(fd);
    // The number is given up under the fd lock before it is closed: whoever
    // takes the lock next finds -1, never a number that may name another file.
    os_lock_lock(&fd->lock);
    intptr_t h = fd_handle(fd);
    int r = -EBADF; // closed by a concurrent close already
    if (h != -1) {
        fd->hdr.handle = -1;
        r = fd_num(h) < 0 ? -EBADF : port_close(fd_num(h));
    }
    os_lock_unlock(&fd->lock);
    fd_put(e);
    return r;
}

/* ---- the error path and the connect time-out ---- */

void __fd_error(fd_obj *fd, int err)
{
    if (fd_handle(fd) == -1)
        return;
    __atomic_store_n(&fd->error, err, __ATOMIC_RELAXED);
    if (fd->ops.event)
        fd->ops.event(fd_handle(fd), err, (uintptr_t)fd->argc, fd->argv);
    // The event op may keep the fd by clearing the error, or close it.
    intptr_t h = fd_handle(fd);
    if (h != -1 && __atomic_load_n(&fd->error, __ATOMIC_RELAXED) != 0) {
        int r = __fd_disable(fd);
        yarx_log(2, "yarx: disable fd %d due to error %d, returns %d.", (int)h, err, r);
    }
}

void fd_kill_connect_timer(fd_obj *fd)
{
    int32_t id = fd->connect_timer;
    if (id == -1)
        return;
    fd->connect_timer = -1;
    if (mpq_timer *t = timer_get(id)) {
        timer_kill(t);
        timer_put(t);
    }
}

// The forwarded time-out, on the owner queue without the timer's lock: a
// detach that holds the fd lock and kills the timer never waits for it.
static void q_fd_connect_timeout(const int64_t *, void *, uintptr_t argc, uintptr_t argv[])
{
    fd_entry *e = fd_get((intptr_t)argv[0]);
    if (!e)
        return;
    mpq *q = mpq_current;
    if (e->kind == FD_KIND_FD && q) {
        fd_obj *fd = fd_of(e);
        int32_t id = (int32_t)argv[1];
        os_lock_lock(&fd->lock);
        // The number may name another fd by now; the timer id tells.
        if (fd->owner_qid == q->id && fd->connect_timer == id) {
            if (fd->flags & FD_F_CONNECTING)
                __fd_error(fd, -ETIMEDOUT);
            if (fd->connect_timer == id)
                fd_kill_connect_timer(fd);
        }
        os_lock_unlock(&fd->lock);
    }
    fd_put(e);
}

// Runs with the timer's lock held, so it takes no fd lock.
static void fd_connect_timer_fired(int timer_id, const int64_t *, uintptr_t argc, uintptr_t argv[])
{
    mpq *q = mpq_current;
    uintptr_t a[2] = {argv[0], (uintptr_t)(uint32_t)timer_id};
    if (q)
        __mpq_force_queue_argv(q, -1, -1, "q_fd_connect_timeout", q_fd_connect_timeout, 2, a);
}

int __fd_set_connect_timer(fd_obj *fd, int ms)
{
    if (fd->connect_timer != -1 || !(fd->flags & FD_F_CONNECTING) || ms < 0)
        return 0;
    mpq *q = owner_get(fd);
    if (!q)
        return -ESRCH;
    int64_t due = (int64_t)yarx_tick_now() + ms;
    uintptr_t argv[1] = {(uintptr_t)fd_handle(fd)};
    int id = __timer_create(q, 1, -1, &due, fd_connect_timer_fired, nullptr, 1, argv);
    fd->connect_timer = id < 0 ? -1 : id;
    owner_put(q);
    return id < 0 ? id : 0;
}

/* ---- the queued processing calls ---- */

static void run_processing(intptr_t handle, bool in)
{
    fd_entry *e = fd_get(handle);
    if (!e)
        return;
    mpq *q = mpq_current;
    if (e->kind == FD_KIND_FD && q) {
        fd_obj *fd = fd_of(e);
        os_lock_lock(&fd->lock);
        fd_obj *prev = fd_serve_begin(fd);
        // The number may name another fd by now, of another queue; and a
        // detached fd's handle is not on the port, so it does no I/O.
        if (fd->owner_qid == q->id && (fd->flags & FD_F_ATTACHED) && !(fd->flags & FD_F_CONNECTING)) {
            if (in)
                __fd_process_in(fd);
            else
                __fd_process_out(fd);
        }
        fd_serve_end(prev);
        os_lock_unlock(&fd->lock);
    }
    fd_put(e);
}

static void __q_process_fd_in(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    run_processing((intptr_t)argv[0], true);
}

static void __q_process_fd_out(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    run_processing((intptr_t)argv[0], false);
}

/* ---- exports ---- */


int yarx_mpq_add_fd(int qid, intptr_t handle, int enable, size_t max_packet, yarx_fd_read_fn read,
                             yarx_fd_write_fn write, yarx_fd_frame_fn frame, yarx_fd_data_fn data,
                             yarx_fd_event_fn event, uintptr_t argc, ...)
{
    if (argc > FD_MAX_ARGS)
        return (int)err_ret(-E2BIG);
    ARGV_FROM_VARIADIC(argv, argc);
    mpq *q = mpq_get_or_this(qid);
    if (!q)
        return (int)err_ret(-EINVAL);
    fd_ops ops = {};
    uint32_t host = 0;
    if (read == YARX_FD_DEFAULT_READ) {
        ops.read = fd_default_read;
    } else if (read) {
        ops.read = read;
        host |= FD_F_HOST_READ;
    }
    if (write == YARX_FD_DEFAULT_WRITE) {
        ops.write = fd_default_write;
    } else if (write) {
        ops.write = write;
        host |= FD_F_HOST_WRITE;
    }
    ops.frame = frame;
    ops.data = data;
    ops.event = event;
    int r = __mpq_add_fd(q, handle, enable, max_packet, 0, &ops, host, argc, argv);
    mpq_put_unless_this(q);
    return (int)err_ret(r);
}

int yarx_mpq_enable_fd(intptr_t handle)
{
    int r;
    fd_obj *fd = lookup(handle, EBADF, &r);
    if (!fd)
        return (int)err_ret(r);
    os_lock_lock(&fd->lock);
    fd->flags |= FD_F_ENABLED;
    r = __fd_enable(fd);
    os_lock_unlock(&fd->lock);
    fd_put(&fd->hdr);
    return (int)err_ret(r);
}

int yarx_mpq_disable_fd(intptr_t handle)
{
    int r;
    fd_obj *fd = lookup(handle, EBADF, &r);
    if (!fd)
        return (int)err_ret(r);
    os_lock_lock(&fd->lock);
    r = __fd_disable(fd);
    os_lock_unlock(&fd->lock);
    fd_put(&fd->hdr);
    return (int)err_ret(r);
}

int yarx_mpq_modify_fd(intptr_t handle, int events)
{
    if (events & ~(YARX_FD_IN | YARX_FD_OUT))
        return (int)err_ret(-EINVAL);
    int r;
    fd_obj *fd = lookup(handle, EBADF, &r);
    if (!fd)
        return (int)err_ret(r);
    os_lock_lock(&fd->lock);
    if (mpq *q = owner_get(fd)) {
        uint32_t want = 0;
        if ((events & YARX_FD_IN) && fd->ops.read)
            want |= FD_F_IN;
        if ((events & YARX_FD_OUT) && fd->ops.write)
            want |= FD_F_OUT;
        uint32_t newly = want & ~fd->flags;
        fd->flags = (fd->flags & ~(FD_F_IN | FD_F_OUT)) | want;
        iocp_modify_fd(q, fd);
        if (!(fd->flags & FD_F_CONNECTING)) {
            if (newly & FD_F_IN)
                send_processing(q, fd, true, false);
            if (newly & FD_F_OUT)
                send_processing(q, fd, false, false);
        }
        owner_put(q);
    }
    os_lock_unlock(&fd->lock);
    fd_put(&fd->hdr);
    return 0;
}

int yarx_mpq_del_fd(intptr_t handle)
{
    int r;
    fd_obj *fd = lookup(handle, ENOENT, &r);
    if (!fd)
        return (int)err_ret(r);
    r = __fd_del(fd);
    fd_put(&fd->hdr);
    return (int)err_ret(r);
}

int yarx_close(intptr_t handle) { return (int)err_ret(__fd_close(handle)); }

int yarx_fd_clear_err(intptr_t handle)
{
    int r;
    fd_obj *fd = lookup(handle, EBADF, &r);
    if (!fd)
        return (int)err_ret(r);
    __atomic_store_n(&fd->error, 0, __ATOMIC_RELAXED);
    fd_put(&fd->hdr);
    return 0;
}

int yarx_mpq_fd_arg(intptr_t handle, uintptr_t n, uintptr_t *arg)
{
    int r;
    fd_obj *fd = lookup(handle, EBADF, &r);
    if (!fd)
        return (int)err_ret(r);
    r = 0;
    if (n >= fd->argc)
        r = -ENOENT;
    else if (arg)
        *arg = fd->argv[n];
    fd_put(&fd->hdr);
    return (int)err_ret(r);
}

