/*
 * Checks the bitmap library against slow bit-by-bit references and fixed tables, then its text
 * forms, the hex dump line and the small hex and print helpers. Maps are vectors of 64-bit words:
 * make_map adds guard words that expect_guard_intact examines after a call, while from_bits builds
 * zeroed maps for tests that compare positions. The bits between n and the end of the last word
 * need the most care, and the tests pin down where they are ignored, cleared or counted. Random
 * data comes from fixed seeds, so a failing run can be repeated.
 */
#include "lib/bitmap/bitmap.h"
#include "lib/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "os/linux/arch.h"

namespace {

// Maps as vectors of words, a few words longer than needed so that a write
// past the end shows up as a change in the guard words.
using Words = std::vector<uint64_t>;

// Two spare words catch a write that runs one or two words too far; anything beyond that would
// leave the vector itself.
constexpr int kGuard = 2;
constexpr uint64_t kGuardWord = 0xA5A5A5A5A5A5A5A5ull;

// Rounds up to whole words: 64 bits take 1 word and 65 take 2. Zero or negative sizes take none,
// so make_map(0) consists of guard words alone.
size_t words_for(int n) { return n > 0 ? (size_t)(n + 63) / 64 : 0; }

// The payload words start with the guard pattern too, not with zero, so a function that forgets to
// write a word leaves visible garbage in the result.
Words make_map(int n) { return Words(words_for(n) + kGuard, kGuardWord); }

void expect_guard_intact(const Words &w, int n)
{
    // Starts at the first word after the payload. Bits past n inside the last payload word are not
    // looked at here; tests that care about them loop over whole words.
    for (size_t i = words_for(n); i < w.size(); i++)
        EXPECT_EQ(w[i], kGuardWord) << "guard word " << i << " overwritten (n=" << n << ")";
}

// There is no bounds check, so b must be at least 0 and inside the vector. Callers put their range
// test before this call and rely on short-circuit evaluation.
bool bit(const Words &w, int64_t b) { return (w[b / 64] >> (b % 64)) & 1; }

Words random_words(std::mt19937_64 &rng, size_t count, int density)
{
    // density: 0 sparse, 1 even, 2 dense
    Words w(count);
    for (auto &x : w) {
        uint64_t a = rng(), b = rng();
        // Joining three random words makes a bit set with probability 1/8 for AND and 7/8 for OR;
        // a single word gives 1/2. Sparse maps produce long runs of zeros to skip, dense maps long
        // runs of ones.
        x = density == 0 ? a & b & rng() : density == 1 ? a : a | b | rng();
    }
    return w;
}

// The sizes lie on and beside the word boundaries at 64 and 128, with some in mid-word, so both
// full and partial last words are covered.
const int kSizes[] = {1, 5, 63, 64, 65, 100, 127, 128, 129, 200, 256};

// --- searches ------------------------------------------------------------------

uint64_t naive_next(const Words &w, uint64_t size, uint64_t off, bool value)
{
    // Returns size when nothing matches and also when off is already at or past size, the same
    // convention the library searches are held to.
    for (uint64_t i = off; i < size; i++)
        if (bit(w, (int64_t)i) == value)
            return i;
    return size;
}

TEST(BitmapSearch, MatchesBitByBitSearch)
{
    std::mt19937_64 rng(1);
    for (int size : kSizes)
        for (int density = 0; density < 3; density++) {
            // Tail bits are random too: they must never be reported.
            Words w = random_words(rng, words_for(size), density);
            // Runs two past the size, so offsets equal to and above it are covered too; the
            // expected answer there is size.
            for (uint64_t off = 0; off <= (uint64_t)size + 2; off++) {
                ASSERT_EQ(bitmap_find_next_bit(w.data(), size, off), naive_next(w, size, off, true))
                    << "size " << size << " offset " << off;
                ASSERT_EQ(bitmap_find_next_zero_bit(w.data(), size, off), naive_next(w, size, off, false))
                    << "size " << size << " offset " << off;
            }
            // Size stands for "no bit set" and is kept if the downward scan finds nothing.
            uint64_t last = size;
            for (int64_t i = size - 1; i >= 0; i--)
                if (bit(w, i)) {
                    last = (uint64_t)i;
                    break;
                }
            ASSERT_EQ(bitmap_find_last_bit(w.data(), size), last) << "size " << size;
        }
}

TEST(BitmapSearch, TailBitsAndEmptySizes)
{
    // Shifting by 36 clears the low 36 bits of word 1, and 64 + 36 = 100, so the lowest set bit
    // there is the first one outside the map.
    uint64_t w[2] = {~0ull, ~0ull << 36}; // bits 100.. set, above a size of 100
    EXPECT_EQ(bitmap_find_next_zero_bit(w, 100, 0), 64u);
    // Word 1 holds set bits, but all of them are at 100 or above, so the search has to report the
    // size.
    EXPECT_EQ(bitmap_find_next_bit(w, 100, 64), 100u);
    EXPECT_EQ(bitmap_find_last_bit(w, 100), 63u);
    // Shifting right by 28 leaves 36 ones, which are bits 64 to 99 of the map.
    uint64_t z[2] = {0, ~0ull >> 28}; // bits 64..99 set, clear above
    EXPECT_EQ(bitmap_find_next_bit(z, 100, 0), 64u);
    EXPECT_EQ(bitmap_find_next_zero_bit(z, 100, 64), 100u); // clear tail bit does not count
    EXPECT_EQ(bitmap_find_last_bit(z, 100), 99u);
    EXPECT_EQ(bitmap_find_next_bit(w, 0, 0), 0u);
    EXPECT_EQ(bitmap_find_next_zero_bit(w, 0, 0), 0u);
    EXPECT_EQ(bitmap_find_last_bit(w, 0), 0u);
    // Offset 500 would fall in word 7 of a two-word array, so the answer has to come from
    // comparing it with the size, not from reading the map.
    EXPECT_EQ(bitmap_find_next_bit(w, 100, 500), 100u);
    uint64_t none[2] = {0, 0};
    // With no bit set the last-bit search also answers with the size; 0 would mean that bit 0 is
    // set.
    EXPECT_EQ(bitmap_find_last_bit(none, 128), 128u);
}

TEST(BitmapSearch, IdTableAllocationPattern)
{
    // Lowest free slot first, reuse lowest first, size as the signal to grow.
    const uint64_t size = 128;
    uint64_t *map = bitmap_alloc(size);
    ASSERT_NE(map, nullptr);
    for (uint64_t i = 0; i < size; i++) {
        // Each search restarts at 0, so slots are handed out in ascending order and the next free
        // one equals the loop counter.
        uint64_t slot = bitmap_find_next_zero_bit(map, size, 0);
        ASSERT_EQ(slot, i);
        arch_set_bit((int)slot, map);
    }
    // A result equal to the size means that the map is full, which is the signal to allocate a
    // larger one.
    EXPECT_EQ(bitmap_find_next_zero_bit(map, size, 0), size);
    // The higher slot is released first to show that the search goes by position and not by order
    // of release.
    arch_clear_bit(90, map);
    arch_clear_bit(7, map);
    EXPECT_EQ(bitmap_find_next_zero_bit(map, size, 0), 7u);

    uint64_t *grown = bitmap_alloc(size + 64);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[2], 0u);
    // Copies the 128 bits of the old map. Word 2 of the larger map keeps the zeros from
    // bitmap_alloc, and those are the new free slots.
    memcpy(grown, map, 2 * sizeof(uint64_t));
    bitmap_free(map);
    // Fills the two holes at 7 and 90, so that the first free slot is 128, the first one gained by
    // growing.
    arch_set_bit(7, grown);
    arch_set_bit(90, grown);
    EXPECT_EQ(bitmap_find_next_zero_bit(grown, size + 64, 0), size);

    // Walking the live slots.
    memset(grown, 0, 3 * sizeof(uint64_t));
    // Includes the first and last bit of the 192-bit map and the pair 63 and 64 on either side of
    // a word boundary.
    const uint64_t live[] = {0, 63, 64, 150, 191};
    for (uint64_t s : live)
        arch_set_bit((int)s, grown);
    std::vector<uint64_t> walked;
    // Resuming at i + 1 steps past the bit just found. After 191 the search starts at 192, which
    // is the size, and returns it, ending the loop.
    for (uint64_t i = bitmap_find_next_bit(grown, size + 64, 0); i < size + 64;
         i = bitmap_find_next_bit(grown, size + 64, i + 1))
        walked.push_back(i);
    EXPECT_EQ(walked, std::vector<uint64_t>(std::begin(live), std::end(live)));
    bitmap_free(grown);
}

TEST(BitmapSearch, AllocZeroesEveryWord)
{
    for (uint64_t nbits : {1ull, 64ull, 65ull, 1000ull}) {
        uint64_t *map = bitmap_alloc(nbits);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(bitmap_find_next_bit(map, nbits, 0), nbits);
        EXPECT_EQ(bitmap_find_next_zero_bit(map, (nbits + 63) / 64 * 64, 0), 0u);
        bitmap_free(map);
    }
}

TEST(BitmapPopcount, AllWidths)
{
    std::mt19937_64 rng(2);
    // Edge patterns come first: no bits, lowest bit, all bits, highest bit and every other bit.
    // The narrower counts below use the low bits of the same values.
    std::vector<uint64_t> values = {0, 1, ~0ull, 0x8000000000000000ull, 0x5555555555555555ull};
    for (int i = 0; i < 200; i++)
        values.push_back(rng());
    for (uint64_t v : values) {
        EXPECT_EQ(popcount64(v), (unsigned)__builtin_popcountll(v)) << std::hex << v;
        EXPECT_EQ(popcount32((uint32_t)v), (unsigned)__builtin_popcount((uint32_t)v)) << std::hex << v;
        EXPECT_EQ(popcount16((uint16_t)v), (unsigned)__builtin_popcount((uint16_t)v)) << std::hex << v;
        EXPECT_EQ(popcount8((uint8_t)v), (unsigned)__builtin_popcount((uint8_t)v)) << std::hex << v;
    }
}

// --- whole-bitmap operations -------------------------------------------------------

TEST(BitmapOps, LogicMatchesWordWiseReference)
{
    std::mt19937_64 rng(3);
    for (int n : kSizes) {
        const size_t nw = words_for(n);
        for (int density = 0; density < 3; density++) {
            // Density 2 - density pairs a sparse map with a dense one and the reverse, while the
            // middle pass uses two even maps.
            Words a = random_words(rng, nw, density), b = random_words(rng, nw, 2 - density);
            Words dst = make_map(n);
            uint64_t any = 0;
            int r = bitmap_and(dst.data(), a.data(), b.data(), n);
            for (size_t k = 0; k < nw; k++) {
                EXPECT_EQ(dst[k], a[k] & b[k]);
                any |= a[k] & b[k];
            }
            // The return value says whether any word of the result is nonzero. The reference takes
            // in whole words, so tail bits count here as well.
            EXPECT_EQ(r, any != 0);
            any = 0;
            r = bitmap_andnot(dst.data(), a.data(), b.data(), n);
            for (size_t k = 0; k < nw; k++) {
                EXPECT_EQ(dst[k], a[k] & ~b[k]);
                any |= a[k] & ~b[k];
            }
            EXPECT_EQ(r, any != 0);
            bitmap_or(dst.data(), a.data(), b.data(), n);
            for (size_t k = 0; k < nw; k++)
                EXPECT_EQ(dst[k], a[k] | b[k]);
            bitmap_xor(dst.data(), a.data(), b.data(), n);
            for (size_t k = 0; k < nw; k++)
                EXPECT_EQ(dst[k], a[k] ^ b[k]);
            bitmap_complement(dst.data(), a.data(), n);
            // Looks at every bit of the last word and not just the first n: complement has to
            // leave the bits past n at zero, although a plain inversion would set many of them.
            for (int i = 0; i < (int)nw * 64; i++)
                ASSERT_EQ(bit(dst, i), i < n && !bit(a, i)) << "n " << n << " bit " << i;
            // One check covers all five operations, since they write to the same dst and nothing
            // repairs the guard words in between.
            expect_guard_intact(dst, n);
        }
    }
}

TEST(BitmapOps, AndCountsTailBitsInItsResult)
{
    // Bit 40 is outside the 10 bits asked about but inside the single word, so it still makes the
    // AND result nonzero.
    uint64_t a[1] = {1ull << 40}, b[1] = {1ull << 40}, dst[1];
    EXPECT_EQ(bitmap_and(dst, a, b, 10), 1);
    // The destination is also the second operand. It holds bit 40 from the call above, so a & ~dst
    // is 0.
    EXPECT_EQ(bitmap_andnot(dst, a, dst + 0, 10), 0);
    uint64_t untouched = 77;
    // Sizes of 0 and below cover no words: the result is 0 and the destination keeps its 77.
    EXPECT_EQ(bitmap_and(&untouched, a, b, 0), 0);
    EXPECT_EQ(bitmap_andnot(&untouched, a, b, -5), 0);
    EXPECT_EQ(untouched, 77u);
}

TEST(BitmapOps, QuestionsIgnoreTailBits)
{
    std::mt19937_64 rng(4);
    for (int n : kSizes) {
        const size_t nw = words_for(n);
        for (int trial = 0; trial < 20; trial++) {
            Words a = random_words(rng, nw, trial % 3), b = random_words(rng, nw, (trial + 1) % 3);
            // Makes equal maps possible, which random data would hardly give. It runs before the
            // two steps below, which change only a, so b may keep the earlier contents.
            if (trial % 5 == 0)
                b = a;
            if (trial % 7 == 0)
                for (auto &x : a)
                    x = 0;
            // For n = 100 this leaves bits 100 to 127 set and everything below clear, so a must
            // count as empty with weight 0. When n is a multiple of 64 there is no tail and a
            // becomes all zero.
            if (trial % 4 == 0) // set only the tail bits
                for (size_t k = 0; k < nw; k++)
                    a[k] = k == nw - 1 && (n % 64) ? ~0ull << (n % 64) : 0;
            // These start as the answers for a range without bits, and each bit can then only
            // overturn them.
            bool empty = true, full = true, equal = true, intersects = false, subset = true;
            int weight = 0;
            for (int i = 0; i < n; i++) {
                empty &= !bit(a, i);
                full &= bit(a, i);
                equal &= bit(a, i) == bit(b, i);
                intersects |= bit(a, i) && bit(b, i);
                // A bit breaks the subset relation only when it is set in a and clear in b.
                subset &= !bit(a, i) || bit(b, i);
                weight += bit(a, i);
            }
            EXPECT_EQ(bitmap_empty(a.data(), n), empty);
            EXPECT_EQ(bitmap_full(a.data(), n), full);
            EXPECT_EQ(bitmap_equal(a.data(), b.data(), n), equal);
            EXPECT_EQ(bitmap_intersects(a.data(), b.data(), n), intersects);
            EXPECT_EQ(bitmap_subset(a.data(), b.data(), n), subset);
            EXPECT_EQ(bitmap_weight(a.data(), n), weight);
            EXPECT_EQ(__bitmap_weight(a.data(), n), weight);
        }
        Words ones(nw, ~0ull);
        EXPECT_EQ(bitmap_full(ones.data(), n), 1);
        // Clears just the tail: n = 65 leaves the value 1 in the last word. A multiple of 64 needs
        // its own branch, because (1 << 0) - 1 would empty the whole word. The map must count as
        // full with the tail set or clear.
        ones[nw - 1] = (n % 64) ? (1ull << (n % 64)) - 1 : ~0ull;
        EXPECT_EQ(bitmap_full(ones.data(), n), 1);
    }
}

TEST(BitmapOps, ShiftsMatchBitwiseReference)
{
    std::mt19937_64 rng(5);
    for (int n : kSizes)
        for (int shift : {0, 1, 5, 31, 32, 63, 64, 65, 100, 128, 300}) {
            const size_t nw = words_for(n);
            Words src = random_words(rng, nw, 1); // tail bits random: taken as zero
            // In place, source and destination overlap completely, so a shift that overwrites a
            // word before reading it would give wrong bits.
            for (bool in_place : {false, true}) {
                SCOPED_TRACE(testing::Message() << "n " << n << " shift " << shift << " in place " << in_place);
                // The source is kept in orig for the comparison, as an in-place shift destroys its
                // input.
                Words dst = make_map(n), orig = src;
                uint64_t *out = dst.data();
                if (in_place) {
                    std::copy(src.begin(), src.end(), dst.begin());
                    bitmap_shift_right(out, out, shift, n);
                } else {
                    bitmap_shift_right(out, src.data(), shift, n);
                }
                // Covers whole words, so bits past n must come out zero and random source bits
                // past n must not move into the map. Shift 300 exceeds every size and has to give
                // an empty map. The range test comes before bit() because orig has no words beyond
                // the payload.
                for (int i = 0; i < (int)nw * 64; i++)
                    ASSERT_EQ(bit(dst, i), i < n && i + shift < n && bit(orig, i + shift)) << "right, bit " << i;
                expect_guard_intact(dst, n);

                // A new map is needed, since dst now holds the right-shifted result.
                dst = make_map(n);
                out = dst.data();
                if (in_place) {
                    std::copy(src.begin(), src.end(), dst.begin());
                    bitmap_shift_left(out, out, shift, n);
                } else {
                    bitmap_shift_left(out, src.data(), shift, n);
                }
                // The i >= shift test comes first because i - shift would otherwise be a negative
                // index. Bits moved past n have to be dropped, not left in the tail.
                for (int i = 0; i < (int)nw * 64; i++)
                    ASSERT_EQ(bit(dst, i), i < n && i >= shift && bit(orig, i - shift)) << "left, bit " << i;
                expect_guard_intact(dst, n);
            }
        }
}

TEST(BitmapOps, SetAndClearRanges)
{
    // 60 with 8 crosses a word boundary, 64 with 64 is exactly one word, and 1 with 190 has a
    // partial word at both ends around a full one. Counts of 0 and -3 must change nothing.
    struct Case {
        int start, count;
    } cases[] = {{0, 0}, {0, 1}, {3, 5}, {60, 8}, {64, 64}, {1, 190}, {0, 192}, {70, -3}, {191, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " count " << c.count);
        Words w = make_map(192);
        // Only the three payload words of the 192 bits are cleared; the guard words after them
        // must keep their pattern.
        std::fill(w.begin(), w.begin() + 3, 0);
        bitmap_set_range(w.data(), c.start, c.count);
        for (int i = 0; i < 192; i++)
            ASSERT_EQ(bit(w, i), i >= c.start && i < c.start + c.count) << "set, bit " << i;
        expect_guard_intact(w, 192);
        // Starts from all ones, so that a cleared bit outside the range shows up as clearly as one
        // missed inside it.
        std::fill(w.begin(), w.begin() + 3, ~0ull);
        bitmap_clear_range(w.data(), c.start, c.count);
        for (int i = 0; i < 192; i++)
            ASSERT_EQ(bit(w, i), !(i >= c.start && i < c.start + c.count)) << "clear, bit " << i;
        expect_guard_intact(w, 192);
    }
}

TEST(BitmapOps, CopyWordsIncludesThePartialLastWord)
{
    const uint64_t src[3] = {0x1111, ~0ull, ~0ull};
    for (int n : {64, 100, 130, 192}) {
        Words dst = make_map(n);
        bitmap_copy_words(dst.data(), src, n);
        // For n = 100 the source has ones up to bit 127, but the copy must hold zeros from bit 100
        // on. A plain copy of two words would fail here.
        for (int i = 0; i < (int)words_for(n) * 64; i++)
            ASSERT_EQ(bit(dst, i), i < n && ((src[i / 64] >> (i % 64)) & 1)) << "n " << n << " bit " << i;
        expect_guard_intact(dst, n);
    }
}

TEST(BitmapOps, FindZeroArea)
{
    // used: 0-3, 9, 16-31
    uint64_t map[2] = {0xFFFF020Full, 0};
    // The align value is a mask, so 7 asks for a start that is a multiple of 8. For count 4 the
    // free run at 4 moves up to 8, hits bit 9, and the next aligned start clear of used bits is
    // 32. When nothing fits the result is above the size: 97 bits from 32 would end at 129, and
    // the table expects 129 for size 128.
    struct Case {
        uint64_t size, start;
        int count;
        uint64_t align, expect;
    } cases[] = {
        {128, 0, 4, 0, 4},     {128, 0, 5, 0, 4},   {128, 0, 6, 0, 10}, {128, 0, 4, 7, 32},
        {128, 0, 2, 3, 4},     {128, 5, 3, 0, 5},   {128, 6, 3, 0, 6},  {128, 0, 96, 0, 32},
        {128, 0, 97, 0, 129}, {40, 0, 9, 0, 41}, {40, 0, 8, 0, 32},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bitmap_find_zero_area(map, c.size, c.start, c.count, c.align), c.expect)
            << "size " << c.size << " start " << c.start << " count " << c.count << " align " << c.align;
}

TEST(BitmapOps, Regions)
{
    Words w = make_map(256);
    std::fill(w.begin(), w.begin() + 4, 0);
    // The last argument is an order: 3 means 2^3 = 8 bits, starting at the given position.
    EXPECT_EQ(bitmap_region_take(w.data(), 8, 3), 0); // bits 8-15
    EXPECT_EQ(w[0], 0xFF00ull);
    EXPECT_EQ(bitmap_region_take(w.data(), 8, 3), -EBUSY);
    // The test answers 1 when the whole region is free. Order 3 covers bits 0 to 7, but order 4
    // reaches 15 and meets the bits taken above.
    EXPECT_EQ(bitmap_region_op(w.data(), 0, 3, BITMAP_REGION_TEST), 1);
    EXPECT_EQ(bitmap_region_op(w.data(), 0, 4, BITMAP_REGION_TEST), 0);
    EXPECT_EQ(bitmap_region_take(w.data(), 128, 7), 0); // two whole words
    EXPECT_EQ(w[2], ~0ull);
    EXPECT_EQ(w[3], ~0ull);
    // Finding a region also takes it, so the same request gives 0 and then 16, because 8 to 15 is
    // already in use.
    EXPECT_EQ(bitmap_region_find_free(w.data(), 256, 3), 0);
    EXPECT_EQ(bitmap_region_find_free(w.data(), 256, 3), 16);
    // Order 6 needs 64 bits on a 64-bit boundary. Word 0 is partly used and words 2 and 3 are
    // full, so word 1 is the only candidate, and the repeated request finds none.
    EXPECT_EQ(bitmap_region_find_free(w.data(), 256, 6), 64);
    EXPECT_EQ(bitmap_region_find_free(w.data(), 256, 6), -ENOMEM);
    EXPECT_EQ(bitmap_region_find_free(w.data(), 20, 5), -ENOMEM); // 0-31 does not fit in 20 bits
    bitmap_region_release(w.data(), 128, 7);
    EXPECT_EQ(w[2], 0u);
    EXPECT_EQ(w[3], 0u);
    bitmap_region_release(w.data(), 8, 3);
    // Bits 0 to 7 and 16 to 23 are still held by the two order 3 searches; only 8 to 15 were given
    // back.
    EXPECT_EQ(w[0], 0xFF00FFull);
    EXPECT_EQ(bitmap_region_op(w.data(), 8, 3, BITMAP_REGION_SET), 0);
    EXPECT_EQ(bitmap_region_op(w.data(), 0, 6, BITMAP_REGION_CLEAR), 0);
    EXPECT_EQ(w[0], 0u);
    expect_guard_intact(w, 256);
}

// --- ranks and remapping --------------------------------------------------------

Words from_bits(std::initializer_list<int> bits, int n)
{
    // The extra words are zero here, not the guard pattern, so these maps cannot be passed to
    // expect_guard_intact. In exchange, two whole vectors can be compared directly.
    Words w(words_for(n) + kGuard, 0);
    for (int b : bits)
        w[b / 64] |= 1ull << (b % 64);
    return w;
}

// Reads only the first n bits, so set bits in the tail do not appear in the list.
std::vector<int> set_bits(const Words &w, int n)
{
    std::vector<int> out;
    for (int i = 0; i < n; i++)
        if (bit(w, i))
            out.push_back(i);
    return out;
}

TEST(BitmapRank, RankAndNthSetBit)
{
    const int n = 200;
    Words w = from_bits({3, 64, 65, 150}, n);
    EXPECT_EQ(bitmap_bit_rank(w.data(), 3, n), 0);
    // A rank is the number of set bits below the position: 3 and 64 lie below 65, which gives 2.
    // Positions that are clear, negative or not below n give -1.
    EXPECT_EQ(bitmap_bit_rank(w.data(), 65, n), 2);
    EXPECT_EQ(bitmap_bit_rank(w.data(), 150, n), 3);
    EXPECT_EQ(bitmap_bit_rank(w.data(), 4, n), -1);
    EXPECT_EQ(bitmap_bit_rank(w.data(), -1, n), -1);
    EXPECT_EQ(bitmap_bit_rank(w.data(), 150, 150), -1);
    EXPECT_EQ(bitmap_nth_set_bit(w.data(), 0, n), 3);
    EXPECT_EQ(bitmap_nth_set_bit(w.data(), 3, n), 150);
    // The fallback of 0 is also a valid position, so a caller has to know that the rank is below
    // the number of set bits.
    EXPECT_EQ(bitmap_nth_set_bit(w.data(), 4, n), 0); // not that many
    EXPECT_EQ(bitmap_nth_set_bit(w.data(), -1, n), 0);
    EXPECT_EQ(bitmap_nth_set_bit(w.data(), n, n), 0);
}

TEST(BitmapRank, TranslateBit)
{
    const int n = 64;
    Words old_map = from_bits({4, 5, 6, 7}, n), new_map = from_bits({10, 20}, n), none = from_bits({}, n);
    EXPECT_EQ(bitmap_translate_bit(4, old_map.data(), new_map.data(), n), 10);
    EXPECT_EQ(bitmap_translate_bit(5, old_map.data(), new_map.data(), n), 20);
    // Bit 6 has rank 2 in the old map, and the new map has two bits, so 2 mod 2 = 0 selects its
    // first bit, 10.
    EXPECT_EQ(bitmap_translate_bit(6, old_map.data(), new_map.data(), n), 10); // rank mod weight
    EXPECT_EQ(bitmap_translate_bit(9, old_map.data(), new_map.data(), n), 9);  // not in old
    EXPECT_EQ(bitmap_translate_bit(5, old_map.data(), none.data(), n), 5);     // new is empty
}

TEST(BitmapRank, TranslateMap)
{
    const int n = 128;
    Words old_map = from_bits({4, 5, 6, 7}, n), new_map = from_bits({10, 100}, n);
    Words src = from_bits({1, 5, 6, 120}, n), dst = from_bits({0, 2, 127}, n);
    bitmap_translate(dst.data(), src.data(), old_map.data(), new_map.data(), n);
    // 1 and 120 are not in the old map and stay where they are. 5 has rank 1 and goes to 100; 6
    // has rank 2, wraps to 0 and goes to 10. The earlier contents of dst, 0, 2 and 127, must be
    // gone.
    EXPECT_EQ(set_bits(dst, n), (std::vector<int>{1, 10, 100, 120}));
    Words same = src;
    // Passing the same map as source and destination has to leave it unchanged.
    bitmap_translate(same.data(), same.data(), old_map.data(), new_map.data(), n);
    EXPECT_EQ(same, src);
}

TEST(BitmapRank, PlaceByRank)
{
    const int n = 100;
    Words orig = from_bits({0, 2, 3}, n), rel = from_bits({10, 20, 30, 40, 90}, n), dst = from_bits({1, 99}, n);
    bitmap_place_by_rank(dst.data(), orig.data(), rel.data(), n);
    // Each set position in orig is used as a rank in rel: 0, 2 and 3 select 10, 30 and 40. The old
    // bits 1 and 99 of dst are dropped.
    EXPECT_EQ(set_bits(dst, n), (std::vector<int>{10, 30, 40}));
    Words same = orig;
    bitmap_place_by_rank(same.data(), same.data(), rel.data(), n);
    EXPECT_EQ(same, orig);
}

TEST(BitmapRank, WrapModulo)
{
    const int n = 100;
    Words orig = from_bits({1, 7, 12, 99}, n), dst = from_bits({50}, n);
    bitmap_wrap_modulo(dst.data(), orig.data(), 10, n);
    // Each position is reduced modulo 10: 1 and 7 stay, 12 becomes 2 and 99 becomes 9. Bit 50, set
    // in dst beforehand, does not survive.
    EXPECT_EQ(set_bits(dst, n), (std::vector<int>{1, 2, 7, 9}));
    Words same = orig;
    bitmap_wrap_modulo(same.data(), same.data(), 10, n);
    EXPECT_EQ(same, orig);
    // Size 0 has nowhere to fold onto: an empty result, no division by zero.
    dst = from_bits({50}, n);
    bitmap_wrap_modulo(dst.data(), orig.data(), 0, n);
    EXPECT_TRUE(set_bits(dst, n).empty());
}

// --- text forms ------------------------------------------------------------------

std::string print_hex(const Words &w, int n, int buflen = 256)
{
    // The one byte after buflen is a sentinel. The string below is built up to the first NUL, so
    // the printer must terminate its output within buflen, and buflen must be at least 1 here.
    std::vector<char> buf(buflen + 1, 'X');
    int len = bitmap_print_hex(buf.data(), buflen, w.data(), n);
    EXPECT_EQ(buf[buflen], 'X') << "wrote past buflen";
    std::string s(buf.data());
    EXPECT_EQ((size_t)len, s.size());
    return s;
}

TEST(BitmapText, PrintHex)
{
    // The highest chunk comes first and is only as wide as its bits need: 40 bits are 32 plus 8,
    // which gives two digits and then eight. For 65 bits the first chunk is a single digit.
    EXPECT_EQ(print_hex(from_bits({32, 0}, 40), 40), "01,00000001");
    EXPECT_EQ(print_hex(from_bits({}, 64), 64), "00000000,00000000");
    EXPECT_EQ(print_hex(from_bits({0, 31, 63, 64}, 65), 65), "1,80000000,80000001");
    EXPECT_EQ(print_hex(from_bits({0, 4}, 5), 5), "11");
    EXPECT_EQ(print_hex(from_bits({}, 5), 5), "00");
    Words tail = from_bits({0, 3, 4, 5}, 64);
    EXPECT_EQ(print_hex(tail, 4), "9"); // bits 4, 5 are past n
    // The 6 bytes include the NUL, so five characters of the text remain.
    EXPECT_EQ(print_hex(from_bits({32, 0}, 40), 40, 6), "01,00");
    EXPECT_EQ(print_hex(from_bits({}, 64), 0), "");
    // A length of 0 leaves no room even for a NUL, so this case cannot go through print_hex and
    // uses a single byte that must stay untouched.
    char c = 'X';
    EXPECT_EQ(bitmap_print_hex(&c, 0, tail.data(), 64), 0);
    EXPECT_EQ(c, 'X');
}

// Both parser tests use these rows. For an error the bits are left empty and not compared.
struct ParseCase {
    const char *text;
    int n;
    int result;
    std::vector<int> bits; // when result is 0
};

TEST(BitmapText, ParseHex)
{
    // Each comma moves the earlier chunks up by 32 bits, so "1,00000000" sets bit 32: it fits in
    // 33 bits and overflows 32. Blanks are accepted at the ends of the text but not inside it or
    // next to a comma. A chunk may have more than eight digits as long as the extra ones are
    // leading zeros.
    const ParseCase cases[] = {
        {"1,00000000", 32, -EOVERFLOW, {}},
        {"1,00000000", 33, 0, {32}},
        {"01,00000001", 40, 0, {0, 32}},
        {"ff", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"1ff", 8, -EOVERFLOW, {}},
        {"0,0,0,5", 3, 0, {0, 2}}, // leading zero chunks are skipped
        {"  A\n", 4, 0, {1, 3}},
        {"Ab,00000000", 64, 0, {32, 33, 35, 37, 39}},
        {"1 2", 64, -EINVAL, {}},
        {"1, 2", 64, -EINVAL, {}},
        {"1 ,2", 64, -EINVAL, {}},
        {"12g", 64, -EINVAL, {}},
        {"", 64, -EINVAL, {}},
        {"1,,2", 64, -EINVAL, {}},
        {"1,", 64, 0, {0}},
        {"123456789", 64, -EOVERFLOW, {}}, // nine significant digits in one chunk
        {"000000001", 64, 0, {0}},
        {"ffffffff", 32, 0, {}},
        {"1", 0, -EOVERFLOW, {}},
        {"0", 0, 0, {}},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" into " << c.n);
        Words w = make_map(c.n);
        EXPECT_EQ(bitmap_parse_hex(c.text, (int)strlen(c.text), 0, w.data(), c.n), c.result);
        expect_guard_intact(w, c.n);
        // The row with eight f digits leaves its bits empty instead of listing 32 positions, so it
        // is skipped here and checked by weight after the loop.
        if (c.result == 0 && strcmp(c.text, "ffffffff") != 0) {
            EXPECT_EQ(set_bits(w, c.n), c.bits);
        }
    }
    Words w = make_map(32);
    ASSERT_EQ(bitmap_parse_hex_n("ffffffff", 8, w.data(), 32), 0);
    EXPECT_EQ(bitmap_weight(w.data(), 32), 32);
    // The length bounds the text; a NUL ends it early.
    ASSERT_EQ(bitmap_parse_hex("12,34", 2, 1, w.data(), 32), 0);
    EXPECT_EQ(set_bits(w, 32), (std::vector<int>{1, 4}));
    ASSERT_EQ(bitmap_parse_hex("3\0,zz", 5, 1, w.data(), 32), 0);
    EXPECT_EQ(set_bits(w, 32), (std::vector<int>{0, 1}));
}

TEST(BitmapText, HexRoundTrip)
{
    std::mt19937_64 rng(6);
    for (int n : kSizes) {
        Words w = random_words(rng, words_for(n), 1);
        std::string s = print_hex(w, n);
        Words back = make_map(n);
        ASSERT_EQ(bitmap_parse_hex(s.c_str(), (int)s.size(), 0, back.data(), n), 0) << s;
        // The random words may have bits set past n. Printing leaves them out and bitmap_equal
        // ignores them, so the comparison still holds.
        EXPECT_EQ(bitmap_equal(w.data(), back.data(), n), 1) << s;
    }
}

std::string print_ranges(const Words &w, int n, int buflen = 256)
{
    // Works like the buffer in print_hex: a sentinel after buflen, and a terminating NUL required
    // inside it.
    std::vector<char> buf(buflen + 1, 'X');
    int len = bitmap_print_ranges(buf.data(), buflen, w.data(), n);
    EXPECT_EQ(buf[buflen], 'X') << "wrote past buflen";
    std::string s(buf.data());
    EXPECT_EQ((size_t)len, s.size());
    return s;
}

TEST(BitmapText, PrintRanges)
{
    EXPECT_EQ(print_ranges(from_bits({0, 1, 2, 3, 8, 10, 11}, 64), 64), "0-3,8,10-11");
    EXPECT_EQ(print_ranges(from_bits({}, 64), 64), "");
    EXPECT_EQ(print_ranges(from_bits({63, 64, 65, 127}, 128), 128), "63-65,127");
    EXPECT_EQ(print_ranges(from_bits({5, 6, 7}, 64), 7), "5-6"); // bit 7 is past n
    // "0-3,8" plus its NUL fills the 6 bytes exactly, so the rest of the list is cut off.
    EXPECT_EQ(print_ranges(from_bits({0, 1, 2, 3, 8, 10, 11}, 64), 64, 6), "0-3,8");
    char c = 'X';
    Words w = from_bits({1}, 64);
    EXPECT_EQ(bitmap_print_ranges(&c, 0, w.data(), 64), 0);
    EXPECT_EQ(c, 'X');
}

TEST(BitmapText, ParseRanges)
{
    // An empty item reads as bit 0, so "5,,7" also sets 0, and an empty text fails only for a map
    // of size 0. A reversed range is reported before one that is too large: "99999999999-1" gives
    // -EINVAL, whereas "1-99999999999" gives -ERANGE. The last valid bit is n - 1, so 64 is out of
    // range for 64 bits.
    const ParseCase cases[] = {
        {"0-3,8,10-11", 64, 0, {0, 1, 2, 3, 8, 10, 11}},
        {"3-1", 64, -EINVAL, {}},
        {"0-64", 64, -ERANGE, {}},
        {"0-63", 64, 0, {}},
        {"", 64, 0, {0}},
        {"5,,7", 64, 0, {0, 5, 7}},
        {" 2-4 ", 64, 0, {2, 3, 4}},
        {"2 -4", 64, -EINVAL, {}},
        {"2, 4", 64, -EINVAL, {}},
        {"-4", 64, -EINVAL, {}},
        {"1-2-3", 64, -EINVAL, {}},
        {"1x", 64, -EINVAL, {}},
        {"99999999999", 64, -ERANGE, {}},
        {"1-99999999999", 64, -ERANGE, {}},
        {"99999999999-1", 64, -EINVAL, {}},
        {"0-99999999999999999999999999", 64, -ERANGE, {}},
        {"", 0, -ERANGE, {}},
        {"199", 200, 0, {199}},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" into " << c.n);
        Words w = make_map(c.n);
        EXPECT_EQ(bitmap_parse_ranges(c.text, (int)strlen(c.text), 0, w.data(), c.n), c.result);
        expect_guard_intact(w, c.n);
        // The "0-63" row does not list its 64 positions; the bitmap_full check after the loop
        // covers that text.
        if (c.result == 0 && strcmp(c.text, "0-63") != 0) {
            EXPECT_EQ(set_bits(w, c.n), c.bits);
        }
    }
    Words w = make_map(64);
    ASSERT_EQ(bitmap_parse_ranges_n("0-63", 4, w.data(), 64), 0);
    EXPECT_EQ(bitmap_full(w.data(), 64), 1);
    // The line form takes no length: it stops at the newline, so the 9 is not read, and a text
    // without a newline ends at its NUL.
    ASSERT_EQ(bitmap_parse_ranges_line("4-5\n9", w.data(), 64), 0);
    EXPECT_EQ(set_bits(w, 64), (std::vector<int>{4, 5}));
    ASSERT_EQ(bitmap_parse_ranges_line("4,9", w.data(), 64), 0);
    EXPECT_EQ(set_bits(w, 64), (std::vector<int>{4, 9}));
}

TEST(BitmapText, RangesRoundTrip)
{
    std::mt19937_64 rng(7);
    for (int n : kSizes)
        for (int density = 0; density < 3; density++) {
            Words w = random_words(rng, words_for(n), density);
            // The default 256 bytes could cut the list short. Alternating bits from 100 to 255
            // alone give 78 items of four characters with their commas, or 312.
            std::string s = print_ranges(w, n, 4096);
            if (s.empty())
                continue; // an empty text parses as bit 0
            Words back = make_map(n);
            ASSERT_EQ(bitmap_parse_ranges(s.c_str(), (int)s.size(), 0, back.data(), n), 0) << s;
            EXPECT_EQ(bitmap_equal(w.data(), back.data(), n), 1) << s;
        }
}

// --- hex dump line ---------------------------------------------------------------

std::string dump(const void *data, int len, int rowsize, int groupsize, int linelen, bool ascii)
{
    // Same sentinel scheme as in the bitmap printers, so linelen must be at least 1 for the
    // terminating NUL.
    std::vector<char> line(linelen + 1, 'X');
    int r = hex_dump_line(data, len, rowsize, groupsize, line.data(), linelen, ascii);
    EXPECT_EQ(line[linelen], 'X') << "wrote past linelen";
    std::string s(line.data());
    EXPECT_EQ((size_t)r, s.size());
    return s;
}

TEST(BitmapHexDump, Lines)
{
    unsigned char data[40];
    // The bytes count up from 0x41, the letter A. The three replaced below are not printable ASCII
    // and appear as dots in the text column.
    for (int i = 0; i < 40; i++)
        data[i] = (unsigned char)(0x41 + i);
    data[1] = 0x00;
    data[2] = 0x80;
    data[3] = 0x7f;

    // Groups are read as little-endian numbers, so bytes 41 00 80 7f print as 7f800041. The line
    // length includes the NUL: with 9 bytes, "41 00 80" is all that fits. In the row of size 32,
    // two bytes take 5 characters and 92 blanks follow, so the text starts at column 97, which is
    // 32 * 3 + 1.
    struct Case {
        int len, rowsize, groupsize, linelen;
        bool ascii;
        std::string expect;
    } cases[] = {
        {16, 16, 1, 200, true,
         "41 00 80 7f 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  A...EFGHIJKLMNOP"},
        {4, 16, 1, 200, false, "41 00 80 7f"},
        {8, 16, 4, 200, false, "7f800041 48474645"},
        {8, 16, 2, 200, false, "0041 7f80 4645 4847"},
        {8, 16, 8, 200, false, "484746457f800041"},
        {8, 16, 8, 200, true, "484746457f800041  A...EFGH"},
        {6, 16, 4, 200, false, "41 00 80 7f 45 46"}, // 6 is no multiple of 4
        {4, 16, 0, 200, false, "41 00 80 7f"},       // group size 0 reads single bytes
        {4, 16, -2, 200, false, "41 00 80 7f"},
        {0, 16, 1, 200, true, ""},
        {20, 16, 1, 200, false, "41 00 80 7f 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50"}, // at most a row
        {20, 7, 1, 200, false, "41 00 80 7f 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50"},  // rowsize becomes 16
        {2, 32, 1, 200, true, std::string("41 00") + std::string(92, ' ') + "A."},
        {4, 16, 1, 9, false, "41 00 80"},
        {4, 16, 1, 4, true, "41 "},
        {8, 16, 4, 12, false, "7f800041 48"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.len << " row " << c.rowsize << " group " << c.groupsize
                                        << " linelen " << c.linelen << " ascii " << c.ascii);
        EXPECT_EQ(dump(data, c.len, c.rowsize, c.groupsize, c.linelen, c.ascii), c.expect);
    }
    // 16 bytes take 47 characters with the blanks between them, then come 2 blanks and 16 text
    // characters: 65.
    EXPECT_EQ(dump(data, 16, 16, 1, 200, true).size(), 65u);
    char untouched = 'X';
    EXPECT_EQ(hex_dump_line(data, 4, 16, 1, &untouched, 0, 1), 0);
    EXPECT_EQ(untouched, 'X');
}

// --- hex conversion and bounded print -----------------------------------------------

TEST(BitmapHex, DigitValue)
{
    // Runs over all 256 byte values, so neighbours of the valid ranges such as '/', ':', '@', 'G'
    // and 'g' must give -1.
    for (int c = 0; c < 256; c++) {
        int expect = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                          : -1;
        EXPECT_EQ(hex_digit_value(c), expect) << c;
    }
}

TEST(BitmapHex, ToBytes)
{
    uint8_t out[4] = {0, 0, 0, 0};
    // The count is in output bytes, so 3 consumes six digits, and out[3] must keep its zero. Upper
    // and lower case may be mixed.
    EXPECT_EQ(hex_to_bytes(out, "00fFa5", 3), 0);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0xa5);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(hex_to_bytes(out, "0G", 1), -1);
    uint8_t part[3] = {0, 0, 0};
    EXPECT_EQ(hex_to_bytes(part, "1234x5", 3), -1);
    EXPECT_EQ(part[0], 0x12); // bytes before the bad character are stored
    EXPECT_EQ(part[1], 0x34);
    EXPECT_EQ(part[2], 0);
    // The terminating NUL is not a hex digit, so conversion stops there with -1 when the text is
    // shorter than the count asks for.
    EXPECT_EQ(hex_to_bytes(part, "12", 2), -1); // text ends early
    EXPECT_EQ(hex_to_bytes(part, "", 0), 0);
}

TEST(BitmapHex, BoundedPrint)
{
    char buf[16];
    memset(buf, 'X', sizeof buf);
    // The result is the number of characters stored without the NUL, not the length the full text
    // would have had, as snprintf would return.
    EXPECT_EQ(__bounded_print(buf, 4, "%s", "abcdef"), 3);
    EXPECT_STREQ(buf, "abc");
    // The size of 4 covers indexes 0 to 3, so index 4 must still hold the fill byte.
    EXPECT_EQ(buf[4], 'X');
    EXPECT_EQ(__bounded_print(buf, 0, "%s", "abcdef"), 0);
    EXPECT_EQ(__bounded_print(buf, sizeof buf, "%d-%d", 12, 345), 6);
    EXPECT_STREQ(buf, "12-345");
    EXPECT_EQ(__bounded_print(buf, 7, "%d-%d", 12, 345), 6); // exactly fits with its NUL
    // One byte less than needed: five characters and the NUL fit, and the last digit is lost.
    EXPECT_EQ(__bounded_print(buf, 6, "%d-%d", 12, 345), 5);
    EXPECT_STREQ(buf, "12-34");
    // A size of 1 has room only for the NUL, so the text is empty and the count is 0.
    EXPECT_EQ(__bounded_print(buf, 1, "x"), 0);
    EXPECT_STREQ(buf, "");
}

} // namespace
