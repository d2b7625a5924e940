// The file's layout: header, a directory with room for every stream, then
// each stream's data as it is produced; header and directory are written
// last. Records are built in little-endian byte arrays at the format's own
// offsets, so no structure packing is relied on.
#include "diag/minidump.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/format.h"
#include "os/linux/crash_sig.h"
#include "os/linux/sysinfo.h"

#define MD_SIGNATURE 0x504d444du // "MDMP"
#define MD_VERSION 0xa793u
#define MD_HEADER_BYTES 32
#define MD_DIR_ENTRY_BYTES 12
// The directory has a fixed size so that its room can be set aside before any stream is written:
// 32 header bytes plus 16 entries of 12 bytes put the first stream's data at offset 224.
#define MD_DIR_MAX 16

#define MD_THREAD_LIST 3u
#define MD_MODULE_LIST 4u
#define MD_MEMORY_LIST 5u
#define MD_EXCEPTION 6u
#define MD_SYSTEM_INFO 7u
#define MD_MISC_INFO 15u
#define MD_KIT_INFO 0x47670001u
#define MD_ASSERTION_INFO 0x47670002u
#define MD_LINUX_PROC_STATUS 0x47670004u
#define MD_LINUX_MAPS 0x47670009u

#define MD_CONTEXT_BYTES 1232
#define MD_CONTEXT_FLAGS 0x10000Bu // x86-64: control, integer, floating point
#define MD_THREAD_BYTES 48
#define MD_MODULE_BYTES 108
#define MD_MEMORY_DESC_BYTES 16
#define MD_EXCEPTION_BYTES 168
#define MD_SYSTEM_INFO_BYTES 56
#define MD_MISC_INFO_BYTES 24
#define MD_CV_ELF_SIGNATURE 0x4270454cu // "BpEL"
#define MD_ARCH_AMD64 9
#define MD_PLATFORM_LINUX 0x8201u
// Memory kept on either side of the instruction that faulted.
#define MD_CODE_AROUND 256

namespace {

// Size comes before rva, the order in which loc_at stores a location in the directory and in the
// records.
struct md_loc {
    uint32_t size, rva;
};

// Collects output in a fixed buffer, so no heap is needed. off counts buffered bytes too, which
// makes off - used the file offset of buf[0]; flush and the returned RVAs rely on that.
struct writer {
    int fd;
    uint64_t off; // the next byte's offset in the file
    bool failed;
    uint8_t buf[2048];
    size_t used;
    uint8_t dir[MD_DIR_MAX * MD_DIR_ENTRY_BYTES];
    uint32_t streams;
};

// Writes at an explicit offset and leaves the descriptor's position alone, which lets the header
// go in after the data. Short writes continue where they stopped and EINTR is retried; a result of
// 0 counts as failure, since retrying it could loop forever.
bool write_all(int fd, const void *p, size_t len, uint64_t at)
{
    const char *c = (const char *)p;
    while (len) {
        ssize_t n = pwrite(fd, c, len, (off_t)at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        c += n;
        len -= (size_t)n;
        at += (uint64_t)n;
    }
    return true;
}

// The first full buffer has off at 2272 and used at 2048, so it lands at 224. After one failure
// nothing more is written, but the buffer is still emptied and offsets keep advancing, so callers
// need no checks of their own; minidump_write looks at failed once at the end.
void flush(writer *w)
{
    if (w->used && !w->failed && !write_all(w->fd, w->buf, w->used, w->off - w->used))
        w->failed = true;
    w->used = 0;
}

// Appends bytes; their offset (an RVA: the format's offsets are 32-bit).
uint32_t put(writer *w, const void *p, size_t len)
{
    // Taken before anything is appended, so it names the first byte of this data even when the
    // loop flushes in between.
    uint32_t rva = (uint32_t)w->off;
    const uint8_t *c = (const uint8_t *)p;
    while (len) {
        size_t room = sizeof w->buf - w->used;
        size_t take = len < room ? len : room;
        if (c)
            memcpy(w->buf + w->used, c, take);
        else
            memset(w->buf + w->used, 0, take);
        w->used += take;
        w->off += take;
        if (c)
            c += take;
        len -= take;
        // Flushing as soon as the buffer is full leaves room for at least one byte on the next
        // pass; with no room, take would be 0 and the loop would not end.
        if (w->used == sizeof w->buf)
            flush(w);
    }
    return rva;
}

// Pads with zeros up to the next multiple of to: at offset 230, aligning to 8 adds 2 bytes. A null
// pointer makes put write zeros.
void align(writer *w, unsigned to)
{
    if (w->off % to)
        put(w, nullptr, to - w->off % to);
}

// memcpy stores the value in the host's byte order, which is little-endian on x86-64, and lets p
// sit at an unaligned offset.
void le16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
void le32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void le64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
void loc_at(uint8_t *p, md_loc l)
{
    le32(p, l.size);
    le32(p + 4, l.rva);
}

// Entries are kept in memory and reach the file only at the end. A stream beyond the sixteenth
// gets no entry, which keeps dir from overflowing; minidump_write adds at most 12.
void add_stream(writer *w, uint32_t type, md_loc l)
{
    if (w->streams == MD_DIR_MAX)
        return;
    uint8_t *e = w->dir + w->streams++ * MD_DIR_ENTRY_BYTES;
    le32(e, type);
    loc_at(e + 4, l);
}

// A stream of bytes given whole.
void put_stream(writer *w, uint32_t type, const void *p, size_t len)
{
    align(w, 8);
    md_loc l = {(uint32_t)len, put(w, p, len)};
    add_stream(w, type, l);
}

// A MINIDUMP_STRING: byte length, UTF-16 units, a NUL. ASCII and UTF-8
// bytes above 0x7f are widened one by one (paths are shown, not resolved).
uint32_t put_string(writer *w, const char *s)
{
    align(w, 4);
    uint32_t len = (uint32_t)strlen(s);
    uint8_t n[4];
    // The length counts bytes and leaves out the terminator, while the loop below runs to i == len
    // and writes it. "ab" stores 4 and takes 10 bytes in all, the figure string_bytes must give.
    le32(n, len * 2);
    uint32_t rva = put(w, n, 4);
    for (uint32_t i = 0; i <= len; i++) {
        uint8_t u[2] = {(uint8_t)s[i], 0};
        put(w, u, 2);
    }
    return rva;
}

// Fills an x86-64 context record at its fixed offsets. Fields with no source in the snapshot, such
// as ds and es, stay zero.
void context_of(const os_thread_snap *s, uint8_t ctx[MD_CONTEXT_BYTES])
{
    memset(ctx, 0, MD_CONTEXT_BYTES);
    const greg_t *g = s->gregs;
    le32(ctx + 0x30, MD_CONTEXT_FLAGS);
    if (s->has_fp)
        le32(ctx + 0x34, s->fp.mxcsr);
    // The kernel's packing order differs from the record's: gs is in bits 16 to 31 but goes to
    // 0x40, and fs is in bits 32 to 47 but goes to 0x3e.
    uint64_t segs = (uint64_t)g[REG_CSGSFS]; // cs, gs, fs, ss: 16 bits each
    le16(ctx + 0x38, (uint16_t)segs);
    le16(ctx + 0x3e, (uint16_t)(segs >> 32));
    le16(ctx + 0x40, (uint16_t)(segs >> 16));
    le16(ctx + 0x42, (uint16_t)(segs >> 48));
    le32(ctx + 0x44, (uint32_t)g[REG_EFL]);
    // The order is the record's, not that of the REG_ constants. Slots start at 0x78, so RIP, at
    // index 16, lands at 0xf8, just below the floating-point area at 0x100.
    static const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                                REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
    for (size_t i = 0; i < sizeof order / sizeof order[0]; i++)
        le64(ctx + 0x78 + 8 * i, (uint64_t)g[order[i]]);
    // The saved floating-point area is the FXSAVE image the format keeps.
    if (s->has_fp)
        memcpy(ctx + 0x100, &s->fp, 512);
}

// Rounds up and leaves a multiple unchanged: 210 to 4 gives 212. It must agree with align, because
// offsets computed here are written into records before the data exists.
uint64_t aligned(uint64_t off, unsigned to) { return (off + to - 1) / to * to; }

// The list first, then each thread's context and stack, at offsets the list
// computes ahead with the same alignment the data gets.
void write_threads(writer *w, const minidump_job *j)
{
    align(w, 8);
    uint32_t list_size = (uint32_t)(4 + MD_THREAD_BYTES * j->thread_count);
    // With the list at 304 and one thread, the list takes 52 bytes and ends at 356, so the context
    // goes to 368 and the stack to 1600. Any change to the order or alignment in the last loop
    // must be made here too, or the records point at the wrong bytes.
    uint64_t at = w->off + list_size;
    for (int i = 0; i < j->thread_count; i++) {
        md_thread *t = &j->threads[i];
        at = aligned(at, 16);
        t->ctx_rva = (uint32_t)at;
        at = aligned(at + MD_CONTEXT_BYTES, 16);
        t->stack_rva = (uint32_t)at;
        at += t->snap.stack_len;
    }
    uint8_t n[4];
    le32(n, (uint32_t)j->thread_count);
    // The list starts at its count, so the RVA of these four bytes is the stream's own; the
    // records must follow without padding.
    md_loc l = {list_size, put(w, n, 4)};
    for (int i = 0; i < j->thread_count; i++) {
        const md_thread *t = &j->threads[i];
        uint8_t r[MD_THREAD_BYTES] = {};
        le32(r, t->tid);
        le64(r + 24, t->snap.stack_start);
        loc_at(r + 32, {(uint32_t)t->snap.stack_len, t->stack_rva});
        loc_at(r + 40, {MD_CONTEXT_BYTES, t->ctx_rva});
        put(w, r, sizeof r);
    }
    for (int i = 0; i < j->thread_count; i++) {
        const md_thread *t = &j->threads[i];
        uint8_t ctx[MD_CONTEXT_BYTES];
        context_of(&t->snap, ctx);
        align(w, 16);
        put(w, ctx, sizeof ctx);
        align(w, 16);
        put(w, t->snap.stack, t->snap.stack_len);
    }
    add_stream(w, MD_THREAD_LIST, l);
}

// Stacks are not stored twice: their descriptors reuse the stack_rva that write_threads set, so
// that must have run first. Only the code bytes are new data, and they go in before the list so
// that the count and descriptors stay contiguous.
void write_memory(writer *w, const minidump_job *j)
{
    // The code around the faulting instruction, as far as it can be read.
    uint8_t code[2 * MD_CODE_AROUND];
    // For 0x401200 the window runs from 0x401100 up to 0x401300. An address of 256 or less starts
    // at 0 instead of wrapping around, and address 0 reads nothing.
    uint64_t code_start = j->exception_address > MD_CODE_AROUND ? j->exception_address - MD_CODE_AROUND : 0;
    size_t code_len = j->exception_address ? os_mem_read(code, code_start, sizeof code) : 0;
    md_loc code_loc = {(uint32_t)code_len, code_len ? put(w, code, code_len) : 0};
    align(w, 8);
    uint32_t count = 0;
    // Must apply the same test as the loop below, since the count and list size are written before
    // the descriptors.
    for (int i = 0; i < j->thread_count; i++)
        count += j->threads[i].snap.stack_len != 0;
    count += code_len != 0;
    uint8_t n[4];
    le32(n, count);
    md_loc l = {4 + MD_MEMORY_DESC_BYTES * count, put(w, n, 4)};
    for (int i = 0; i < j->thread_count; i++) {
        if (!j->threads[i].snap.stack_len)
            continue;
        uint8_t d[MD_MEMORY_DESC_BYTES];
        le64(d, j->threads[i].snap.stack_start);
        loc_at(d + 8, {(uint32_t)j->threads[i].snap.stack_len, j->threads[i].stack_rva});
        put(w, d, sizeof d);
    }
    if (code_len) {
        uint8_t d[MD_MEMORY_DESC_BYTES];
        le64(d, code_start);
        loc_at(d + 8, code_loc);
        put(w, d, sizeof d);
    }
    add_stream(w, MD_MEMORY_LIST, l);
}

void write_exception(writer *w, const minidump_job *j)
{
    uint8_t e[MD_EXCEPTION_BYTES] = {};
    md_loc ctx = {0, 0};
    uint32_t tid = j->requesting_tid;
    // An index outside the thread list leaves the requesting thread's id and an empty context
    // location. Otherwise the context written by write_threads is shared, not copied.
    if (j->exception_thread >= 0 && j->exception_thread < j->thread_count) {
        tid = j->threads[j->exception_thread].tid;
        ctx = {MD_CONTEXT_BYTES, j->threads[j->exception_thread].ctx_rva};
    }
    le32(e, tid);
    le32(e + 8, j->exception_code);
    le32(e + 12, j->exception_flags);
    le64(e + 24, j->exception_address);
    if (j->fault_data) {
        le32(e + 32, 1);
        le64(e + 40, j->fault_data);
    }
    loc_at(e + 160, ctx);
    put_stream(w, MD_EXCEPTION, e, sizeof e);
}

// The unpadded size of what put_string writes: 4 length bytes, then two bytes for each character
// and for the terminator.
uint32_t string_bytes(const char *s) { return 4 + 2 * ((uint32_t)strlen(s) + 1); }

// The list first, then each module's name and CodeView record ('BpEL' and
// the build id), at offsets the list computes ahead.
void write_modules(writer *w, const minidump_job *j)
{
    // Modules without a file are left out here and in both loops below; the three tests must
    // match, or the count and offsets no longer fit the data.
    int listed = 0;
    for (int i = 0; i < j->module_count; i++)
        listed += j->modules[i].has_file;
    align(w, 8);
    uint32_t list_size = (uint32_t)(4 + MD_MODULE_BYTES * listed);
    uint8_t n[4];
    le32(n, (uint32_t)listed);
    md_loc l = {list_size, put(w, n, 4)};
    uint64_t at = l.rva + list_size;
    for (int i = 0; i < j->module_count; i++) {
        const os_map_module *m = &j->modules[i];
        if (!m->has_file)
            continue;
        // For the path "/a" at 200, the name takes 10 bytes, so the CodeView record starts at 212;
        // with a 20-byte build id it is 24 bytes long. The second loop must repeat these
        // alignments exactly.
        at = aligned(at, 4);
        uint32_t name_rva = (uint32_t)at;
        at = aligned(at + string_bytes(m->path), 4);
        md_loc cv = {4 + m->build_id_len, (uint32_t)at};
        at += cv.size;
        uint8_t rec[MD_MODULE_BYTES] = {};
        le64(rec, m->base);
        le32(rec + 8, (uint32_t)(m->end - m->base));
        le32(rec + 20, name_rva);
        le32(rec + 24, 0xfeef04bdu); // the version record's signature; no version
        loc_at(rec + 76, cv);
        put(w, rec, sizeof rec);
    }
    for (int i = 0; i < j->module_count; i++) {
        const os_map_module *m = &j->modules[i];
        if (!m->has_file)
            continue;
        put_string(w, m->path);
        align(w, 4);
        // The build id must not be longer than OS_BUILD_ID_MAX, the room left after the signature.
        uint8_t rec[4 + OS_BUILD_ID_MAX];
        le32(rec, MD_CV_ELF_SIGNATURE);
        memcpy(rec + 4, m->build_id, m->build_id_len);
        put(w, rec, 4 + m->build_id_len);
    }
    add_stream(w, MD_MODULE_LIST, l);
}

// Reads one number, steps over a following dot and leaves p there for the next call: "6.8.0-45"
// gives 6, 8 and 0. Where no digit stands it returns 0 and does not advance.
int release_part(const char **p)
{
    int v = 0;
    while (**p >= '0' && **p <= '9')
        v = v * 10 + (*(*p)++ - '0');
    if (**p == '.')
        (*p)++;
    return v;
}

void write_system_info(writer *w)
{
    struct utsname u;
    if (uname(&u) != 0)
        memset(&u, 0, sizeof u);
    char csd[sizeof u.release + sizeof u.version + 2];
    snprintf(csd, sizeof csd, "%s %s", u.release, u.version);
    // The string goes out before the fixed record because the record holds its RVA.
    uint32_t csd_rva = put_string(w, csd);
    uint8_t s[MD_SYSTEM_INFO_BYTES] = {};
    le16(s, MD_ARCH_AMD64);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // The field is one byte, so the count is held between 1 and 255; sysconf's -1 on failure
    // becomes 1.
    s[6] = (uint8_t)(cpus > 255 ? 255 : cpus < 1 ? 1 : cpus);
    const char *r = u.release;
    le32(s + 8, (uint32_t)release_part(&r));
    le32(s + 12, (uint32_t)release_part(&r));
    le32(s + 16, (uint32_t)release_part(&r));
    le32(s + 20, MD_PLATFORM_LINUX);
    le32(s + 24, csd_rva);
    put_stream(w, MD_SYSTEM_INFO, s, sizeof s);
}

void write_misc_info(writer *w)
{
    uint8_t m[MD_MISC_INFO_BYTES] = {};
    le32(m, MD_MISC_INFO_BYTES);
    le32(m + 4, 1); // the process id is valid
    le32(m + 8, (uint32_t)getpid());
    put_stream(w, MD_MISC_INFO, m, sizeof m);
}

void put_chunk(const char *chunk, size_t len, void *arg) { put((writer *)arg, chunk, len); }

// At most one stack buffer of text is kept, and a file that yields nothing gets no stream.
void write_text_file(writer *w, uint32_t type, const char *path)
{
    char text[4096];
    ssize_t n = os_read_text_file(path, text, sizeof text);
    if (n > 0)
        put_stream(w, type, text, (size_t)n);
}

void write_maps(writer *w)
{
    align(w, 8);
    // The text's length is known only after it has been passed on in chunks, so the start is noted
    // first and the directory entry added afterwards. Without a positive length, no entry is made.
    uint32_t rva = (uint32_t)w->off;
    long n = os_maps_text(put_chunk, w);
    if (n > 0)
        add_stream(w, MD_LINUX_MAPS, {(uint32_t)n, rva});
}

void write_kit_streams(writer *w, const minidump_job *j)
{
    uint8_t info[12];
    le32(info, 3); // both thread ids are valid
    le32(info + 4, j->dump_tid);
    le32(info + 8, j->requesting_tid);
    put_stream(w, MD_KIT_INFO, info, sizeof info);
    if (j->assertion) {
        uint8_t a[sizeof(md_assertion)];
        memcpy(a, j->assertion, sizeof a);
        put_stream(w, MD_ASSERTION_INFO, a, sizeof a);
    }
}

// Each entry is a 4-byte tid and 32 name bytes, so three names make a stream of 4 + 108 = 112
// bytes. Names past the limit are dropped.
void write_names(writer *w, const minidump_job *j)
{
    int n = j->name_count < MD_THREAD_NAMES_MAX ? j->name_count : MD_THREAD_NAMES_MAX;
    if (n <= 0)
        return;
    align(w, 8);
    uint8_t c[4];
    le32(c, (uint32_t)n);
    md_loc l = {(uint32_t)(4 + 36 * n), put(w, c, 4)};
    for (int i = 0; i < n; i++) {
        uint8_t e[36];
        le32(e, j->names[i].tid);
        memcpy(e + 4, j->names[i].name, 32);
        put(w, e, sizeof e);
    }
    add_stream(w, MD_STREAM_THREAD_NAMES, l);
}

} // namespace

int minidump_create(const char *dir, char path[MD_PATH_MAX], char id[37])
{
    os_uuid_text(id);
    int n = snprintf(path, MD_PATH_MAX, "%s/%s.dmp", dir, id);
    // snprintf's result leaves out the terminator, so 259 is the longest path that fits. The path
    // is emptied on failure so that a cut name cannot be used.
    if (n < 0 || n >= MD_PATH_MAX) {
        path[0] = 0;
        return -ENAMETOOLONG;
    }
    // A dump holds the process's memory: for the owner's eyes only.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 ? fd : -errno;
}

bool minidump_write(int fd, const minidump_job *j)
{
    // The record is copied out as it lies in memory, so its layout is the file format: three texts
    // of 256 bytes and two 4-byte fields.
    static_assert(sizeof(md_assertion) == 776, "the kit's assertion record");
    writer w;
    w.fd = fd;
    w.failed = false;
    w.used = 0;
    w.streams = 0;
    memset(w.dir, 0, sizeof w.dir);
    w.off = MD_HEADER_BYTES + sizeof w.dir;
    write_system_info(&w);
    // Must come before write_memory and write_exception, which use the stack and context offsets
    // this call stores in the job's threads.
    write_threads(&w, j);
    write_modules(&w, j);
    write_memory(&w, j);
    write_exception(&w, j);
    write_misc_info(&w);
    write_maps(&w);
    write_text_file(&w, MD_LINUX_PROC_STATUS, "/proc/self/status");
    write_kit_streams(&w, j);
    write_names(&w, j);
    put_stream(&w, MD_STREAM_PROCESS_STATS, j->stats, MD_STATS_BYTES);
    // Sends out the last partly filled buffer; it has to precede the test of failed below.
    flush(&w);
    uint8_t h[MD_HEADER_BYTES] = {};
    le32(h, MD_SIGNATURE);
    le32(h + 4, MD_VERSION);
    le32(h + 8, w.streams);
    le32(h + 12, MD_HEADER_BYTES);
    le32(h + 20, (uint32_t)time(nullptr));
    // The header goes last, after the directory and only if everything before it succeeded, so in
    // a new file an incomplete dump lacks the signature.
    return !w.failed && write_all(fd, w.dir, sizeof w.dir, MD_HEADER_BYTES) && write_all(fd, h, sizeof h, 0);
}
