// The module walk over a snapshot of the loaded modules, with the ".text"
// section headers read through libelf from each module's file, or for the
// vDSO from a copy of its image in memory.
#include "os/linux/module_walk.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "yarx.h"

namespace {

// One loaded module as the snapshot saw it.
struct module_rec {
    uintptr_t base;       // load bias: section addresses are relative to it
    uint64_t phdr_digest; // of the mapped program headers
    size_t phnum;
    size_t name_off;      // into the snapshot's names
    bool vdso;            // no file: its image is read from memory
};

// One heap block: the records, then their NUL-terminated names. count and
// names_len are what the module list needs, which may exceed the room.
struct snapshot {
    module_rec *mods;
    char *names;
    size_t mods_room, names_room;
    size_t count, names_len;
    uint64_t generation;
    const ElfW(Phdr) *vdso_phdr; // the vDSO's mapped program headers, or null
};

enum module_end { MODULE_ABANDONED, MODULE_DONE, MODULE_STOPPED };

} // namespace

// FNV-1a, 64-bit.
static uint64_t digest(const void *data, size_t n)
{
    const unsigned char *b = (const unsigned char *)data;
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

static uint64_t generation_of(const struct dl_phdr_info *info, size_t size)
{
    if (size < offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
        return 0;
    return (uint64_t)info->dlpi_adds + (uint64_t)info->dlpi_subs;
}

// Runs under the loader's lock: copies, and calls nothing of ours.
static int take_module(struct dl_phdr_info *info, size_t size, void *arg)
{
    snapshot *s = (snapshot *)arg;
    if (s->count == 0)
        s->generation = generation_of(info, size);
    const char *name = info->dlpi_name ? info->dlpi_name : "";
    size_t len = strlen(name) + 1;
    if (s->count < s->mods_room && s->names_len + len <= s->names_room) {
        module_rec *m = &s->mods[s->count];
        m->base = info->dlpi_addr;
        m->phnum = info->dlpi_phnum;
        m->phdr_digest = digest(info->dlpi_phdr, info->dlpi_phnum * sizeof(ElfW(Phdr)));
        m->name_off = s->names_len;
        m->vdso = s->vdso_phdr && info->dlpi_phdr == s->vdso_phdr;
        memcpy(s->names + s->names_len, name, len);
    }
    s->count++;
    s->names_len += len;
    return 0;
}

// Lists the modules into one heap block, asking again with the room the last
// listing needed while modules keep appearing: 0, or -ENOMEM.
static int take_snapshot(snapshot *s)
{
    size_t mods = 256, names = 16384;
    const ElfW(Ehdr) *vdso = (const ElfW(Ehdr) *)getauxval(AT_SYSINFO_EHDR);
    const ElfW(Phdr) *vdso_phdr = vdso ? (const ElfW(Phdr) *)((const char *)vdso + vdso->e_phoff) : nullptr;
    for (;;) {
        void *block = yarx_malloc(mods * sizeof(module_rec) + names);
        if (!block)
            return -ENOMEM;
        *s = {(module_rec *)block, (char *)block + mods * sizeof(module_rec), mods, names, 0, 0, 0, vdso_phdr};
        dl_iterate_phdr(take_module, s);
        if (s->count <= mods && s->names_len <= names)
            return 0;
        yarx_free(block);
        mods = s->count + 16;
        names = s->names_len + 1024;
    }
}

static int find_module(struct dl_phdr_info *info, size_t size, void *arg)
{
    const module_rec *m = (const module_rec *)arg;
    return info->dlpi_addr == m->base && info->dlpi_phnum == m->phnum &&
           digest(info->dlpi_phdr, info->dlpi_phnum * sizeof(ElfW(Phdr))) == m->phdr_digest;
}

// Whether the module is loaded still: asked only once modules have changed
// since the snapshot, so an unloaded one is passed over.
static bool still_loaded(const snapshot &s, const module_rec &m)
{
    return os_module_generation() == s.generation || dl_iterate_phdr(find_module, (void *)&m) != 0;
}

static bool elf_ready(void)
{
    static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
    return ready;
}

// Whether the file holds the image that is mapped: same program headers.
static bool same_image(Elf *e, const module_rec &m)
{
    size_t n;
    if (elf_kind(e) != ELF_K_ELF || gelf_getclass(e) != ELFCLASS64 || elf_getphdrnum(e, &n) != 0 || n != m.phnum)
        return false;
    const Elf64_Phdr *ph = elf64_getphdr(e);
    return ph && digest(ph, n * sizeof *ph) == m.phdr_digest;
}

static module_end walk_sections(Elf *e, uintptr_t base, const char *file, os_module_text_fn fn, void *arg, int *last)
{
    size_t strndx;
    if (elf_getshdrstrndx(e, &strndx) != 0)
        return MODULE_ABANDONED;
    int r = 0;
    for (Elf_Scn *scn = elf_nextscn(e, nullptr); scn; scn = elf_nextscn(e, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh))
            return MODULE_ABANDONED;
        const char *name = elf_strptr(e, strndx, sh.sh_name);
        if (!name || strcmp(name, ".text") != 0)
            continue;
        r = fn(file, base + sh.sh_addr, base + sh.sh_addr + sh.sh_size, arg);
        if (r == 1)
            return MODULE_STOPPED;
    }
    *last = r;
    return MODULE_DONE;
}

// The program's own entry has an empty name: its file is reached through
// /proc, its name is the link's target.
static const char *program_path(char *buf, size_t size)
{
    ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    if (n <= 0)
        return "/proc/self/exe";
    buf[n] = '\0';
    return buf;
}

// The vDSO's image ends with its section headers; its length, when all of
// it is mapped, else 0.
static size_t vdso_image_size(void)
{
    const ElfW(Ehdr) *e = (const ElfW(Ehdr) *)getauxval(AT_SYSINFO_EHDR);
    if (!e || e->e_shentsize != sizeof(ElfW(Shdr)) || e->e_shnum == 0)
        return 0;
    size_t size = e->e_shoff + (size_t)e->e_shnum * sizeof(ElfW(Shdr));
    unsigned char in_core[16];
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || size > sizeof in_core * (size_t)page || mincore((void *)e, size, in_core) != 0)
        return 0;
    return size;
}

// Read from a private copy: libelf may write into an image it is handed.
static module_end walk_vdso(const module_rec &m, const char *name, os_module_text_fn fn, void *arg, int *last)
{
    size_t size = vdso_image_size();
    char *copy = size ? (char *)yarx_malloc(size) : nullptr;
    if (!copy)
        return MODULE_ABANDONED;
    memcpy(copy, (const void *)getauxval(AT_SYSINFO_EHDR), size);
    module_end end = MODULE_ABANDONED;
    Elf *e = elf_memory(copy, size);
    if (e && same_image(e, m))
        end = walk_sections(e, m.base, name, fn, arg, last);
    if (e)
        elf_end(e);
    yarx_free(copy);
    return end;
}

static module_end walk_module(const module_rec &m, const char *name, os_module_text_fn fn, void *arg, int *last)
{
    char exe[PATH_MAX];
    bool program = name[0] == '\0';
    if (m.vdso)
        return walk_vdso(m, name, fn, arg, last);
    // Any other name that is not a path names no file.
    if (!program && !strchr(name, '/'))
        return MODULE_ABANDONED;
    int fd = open(program ? "/proc/self/exe" : name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return MODULE_ABANDONED;
    module_end end = MODULE_ABANDONED;
    // Read, not mapped: a file cut short under us is an error, not a fault.
    Elf *e = elf_begin(fd, ELF_C_READ, nullptr);
    if (e && same_image(e, m))
        end = walk_sections(e, m.base, program ? program_path(exe, sizeof exe) : name, fn, arg, last);
    if (e)
        elf_end(e);
    close(fd);
    return end;
}

int os_enum_module_text(os_module_text_fn fn, void *arg)
{
    snapshot s;
    if (!elf_ready() || take_snapshot(&s) < 0)
        return -1;
    int result = 0;
    for (size_t i = 0; i < s.count; i++) {
        int last = 0;
        if (!still_loaded(s, s.mods[i]))
            continue;
        module_end end = walk_module(s.mods[i], s.names + s.mods[i].name_off, fn, arg, &last);
        if (end == MODULE_STOPPED) {
            result = 1;
            break;
        }
        if (end == MODULE_DONE)
            result = last;
    }
    yarx_free(s.mods);
    return result;
}

static int take_generation(struct dl_phdr_info *info, size_t size, void *arg)
{
    *(uint64_t *)arg = generation_of(info, size);
    return 1;
}

uint64_t os_module_generation(void)
{
    uint64_t g = 0;
    dl_iterate_phdr(take_generation, &g);
    return g;
}
