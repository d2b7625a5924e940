// Processor primitives for x86-64: atomic counters, bit operations, bit scans,
// byte swaps and fences.
//
// Every locked operation is a full barrier, for the processor (the lock prefix
// or xchg) and for the compiler (a "memory" clobber or a sequentially consistent
// builtin). The plain ("_nonatomic") bit operations and the 16-bit
// increment-and-read are not atomic read-modify-writes: they are for memory the
// calling thread owns or a lock guards.
//
// Argument orders are part of the interface:
//   bit operations           (bit number, address)
//   add / sub forms          (operand, address)
//   fetch_add, cmpxchg, xchg (address, ...)
//
// Bitmaps: bit n is bit n % 64 of 64-bit word n / 64 (little-endian, so also
// bit n % 8 of byte n / 8). The bit number is signed and may reach past the
// first word; a negative number addresses words before the given address, as
// the processor's bit-test instructions do.
//
// Bit tests return -1 (all ones) when the bit was set and 0 when it was clear:
// test the result for being non-zero.
#pragma once

#include <cstdint>

// --- single-bit operations -------------------------------------------------

namespace arch_detail {
// The 64-bit word holding bit nr, and nr's position in it (floor division, so
// negative numbers land in earlier words).
static inline uint64_t *bit_word(long nr, volatile void *addr)
{
    return (uint64_t *)addr + (nr >> 6);
}
static inline const uint64_t *bit_word(long nr, const volatile void *addr)
{
    return (const uint64_t *)addr + (nr >> 6);
}
static inline uint64_t bit_pos(long nr) { return (uint64_t)nr & 63; }
} // namespace arch_detail

static inline void arch_set_bit(int nr, volatile void *addr)
{
    uint64_t *w = arch_detail::bit_word(nr, addr);
    __asm__ __volatile__("lock btsq %1, %0" : "+m"(*w) : "r"(arch_detail::bit_pos(nr)) : "memory", "cc");
}

static inline void arch_set_bit_nonatomic(int nr, volatile void *addr)
{
    *arch_detail::bit_word(nr, addr) |= 1ull << arch_detail::bit_pos(nr);
}

static inline void arch_clear_bit(int nr, volatile void *addr)
{
    uint64_t *w = arch_detail::bit_word(nr, addr);
    __asm__ __volatile__("lock btrq %1, %0" : "+m"(*w) : "r"(arch_detail::bit_pos(nr)) : "memory", "cc");
}

static inline void arch_clear_bit_nonatomic(int nr, volatile void *addr)
{
    *arch_detail::bit_word(nr, addr) &= ~(1ull << arch_detail::bit_pos(nr));
}

static inline void arch_change_bit(int nr, volatile void *addr)
{
    uint64_t *w = arch_detail::bit_word(nr, addr);
    __asm__ __volatile__("lock btcq %1, %0" : "+m"(*w) : "r"(arch_detail::bit_pos(nr)) : "memory", "cc");
}

static inline void arch_change_bit_nonatomic(int nr, volatile void *addr)
{
    *arch_detail::bit_word(nr, addr) ^= 1ull << arch_detail::bit_pos(nr);
}

// The -1/0 results come from the carry flag that bts/btr/btc leave behind:
// sbb of a register with itself turns CF into all ones or zero.
static inline int arch_test_and_set_bit(int nr, volatile void *addr)
{
    uint64_t *w = arch_detail::bit_word(nr, addr);
    int old;
    __asm__ __volatile__("lock btsq %2, %1\n\tsbbl %0, %0"
                         : "=r"(old), "+m"(*w)
                         : "r"(arch_detail::bit_pos(nr))
                         : "memory", "cc");
    return old;
}

static inline int arch_test_and_set_bit_nonatomic(int nr, volatile void *addr)
{
    uint64_t *w = arch_detail::bit_word(nr, addr);
    uint64_t m = 1ull << arch_detail::bit_pos(nr);
    uint64_t old = *w;
    *w = old | m;
    return (old & m) ? -1 : 0;
}

static inline int arch_test_and_clear_bit(int nr, volatile void *addr)
{
    uint64_t *w = arch_detail::bit_word(nr, addr);
    int old;
    __asm__ __volatile__("lock btrq %2, %1\n\tsbbl %0, %0"
                         : "=r"(old), "+m"(*w)
                         : "r"(arch_detail::bit_pos(nr))
                         : "memory", "cc");
    return old;
}

static inline int arch_test_and_clear_bit_nonatomic(int nr, volatile void *addr)
{
    uint64_t *w = arch_detail::bit_word(nr, addr);
    uint64_t m = 1ull << arch_detail::bit_pos(nr);
    uint64_t old = *w;
    *w = old & ~m;
    return (old & m) ? -1 : 0;
}

static inline int arch_test_and_change_bit(int nr, volatile void *addr)
{
    uint64_t *w = arch_detail::bit_word(nr, addr);
    int old;
    __asm__ __volatile__("lock btcq %2, %1\n\tsbbl %0, %0"
                         : "=r"(old), "+m"(*w)
                         : "r"(arch_detail::bit_pos(nr))
                         : "memory", "cc");
    return old;
}

static inline int arch_test_and_change_bit_nonatomic(int nr, volatile void *addr)
{
    uint64_t *w = arch_detail::bit_word(nr, addr);
    uint64_t m = 1ull << arch_detail::bit_pos(nr);
    uint64_t old = *w;
    *w = old ^ m;
    return (old & m) ? -1 : 0;
}

static inline int arch_test_bit(int nr, const volatile void *addr)
{
    const uint64_t *w = arch_detail::bit_word(nr, addr);
    return ((*(const volatile uint64_t *)w >> arch_detail::bit_pos(nr)) & 1) ? -1 : 0;
}

// --- bit scans -------------------------------------------------------------
// The excluded inputs have defined answers here: 64 when there is no set
// (respectively clear) bit to find, -1 for the highest set bit of 0.

static inline int arch_first_set_bit64(uint64_t w) { return w ? __builtin_ctzll(w) : 64; }

static inline int arch_first_zero_bit64(uint64_t w) { return arch_first_set_bit64(~w); }

static inline int arch_last_set_bit64(uint64_t w) { return w ? 63 - __builtin_clzll(w) : -1; }

// Lowest set bit counted from 1; 0 for 0.
static inline int arch_ffs32(int x) { return __builtin_ffs(x); }
static inline int arch_ffs32_2(int x) { return __builtin_ffs(x); }
static inline int arch_ffs64(int64_t x) { return __builtin_ffsll(x); }

// --- 32-bit atomics --------------------------------------------------------

static inline int arch_atomic_fetch_add(int *v, int i) { return __atomic_fetch_add(v, i, __ATOMIC_SEQ_CST); }

static inline int arch_atomic_cmpxchg(int *v, int expected, int desired)
{
    __atomic_compare_exchange_n(v, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected; // the value found: unchanged on success, the current one on failure
}

static inline int arch_atomic_xchg(int *v, int desired) { return __atomic_exchange_n(v, desired, __ATOMIC_SEQ_CST); }

static inline void arch_atomic_add(int i, int *v) { __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST); }
static inline void arch_atomic_sub(int i, int *v) { __atomic_sub_fetch(v, i, __ATOMIC_SEQ_CST); }
static inline int arch_atomic_sub_and_test(int i, int *v) { return __atomic_sub_fetch(v, i, __ATOMIC_SEQ_CST) == 0; }
static inline int arch_atomic_add_negative(int i, int *v) { return __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST) < 0; }
static inline void arch_atomic_inc(int *v) { __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
static inline void arch_atomic_dec(int *v) { __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
static inline int arch_atomic_inc_and_test(int *v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST) == 0; }
static inline int arch_atomic_dec_and_test(int *v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST) == 0; }

// --- pointer-sized atomics -------------------------------------------------

static inline intptr_t arch_atomic_intptr_fetch_add(intptr_t *v, intptr_t i)
{
    return __atomic_fetch_add(v, i, __ATOMIC_SEQ_CST);
}

static inline intptr_t arch_atomic_intptr_cmpxchg(intptr_t *v, intptr_t expected, intptr_t desired)
{
    __atomic_compare_exchange_n(v, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

static inline intptr_t arch_atomic_intptr_xchg(intptr_t *v, intptr_t desired)
{
    return __atomic_exchange_n(v, desired, __ATOMIC_SEQ_CST);
}

static inline void arch_atomic_intptr_add(intptr_t i, intptr_t *v) { __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST); }
static inline void arch_atomic_intptr_sub(intptr_t i, intptr_t *v) { __atomic_sub_fetch(v, i, __ATOMIC_SEQ_CST); }
static inline int arch_atomic_intptr_sub_and_test(intptr_t i, intptr_t *v)
{
    return __atomic_sub_fetch(v, i, __ATOMIC_SEQ_CST) == 0;
}
static inline int arch_atomic_intptr_add_negative(intptr_t i, intptr_t *v)
{
    return __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST) < 0;
}
static inline void arch_atomic_intptr_inc(intptr_t *v) { __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
static inline void arch_atomic_intptr_dec(intptr_t *v) { __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
static inline int arch_atomic_intptr_inc_and_test(intptr_t *v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST) == 0; }
static inline int arch_atomic_intptr_dec_and_test(intptr_t *v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST) == 0; }
static inline void arch_atomic_intptr_or(intptr_t *v, intptr_t mask) { __atomic_or_fetch(v, mask, __ATOMIC_SEQ_CST); }

// Locked increment followed by a separate plain load: the value read may
// already include other threads' increments, so it is no unique ticket.
static inline int16_t arch_atomic16_inc_return(int16_t *v)
{
    __atomic_add_fetch(v, (int16_t)1, __ATOMIC_SEQ_CST);
    return __atomic_load_n(v, __ATOMIC_RELAXED);
}

// --- byte order and fences -------------------------------------------------

static inline uint32_t arch_bswap32(uint32_t x) { return __builtin_bswap32(x); }
static inline uint64_t arch_bswap64(uint64_t x) { return __builtin_bswap64(x); }

// The processor's cache line: fields written by different threads sit on
// different lines so that one side's writes do not steal the other's line.
#define ARCH_CACHE_LINE 64

static inline void arch_mb(void) { __asm__ __volatile__("mfence" ::: "memory"); }
// Fetches p's line for writing (owned, not shared); every x86-64 processor
// since 2013 has the instruction, and older ones take it as a no-op.
static inline void arch_prefetch_write(const void *p) { __asm__ __volatile__("prefetchw %0" ::"m"(*(const char *)p)); }
static inline void arch_rmb(void) { __asm__ __volatile__("lfence" ::: "memory"); }
static inline void arch_wmb(void) { __asm__ __volatile__("sfence" ::: "memory"); }
