// The plain file exports: open with the flag numbers of the interface,
// read, write, seek, size and close on the platform's descriptors.
#include <errno.h>
#include <fcntl.h>

#include "kernel/file/afile.h"
#include "lib/base/err.h"
#include "os/linux/files.h"

// The interface's open flags (the platform runtime's numbering), never
// passed through: flags & 3 chooses the access, these three the
// disposition.
#define FILE_O_ACCESS 0x3
#define FILE_O_CREATE 0x100
#define FILE_O_TRUNCATE 0x200
#define FILE_O_EXCLUSIVE 0x400
#define FILE_O_DISPOSITION (FILE_O_CREATE | FILE_O_TRUNCATE | FILE_O_EXCLUSIVE)

// open(2) flags for flags, or -1 for flags that open nothing.
static int open_flags(int flags)
{
    static const int access[3] = {O_RDONLY, O_WRONLY, O_RDWR};
    // By (flags & 0x700) >> 8: open existing, open always, truncate
    // existing, create always, open existing, then create new twice with
    // a truncate existing between.
    static const int disposition[8] = {
        0, O_CREAT, O_TRUNC, O_CREAT | O_TRUNC, 0, O_CREAT | O_EXCL, O_TRUNC, O_CREAT | O_EXCL,
    };
    int a = flags & FILE_O_ACCESS;
    if (a == 3)
        return -1;
    int d = disposition[(flags & FILE_O_DISPOSITION) >> 8];
    // Truncating an existing file takes write access, as on the platform
    // whose numbering this is.
    if (d == O_TRUNC && a == 0)
        return -1;
    return access[a] | d;
}

intptr_t yarx_file_open(const char *path, int flags, ...)
{
    int oflags = open_flags(flags);
    if (oflags == -1)
        return -1;
    int fd = os_file_open(path, oflags);
    return fd < 0 ? -1 : fd;
}

// The number of a handle plain calls may use: -1 for none, or for a
// handle closed whose number is kept for its last operation.
static int plain_fd(intptr_t handle)
{
    int fd = fd_num(handle);
    return fd < 0 || afile_closed_handle(handle) ? -1 : fd;
}

int64_t yarx_file_read(intptr_t handle, void *buf, size_t size)
{
    int fd = plain_fd(handle);
    return err_ret(fd < 0 ? -EBADF : os_file_read(fd, buf, size));
}

int64_t yarx_file_write(intptr_t handle, const void *data, size_t size)
{
    int fd = plain_fd(handle);
    return err_ret(fd < 0 ? -EBADF : os_file_write(fd, data, size));
}

int yarx_file_lseek(intptr_t handle, int offset, int whence)
{
    int fd = plain_fd(handle);
    int64_t pos = fd < 0 ? -EBADF : os_file_seek(fd, offset, whence);
    if (pos < 0)
        return (int)err_ret(pos);
    // The low 32 bits, whatever they read as: a seek that succeeded never
    // looks like an error.
    return (int)(uint32_t)pos;
}

int64_t yarx_file_size(intptr_t handle)
{
    int fd = plain_fd(handle);
    int64_t size = fd < 0 ? -EBADF : os_file_size(fd);
    return size < 0 ? -1 : size;
}

int yarx_file_close(intptr_t handle) { return (int)err_ret(afile_close(handle)); }
