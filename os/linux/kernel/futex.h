// Futex words: the library's private wait-and-wake primitive.
#pragma once

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

// Sleeps while *word == val, until woken or the absolute CLOCK_MONOTONIC
// deadline (null: none). Returns 0 or -errno (EAGAIN, EINTR, ETIMEDOUT).
static inline int os_futex_wait(uint32_t *word, uint32_t val, const struct timespec *deadline)
{
    long r = syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, val, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return r < 0 ? -errno : 0;
}

static inline void os_futex_wake(uint32_t *word, int n) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0); }
