// Processor count, kernel version, data folder, debugger test, and the
// platform-object pair, which has nothing to count on this platform.
#include "os/linux/sysinfo.h"

#include <fcntl.h>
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

int os_debugger_present(void)
{
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The field comes within the first few hundred bytes.
    char buf[4096];
    size_t n = 0;
    ssize_t r;
    while (n < sizeof buf - 1 && (r = read(fd, buf + n, sizeof buf - 1 - n)) != 0) {
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        n += (size_t)r;
    }
    close(fd);
    buf[n] = '\0';
    return tracer_pid(buf) > 0;
}
