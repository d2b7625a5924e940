// System information the other layers ask the platform for. Nothing here
// keeps state; every call may come from any thread.
#pragma once

struct port;

// The processors online, at least 1; the built-in pools size themselves by it.
int __processors_count(void);

// Non-zero while a tracer (a debugger) is attached to the process: the
// TracerPid of /proc/self/status. 0 when that cannot be read.
int os_debugger_present(void);

// Posts one packet {key 0, no record, 0 bytes} to the port, which its waiter
// takes as a bare wake-up: 0, or -ENOMEM. Nothing calls it yet.
int os_iocp_post_null(port *p);
