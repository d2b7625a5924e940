#include "os/linux/crash_sig.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#define ALTSTACK_BYTES (64 * 1024)
#define PAGE_BYTES 4096u

int os_sig_install(int sig, os_sig_handler h, struct sigaction *prev)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = h;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, prev) == 0 ? 0 : -errno;
}

void os_sig_restore(int sig, const struct sigaction *prev) { sigaction(sig, prev, nullptr); }

// The default disposition, then the signal again: pending until it is
// unblocked here (or, for a fault, met again when the instruction re-runs).
static void die_by(int sig)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    syscall(SYS_tgkill, getpid(), (pid_t)syscall(SYS_gettid), sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

bool os_sig_passes_to_default(const struct sigaction *prev)
{
    if (prev->sa_flags & SA_SIGINFO)
        return !prev->sa_sigaction;
    return prev->sa_handler == SIG_DFL;
}

void os_sig_pass_on(int sig, siginfo_t *info, void *uc, const struct sigaction *prev)
{
    if (prev->sa_flags & SA_SIGINFO) {
        if (prev->sa_sigaction) {
            prev->sa_sigaction(sig, info, uc);
            return;
        }
    } else if (prev->sa_handler == SIG_IGN) {
        return;
    } else if (prev->sa_handler != SIG_DFL) {
        prev->sa_handler(sig);
        return;
    }
    die_by(sig);
}

void os_sig_block(const int *sigs, int n)
{
    sigset_t set;
    sigemptyset(&set);
    for (int i = 0; i < n; i++)
        sigaddset(&set, sigs[i]);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

static __thread void *own_altstack __attribute__((tls_model("initial-exec")));

int os_altstack_ensure(void)
{
    stack_t cur;
    if (sigaltstack(nullptr, &cur) != 0)
        return -errno;
    if (!(cur.ss_flags & SS_DISABLE))
        return 0;
    // A guard page below, so a handler that overruns it faults at once.
    size_t len = ALTSTACK_BYTES + PAGE_BYTES;
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED)
        return -errno;
    mprotect(m, PAGE_BYTES, PROT_NONE);
    stack_t ss;
    ss.ss_sp = (char *)m + PAGE_BYTES;
    ss.ss_size = ALTSTACK_BYTES;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        int e = errno;
        munmap(m, len);
        return -e;
    }
    own_altstack = m;
    return 0;
}

void os_altstack_release(void)
{
    void *m = own_altstack;
    if (!m)
        return;
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_flags = SS_DISABLE;
    // Refused while a handler runs on it: then it stays, and so does the map.
    if (sigaltstack(&ss, nullptr) != 0)
        return;
    own_altstack = nullptr;
    munmap(m, ALTSTACK_BYTES + PAGE_BYTES);
}

// One remote element per page, so a copy stops exactly at the first page
// that cannot be read.
size_t os_mem_read(void *dst, uintptr_t src, size_t len)
{
    enum { PAGES_PER_CALL = 64 };
    size_t done = 0;
    while (done < len) {
        struct iovec local = {(char *)dst + done, len - done};
        struct iovec remote[PAGES_PER_CALL];
        size_t n = 0, want = 0;
        uintptr_t at = src + done;
        while (n < PAGES_PER_CALL && want < len - done) {
            size_t in_page = PAGE_BYTES - (at % PAGE_BYTES);
            size_t take = in_page < len - done - want ? in_page : len - done - want;
            remote[n++] = {(void *)at, take};
            at += take;
            want += take;
        }
        local.iov_len = want;
        ssize_t got = syscall(SYS_process_vm_readv, getpid(), &local, 1UL, remote, (unsigned long)n, 0UL);
        if (got <= 0)
            break;
        done += (size_t)got;
        if ((size_t)got < want)
            break;
    }
    return done;
}
