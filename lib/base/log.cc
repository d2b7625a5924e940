// The log front end: one process-wide sink and level, no locks. The library
// formats nothing itself; the sink gets the caller's format untouched.
#include "lib/base/log.h"

#include <unistd.h>

#include <cstdlib>

static void __vlog_nop(int, const char *, va_list) {}

// Plain words: a change is seen by later messages; a message under way keeps
// the sink it read. Relaxed atomics keep that exact and race-free.
static vlog_func log_sink = __vlog_nop;
static int log_level = 3;

static inline vlog_func sink() { return __atomic_load_n(&log_sink, __ATOMIC_RELAXED); }
static inline bool passes(int level) { return level <= __atomic_load_n(&log_level, __ATOMIC_RELAXED); }


void yarx_vlog(int level, const char *format, va_list args)
{
    if (passes(level))
        sink()(level, format, args);
}

void yarx_log(int level, const char *format, ...)
{
    if (!passes(level))
        return;
    va_list ap;
    va_start(ap, format);
    sink()(level, format, ap);
    va_end(ap);
}

void vsyslog(int priority, const char *format, va_list args) { yarx_vlog(priority, format, args); }

void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    yarx_vlog(priority, format, ap);
    va_end(ap);
}

void yarx_vprintf(const char *format, va_list args) { yarx_vlog(0, format, args); }

void yarx_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    yarx_vlog(0, format, ap);
    va_end(ap);
}

void yarx_panic(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    yarx_vlog(0, format, ap);
    va_end(ap);
    abort();
}

int yarx_get_log_level(void) { return __atomic_load_n(&log_level, __ATOMIC_RELAXED); }

int yarx_set_log_level(int level)
{
    if (level >= 0 && level <= 7)
        __atomic_store_n(&log_level, level, __ATOMIC_RELAXED);
    return yarx_get_log_level();
}

void yarx_set_vlog_func(vlog_func func)
{
    __atomic_store_n(&log_sink, func ? func : __vlog_nop, __ATOMIC_RELAXED);
}


// Heading and BUG line of every report, each its own message.
static void report_head(int level, const char *file, int line, const void *caller)
{
    const char word[] = "thread";
    uintptr_t tid = (uintptr_t)gettid(); // reports are rare: no cache needed
    yarx_log(level, "------------[ cut here ]------------\n");
    yarx_log(level, "BUG(thread-%s/%p): %s:%d, caller=%p\n", word, (void *)tid, file, line, caller);
}

void __bug(const char *file, int line, const void *caller, const char *fmt, ...)
{
    report_head(0, file, line, caller);
    va_list ap;
    va_start(ap, fmt);
    yarx_vlog(0, fmt, ap);
    va_end(ap);
    abort();
}

void __warn(const char *file, int line, const void *caller, const char *fmt, ...)
{
    report_head(4, file, line, caller);
    va_list ap;
    va_start(ap, fmt);
    yarx_vlog(4, fmt, ap);
    va_end(ap);
}

void __warn_on(const char *file, int line, const void *caller) { report_head(4, file, line, caller); }
