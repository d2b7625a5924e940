/*
 * Turns this process's memory map into a list of its ELF modules, each with address range, path
 * and build id. os_maps_text hands raw chunks to take_chunk, which rebuilds lines for take_line;
 * that either extends the last module or starts a new one once read_elf accepts the image.
 * Progress is kept in a line_scan on the caller's stack, and results go straight into the caller's
 * array.
 */
#include "os/linux/maps.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "os/linux/crash_sig.h"

#define NT_GNU_BUILD_ID_TYPE 3
#define NOTE_BYTES_MAX 4096

// Chunks end wherever a read ends, so a line may span two calls. Only a failed open gives -1; a
// read error ends the loop like end of file and returns the bytes delivered so far.
long os_maps_text(void (*fn)(const char *chunk, size_t len, void *arg), void *arg)
{
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[2048];
    long total = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        fn(buf, (size_t)n, arg);
        total += n;
    }
    close(fd);
    return total;
}

namespace {

struct map_line {
    uintptr_t start, end, offset;
    uint64_t inode;
    char dev[16];
    bool readable;
    // Points into the line buffer, so it holds only until the next line is gathered.
    const char *path; // "" for an anonymous mapping
};

// "start-end perms offset dev inode   path"; false for a line it cannot read.
bool parse_line(char *line, map_line *m)
{
    char *p = line, *e;
    m->start = strtoull(p, &e, 16);
    if (*e != '-')
        return false;
    m->end = strtoull(e + 1, &p, 16);
    while (*p == ' ')
        p++;
    m->readable = p[0] == 'r';
    while (*p && *p != ' ')
        p++;
    m->offset = strtoull(p, &p, 16);
    while (*p == ' ')
        p++;
    size_t d = 0;
    while (*p && *p != ' ' && d < sizeof m->dev - 1)
        m->dev[d++] = *p++;
    m->dev[d] = 0;
    m->inode = strtoull(p, &p, 10);
    while (*p == ' ')
        p++;
    // The rest of the line is the path, so spaces inside it are kept.
    m->path = p;
    return true;
}

// The build id in the notes [at, at + len) of this process.
void find_build_id(os_map_module *mod, uintptr_t at, size_t len)
{
    alignas(4) uint8_t notes[NOTE_BYTES_MAX];
    if (len > sizeof notes)
        len = sizeof notes;
    // Only the bytes really copied are parsed.
    len = os_mem_read(notes, at, len);
    size_t off = 0;
    while (off + sizeof(Elf64_Nhdr) <= len) {
        Elf64_Nhdr h;
        memcpy(&h, notes + off, sizeof h);
        size_t name_at = off + sizeof h;
        // Name and descriptor are each padded to 4 bytes: at offset 0, a 4-byte name and 20-byte
        // descriptor put the name at 12, the descriptor at 16 and the next note at 36.
        size_t desc_at = name_at + ((h.n_namesz + 3) & ~3u);
        size_t next = desc_at + ((h.n_descsz + 3) & ~3u);
        if (next > len)
            return;
        // The size of 4 counts the terminating NUL, which the comparison covers too. An id that is
        // too long is passed over, not cut.
        if (h.n_type == NT_GNU_BUILD_ID_TYPE && h.n_namesz == 4 && memcmp(notes + name_at, "GNU", 4) == 0 &&
            h.n_descsz <= OS_BUILD_ID_MAX) {
            memcpy(mod->build_id, notes + desc_at, h.n_descsz);
            mod->build_id_len = h.n_descsz;
            return;
        }
        off = next;
    }
}

// An ELF image mapped at base: true, with its build id when it has one.
bool read_elf(os_map_module *mod, uintptr_t base)
{
    Elf64_Ehdr eh;
    if (os_mem_read(&eh, base, sizeof eh) != sizeof eh || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
        return false;
    Elf64_Phdr ph[64];
    size_t n = eh.e_phnum < 64 ? eh.e_phnum : 64;
    // The division drops a header that was only partly read.
    n = os_mem_read(ph, base + eh.e_phoff, n * sizeof ph[0]) / sizeof ph[0];
    // The load bias: where the first loaded segment's page went.
    uintptr_t bias = base;
    for (size_t i = 0; i < n; i++)
        if (ph[i].p_type == PT_LOAD) {
            // With base 0x400000 and a first address of 0x400123 the bias is 0; with a first
            // address of 0 it is the base itself.
            bias = base - (ph[i].p_vaddr & ~(uintptr_t)0xfff);
            break;
        }
    for (size_t i = 0; i < n && mod->build_id_len == 0; i++)
        if (ph[i].p_type == PT_NOTE)
            find_build_id(mod, bias + ph[i].p_vaddr, ph[i].p_memsz);
    return true;
}

void copy_path(char *dst, const char *src)
{
    size_t n = strnlen(src, OS_MAP_PATH_MAX - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

struct scan {
    os_map_module *out;
    int max, count;
    bool open; // the last module may grow
    uint64_t inode;
    char dev[16];
};

void take_line(scan *s, char *line)
{
    map_line m;
    if (!parse_line(line, &m))
        return;
    // An inode is unique only within its device, so both must match; anonymous mappings all have
    // inode 0 and never extend a module. This comes before the check for a full array so that the
    // last module can still grow.
    if (s->open && m.inode == s->inode && m.inode != 0 && strcmp(m.dev, s->dev) == 0) {
        s->out[s->count - 1].end = m.end;
        return;
    }
    s->open = false;
    if (s->count == s->max)
        return;
    os_map_module *mod = &s->out[s->count];
    bool vdso = strcmp(m.path, "[vdso]") == 0;
    // A module starts at a readable mapping of a file's offset 0, where the ELF header lies. The
    // vdso has no file but is an ELF image in memory.
    if (!vdso && (m.path[0] != '/' || m.offset != 0 || !m.readable))
        return;
    memset(mod, 0, sizeof *mod);
    // A rejected image leaves the count alone, so the next candidate reuses this entry.
    if (!read_elf(mod, m.start))
        return;
    mod->base = m.start;
    mod->end = m.end;
    mod->has_file = !vdso;
    copy_path(mod->path, m.path);
    s->count++;
    s->open = !vdso;
    s->inode = m.inode;
    memcpy(s->dev, m.dev, sizeof s->dev);
}

} // namespace

namespace {

// Lines are gathered whole from the chunks; a longer one is cut (its path only).
struct line_scan {
    scan s;
    char line[OS_MAP_PATH_MAX + 128];
    size_t len;
};

void take_chunk(const char *chunk, size_t n, void *arg)
{
    line_scan *ls = (line_scan *)arg;
    for (size_t i = 0; i < n; i++) {
        if (chunk[i] != '\n') {
            // The last byte is kept for the NUL; excess characters are dropped until the newline.
            if (ls->len < sizeof ls->line - 1)
                ls->line[ls->len++] = chunk[i];
            continue;
        }
        ls->line[ls->len] = 0;
        take_line(&ls->s, ls->line);
        ls->len = 0;
    }
}

} // namespace

int os_map_modules(os_map_module *out, int max)
{
    line_scan ls = {{out, max, 0, false, 0, {}}, {}, 0};
    if (os_maps_text(take_chunk, &ls) < 0)
        return -1;
    return ls.s.count;
}

// The end address is exclusive.
const os_map_module *os_map_module_of(const os_map_module *mods, int n, uintptr_t addr)
{
    for (int i = 0; i < n; i++)
        if (mods[i].base <= addr && addr < mods[i].end)
            return &mods[i];
    return nullptr;
}
