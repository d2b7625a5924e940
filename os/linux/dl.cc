#include "os/linux/dl.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

int os_dl_self_dir(char *buf, size_t size)
{
    buf[0] = '\0';
    Dl_info info;
    struct link_map *map = nullptr;
    if (!dladdr1((void *)&os_dl_self_dir, &info, (void **)&map, RTLD_DL_LINKMAP) || !map)
        return -ENOENT;
    // The program's own map has no name, and dladdr reports argv[0] for it;
    // a relative name is resolved now, against the working folder at load.
    const char *file = map->l_name[0] ? map->l_name : "/proc/self/exe";
    char path[PATH_MAX];
    if (!realpath(file, path))
        return -errno;
    size_t n = (size_t)(strrchr(path, '/') - path) + 1; // realpath's result is absolute
    if (n >= size)
        return -ENAMETOOLONG;
    memcpy(buf, path, n);
    buf[n] = '\0';
    return (int)n;
}

bool os_dl_open(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL) != nullptr; }
