// Processor count, kernel version, data folder, debugger test, and the
// platform-object pair, which has nothing to count on this platform.
#include "os/linux/sysinfo.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "yarx.h"

int __processors_count(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > 0x7fffffff ? 0x7fffffff : (int)n;
}

int yarx_processors_count(void) { return __processors_count(); }

// The next dotted number of a release such as "6.1.0-18-amd64"; 0 when there
// is none, and a number too large for an int saturates.
static int release_part(const char **p)
{
    long v = 0;
    const char *s = *p;
    while (*s >= '0' && *s <= '9') {
        if (v < 0x7fffffff)
            v = v * 10 + (*s - '0');
        s++;
    }
    if (*s == '.')
        s++;
    *p = s;
    return v > 0x7fffffff ? 0x7fffffff : (int)v;
}

int yarx_os_version(char *buf, size_t size)
{
    struct utsname u;
    if (uname(&u) != 0)
        u.release[0] = '\0'; // prints 0.0.0, as with a failed query
    const char *p = u.release;
    int major = release_part(&p);
    int minor = release_part(&p);
    int patch = release_part(&p);
    snprintf(buf, size, "Linux %d.%d.%d", major, minor, patch);
    return 0;
}

char *yarx_get_data_path(void) { return yarx_strdup("."); }

void *yarx_platform_obj_get(void *obj) { return obj; }

void yarx_platform_obj_put(void *obj) {}

// The "TracerPid:" field of the status text, or -1 when it is not there.
static long tracer_pid(const char *status)
{
    const char *f = strstr(status, "\nTracerPid:");
    return f ? strtol(f + 11, nullptr, 10) : -1;
}

ssize_t os_read_text_file(const char *path, char *buf, size_t size)
{
    if (size == 0)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t n = 0;
    ssize_t r;
    while (n < size - 1 && (r = read(fd, buf + n, size - 1 - n)) != 0) {
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        n += (size_t)r;
    }
    close(fd);
    buf[n] = '\0';
    return (ssize_t)n;
}

int os_list_dir(const char *path, int (*fn)(const char *name, void *arg), void *arg)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[];
    };
    alignas(8) char buf[2048];
    int r = 0;
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0)
                r = -1;
            break;
        }
        for (long at = 0; at < n && r != 1;) {
            const entry *e = (const entry *)(buf + at);
            at += e->reclen;
            if (e->name[0] != '.')
                r = fn(e->name, arg);
        }
        if (r == 1)
            break;
    }
    close(fd);
    return r;
}

int os_debugger_present(void)
{
    // The field comes within the first few hundred bytes.
    char buf[4096];
    if (os_read_text_file("/proc/self/status", buf, sizeof buf) < 0)
        return 0;
    return tracer_pid(buf) > 0;
}
