/*
 * Checks the atomic counters, byte swaps and bit operations, both the exported yarx_ calls and the
 * internal arch_ ones. The first tests run on one thread and pin down what a call returns: the old
 * value, the new value, or a flag. Values are picked so that an operation working on too few bits
 * gives a visibly different answer. The last group lets eight threads contend for the same words
 * through run_threads and then checks totals that come out right only if no update was lost.
 */
#include "os/linux/arch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include "yarx.h"

namespace {

// --- exported atomics --------------------------------------------------------

TEST(ArchExports, ReadAndSet)
{
    int v = 0;
    yarx_atomic_set(&v, -7);
    EXPECT_EQ(yarx_atomic_read(&v), -7);
    intptr_t p = 0;
    // Bit 40 lies outside the low 32 bits, so a store or load of half the width would read back 0.
    yarx_atomic_intptr_set(&p, (intptr_t)1 << 40);
    EXPECT_EQ(yarx_atomic_intptr_read(&p), (intptr_t)1 << 40);
}

TEST(ArchExports, AddAndSubReturnTheirOwnResult)
{
    // The row {1, 5, true, -4} fixes the direction of the subtraction: the operand is taken from
    // the target, 1 - 5, not the reverse. The last row requires INT32_MAX + 1 to wrap to
    // INT32_MIN.
    struct Case {
        int start, operand;
        bool sub;
        int result;
    } cases[] = {
        {1, 5, false, 6}, {1, 5, true, -4}, {0, -3, false, -3}, {0, -3, true, 3}, {INT32_MAX, 1, false, INT32_MIN},
    };
    for (const Case &c : cases) {
        int v = c.start;
        // The operand comes first and the pointer second. The return is the value after the
        // operation, which is why r and v are compared with the same result.
        int r = c.sub ? yarx_atomic_sub_return(c.operand, &v) : yarx_atomic_add_return(c.operand, &v);
        EXPECT_EQ(r, c.result) << c.start << (c.sub ? " - " : " + ") << c.operand;
        EXPECT_EQ(v, c.result);
    }
}

TEST(ArchExports, IntptrAddAndSubKeepAllBits)
{
    // With all low 32 bits set, adding 1 has to carry into bit 32, and subtracting 1 has to borrow
    // it back. A 32-bit addition would end at 0.
    intptr_t v = 0xFFFFFFFF;
    EXPECT_EQ(yarx_atomic_intptr_add_return(1, &v), (intptr_t)0x100000000);
    EXPECT_EQ(v, (intptr_t)0x100000000);
    EXPECT_EQ(yarx_atomic_intptr_sub_return(1, &v), (intptr_t)0xFFFFFFFF);
    EXPECT_EQ(v, (intptr_t)0xFFFFFFFF);
    // The operand has no bits in its low half, so cutting it to 32 bits would subtract nothing.
    // The full result is -0x100000001.
    EXPECT_EQ(yarx_atomic_intptr_sub_return((intptr_t)0x200000000, &v), (intptr_t)0xFFFFFFFF - 0x200000000);
}

TEST(ArchExports, IncDecAndTest)
{
    int v = 1;
    // The flag is 1 when the new value is zero: 1 becomes 0 and gives 1, while 2 becomes 1 and
    // gives 0.
    EXPECT_EQ(yarx_atomic_dec_and_test(&v), 1);
    EXPECT_EQ(v, 0);
    v = 2;
    EXPECT_EQ(yarx_atomic_dec_and_test(&v), 0);
    EXPECT_EQ(v, 1);
    v = -1;
    EXPECT_EQ(yarx_atomic_inc_and_test(&v), 1);
    EXPECT_EQ(yarx_atomic_inc_and_test(&v), 0);
    EXPECT_EQ(v, 1);
    yarx_atomic_inc(&v);
    yarx_atomic_inc(&v);
    yarx_atomic_dec(&v);
    EXPECT_EQ(v, 2);

    intptr_t p = 1;
    EXPECT_EQ(yarx_atomic_intptr_dec_and_test(&p), 1);
    // Going from 0 to -1 gives 0, because the test looks at the value reached and not at the one
    // left behind.
    EXPECT_EQ(yarx_atomic_intptr_dec_and_test(&p), 0);
    EXPECT_EQ(p, -1);
    EXPECT_EQ(yarx_atomic_intptr_inc_and_test(&p), 1);
    p = 0xFFFFFFFF;
    yarx_atomic_intptr_inc(&p);
    EXPECT_EQ(p, (intptr_t)0x100000000); // no 32-bit wrap
    yarx_atomic_intptr_dec(&p);
    EXPECT_EQ(p, (intptr_t)0xFFFFFFFF);
}

TEST(ArchExports, CmpxchgAndXchg)
{
    int v = 10;
    EXPECT_EQ(yarx_atomic_cmpxchg(&v, 3, 20), 10); // wrong expectation: nothing stored
    EXPECT_EQ(v, 10);
    // The return is 10 here just as in the failed attempt, since cmpxchg hands back what it found.
    // A caller learns whether the store happened by comparing that with the value it expected.
    EXPECT_EQ(yarx_atomic_cmpxchg(&v, 10, 20), 10);
    EXPECT_EQ(v, 20);
    EXPECT_EQ(yarx_atomic_xchg(&v, -5), 20);
    EXPECT_EQ(v, -5);

    intptr_t p = (intptr_t)1 << 33;
    // The low 32 bits of p are zero, so a compare of the low half alone would match the expected 0
    // and wrongly store 1.
    EXPECT_EQ(yarx_atomic_intptr_cmpxchg(&p, 0, 1), (intptr_t)1 << 33);
    EXPECT_EQ(p, (intptr_t)1 << 33);
    EXPECT_EQ(yarx_atomic_intptr_cmpxchg(&p, (intptr_t)1 << 33, (intptr_t)3 << 40), (intptr_t)1 << 33);
    EXPECT_EQ(yarx_atomic_intptr_xchg(&p, 7), (intptr_t)3 << 40);
    EXPECT_EQ(p, 7);
}

// --- internal counters -------------------------------------------------------

TEST(ArchAtomic, Counters32)
{
    int v = 5;
    // fetch_add returns the value before the addition, unlike yarx_atomic_add_return, which
    // returns the one after it.
    EXPECT_EQ(arch_atomic_fetch_add(&v, 3), 5);
    EXPECT_EQ(v, 8);
    arch_atomic_add(2, &v);
    arch_atomic_sub(4, &v);
    EXPECT_EQ(v, 6);
    // v goes from 6 to 1, which is not zero, and then from 1 to 0, which is.
    EXPECT_EQ(arch_atomic_sub_and_test(5, &v), 0);
    EXPECT_EQ(arch_atomic_sub_and_test(1, &v), 1);
    EXPECT_EQ(arch_atomic_add_negative(-1, &v), 1);
    EXPECT_EQ(arch_atomic_add_negative(1, &v), 0); // 0 is not negative
    // Both calls return 0, the value found, but only the second one stores. The exchange after
    // them proves it by returning 9.
    EXPECT_EQ(arch_atomic_cmpxchg(&v, 1, 9), 0);
    EXPECT_EQ(arch_atomic_cmpxchg(&v, 0, 9), 0);
    EXPECT_EQ(arch_atomic_xchg(&v, 1), 9);
    arch_atomic_inc(&v);
    arch_atomic_dec(&v);
    EXPECT_EQ(arch_atomic_dec_and_test(&v), 1);
    EXPECT_EQ(arch_atomic_inc_and_test(&v), 0);
}

TEST(ArchAtomic, CountersPointerSized)
{
    const intptr_t big = (intptr_t)1 << 40;
    intptr_t v = big;
    EXPECT_EQ(arch_atomic_intptr_fetch_add(&v, big), big);
    EXPECT_EQ(v, 2 * big);
    arch_atomic_intptr_sub(big, &v);
    arch_atomic_intptr_add(1, &v);
    EXPECT_EQ(v, big + 1);
    // big + 1 - 1 leaves big, whose low 32 bits are all zero. The flag must still be 0, so the
    // zero test has to cover the whole word.
    EXPECT_EQ(arch_atomic_intptr_sub_and_test(1, &v), 0);
    EXPECT_EQ(arch_atomic_intptr_sub_and_test(big, &v), 1);
    // 0 - big is negative only in its upper half, so the sign must come from bit 63.
    EXPECT_EQ(arch_atomic_intptr_add_negative(-big, &v), 1);
    EXPECT_EQ(arch_atomic_intptr_add_negative(big, &v), 0);
    EXPECT_EQ(arch_atomic_intptr_cmpxchg(&v, 1, 2), 0);
    EXPECT_EQ(arch_atomic_intptr_cmpxchg(&v, 0, big), 0);
    EXPECT_EQ(arch_atomic_intptr_xchg(&v, -1), big);
    EXPECT_EQ(arch_atomic_intptr_inc_and_test(&v), 1);
    arch_atomic_intptr_inc(&v);
    arch_atomic_intptr_inc(&v);
    arch_atomic_intptr_dec(&v);
    EXPECT_EQ(arch_atomic_intptr_dec_and_test(&v), 1);
    // v is 0 at this point. The second OR adds bit 2 and must keep bits 0 and 40, which gives big
    // | 5.
    arch_atomic_intptr_or(&v, big | 1);
    arch_atomic_intptr_or(&v, 4);
    EXPECT_EQ(v, big | 5);
}

TEST(ArchAtomic, Inc16WrapsAtSixteenBits)
{
    // The increment has to wrap within 16 bits, 32767 to -32768, and return the new value.
    int16_t v[2] = {INT16_MAX, 0};
    EXPECT_EQ(arch_atomic16_inc_return(&v[0]), INT16_MIN);
    EXPECT_EQ(v[1], 0); // the neighbour is untouched
    v[0] = -1;
    EXPECT_EQ(arch_atomic16_inc_return(&v[0]), 0);
}

TEST(ArchAtomic, ByteSwap)
{
    // Each byte has a different value, so any byte that lands in the wrong place shows.
    EXPECT_EQ(arch_bswap32(0x11223344u), 0x44332211u);
    EXPECT_EQ(arch_bswap64(0x1122334455667788ull), 0x8877665544332211ull);
    EXPECT_EQ(arch_bswap32(arch_bswap32(0xdeadbeefu)), 0xdeadbeefu);
}

// --- bit operations ------------------------------------------------------------

// The atomic and plain forms must agree; each row is one pair.
struct BitOps {
    // Goes into SCOPED_TRACE, so that a failure inside the shared loops tells which row it came
    // from.
    const char *name;
    void (*set)(int, volatile void *);
    void (*clear)(int, volatile void *);
    void (*change)(int, volatile void *);
    int (*test_and_set)(int, volatile void *);
    int (*test_and_clear)(int, volatile void *);
    int (*test_and_change)(int, volatile void *);
};

const BitOps kBitOps[] = {
    {"locked", arch_set_bit, arch_clear_bit, arch_change_bit, arch_test_and_set_bit, arch_test_and_clear_bit,
     arch_test_and_change_bit},
    {"plain", arch_set_bit_nonatomic, arch_clear_bit_nonatomic, arch_change_bit_nonatomic,
     arch_test_and_set_bit_nonatomic, arch_test_and_clear_bit_nonatomic, arch_test_and_change_bit_nonatomic},
};

TEST(ArchBits, SetClearChangeReachPastTheFirstWord)
{
    for (const BitOps &ops : kBitOps) {
        SCOPED_TRACE(ops.name);
        uint64_t map[3] = {0, 0, 0};
        // Bit 70 is bit 70 % 64 = 6 of word 70 / 64 = 1. The words on both sides are checked so
        // that a wrong word index cannot pass.
        ops.set(70, map);
        EXPECT_EQ(map[0], 0u);
        EXPECT_EQ(map[1], 1ull << 6);
        EXPECT_EQ(map[2], 0u);
        ops.set(0, map);
        ops.set(191, map);
        EXPECT_EQ(map[0], 1u);
        EXPECT_EQ(map[2], 1ull << 63);
        ops.clear(70, map);
        EXPECT_EQ(map[1], 0u);
        // Bit 64 is flipped twice and cancels out. Bit 65 is flipped once, so word 1 ends with
        // just bit 1 set.
        ops.change(64, map);
        ops.change(65, map);
        ops.change(64, map);
        EXPECT_EQ(map[1], 1ull << 1);
        // A set bit reads as -1, not 1, so callers must test for non-zero and not compare with 1.
        EXPECT_EQ(arch_test_bit(65, map), -1);
        EXPECT_EQ(arch_test_bit(64, map), 0);
        EXPECT_EQ(arch_test_bit(191, map), -1);
        // bit n is also bit n % 8 of byte n / 8
        EXPECT_EQ(((unsigned char *)map)[65 / 8], 1u << (65 % 8));
    }
}

TEST(ArchBits, TestAndModifyReportMinusOneOrZero)
{
    for (const BitOps &ops : kBitOps) {
        SCOPED_TRACE(ops.name);
        uint64_t map[2] = {0, 0};
        // The return is the state before the change: bit 100 (bit 36 of word 1) is clear at first,
        // then set for the second call. The clearing pair mirrors this.
        EXPECT_EQ(ops.test_and_set(100, map), 0);
        EXPECT_EQ(map[1], 1ull << 36);
        EXPECT_EQ(ops.test_and_set(100, map), -1);
        EXPECT_EQ(ops.test_and_clear(100, map), -1);
        EXPECT_EQ(ops.test_and_clear(100, map), 0);
        EXPECT_EQ(map[1], 0u);
        EXPECT_EQ(ops.test_and_change(63, map), 0);
        EXPECT_EQ(map[0], 1ull << 63);
        EXPECT_EQ(ops.test_and_change(63, map), -1);
        EXPECT_EQ(map[0], 0u);
    }
}

TEST(ArchBits, NegativeBitNumberAddressesEarlierWords)
{
    uint64_t map[2] = {0, 0};
    // The bit number is signed and rounds down: -1 is -1 * 64 + 63, the top bit of the word before
    // the base. Rounding toward zero would choose the base word instead. The base is map[1], so
    // the access stays inside the array.
    arch_set_bit(-1, &map[1]);
    EXPECT_EQ(map[0], 1ull << 63);
    EXPECT_EQ(arch_test_bit(-1, &map[1]), -1);
    EXPECT_EQ(arch_test_and_clear_bit_nonatomic(-1, &map[1]), -1);
    EXPECT_EQ(map[0], 0u);
}

TEST(ArchBits, Scans)
{
    // These scans number bits from 0. For 0xF0 the lowest set bit is 4, for 0xFF the lowest clear
    // bit is 8, and for 0x1F0 the highest set bit is 8.
    EXPECT_EQ(arch_first_set_bit64(1), 0);
    EXPECT_EQ(arch_first_set_bit64(0x8000000000000000ull), 63);
    EXPECT_EQ(arch_first_set_bit64(0xF0), 4);
    EXPECT_EQ(arch_first_zero_bit64(0), 0);
    EXPECT_EQ(arch_first_zero_bit64(0x7FFFFFFFFFFFFFFFull), 63);
    EXPECT_EQ(arch_first_zero_bit64(0xFF), 8);
    EXPECT_EQ(arch_last_set_bit64(1), 0);
    EXPECT_EQ(arch_last_set_bit64(~0ull), 63);
    EXPECT_EQ(arch_last_set_bit64(0x1F0), 8);
    // The excluded inputs have defined answers.
    EXPECT_EQ(arch_first_set_bit64(0), 64);
    // Upward scans answer 64, one past the last bit, when they find nothing, and the downward scan
    // answers -1. Results from 0 to 63 therefore always name a real bit.
    EXPECT_EQ(arch_first_zero_bit64(~0ull), 64);
    EXPECT_EQ(arch_last_set_bit64(0), -1);
}

TEST(ArchBits, FindFirstSetCountsFromOne)
{
    // The ffs family numbers bits from 1 and keeps 0 for "no bit set". For 6, binary 110, the
    // lowest set bit has index 1, so the answer is 2.
    for (auto ffs : {arch_ffs32, arch_ffs32_2}) {
        EXPECT_EQ(ffs(0), 0);
        EXPECT_EQ(ffs(1), 1);
        EXPECT_EQ(ffs(6), 2);
        EXPECT_EQ(ffs((int)0x80000000u), 32);
    }
    EXPECT_EQ(arch_ffs64(0), 0);
    EXPECT_EQ(arch_ffs64(1), 1);
    EXPECT_EQ(arch_ffs64((int64_t)1 << 40), 41);
    EXPECT_EQ(arch_ffs64(INT64_MIN), 64);
}

// --- many threads ---------------------------------------------------------------

constexpr int kThreads = 8;
// Eight threads times 20000 rounds is 160000, well within an int counter.
constexpr int kRounds = 20000;

// Calls f(t) on kThreads threads with t from 0 to kThreads - 1. Each thread has its own copy of
// the callable, but lambdas that capture by reference still share the test's locals. Joining
// before the return keeps those locals alive long enough and makes plain reads of them afterwards
// free of races.
template <class F> void run_threads(F f)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(f, t);
    for (auto &th : threads)
        th.join();
}

TEST(ArchThreads, IncrementsAreNotLost)
{
    int counter = 0;
    // Starts 16 below 2^32, so the sum crosses the 32-bit boundary while all threads are adding.
    // Each round adds 2 and takes 1, a net gain of 1.
    intptr_t wide = (intptr_t)0xFFFFFFF0;
    run_threads([&](int) {
        for (int i = 0; i < kRounds; i++) {
            yarx_atomic_inc(&counter);
            arch_atomic_intptr_add(2, &wide);
            yarx_atomic_intptr_dec(&wide);
        }
    });
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(wide, (intptr_t)0xFFFFFFF0 + kThreads * kRounds);
}

TEST(ArchThreads, AddReturnHandsOutEachValueOnce)
{
    int counter = 0;
    // The outer vector gets its full size before the threads start, so each one appends to its own
    // element and nothing but the counter is shared.
    std::vector<std::vector<int>> seen(kThreads);
    run_threads([&](int t) {
        seen[t].reserve(kRounds);
        for (int i = 0; i < kRounds; i++)
            seen[t].push_back(yarx_atomic_add_return(1, &counter));
    });
    std::vector<int> all;
    for (auto &s : seen)
        all.insert(all.end(), s.begin(), s.end());
    // After sorting, the values must be exactly 1 to 160000. A value handed out twice, or one
    // skipped, breaks the match with the index.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), (size_t)kThreads * kRounds);
    for (size_t i = 0; i < all.size(); i++)
        ASSERT_EQ(all[i], (int)i + 1);
}

TEST(ArchThreads, LockedBitOpsOnSharedWords)
{
    // Every thread owns every kThreads-th bit of the same two words, so
    // neighbouring bits of one word change concurrently all the time; a lost
    // update would leave a bit set or cleared behind its owner's back.
    uint64_t map[2] = {0, 0};
    run_threads([&](int t) {
        // A round sets, flips twice and clears, so each bit ends at 0. Thread 3, for example,
        // works on bits 3, 11, 19 and so on up to 123.
        for (int i = 0; i < kRounds / 10; i++) {
            for (int b = t; b < 128; b += kThreads)
                arch_set_bit(b, map);
            for (int b = t; b < 128; b += kThreads)
                arch_change_bit(b, map);
            for (int b = t; b < 128; b += kThreads)
                arch_change_bit(b, map);
            for (int b = t; b < 128; b += kThreads)
                arch_clear_bit(b, map);
        }
    });
    EXPECT_EQ(map[0], 0u);
    EXPECT_EQ(map[1], 0u);

    // Then, round after round, all threads race over every bit: one of them
    // sets it, each flips it once (an even number of flips, half of them
    // seeing it set) and one of them clears it.
    constexpr int kRaces = 300;
    int set_wins[128] = {}, flips_seen_set[128] = {}, clear_wins[128] = {};
    // Keeps the three phases apart. Without it a fast thread could clear a bit while others were
    // still trying to set it, and a second thread would then count as the setter in the same
    // round.
    std::barrier sync(kThreads);
    run_threads([&](int) {
        for (int round = 0; round < kRaces; round++) {
            for (int b = 0; b < 128; b++)
                if (!arch_test_and_set_bit(b, map))
                    arch_atomic_inc(&set_wins[b]);
            sync.arrive_and_wait();
            // Eight flips of a set bit see set, clear, set and so on, so four of them find it set.
            // The bit ends set again, as the clearing phase needs. Over 300 rounds that makes 1200
            // per bit.
            for (int b = 0; b < 128; b++)
                if (arch_test_and_change_bit(b, map))
                    arch_atomic_inc(&flips_seen_set[b]);
            sync.arrive_and_wait();
            for (int b = 0; b < 128; b++)
                if (arch_test_and_clear_bit(b, map))
                    arch_atomic_inc(&clear_wins[b]);
            sync.arrive_and_wait();
        }
    });
    EXPECT_EQ(map[0], 0u);
    EXPECT_EQ(map[1], 0u);
    for (int b = 0; b < 128; b++) {
        EXPECT_EQ(set_wins[b], kRaces) << "bit " << b;
        EXPECT_EQ(flips_seen_set[b], kRaces * kThreads / 2) << "bit " << b;
        EXPECT_EQ(clear_wins[b], kRaces) << "bit " << b;
    }
}

TEST(ArchThreads, CmpxchgLoopIncrements)
{
    intptr_t v = 0;
    run_threads([&](int) {
        for (int i = 0; i < kRounds; i++) {
            // This is only a first guess and may be out of date before the exchange runs.
            intptr_t old = yarx_atomic_intptr_read(&v);
            for (;;) {
                intptr_t found = yarx_atomic_intptr_cmpxchg(&v, old, old + 1);
                if (found == old)
                    break;
                // A failed exchange has already returned the current value, so the next try uses
                // that and needs no second read.
                old = found;
            }
        }
    });
    EXPECT_EQ(v, (intptr_t)kThreads * kRounds);
}

} // namespace
