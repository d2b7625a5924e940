// A full barrier forced on every running thread of the process, for the
// rare side of a handshake whose common side then needs only a compiler
// barrier: the common side's stores before its reads are visible to the
// rare side once os_heavy_barrier returns.
#pragma once

// Registers the process (once, at start-up); false where the kernel has no
// such barrier, and os_heavy_barrier then always fails.
bool os_heavy_barrier_init(void);
// Whether the barrier can be had in this process.
bool os_heavy_barrier_ready(void);
// False when it could not be issued (then nothing is promised).
bool os_heavy_barrier(void);
