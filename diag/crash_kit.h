// The crash kit: signal handlers that hand a crash to a dump thread, which
// asks a filter, writes a minidump of the process and tells a callback,
// while the crashed thread waits; then the signal goes on to the
// disposition it had before (the host's handler, ignored, or the default,
// which ends the process by that signal).
//
// Handler types: CRASH_TYPE_FAULTS (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP) and CRASH_TYPE_SIGNALS (SIGABRT, SIGINT, SIGTERM); the types for
// the invalid-parameter and pure-call handlers install nothing here. The
// handlers run on the thread's alternate stack where it has one (every
// library thread does) and stay installed while a dump is written: a second
// crash waits for the first dump, then is dumped in its turn.
//
// One handler at a time (a static object). Create and destroy come from one
// thread (the host's attach and detach); the signal handler and the dump
// thread read the handler's fields, fixed between the two.
//
// Nothing on the crash path waits without a bound on anything the crashed
// thread may hold: the crashed thread waits a bounded time for the dump
// thread, the dump thread only tries the library's locks (and goes on
// without what they guard), lists modules from /proc/self/maps and allocates
// nothing from the heap.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

#include "diag/minidump.h"

#define CRASH_TYPE_FAULTS 1
#define CRASH_TYPE_INVALID_PARAMETER 2
#define CRASH_TYPE_PURECALL 4
#define CRASH_TYPE_SIGNALS 8
#define CRASH_TYPES_ALL 15

// How long the crash path waits on one of the library's locks, and how long
// the crashed thread waits for its dump.
#define CRASH_LOCK_TRY_MS 500
#define CRASH_DUMP_WAIT_MS 60000
#define CRASH_DUMP_THREAD_STACK (64 * 1024)

// One crash, on the crashed thread's stack while it waits.
struct crash_event {
    uint32_t tid;
    int sig;
    int code; // the signal's si_code
    uintptr_t fault_data; // the address a fault touched
    uintptr_t pc; // the interrupted instruction
    // The exception address the filter and the host are told: pc for a
    // fault, 0 for the signals of CRASH_TYPE_SIGNALS (a synthetic exception
    // the host is not told about).
    uintptr_t address;
    const ucontext_t *uc;
    const md_assertion *assertion; // type 3 for the signals, null for faults
    int32_t err; // the thread's errno when the handler was entered
};

typedef bool (*crash_filter_fn)(void *ctx, const crash_event *e);
typedef bool (*crash_done_fn)(const char *dir, const char *dump_id, void *ctx, const crash_event *e, bool succeeded);

struct crash_handler;

// Installs the handlers of the given types and starts the dump thread; dir is
// copied. Null when a handler exists already or the dump thread cannot start.
crash_handler *crash_handler_init(const char *dir, crash_filter_fn filter, crash_done_fn done, void *ctx, int types,
                                  bool dump_debug);
// Restores every disposition it replaced and ends the dump thread.
void crash_handler_destroy(crash_handler *h);

// The errno of the thread that last entered a handler.
int32_t crash_captured_errno(void);

// On the dump thread: runs fn(arg) with faults caught. A fault inside it
// (reading memory a corrupt stack points to) returns false at once.
bool crash_guarded(bool (*fn)(void *arg), void *arg);

// The tids of this process's threads, at most max: the count, -1 when they
// cannot be listed.
int crash_list_threads(uint32_t *tids, int max);
