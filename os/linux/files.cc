// The plain file calls: straight to the C library, failures left in errno
// (not the library's error cell), as callers of the C library expect.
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
