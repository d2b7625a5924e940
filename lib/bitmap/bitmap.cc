/*
 * Works on bitmaps held in arrays of 64-bit words, where bit b sits in word b / 64 at position b %
 * 64. Sizes are given in bits, so the last word may be partly used, and most operations mask its
 * tail bits at or above the size. The searches return the size itself when they find nothing, and
 * the area, rank, mapping and range-printing code use that as its end test. The parsers clear the
 * map first and then fill it piece by piece, so a refused text can leave the earlier pieces in
 * place. No lock is taken here: threads sharing a map that changes must exclude each other.
 */
#include "lib/bitmap/bitmap.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <endian.h>

#include "lib/base/log.h"
#include "lib/format.h"
#include "os/linux/arch.h"
#include "yarx.h"

namespace {

constexpr int kWordBits = 64;

// Words holding n bits; none for n <= 0.
inline int words_of(int n) { return n > 0 ? (int)(((unsigned)n + 63u) / 64u) : 0; }

// The meaningful bits of the last word of an n-bit map (n > 0).
inline uint64_t last_word_mask(int n) { return (n & 63) ? (1ull << (n & 63)) - 1 : ~0ull; }

// The same for the 64-bit sizes of the searches (size > 0).
inline uint64_t last_word_mask64(uint64_t size) { return (size & 63) ? (1ull << (size & 63)) - 1 : ~0ull; }

// Clears whole words, tail bits included. With n <= 0 the map is not touched at all.
inline void zero_words(uint64_t *map, int n)
{
    int w = words_of(n);
    if (w)
        memset(map, 0, (size_t)w * sizeof(uint64_t));
}

// The range '\t'..'\r' covers tab, newline, vertical tab, form feed and carriage return. Comparing
// codes directly keeps parsing independent of the locale.
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

} // namespace

// --- core ------------------------------------------------------------------

uint64_t *bitmap_alloc(uint64_t nbits)
{
    // Rounds up without adding 63 first, which would wrap for an nbits close to the 64-bit limit.
    // 65 bits give 1 + 1 = 2 words.
    size_t words = (size_t)(nbits / 64 + (nbits % 64 != 0));
    uint64_t *map = (uint64_t *)yarx_malloc(words * sizeof(uint64_t));
    if (map && words)
        memset(map, 0, words * sizeof(uint64_t));
    return map;
}

// For maps from bitmap_alloc, whose storage comes from yarx_malloc and so must go back through
// yarx_free.
void bitmap_free(uint64_t *map) { yarx_free(map); }

// Finds the first set bit at or after offset and below size, or returns size when there is none.
uint64_t bitmap_find_next_bit(const uint64_t *map, uint64_t size, uint64_t offset)
{
    // Also catches size 0, so size - 1 below cannot wrap.
    if (offset >= size)
        return size;
    uint64_t i = offset / 64;
    const uint64_t last = (size - 1) / 64;
    // Drops the bits below offset in the first word only: offset 70 starts in word 1 with bits 0
    // to 5 cleared. Later words are taken whole.
    uint64_t w = map[i] & (~0ull << (offset % 64));
    while (i != last) {
        if (w)
            return i * 64 + (uint64_t)arch_first_set_bit64(w);
        w = map[++i];
    }
    // The last word is masked only here, so a stray bit at or above size is never reported. This
    // also holds when the first word is the last one.
    w &= last_word_mask64(size);
    return w ? i * 64 + (uint64_t)arch_first_set_bit64(w) : size;
}

// The mirror of bitmap_find_next_bit. Bits outside the searched span are set rather than cleared,
// and a word of all ones means nothing is free in it.
uint64_t bitmap_find_next_zero_bit(const uint64_t *map, uint64_t size, uint64_t offset)
{
    if (offset >= size)
        return size;
    uint64_t i = offset / 64;
    const uint64_t last = (size - 1) / 64;
    // Bits below offset are forced to one, so they never count as free.
    uint64_t w = map[i] | ~(~0ull << (offset % 64));
    while (i != last) {
        if (w != ~0ull)
            return i * 64 + (uint64_t)arch_first_zero_bit64(w);
        w = map[++i];
    }
    // Tail bits at or above size are forced to one as well.
    w |= ~last_word_mask64(size);
    return w != ~0ull ? i * 64 + (uint64_t)arch_first_zero_bit64(w) : size;
}

// Walks down from the last word. Only that word needs its tail masked; size is returned when no
// bit is set, which for size 0 is 0.
uint64_t bitmap_find_last_bit(const uint64_t *map, uint64_t size)
{
    if (size == 0)
        return 0;
    uint64_t i = (size - 1) / 64;
    uint64_t w = map[i] & last_word_mask64(size);
    for (;;) {
        if (w)
            return i * 64 + (uint64_t)arch_last_set_bit64(w);
        if (i == 0)
            return size;
        w = map[--i];
    }
}

// Parallel sums: bit pairs, then nibbles, then bytes, then the byte sums
// folded together.
unsigned int popcount64(uint64_t x)
{
    // Each pair becomes its own count without a carry between pairs: 11 gives 3 - 1 = 2 and 10
    // gives 2 - 1 = 1.
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    // The three folds gather all eight byte counts in the lowest byte. The total is at most 64, so
    // it fits there; the higher bytes keep partial sums that the final 0x7f mask removes.
    x += x >> 8;
    x += x >> 16;
    x += x >> 32;
    return (unsigned int)(x & 0x7f);
}

unsigned int popcount32(uint32_t x)
{
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0fu;
    x += x >> 8;
    x += x >> 16;
    return x & 0x3f;
}

unsigned int popcount16(uint16_t v)
{
    unsigned int x = v;
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0f0fu;
    x += x >> 8;
    return x & 0x1f;
}

unsigned int popcount8(uint8_t v)
{
    unsigned int x = v;
    x = x - ((x >> 1) & 0x55u);
    x = (x & 0x33u) + ((x >> 2) & 0x33u);
    x = (x + (x >> 4)) & 0x0fu;
    // No fold is needed: the one remaining byte already holds the sum of its two nibbles, at most
    // 8.
    return x;
}

// --- whole-bitmap operations -----------------------------------------------

int bitmap_and(uint64_t *dst, const uint64_t *a, const uint64_t *b, int n)
{
    uint64_t any = 0;
    for (int k = 0, w = words_of(n); k < w; k++)
        any |= (dst[k] = a[k] & b[k]);
    return any != 0;
}

int bitmap_andnot(uint64_t *dst, const uint64_t *a, const uint64_t *b, int n)
{
    uint64_t any = 0;
    for (int k = 0, w = words_of(n); k < w; k++)
        any |= (dst[k] = a[k] & ~b[k]);
    return any != 0;
}

void bitmap_or(uint64_t *dst, const uint64_t *a, const uint64_t *b, int n)
{
    for (int k = 0, w = words_of(n); k < w; k++)
        dst[k] = a[k] | b[k];
}

void bitmap_xor(uint64_t *dst, const uint64_t *a, const uint64_t *b, int n)
{
    for (int k = 0, w = words_of(n); k < w; k++)
        dst[k] = a[k] ^ b[k];
}

void bitmap_complement(uint64_t *dst, const uint64_t *src, int n)
{
    int w = words_of(n);
    // Inverting turns clear tail bits into ones, so the last word is masked afterwards. The check
    // on w keeps n <= 0 from touching dst[-1].
    for (int k = 0; k < w; k++)
        dst[k] = ~src[k];
    if (w)
        dst[w - 1] &= last_word_mask(n);
}

// The questions below look at full words, then the last partial word masked.
int bitmap_empty(const uint64_t *map, int n)
{
    int full = n > 0 ? n / kWordBits : 0;
    for (int k = 0; k < full; k++)
        if (map[k])
            return 0;
    // map[full] is read only when n has a partial word. For n = 64, full is 1 and the map may end
    // after word 0.
    if (n > 0 && (n & 63) && (map[full] & last_word_mask(n)))
        return 0;
    return 1;
}

// Inverts each word so that a missing bit shows up as a one. A map of no bits counts as full, just
// as it counts as empty.
int bitmap_full(const uint64_t *map, int n)
{
    int full = n > 0 ? n / kWordBits : 0;
    for (int k = 0; k < full; k++)
        if (~map[k])
            return 0;
    if (n > 0 && (n & 63) && (~map[full] & last_word_mask(n)))
        return 0;
    return 1;
}

int bitmap_equal(const uint64_t *a, const uint64_t *b, int n)
{
    int full = n > 0 ? n / kWordBits : 0;
    for (int k = 0; k < full; k++)
        if (a[k] != b[k])
            return 0;
    // The XOR leaves a one where the maps differ, and the mask ignores differences in the tail.
    if (n > 0 && (n & 63) && ((a[full] ^ b[full]) & last_word_mask(n)))
        return 0;
    return 1;
}

int bitmap_intersects(const uint64_t *a, const uint64_t *b, int n)
{
    int full = n > 0 ? n / kWordBits : 0;
    for (int k = 0; k < full; k++)
        if (a[k] & b[k])
            return 1;
    if (n > 0 && (n & 63) && (a[full] & b[full] & last_word_mask(n)))
        return 1;
    return 0;
}

// Tells whether every bit of a is also in b, by looking for a bit of a that b lacks. An empty a is
// a subset of any b.
int bitmap_subset(const uint64_t *a, const uint64_t *b, int n)
{
    int full = n > 0 ? n / kWordBits : 0;
    for (int k = 0; k < full; k++)
        if (a[k] & ~b[k])
            return 0;
    if (n > 0 && (n & 63) && (a[full] & ~b[full] & last_word_mask(n)))
        return 0;
    return 1;
}

int __bitmap_weight(const uint64_t *map, int n)
{
    int full = n > 0 ? n / kWordBits : 0;
    int weight = 0;
    for (int k = 0; k < full; k++)
        weight += (int)popcount64(map[k]);
    if (n > 0 && (n & 63))
        weight += (int)popcount64(map[full] & last_word_mask(n));
    return weight;
}

int bitmap_weight(const uint64_t *map, int n)
{
    int full = n > 0 ? n / kWordBits : 0;
    int weight = 0;
    for (int k = 0; k < full; k++)
        weight += (int)popcount64(map[k]);
    if (n > 0 && (n & 63))
        weight += (int)popcount64(map[full] & last_word_mask(n));
    return weight;
}

// dst word k takes src bits from k * 64 + shift upwards. Ascending k reads only
// source words at or above k, so dst may be src.
void bitmap_shift_right(uint64_t *dst, const uint64_t *src, int shift, int n)
{
    int lim = words_of(n);
    if (!lim)
        return;
    const uint64_t mask = last_word_mask(n);
    const int off = shift / kWordBits, rem = shift % kWordBits;
    // Masks the last source word before use. A right shift would otherwise bring its tail bits
    // down into the n-bit result.
    auto word = [&](int j) -> uint64_t { return j == lim - 1 ? src[j] & mask : src[j]; };
    for (int k = 0; k < lim; k++) {
        uint64_t v = 0;
        // Past this point the source has run out and the word becomes zero. Comparing with lim - k
        // also avoids overflowing k + off for a large shift.
        if (off < lim - k) {
            int j = k + off;
            v = word(j) >> rem;
            // Without the test on rem, a shift by a multiple of 64 would shift a word by 64, which
            // is undefined. For shift 70, off is 1 and rem is 6: dst[0] takes the upper 58 bits of
            // src[1] and the low 6 bits of src[2].
            if (rem && j + 1 < lim)
                v |= word(j + 1) << (kWordBits - rem);
        }
        dst[k] = v;
    }
}

// dst word k takes src bits from k * 64 - shift upwards. Descending k reads
// only source words at or below k, so dst may be src.
void bitmap_shift_left(uint64_t *dst, const uint64_t *src, int shift, int n)
{
    int lim = words_of(n);
    if (!lim)
        return;
    const int off = shift / kWordBits, rem = shift % kWordBits;
    for (int k = lim - 1; k >= 0; k--) {
        uint64_t v = 0;
        if (k >= off) {
            int j = k - off;
            v = src[j] << rem;
            if (rem && j > 0)
                v |= src[j - 1] >> (kWordBits - rem);
        }
        dst[k] = v;
    }
    dst[lim - 1] &= last_word_mask(n); // bits pushed past n are lost
}

void bitmap_set_range(uint64_t *map, int start, int count)
{
    if (count <= 0)
        return;
    uint64_t *p = map + start / kWordBits;
    int64_t todo = (int64_t)(start % kWordBits) + count;
    uint64_t m = ~0ull << (start % kWordBits);
    while (todo >= kWordBits) {
        *p++ |= m;
        todo -= kWordBits;
        m = ~0ull;
    }
    // When the range ends on a word boundary, p may already point past the map and must not be
    // touched.
    if (todo > 0)
        *p |= m & ((1ull << todo) - 1);
}

// Steps through words exactly as bitmap_set_range does, but clears the masked bits.
void bitmap_clear_range(uint64_t *map, int start, int count)
{
    if (count <= 0)
        return;
    uint64_t *p = map + start / kWordBits;
    int64_t todo = (int64_t)(start % kWordBits) + count;
    uint64_t m = ~0ull << (start % kWordBits);
    while (todo >= kWordBits) {
        *p++ &= ~m;
        todo -= kWordBits;
        m = ~0ull;
    }
    if (todo > 0)
        *p &= ~(m & ((1ull << todo) - 1));
}

// Every one of the n bits is copied, the partial last word included; its tail
// is cleared so the copy holds exactly the n bits.
void bitmap_copy_words(uint64_t *dst, const uint64_t *src, int n)
{
    int w = words_of(n);
    for (int k = 0; k < w; k++) {
        uint64_t v = src[k];
        if (k == w - 1)
            v &= last_word_mask(n);
        // Stores the word in little-endian byte order. On a big-endian host the copy is thus a
        // byte image, not a map the other functions can read.
        dst[k] = htole64(v);
    }
}

// Finds count clear bits in a row, starting at a multiple of align_mask + 1, which must be a power
// of two. Failure is a result above size, so callers compare with size rather than look for a
// negative value.
uint64_t bitmap_find_zero_area(const uint64_t *map, uint64_t size, uint64_t start, int count,
                               uint64_t align_mask)
{
    for (;;) {
        uint64_t index = bitmap_find_next_zero_bit(map, size, start);
        // Rounding up may land on a set bit, so the whole area is checked below. With bits 0 to 2
        // and 5 set, count 4 and align_mask 3, index 3 becomes 4, bit 5 blocks it, the search
        // resumes at 6 and the answer is 8.
        index = (index + align_mask) & ~align_mask;
        uint64_t end = index + (uint64_t)(int64_t)count;
        if (end > size)
            return end;
        uint64_t used = bitmap_find_next_bit(map, end, index);
        if (used >= end)
            return index;
        start = used + 1;
    }
}

// Tests, sets or clears a block of 1 << order bits. pos must be a multiple of the block size,
// because one mask serves every word of the block. The test gives 1 when the block is entirely
// clear.
int bitmap_region_op(uint64_t *map, int pos, int order, int op)
{
    const int nbits = 1 << order;
    const int nwords = (nbits + kWordBits - 1) / kWordBits;
    uint64_t *p = map + pos / kWordBits;
    // Order 3 at pos 8 gives 0xff00 in one word. From order 6 up the mask is all ones, and nwords
    // whole words are covered.
    const uint64_t mask = (nbits >= kWordBits ? ~0ull : (1ull << nbits) - 1) << (pos % kWordBits);
    switch (op) {
    case BITMAP_REGION_TEST:
        for (int i = 0; i < nwords; i++)
            if (p[i] & mask)
                return 0;
        return 1;
    case BITMAP_REGION_SET:
        for (int i = 0; i < nwords; i++)
            p[i] |= mask;
        break;
    case BITMAP_REGION_CLEAR:
        for (int i = 0; i < nwords; i++)
            p[i] &= ~mask;
        break;
    }
    return 0;
}

// Testing and setting are two separate steps, so callers sharing the map must hold their own lock
// across the call.
int bitmap_region_take(uint64_t *map, int pos, int order)
{
    if (!bitmap_region_op(map, pos, order, BITMAP_REGION_TEST))
        return -EBUSY;
    return bitmap_region_op(map, pos, order, BITMAP_REGION_SET);
}

void bitmap_region_release(uint64_t *map, int pos, int order)
{
    bitmap_region_op(map, pos, order, BITMAP_REGION_CLEAR);
}

int bitmap_region_find_free(uint64_t *map, int n, int order)
{
    const int64_t step = (int64_t)1 << order;
    // Tries aligned blocks only and never a short one at the end: with n = 20 and order 3 it looks
    // at 0 and 8, since 16 + 8 exceeds 20. The 64-bit pos keeps the sum from overflowing.
    for (int64_t pos = 0; pos + step <= n; pos += step) {
        if (!bitmap_region_op(map, (int)pos, order, BITMAP_REGION_TEST))
            continue;
        bitmap_region_op(map, (int)pos, order, BITMAP_REGION_SET);
        return (int)pos;
    }
    return -ENOMEM;
}

// Counts the set bits below pos, giving pos its rank from 0. Returns -1 when pos is out of range
// or its bit is clear.
int bitmap_bit_rank(const uint64_t *map, int pos, int n)
{
    if (pos < 0 || pos >= n || !arch_test_bit(pos, map))
        return -1;
    const uint64_t size = (uint64_t)n;
    int rank = 0;
    uint64_t i = bitmap_find_next_bit(map, size, 0);
    while (i < (uint64_t)pos) {
        rank++;
        i = bitmap_find_next_bit(map, size, i + 1);
    }
    // pos is set and below n, so the scan must stop exactly on it; anything else aborts.
    YARX_BUG_ON(i != (uint64_t)pos, 721, "i != pos");
    return rank;
}

// The inverse of bitmap_bit_rank. It returns 0 when there is no such bit, which looks the same as
// finding bit 0, so callers must know that ord is below the weight.
int bitmap_nth_set_bit(const uint64_t *map, int ord, int n)
{
    if (ord < 0 || ord >= n)
        return 0;
    const uint64_t size = (uint64_t)n;
    uint64_t pos = bitmap_find_next_bit(map, size, 0);
    while (pos < size && ord) {
        ord--;
        pos = bitmap_find_next_bit(map, size, pos + 1);
    }
    return pos < size ? (int)pos : 0;
}

// Maps a bit by rank, wrapping when new_map has fewer bits. With old_map {4,5,6,7} and new_map
// {12,15}, bit 6 has rank 2, 2 % 2 is 0, and the result is 12. A bit not in old_map, or an empty
// new_map, leaves the number unchanged.
int bitmap_translate_bit(int oldbit, const uint64_t *old_map, const uint64_t *new_map, int n)
{
    int w = bitmap_weight(new_map, n);
    int rank = bitmap_bit_rank(old_map, oldbit, n);
    if (rank < 0 || w == 0)
        return oldbit;
    return bitmap_nth_set_bit(new_map, rank % w, n);
}

void bitmap_translate(uint64_t *dst, const uint64_t *src, const uint64_t *old_map, const uint64_t *new_map,
                      int n)
{
    // dst is cleared before src is read, so working in place would lose the input; the call then
    // does nothing.
    if (dst == src)
        return;
    zero_words(dst, n);
    if (n <= 0)
        return;
    const uint64_t size = (uint64_t)n;
    const int w = bitmap_weight(new_map, n);
    for (uint64_t b = bitmap_find_next_bit(src, size, 0); b < size; b = bitmap_find_next_bit(src, size, b + 1)) {
        int rank = bitmap_bit_rank(old_map, (int)b, n);
        if (rank < 0 || w == 0)
            arch_set_bit((int)b, dst);
        else
            arch_set_bit(bitmap_nth_set_bit(new_map, rank % w, n), dst);
    }
}

// Bit m of orig decides whether the m-th set bit of relmap goes into dst. With relmap {3,5,9} and
// orig {0,2}, dst becomes {3,9}. Bits of orig at or above relmap's weight have no effect.
void bitmap_place_by_rank(uint64_t *dst, const uint64_t *orig, const uint64_t *relmap, int n)
{
    if (dst == orig)
        return;
    zero_words(dst, n);
    if (n <= 0)
        return;
    const uint64_t size = (uint64_t)n;
    int m = 0;
    for (uint64_t b = bitmap_find_next_bit(relmap, size, 0); b < size;
         b = bitmap_find_next_bit(relmap, size, b + 1), m++) {
        if (arch_test_bit(m, orig))
            arch_set_bit((int)b, dst);
    }
}

// Folds each set bit b onto b % size. With size 8, bits 1 and 9 both land on bit 1.
void bitmap_wrap_modulo(uint64_t *dst, const uint64_t *orig, int size, int n)
{
    if (dst == orig)
        return;
    zero_words(dst, n);
    // No positions to fold onto: the result stays empty rather than dividing by 0.
    if (n <= 0 || size == 0)
        return;
    const uint64_t nbits = (uint64_t)n;
    for (uint64_t b = bitmap_find_next_bit(orig, nbits, 0); b < nbits; b = bitmap_find_next_bit(orig, nbits, b + 1))
        arch_set_bit((int)b % size, dst);
}

// --- text forms ------------------------------------------------------------

int bitmap_parse_hex(const char *text, int length, int flag, uint64_t *map, int n)
{
    (void)flag;
    zero_words(map, n);
    int nchunks = 0;
    int64_t nbits = 0;
    bool any_digit = false; // in the whole text, for the embedded-space rule
    unsigned char c = 0, prev = 0;
    do {
        uint32_t chunk = 0;
        int ndigits = 0;
        while (length > 0) {
            prev = c;
            c = (unsigned char)*text++;
            length--;
            if (is_space(c))
                continue;
            // Once a digit has been seen, space may only trail: "ff\n" passes, while "f f" and "1,
            // 2" are refused.
            if (any_digit && c && is_space(prev))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            int d = hex_digit_value(c);
            if (d < 0)
                return -EINVAL;
            // One more digit would push the top four bits out. The test looks at the value, not
            // the digit count, so extra leading zeros are accepted.
            if (chunk > 0x0FFFFFFFu)
                return -EOVERFLOW;
            chunk = chunk << 4 | (uint32_t)d;
            ndigits++;
            any_digit = true;
        }
        if (!ndigits)
            return -EINVAL;
        if (nchunks == 0 && chunk == 0)
            continue; // leading zero chunks add nothing
        // Count before touching the map: a value that does not fit must not
        // be written, not even into word 0 of a map too small to have one.
        nbits += nchunks == 0 ? 32 - __builtin_clz(chunk) : 32;
        if (nbits > n)
            return -EOVERFLOW;
        bitmap_shift_left(map, map, 32, n);
        map[0] |= chunk;
        nchunks++;
    } while (length > 0 && c == ',');
    return 0;
}

int bitmap_parse_hex_n(const char *text, int length, uint64_t *map, int n)
{
    return bitmap_parse_hex(text, length, 1, map, n);
}

int bitmap_print_hex(char *buf, int buflen, const uint64_t *map, int n)
{
    if (buflen <= 0)
        return 0;
    buf[0] = '\0';
    if (n <= 0)
        return 0;
    // The highest chunk is printed first and may be narrow. For n = 40 it has 8 bits and two
    // digits, starting at bit 32, and a full eight-digit chunk follows. bitmap_parse_hex reads
    // this form back.
    int chunksz = (n & 31) ? (n & 31) : 32;
    const char *sep = "";
    int len = 0;
    for (int64_t i = (((int64_t)n + 31) & ~(int64_t)31) - 32; i >= 0; i -= 32) {
        uint32_t mask = chunksz == 32 ? ~0u : (1u << chunksz) - 1;
        uint32_t val = (uint32_t)(map[i / 64] >> (i % 64)) & mask;
        // The room left is buflen - len, so len must count characters actually stored; a negative
        // difference would become a huge size.
        len += __bounded_print(buf + len, (size_t)(buflen - len), "%s%0*x", sep, (chunksz + 3) / 4, val);
        chunksz = 32;
        sep = ",";
    }
    return len;
}

int bitmap_parse_ranges(const char *text, int length, int flag, uint64_t *map, int n)
{
    (void)flag;
    zero_words(map, n);
    bool any_digit = false;
    unsigned char c = 0, prev = 0;
    do {
        bool expect_digit = true, in_range = false;
        // 64-bit and saturated just above INT_MAX: a huge number is out of
        // range, never a signed overflow.
        int64_t a = 0, b = 0;
        while (length > 0) {
            prev = c;
            c = (unsigned char)*text++;
            length--;
            if (is_space(c))
                continue;
            if (any_digit && c && is_space(prev))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            if (c == '-') {
                // A dash needs a number before it and may appear once per item, so "-3" and
                // "1-2-3" are refused.
                if (expect_digit || in_range)
                    return -EINVAL;
                b = 0;
                in_range = true;
                expect_digit = true;
                continue;
            }
            if (!is_digit(c))
                return -EINVAL;
            b = b * 10 + (c - '0');
            if (b > (int64_t)INT_MAX)
                b = (int64_t)INT_MAX + 1;
            // Until a dash appears both ends follow the same number, so "7" is the range 7 to 7.
            // In "3-5", a stays 3 while b restarts at 0 and becomes 5.
            if (!in_range)
                a = b;
            expect_digit = false;
            any_digit = true;
        }
        if (b < a)
            return -EINVAL;
        // Checked before any bit of this range is set. Earlier ranges stay: with n = 8, "1,9" sets
        // bit 1 and then returns -ERANGE.
        if (b >= n)
            return -ERANGE;
        for (int64_t bit = a; bit <= b; bit++)
            arch_set_bit((int)bit, map);
    } while (length > 0 && c == ',');
    return 0;
}

int bitmap_parse_ranges_n(const char *text, int length, uint64_t *map, int n)
{
    return bitmap_parse_ranges(text, length, 1, map, n);
}

int bitmap_parse_ranges_line(const char *text, uint64_t *map, int n)
{
    // Parsing ends at the first newline or the terminating null, so text must be null-terminated.
    return bitmap_parse_ranges(text, (int)strcspn(text, "\n"), 0, map, n);
}

int bitmap_print_ranges(char *buf, int buflen, const uint64_t *map, int n)
{
    if (buflen <= 0)
        return 0;
    buf[0] = '\0';
    const uint64_t size = n > 0 ? (uint64_t)n : 0;
    int len = 0;
    bool first = true;
    // Each pass handles one run of set bits: lo is its first bit and end the clear bit after it,
    // or size. Bits 1, 4, 5 and 6 print as "1,4-6".
    for (uint64_t lo = bitmap_find_next_bit(map, size, 0); lo < size;) {
        uint64_t end = bitmap_find_next_zero_bit(map, size, lo + 1); // one past the run
        if (!first)
            len += __bounded_print(buf + len, (size_t)(buflen - len), ",");
        if (end - 1 == lo)
            len += __bounded_print(buf + len, (size_t)(buflen - len), "%d", (int)lo);
        else
            len += __bounded_print(buf + len, (size_t)(buflen - len), "%d-%d", (int)lo, (int)(end - 1));
        first = false;
        lo = bitmap_find_next_bit(map, size, end);
    }
    return len;
}
