// System information the other layers ask the platform for. Nothing here
// keeps state; every call may come from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct port;

// A fresh random UUID in lower-case text form, 8-4-4-4-12 digits.
#define OS_UUID_TEXT_LEN 36
void os_uuid_text(char out[OS_UUID_TEXT_LEN + 1]);

// Reads at most size - 1 bytes of a file into buf, NUL-terminated: the count,
// or -1 when it cannot be opened. No allocation (async-signal-safe).
ssize_t os_read_text_file(const char *path, char *buf, size_t size);
// Calls fn for every entry of a folder but the dot names, in the folder's
// order; a result of 1 stops: 1 then, 0 at the end, -1 when it cannot be
// read. No allocation.
int os_list_dir(const char *path, int (*fn)(const char *name, void *arg), void *arg);

// The processors online, at least 1; the built-in pools size themselves by it.
int __processors_count(void);

// Non-zero while a tracer (a debugger) is attached to the process: the
// TracerPid of /proc/self/status. 0 when that cannot be read.
int os_debugger_present(void);

// Posts one packet {key 0, no record, 0 bytes} to the port, which its waiter
// takes as a bare wake-up: 0, or -ENOMEM. Nothing calls it yet.
int os_iocp_post_null(port *p);
