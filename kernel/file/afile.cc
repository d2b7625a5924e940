// Asynchronous files: contexts, their tasks, and the close.
#include "kernel/file/afile.h"

#include <errno.h>

#include "kernel/mpqp/mpqp.h"
#include "lib/base/err.h"
#include "os/linux/files.h"

// Contexts closed whose number is still open: while there is none, the
// plain calls need no look-up.
static int32_t closing;

// Asynchronous files keep no process-wide state to set up.
void __afile_init(void) {}

/* ---- contexts ---- */

// The task's last reference: no operation can run any more, so the number
// may go. A context that lost the race to be installed has none to close.
static void task_gone(void *arg)
{
    afile_ctx *c = (afile_ctx *)arg;
    if (__fd_uninstall(&c->hdr) == 0) {
        os_file_close(fd_num(c->hdr.handle));
        fd_put(&c->hdr); // the registry's
    }
    if (afile_closed(c))
        __atomic_sub_fetch(&closing, 1, __ATOMIC_RELEASE);
    fd_put(&c->hdr); // the task's
}

static int ctx_new(intptr_t handle, afile_ctx **out)
{
    afile_ctx *c = (afile_ctx *)yarx_calloc(1, sizeof *c);
    if (!c)
        return -ENOMEM;
    c->hdr.kind = FD_KIND_AFILE;
    // The registry's, the caller's and the task's: a close may drop the
    // registry's as soon as the context is installed.
    c->hdr.refs = 3;
    c->task_id = yarx_task_create(c, task_gone, 3, 1, -1, 0, nullptr);
    if (c->task_id == -1) {
        int e = *yarx_errno_ptr();
        yarx_free(c);
        return e > 0 ? -e : -EINVAL;
    }
    int r = __fd_install(handle, &c->hdr);
    if (r == 0) {
        *out = c;
        return 0;
    }
    yarx_ref_destroy(c->task_id, 1); // its owner destructor drops the task's reference
    fd_put(&c->hdr);
    fd_put(&c->hdr);
    return r;
}

int __afile_get(intptr_t handle, bool create, afile_ctx **out)
{
    if (fd_num(handle) < 0)
        return -EBADF;
    for (;;) {
        if (fd_entry *e = fd_get(handle)) {
            int r = e->kind != FD_KIND_AFILE ? -EINVAL : afile_closed(afile_of(e)) ? -EBADF : 0;
            if (r < 0) {
                fd_put(e);
                return r;
            }
            *out = afile_of(e);
            return 0;
        }
        if (!create)
            return -EBADF;
        // EBUSY: another thread installed one meanwhile; use it.
        int r = ctx_new(handle, out);
        if (r != -EBUSY)
            return r;
    }
}

bool afile_closed_handle(intptr_t handle)
{
    if (!__atomic_load_n(&closing, __ATOMIC_ACQUIRE))
        return false;
    fd_entry *e = fd_get(handle);
    if (!e)
        return false;
    bool closed = e->kind == FD_KIND_AFILE && afile_closed(afile_of(e));
    fd_put(e);
    return closed;
}

/* ---- the close ---- */

static void afile_task_destroy(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    yarx_ref_destroy((int)argv[0], 1);
}

int afile_close(intptr_t handle)
{
    fd_entry *e = fd_get(handle);
    if (!e)
        return fd_num(handle) < 0 ? -EBADF : os_file_close(fd_num(handle));
    // A queue's fd object keeps its number: closing it under the fd would
    // leave the fd with a dead handle.
    if (e->kind != FD_KIND_AFILE) {
        fd_put(e);
        return -EINVAL;
    }
    afile_ctx *c = afile_of(e);
    int32_t open = 0;
    if (!__atomic_compare_exchange_n(&c->closed, &open, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        fd_put(e);
        return -EBADF;
    }
    __atomic_add_fetch(&closing, 1, __ATOMIC_RELEASE);
    // The waiting operations get their discarded calls here and now, so
    // none launches after the close.
    while (yarx_task_remove_waiting_ops_head(c->task_id) == 0) {
    }
    // From inside one of the handle's own callbacks the running call holds
    // the task, which a destroy here would wait for: another "GENP" call
    // destroys it (forced, so it never waits for room on this very thread;
    // this thread is a "GENP" thread, so one is there to take it).
    if (yarx_ref_locked(c->task_id)) {
        uintptr_t id = (uintptr_t)(uint32_t)c->task_id;
        __genp_queue_argv(-1, -1, "afile_task_destroy", afile_task_destroy, 1, &id);
    } else {
        yarx_ref_destroy(c->task_id, 1);
    }
    fd_put(e);
    return 0;
}
