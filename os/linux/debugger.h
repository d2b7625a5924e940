// The debugger test: whether a tracer is attached to the process.
#pragma once

// Non-zero while a debugger (any ptrace tracer) is attached to the process,
// as /proc/self/status names it in TracerPid; 0 when none is, or when the
// file cannot be read.
int os_debugger_present(void);
