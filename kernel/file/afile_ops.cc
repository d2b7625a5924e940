// Asynchronous read, write and seek: the task operations and the exports.
//
// Each call hands its handle's task a block of AF_WORDS words followed by
// the host's words; the do phase writes its result into the block, which
// the task carries to the done phase:
//   read   handle, buffer (null until the do phase), size then the result, callback
//   write  handle, the data's copy (null for size 0 and after the write), size then the result, callback or null
//   seek   handle, offset then the result, whence, callback or null
#include <errno.h>

#include <cstring>

#include "kernel/file/afile.h"
#include "kernel/task/task.h"
#include "lib/argv.h"
#include "lib/base/err.h"
#include "os/linux/files.h"

enum { AF_HANDLE, AF_DATA, AF_VALUE, AF_CB, AF_WORDS };
#define AF_OFFSET AF_DATA
#define AF_WHENCE AF_VALUE

// The task's operation block and these words must fit one pool call.
#define AFILE_MAX_ARGS (ARGV_MAX_WORDS - TASK_SYNC_WORDS - AF_WORDS)

static const char READ_CALL[] = "file_async_read";
static const char WRITE_CALL[] = "file_async_write";
static const char SEEK_CALL[] = "file_async_lseek";

/* ---- the operations ---- */

// In the do and done phases task is the live task, whose owner argument
// is the handle's context.
static bool closed_by(refobj *task)
{
    return afile_closed((const afile_ctx *)yarx_refobj_arg(task));
}

static inline int af_fd(const uintptr_t *b) { return fd_num((intptr_t)b[AF_HANDLE]); }

// The callback's part: discarded when the task dropped the operation or the
// handle was closed first.
static inline int af_discarded(refobj *task, int phase)
{
    return phase != YARX_TASK_DONE || closed_by(task);
}

static inline uintptr_t host_argc(uintptr_t argc) { return argc - AF_WORDS; }
static inline uintptr_t *host_argv(uintptr_t argc, uintptr_t *b) { return argc > AF_WORDS ? b + AF_WORDS : nullptr; }

static void read_op(refobj *task, int phase, int64_t, uintptr_t argc, uintptr_t b[])
{
    if (phase == YARX_TASK_DO) {
        if (closed_by(task))
            return;
        // One read moves at most OS_FILE_MAX_IO bytes: no larger buffer.
        size_t n = b[AF_VALUE] < OS_FILE_MAX_IO ? b[AF_VALUE] : OS_FILE_MAX_IO;
        void *buf = n ? yarx_malloc(n) : nullptr;
        if (n && !buf) {
            b[AF_VALUE] = (uintptr_t)(int64_t)-ENOMEM;
            return;
        }
        b[AF_DATA] = (uintptr_t)buf;
        b[AF_VALUE] = (uintptr_t)os_file_read(af_fd(b), buf, n);
        return;
    }
    ((yarx_file_read_cb)b[AF_CB])(af_discarded(task, phase), (intptr_t)b[AF_HANDLE], (int64_t)b[AF_VALUE],
                                  (void *)b[AF_DATA], host_argc(argc), host_argv(argc, b));
    yarx_free((void *)b[AF_DATA]);
}

static void write_op(refobj *task, int phase, int64_t, uintptr_t argc, uintptr_t b[])
{
    if (phase == YARX_TASK_DO) {
        if (closed_by(task))
            return;
        size_t size = b[AF_VALUE];
        b[AF_VALUE] = (uintptr_t)os_file_write(af_fd(b), (const void *)b[AF_DATA], size);
        yarx_free((void *)b[AF_DATA]);
        b[AF_DATA] = 0;
        return;
    }
    yarx_free((void *)b[AF_DATA]); // a write that never ran
    if (b[AF_CB])
        ((yarx_file_write_cb)b[AF_CB])(af_discarded(task, phase), (intptr_t)b[AF_HANDLE], (int64_t)b[AF_VALUE],
                                       host_argc(argc), host_argv(argc, b));
}

static void seek_op(refobj *task, int phase, int64_t, uintptr_t argc, uintptr_t b[])
{
    if (phase == YARX_TASK_DO) {
        if (closed_by(task))
            return;
        int64_t offset = (int64_t)b[AF_OFFSET];
        b[AF_OFFSET] = (uintptr_t)os_file_seek(af_fd(b), offset, (int)(int64_t)b[AF_WHENCE]);
        return;
    }
    // The position's low 32 bits, or the negated error number.
    if (b[AF_CB])
        ((yarx_file_lseek_cb)b[AF_CB])(af_discarded(task, phase), (intptr_t)b[AF_HANDLE],
                                       (int32_t)(uint32_t)b[AF_OFFSET], host_argc(argc), host_argv(argc, b));
}

/* ---- submission ---- */

struct af_call {
    const char *name;
    yarx_task_fn op;
    uintptr_t data, value, cb;
    const void *copy_from; // write: the host's data, copied once the context is had
};

static int submit(intptr_t handle, af_call *c, uintptr_t argc, const uintptr_t *argv)
{
    if (argc && !argv)
        return -EINVAL;
    if (argc > AFILE_MAX_ARGS)
        return -EPERM; // the task's limit
    afile_ctx *ctx;
    int r = __afile_get(handle, true, &ctx);
    if (r < 0)
        return r;
    if (c->copy_from && c->value) {
        void *copy = yarx_malloc(c->value);
        if (!copy) {
            fd_put(&ctx->hdr);
            return -ENOMEM;
        }
        memcpy(copy, c->copy_from, c->value);
        c->data = (uintptr_t)copy;
    }
    uintptr_t block[ARGV_MAX_WORDS];
    block[AF_HANDLE] = (uintptr_t)handle;
    block[AF_DATA] = c->data;
    block[AF_VALUE] = c->value;
    block[AF_CB] = c->cb;
    if (argc)
        memcpy(block + AF_WORDS, argv, argc * sizeof(uintptr_t));
    r = yarx_task_exec_argv(ctx->task_id, c->name, c->op, AF_WORDS + argc, block);
    if (r < 0) {
        // A close that came first destroyed the task: the handle is closed.
        int e = *yarx_errno_ptr();
        r = afile_closed(ctx) ? -EBADF : e > 0 ? -e : -EINVAL;
        if (c->copy_from)
            yarx_free((void *)c->data);
    }
    fd_put(&ctx->hdr);
    return r;
}

static int aread(intptr_t handle, size_t size, yarx_file_read_cb cb, uintptr_t argc, const uintptr_t *argv)
{
    if (!cb)
        return -EINVAL;
    af_call c = {READ_CALL, read_op, 0, (uintptr_t)size, (uintptr_t)cb, nullptr};
    return submit(handle, &c, argc, argv);
}

static int awrite(intptr_t handle, const void *data, size_t size, yarx_file_write_cb cb, uintptr_t argc,
                  const uintptr_t *argv)
{
    if (!data && size)
        return -EINVAL;
    af_call c = {WRITE_CALL, write_op, 0, (uintptr_t)size, (uintptr_t)cb, data};
    return submit(handle, &c, argc, argv);
}

static int alseek(intptr_t handle, int offset, int whence, yarx_file_lseek_cb cb, uintptr_t argc,
                  const uintptr_t *argv)
{
    af_call c = {SEEK_CALL, seek_op, (uintptr_t)(int64_t)offset, (uintptr_t)(int64_t)whence, (uintptr_t)cb,
                 nullptr};
    return submit(handle, &c, argc, argv);
}

/* ---- exports ---- */

// The variadic and va_list forms copy the words when a call can carry
// them; a longer list is refused (EPERM) with none of them read.
#define AF_COPY(words, argc, ap)                                                                               \
    uintptr_t words##_buf[ARGV_MAX_WORDS];                                                                     \
    uintptr_t *words = (argc) > AFILE_MAX_ARGS ? words##_buf : argv_from_va(words##_buf, argc, ap)

int yarx_file_aread(intptr_t handle, size_t size, yarx_file_read_cb cb, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    AF_COPY(words, argc, ap);
    va_end(ap);
    return (int)err_ret(aread(handle, size, cb, argc, words));
}

int yarx_file_aread_args(intptr_t handle, size_t size, yarx_file_read_cb cb, uintptr_t argc, va_list args)
{
    AF_COPY(words, argc, args);
    return (int)err_ret(aread(handle, size, cb, argc, words));
}

int yarx_file_aread_argv(intptr_t handle, size_t size, yarx_file_read_cb cb, uintptr_t argc, uintptr_t argv[])
{
    return (int)err_ret(aread(handle, size, cb, argc, argv));
}

int yarx_file_awrite(intptr_t handle, const void *data, size_t size, yarx_file_write_cb cb, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    AF_COPY(words, argc, ap);
    va_end(ap);
    return (int)err_ret(awrite(handle, data, size, cb, argc, words));
}

int yarx_file_awrite_args(intptr_t handle, const void *data, size_t size, yarx_file_write_cb cb, uintptr_t argc,
                          va_list args)
{
    AF_COPY(words, argc, args);
    return (int)err_ret(awrite(handle, data, size, cb, argc, words));
}

int yarx_file_awrite_argv(intptr_t handle, const void *data, size_t size, yarx_file_write_cb cb, uintptr_t argc,
                          uintptr_t argv[])
{
    return (int)err_ret(awrite(handle, data, size, cb, argc, argv));
}

int yarx_file_alseek(intptr_t handle, int offset, int whence, yarx_file_lseek_cb cb, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    AF_COPY(words, argc, ap);
    va_end(ap);
    return (int)err_ret(alseek(handle, offset, whence, cb, argc, words));
}

int yarx_file_alseek_args(intptr_t handle, int offset, int whence, yarx_file_lseek_cb cb, uintptr_t argc,
                          va_list args)
{
    AF_COPY(words, argc, args);
    return (int)err_ret(alseek(handle, offset, whence, cb, argc, words));
}

int yarx_file_alseek_argv(intptr_t handle, int offset, int whence, yarx_file_lseek_cb cb, uintptr_t argc,
                          uintptr_t argv[])
{
    return (int)err_ret(alseek(handle, offset, whence, cb, argc, argv));
}
