#include "diag/xdump.h"

#include <errno.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/minidump.h"
#include "diag/so.h"
#include "diag/stackwalk.h"
#include "diag/xdump_stats.h"
#include "kernel/mpq/mpq.h"
#include "os/linux/kernel/clock.h"
#include "os/linux/maps.h"
#include "os/linux/mem.h"

#define XDUMP_MODULES_MAX 512
#define XDUMP_THREADS_MAX 1024
#define XDUMP_STACK_BYTES (256 * 1024)
// "<dir>/" + 36-character id + ".dmp" must fit in 259 bytes.
#define XDUMP_NAME_BYTES (1 + 36 + 4)

static char dump_dir[MD_PATH_MAX]; // "" while no dump may be written
static yarx_xdump_fn dump_fn;      // null while detached
static crash_handler *handler;
static stack_walker walker;
static os_lock callback_mutex = {1, 0, 0}; // recursive

static void ignore_dump(const yarx_xdump_record *) {}

// The modules of the process, on pages of their own: null when refused.
struct module_list {
    os_map_module mods[XDUMP_MODULES_MAX];
    int n;
};
static module_list *modules_read(void)
{
    module_list *l = (module_list *)os_pages_map(sizeof(module_list));
    if (l)
        l->n = os_map_modules(l->mods, XDUMP_MODULES_MAX);
    if (l && l->n < 0)
        l->n = 0;
    return l;
}
static void modules_free(module_list *l) { os_pages_unmap(l, sizeof *l); }

/* ---- the crash filter ---- */

// Walks the crashed stack: true when a registered module holds a return
// address before the stack ends or leaves every loaded module.
static bool stack_meets_registered(const crash_event *e, const module_list *mods)
{
    if (!stack_walker_load(&walker))
        return false;
    stack_frame f;
    stack_walker_begin(&walker, e->uc, &f);
    bool want = false;
    while (stack_walker_step(&walker)) {
        if (f.pc == 0 || f.pc == ~(uintptr_t)0)
            break;
        if (!os_map_module_of(mods->mods, mods->n, f.ret))
            break;
        // The registry's lock out of reach (the crashed thread may hold it):
        // the walk goes on without it no further.
        int held = so_holds_addr_tried(f.ret, CRASH_LOCK_TRY_MS);
        if (held != 0) {
            want = held == 1;
            break;
        }
    }
    stack_walker_end(&walker);
    return want;
}

// A queue runs on the crashed thread (its name is in the queue table).
static bool crashed_on_queue(uint32_t tid)
{
    mpq_thread_name n;
    return mpq_thread_names(&tid, 1, &n, 1, CRASH_LOCK_TRY_MS) == 1;
}

bool __xdump_filter(void *, const crash_event *e)
{
    bool want = e->address && so_holds_addr_tried(e->address, CRASH_LOCK_TRY_MS) == 1;
    if (!want)
        want = crashed_on_queue(e->tid);
    if (!want) {
        module_list *mods = modules_read();
        want = mods && stack_meets_registered(e, mods);
        modules_free(mods);
    }
    return want && dump_dir[0] != 0;
}

/* ---- telling the host ---- */

static bool callback_lock(int64_t ms)
{
    if (ms < 0) {
        os_lock_lock(&callback_mutex);
        return true;
    }
    struct timespec deadline = os_deadline_ms(ms);
    while (!os_lock_trylock(&callback_mutex)) {
        if (os_deadline_passed(&deadline))
            return false;
        yarx_msleep(1);
    }
    return true;
}

void __xdump_notify(const char *path, int type, uintptr_t address, int64_t lock_ms)
{
    bool locked = callback_lock(lock_ms);
    yarx_xdump_fn fn = dump_fn;
    module_list *mods = fn && address ? modules_read() : nullptr;
    const os_map_module *m = mods ? os_map_module_of(mods->mods, mods->n, address) : nullptr;
    if (m) {
        char buf[MD_PATH_MAX] = {};
        snprintf(buf, sizeof buf, "%s", path);
        yarx_xdump_record rec = {buf, type, (void *)address, (void *)m->base, (void *)m->end};
        modules_free(mods);
        mods = nullptr;
        fn(&rec);
    }
    modules_free(mods);
    if (locked)
        os_lock_unlock(&callback_mutex);
}

void __xdump_report_dump(const char *dir, const char *dump_id, uintptr_t address)
{
    if (!dir || !dump_id)
        return;
    char path[MD_PATH_MAX] = {};
    int n = snprintf(path, sizeof path, "%s/%s.dmp", dir, dump_id);
    if (n > 0 && n < (int)sizeof path)
        __xdump_notify(path, XDUMP_CRASH, address, CRASH_LOCK_TRY_MS);
}

bool __xdump_minidump_done(const char *dir, const char *dump_id, void *, const crash_event *e, bool succeeded)
{
    if (succeeded)
        __xdump_report_dump(dir, dump_id, e->address);
    return true;
}

/* ---- dumps on demand ---- */

struct demand_room {
    module_list modules;
    uint32_t tids[XDUMP_THREADS_MAX];
    mpq_thread_name names[MD_THREAD_NAMES_MAX];
    uint8_t stats[MD_STATS_BYTES];
    md_thread thread;
    uint8_t stack[XDUMP_STACK_BYTES];
};

// The thread's registers and stack: its own when tid is the caller's, else
// through the sampling signal; zeroed when it cannot be had.
static void capture(uint32_t tid, os_thread_snap *s)
{
    if (tid == os_thread_self_id()) {
        ucontext_t uc;
        getcontext(&uc);
        os_thread_snap_from(&uc, s);
    } else if (!os_thread_capture(tid, s, XDUMP_CAPTURE_MS)) {
        memset(s->gregs, 0, sizeof s->gregs);
        s->has_fp = 0;
        s->stack_start = 0;
        s->stack_len = 0;
    }
}

static bool write_demand(demand_room *room, uint32_t tid, int fd)
{
    md_thread *t = &room->thread;
    t->tid = tid;
    t->snap.stack = room->stack;
    t->snap.stack_cap = sizeof room->stack;
    capture(tid, &t->snap);
    int ntids = crash_list_threads(room->tids, XDUMP_THREADS_MAX);
    int names = mpq_thread_names(room->tids, ntids > 0 ? (size_t)ntids : 0, room->names, MD_THREAD_NAMES_MAX,
                                 CRASH_LOCK_TRY_MS);
    room->modules.n = os_map_modules(room->modules.mods, XDUMP_MODULES_MAX);
    xdump_collect_stats(room->stats);
    room->stats[XDUMP_STATS_KIND_AT] = XDUMP_KIND_ON_DEMAND;
    md_assertion assertion; // the kit's zeroed record
    memset(&assertion, 0, sizeof assertion);
    minidump_job job;
    memset(&job, 0, sizeof job);
    job.threads = t;
    job.thread_count = 1;
    job.exception_thread = 0;
    job.exception_code = MD_DUMP_REQUESTED;
    job.exception_address = (uint64_t)t->snap.gregs[REG_RIP];
    job.dump_tid = os_thread_self_id();
    job.requesting_tid = tid;
    job.assertion = &assertion;
    job.modules = room->modules.mods;
    job.module_count = room->modules.n > 0 ? room->modules.n : 0;
    job.names = room->names;
    job.name_count = names > 0 ? names : 0;
    job.stats = room->stats;
    return minidump_write(fd, &job);
}

int xdump_dump_stack(int type, uint32_t tid)
{
    if (!dump_dir[0])
        return -ENOENT;
    char path[MD_PATH_MAX], id[37];
    int fd = minidump_create(dump_dir, path, id);
    if (fd < 0)
        return fd;
    demand_room *room = (demand_room *)os_pages_map(sizeof(demand_room));
    bool ok = room && write_demand(room, tid, fd);
    uintptr_t pc = room ? (uintptr_t)room->thread.snap.gregs[REG_RIP] : 0;
    os_pages_unmap(room, sizeof(demand_room));
    close(fd);
    if (!ok)
        return room ? -EIO : -ENOMEM;
    __xdump_notify(path, type, pc, -1);
    return 0;
}

void __xdump_on_stall(int max_seconds, size_t count, const angel_stall_entry *entries)
{
    if (max_seconds < XDUMP_STALL_MIN_S || max_seconds > XDUMP_STALL_MAX_S)
        return;
    uint32_t tid = count > 0 && entries ? (uint32_t)entries[0].tid : os_thread_self_id();
    xdump_dump_stack(XDUMP_STALL, tid);
}

/* ---- attach and detach ---- */

int xdump_install(const char *dir, yarx_xdump_fn fn)
{
    if (handler)
        return XDUMP_ALREADY;
    // A directory whose dump paths would not fit is kept out whole, never cut.
    size_t len = dir ? strlen(dir) : 0;
    if (len + XDUMP_NAME_BYTES < MD_PATH_MAX)
        memcpy(dump_dir, dir ? dir : "", len + 1);
    else
        dump_dir[0] = 0;
    dump_fn = fn ? fn : ignore_dump;
    handler = crash_handler_init(dump_dir, __xdump_filter, __xdump_minidump_done, nullptr, CRASH_TYPES_ALL, true);
    if (!handler) {
        dump_fn = nullptr;
        return XDUMP_ALREADY;
    }
    stack_walker_create(&walker);
    return 0;
}

int xdump_uninstall(void)
{
    if (!handler)
        return XDUMP_ALREADY;
    // The handlers first: the walker is the dump thread's until it has ended.
    crash_handler_destroy(handler);
    handler = nullptr;
    stack_walker_release(&walker);
    os_lock_lock(&callback_mutex);
    dump_fn = nullptr;
    os_lock_unlock(&callback_mutex);
    return 0;
}

// At exit, while other threads may still run: the hook out and the
// handlers back; the static mutex stays.
static void xdump_at_exit(void)
{
    angel_stall_hook_unregister(__xdump_on_stall); // every listing of it
    xdump_uninstall();
}

int yarx_xdump_attach(const char *dir, yarx_xdump_fn fn)
{
    int r = xdump_install(dir, fn);
    if (r != 0)
        return r;
    angel_stall_hook_register(__xdump_on_stall);
    static bool exit_registered;
    if (!exit_registered) {
        exit_registered = true;
        atexit(xdump_at_exit);
    }
    return 0;
}

int yarx_xdump_detach(void)
{
    angel_stall_hook_unregister(__xdump_on_stall); // every listing of it
    return xdump_uninstall();
}
