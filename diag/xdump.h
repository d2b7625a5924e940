// Crash and stall dumps: the host's directory and callback, the crash
// kit's filter and callback, the watchdog's stall hook and dumps of one
// thread on demand.
//
// State (static, one per process): the dump directory, the host's callback,
// the crash handler and the stack walker. Attach and detach come from one
// thread (the host's); they set and clear the state while no stall hook is
// registered and before the crash handler exists, so the hook and the dump
// thread read it unlocked. The callback mutex (recursive, never destroyed)
// is held while the host's callback runs, so callbacks never overlap; the
// crash path only tries it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diag/crash_kit.h"
#include "kernel/mpq/angel.h"
#include "yarx.h"

#define XDUMP_ALREADY 5 // attach while attached, detach while detached
#define XDUMP_CRASH 0
#define XDUMP_STALL 1
// Stall reports that get a dump: the first of each stall, about nine seconds in.
#define XDUMP_STALL_MIN_S 9
#define XDUMP_STALL_MAX_S 17
// How long a dump on demand waits for another thread's copy of itself.
#define XDUMP_CAPTURE_MS 1000

int xdump_install(const char *dir, yarx_xdump_fn fn);
int xdump_uninstall(void);

// The crash kit's filter (true lets it write the dump) and its callback
// after a crash dump (true: the crash counts as handled).
bool __xdump_filter(void *ctx, const crash_event *e);
bool __xdump_minidump_done(const char *dir, const char *dump_id, void *ctx, const crash_event *e, bool succeeded);
// Reports a written crash dump to the host.
void __xdump_report_dump(const char *dir, const char *dump_id, uintptr_t address);
// Tells the host about a dump whose exception address is address: nothing
// when no loaded module holds it or no callback is set. lock_ms < 0 waits
// for the callback mutex; otherwise it is tried that long and the call goes
// on without it.
void __xdump_notify(const char *path, int type, uintptr_t address, int64_t lock_ms);
// The watchdog's stall hook.
void __xdump_on_stall(int max_seconds, size_t count, const angel_stall_entry *entries);
// A dump of thread tid (the caller itself or another thread of the process)
// on demand, reported with type: 0 written, -ENOENT without a directory,
// else -errno of the file.
int xdump_dump_stack(int type, uint32_t tid);
