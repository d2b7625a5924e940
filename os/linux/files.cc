// The plain file calls: straight to the C library, failures left in errno
// (not the library's error cell), as callers of the C library expect; and
// the calls under the library's file exports (files.h).
#include "os/linux/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "yarx.h"

// The mode argument exists only when the flags ask for a new file; reading
// it otherwise would take whatever lies in the next argument slot.
static bool open_needs_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int yarx_os_open(const char *path, int flags, ...)
{
    int mode = 0;
    if (open_needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
    }
    return open(path, flags, (mode_t)mode);
}

int yarx_os_stat(const char *path, struct stat *st) { return stat(path, st); }

int yarx_os_fstat(int fd, struct stat *st) { return fstat(fd, st); }

int yarx_os_mkdir(const char *path) { return mkdir(path, 0777); }

int yarx_os_rmdir(const char *path) { return rmdir(path); }

int yarx_os_rename(const char *old_path, const char *new_path) { return rename(old_path, new_path); }

int yarx_os_unlink(const char *path) { return unlink(path); }

/* ---- the calls under the library's file exports ---- */

static inline size_t io_count(size_t size) { return size < OS_FILE_MAX_IO ? size : OS_FILE_MAX_IO; }

int os_file_open(const char *path, int oflags)
{
    int fd;
    do
        fd = open(path, oflags | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? -errno : fd;
}

int64_t os_file_read(int fd, void *buf, size_t size)
{
    ssize_t n;
    do
        n = read(fd, buf, io_count(size));
    while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : (int64_t)n;
}

int64_t os_file_write(int fd, const void *data, size_t size)
{
    ssize_t n;
    do
        n = write(fd, data, io_count(size));
    while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : (int64_t)n;
}

int64_t os_file_seek(int fd, int64_t offset, int whence)
{
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return -EINVAL;
    off_t pos = lseek(fd, (off_t)offset, whence);
    return pos < 0 ? -errno : (int64_t)pos;
}

int64_t os_file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) < 0 ? -errno : (int64_t)st.st_size;
}

// Not retried on EINTR: Linux has released the number by then, and it may
// already name another file.
int os_file_close(int fd) { return close(fd) < 0 ? -errno : 0; }

int os_file_create(const char *path)
{
    int fd;
    do
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? -errno : fd;
}

int os_file_write_all(int fd, const void *data, size_t n)
{
    const char *p = (const char *)data;
    while (n > 0) {
        int64_t w = os_file_write(fd, p, n);
        if (w < 0)
            return (int)w;
        if (w == 0)
            return -EIO; // a file that takes nothing would be asked for ever
        p += w;
        n -= (size_t)w;
    }
    return 0;
}
