// Asynchronous files: the context of a handle used asynchronously.
//
// A handle's first asynchronous call installs an async-file context in the
// handle registry (kernel/fd, kind FD_KIND_AFILE) that ties it to one
// serial task of type 3: its operations run one at a time in submission
// order, the blocking call in the do phase on an "LTWP" thread, the host's
// callback in the done phase on the task's "GENP" thread. The blocking
// calls never pass through a completion port, so these entries get no
// completion dispatch.
//
// Closing: yarx_file_close marks the context closed (later calls on the
// handle get EBADF), discards the waiting operations on the calling thread
// and destroys the task. The number itself is closed only when no operation can run:
// by the task's owner destructor, at its last reference (a do phase on
// "LTWP" holds the task without its lock, which a destroy does not wait
// for). Until then the context stays installed, closed, so the number,
// which Linux hands out again as soon as it is closed, never reaches
// another file. An operation whose do phase finds its context closed does
// no I/O, and a done phase after the close reports discarded.
//
// References of a context: the registry's while installed, the task's (the
// context is its owner argument) until the task's last reference, one per
// call in progress. All three are counted before the install. task_id is
// fixed once installed; closed goes from 0 to 1 once, atomically.
#pragma once

#include <cstdint>

#include "kernel/fd/fd.h"

struct afile_ctx {
    fd_entry hdr;
    int32_t task_id;
    int32_t closed;
};

static inline afile_ctx *afile_of(fd_entry *e) { return (afile_ctx *)e; }
static inline bool afile_closed(const afile_ctx *c) { return __atomic_load_n(&c->closed, __ATOMIC_ACQUIRE); }

// Start-up step.
void __afile_init(void);

// The context of handle with a reference (drop it with fd_put), made when
// create is set and there is none: 0; -EINVAL for a queue's fd object,
// -EBADF for a closed handle (or none without create), or the error of the
// context's making.
int __afile_get(intptr_t handle, bool create, afile_ctx **out);
// Whether handle is closed and its number not yet given up: plain calls on
// it are refused as they would be after the number's close.
bool afile_closed_handle(intptr_t handle);
// yarx_file_close with the raw result.
int afile_close(intptr_t handle);
