#include "os/linux/file_write.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int os_file_create(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd < 0 ? -errno : fd;
}

int os_file_write_all(int fd, const void *data, size_t n)
{
    const char *p = (const char *)data;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return -errno;
        if (w == 0)
            return -EIO; // a file that takes nothing would be asked for ever
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

void os_file_close(int fd) { close(fd); }
