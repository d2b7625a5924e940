// Symbol lookup through one libdwfl session of the running process.
#include "os/linux/syminfo.h"

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "os/linux/kernel/thread.h"
#include "os/linux/module_walk.h"
#include "yarx.h"

#define SYM_NAME_MAX 1024

// No separate debug files: the module's own symbol tables are used (and
// nothing is ever fetched from elsewhere).
static int own_file_only(Dwfl_Module *, void **, const char *, Dwarf_Addr, const char *, const char *, GElf_Word,
                         char **)
{
    return -1;
}

// As libdwfl's own, but close-on-exec: the session keeps module files open,
// and a host's exec must not inherit them. Anything but a regular file (the
// vDSO, a deleted file, a mapped device) goes to libdwfl's.
static int find_elf(Dwfl_Module *mod, void **userdata, const char *name, Dwarf_Addr base, char **file_name,
                    Elf **elfp)
{
    struct stat st;
    if (name[0] != '/' || stat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return dwfl_linux_proc_find_elf(mod, userdata, name, base, file_name, elfp);
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // libdwfl frees it.
    if (!(*file_name = strdup(name))) {
        close(fd);
        return -1;
    }
    return fd;
}

static char *no_debuginfo_path;
static const Dwfl_Callbacks session_callbacks = {
    find_elf, own_file_only, nullptr, &no_debuginfo_path,
};

// The session and the module generation it was last reported at, both under
// session_lock.
static os_lock session_lock = {0, 0, 0};
static Dwfl *session;
static uint64_t session_generation;
static bool session_reported;

// The session, its module list current: null when it cannot be had.
static Dwfl *session_current(void)
{
    if (!session && !(session = dwfl_begin(&session_callbacks)))
        return nullptr;
    uint64_t g = os_module_generation();
    if (session_reported && g == session_generation)
        return session;
    // Modules reported again keep what libdwfl has read of them.
    dwfl_report_begin(session);
    int r = dwfl_linux_proc_report(session, getpid());
    if (dwfl_report_end(session, nullptr, nullptr) != 0 || r != 0) {
        session_reported = false;
        return nullptr;
    }
    session_generation = g;
    session_reported = true;
    return session;
}

// Copies the name (cut) into name[SYM_NAME_MAX + 1]: false when none is found.
static bool lookup(Dwfl *d, uintptr_t addr, char *name, uintptr_t *start)
{
    Dwfl_Module *m = d ? dwfl_addrmodule(d, addr) : nullptr;
    if (!m)
        return false;
    GElf_Off off;
    GElf_Sym sym;
    const char *s = dwfl_module_addrinfo(m, addr, &off, &sym, nullptr, nullptr, nullptr);
    if (!s)
        return false;
    size_t n = strnlen(s, SYM_NAME_MAX);
    memcpy(name, s, n);
    name[n] = '\0';
    *start = addr - off;
    return true;
}

char *__addr_syminfo(uintptr_t addr, uintptr_t *start_out)
{
    char name[SYM_NAME_MAX + 1];
    uintptr_t start;
    os_lock_lock(&session_lock);
    bool found = lookup(session_current(), addr, name, &start);
    os_lock_unlock(&session_lock);
    if (!found)
        return nullptr;
    char *copy = yarx_strdup(name);
    if (copy && start_out)
        *start_out = start;
    return copy;
}

// The session of a run of lookups and the name its last lookup found, both
// under session_lock.
static Dwfl *run_session;
static char run_name[SYM_NAME_MAX + 1];

void __syminfo_begin(void)
{
    os_lock_lock(&session_lock);
    run_session = session_current();
}

const char *__syminfo_lookup(uintptr_t addr, uintptr_t *start)
{
    return lookup(run_session, addr, run_name, start) ? run_name : nullptr;
}

void __syminfo_end(void)
{
    run_session = nullptr;
    os_lock_unlock(&session_lock);
}

char *yarx_addr_syminfo(uintptr_t addr, uintptr_t *start_out) { return __addr_syminfo(addr, start_out); }
