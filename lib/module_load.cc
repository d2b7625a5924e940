// Loading the companion library named after a module.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "lib/base/err.h"
#include "lib/module.h"
#include "os/linux/dl.h"

// Found once, at start-up: later the working folder may have changed, and
// the path the loader reports for us may be relative to it. Empty when
// there is none; then only the system's search is tried.
static char module_dir[PATH_MAX];

void module_load_init(void) { os_dl_self_dir(module_dir, sizeof module_dir); }

// A companion's own file name only: a '/' would take the path elsewhere.
static bool module_name_loads(const char *name)
{
    size_t n = strnlen(name, MODULE_NAME_MAX + 1);
    return n <= MODULE_NAME_MAX && !memchr(name, '/', n);
}

static bool module_open(const char *file)
{
    if (module_dir[0]) {
        char path[MODULE_PATH_MAX + 1];
        int n = snprintf(path, sizeof path, "%s%s", module_dir, file);
        if (n > 0 && n <= MODULE_PATH_MAX && os_dl_open(path))
            return true;
    }
    return os_dl_open(file);
}

bool module_load(const char *name)
{
    if (!module_name_loads(name))
        return false;
    char file[MODULE_NAME_MAX + sizeof OS_DL_FILE_FORMAT];
    snprintf(file, sizeof file, OS_DL_FILE_FORMAT, name);
    // The companion's constructor may fail calls of its own on this thread.
    int saved = *yarx_errno_ptr();
    bool loaded = module_open(file);
    err_set(saved);
    return loaded;
}
