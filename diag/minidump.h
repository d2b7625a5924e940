// The minidump writer: a standard MDMP file of the threads, modules and
// memory a job names, with the exception that caused it, the Linux maps and
// process status texts, the kit's own info and assertion streams and the
// library's thread-name and process-statistics streams.
//
// Async-signal-safe apart from the random id: no allocation, no lock. It
// runs on the crash kit's dump thread (crash dumps) or on the thread that
// asks for a dump (dumps on demand).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/mpq/mpq.h"
#include "os/linux/kernel/thread.h"
#include "os/linux/maps.h"

// The exception code of a dump written on demand (no signal).
#define MD_DUMP_REQUESTED 0xFFFFFFFFu

#define MD_STREAM_THREAD_NAMES 0x43500002u
#define MD_STREAM_PROCESS_STATS 0x43500004u
#define MD_THREAD_NAMES_MAX 32
#define MD_STATS_BYTES 160

// The kit's assertion record: three UTF-16 texts, line and type.
#define MD_ASSERT_TEXT 128
#define MD_ASSERT_SIGNAL 3
struct md_assertion {
    uint16_t expression[MD_ASSERT_TEXT];
    uint16_t function[MD_ASSERT_TEXT];
    uint16_t file[MD_ASSERT_TEXT];
    uint32_t line;
    uint32_t type;
};

struct md_thread {
    uint32_t tid;
    os_thread_snap snap; // a zeroed context when it could not be had
    uint32_t ctx_rva, stack_rva; // the writer's: where it put them
};

struct minidump_job {
    md_thread *threads;
    int thread_count;
    int exception_thread; // index into threads
    uint32_t exception_code; // the signal number, or MD_DUMP_REQUESTED
    uint32_t exception_flags; // the signal's code
    uint64_t exception_address; // the instruction that faulted, or the thread's
    uint64_t fault_data; // the address a fault touched; 0 when none
    uint32_t dump_tid, requesting_tid;
    const md_assertion *assertion; // null: no assertion stream
    const os_map_module *modules;
    int module_count;
    const mpq_thread_name *names;
    int name_count; // 0: no names stream
    const uint8_t *stats; // MD_STATS_BYTES
};

// The dump's file: "<dir>/<id>.dmp", created new (never an existing file
// overwritten), id a fresh lower-case UUID. path holds 260 bytes; a path that
// does not fit in 259 is never cut: -ENAMETOOLONG. The file descriptor, or
// -errno.
#define MD_PATH_MAX 260
int minidump_create(const char *dir, char path[MD_PATH_MAX], char id[37]);
// Writes the job's dump into fd: true when every byte was written.
bool minidump_write(int fd, const minidump_job *job);
