#include "os/linux/debugger.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// The whole file in one read; it is a few hundred bytes long.
static ssize_t read_status(char *buf, size_t len)
{
    int fd;
    do
        fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    ssize_t n;
    do
        n = read(fd, buf, len - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

int os_debugger_present(void)
{
    char buf[4096];
    if (read_status(buf, sizeof buf) <= 0)
        return 0;
    const char *p = strstr(buf, "\nTracerPid:");
    if (!p)
        return 0;
    return strtol(p + sizeof "\nTracerPid:" - 1, nullptr, 10) != 0;
}
