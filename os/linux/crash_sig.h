// Crash signals as the platform gives them: handlers installed on an
// alternate stack and chained to the dispositions they replaced, the
// per-thread alternate stacks, the hand-over of a signal to the disposition
// it would have had, and reads of memory that may not be mapped.
//
// Everything here but install and restore is async-signal-safe.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

typedef void (*os_sig_handler)(int sig, siginfo_t *info, void *uc);

// Installs h for sig (SA_SIGINFO | SA_ONSTACK | SA_RESTART, nothing else
// blocked), the disposition it replaces in *prev: 0 or -errno.
int os_sig_install(int sig, os_sig_handler h, struct sigaction *prev);
// Puts prev back for sig.
void os_sig_restore(int sig, const struct sigaction *prev);

// From inside a handler of sig: what prev would have done. A handler is
// called and returns here; an ignored signal returns; the default
// disposition ends the process by sig (it returns only for a signal whose
// default is to go on).
void os_sig_pass_on(int sig, siginfo_t *info, void *uc, const struct sigaction *prev);
// Whether passing a signal on to prev ends the process by the signal's default.
bool os_sig_passes_to_default(const struct sigaction *prev);

// Blocks the n signals for the calling thread.
void os_sig_block(const int *sigs, int n);

// The calling thread gets an alternate signal stack unless it has one: 0 or
// -errno. One that the library gave is freed by os_altstack_release; one
// set by someone else is left alone.
int os_altstack_ensure(void);
void os_altstack_release(void);

// Copies up to len bytes from src in this process into dst, stopping at the
// first byte that cannot be read: the count copied (0 when none, or when the
// platform refuses the read).
size_t os_mem_read(void *dst, uintptr_t src, size_t len);
