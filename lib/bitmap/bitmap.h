// Bitmaps: bare arrays of 64-bit words, one bit per slot, and the helpers
// around them (bit search, whole-map logic, text forms, hex dump lines).
//
// Bit n lives in word n / 64 at position n % 64. A map of nbits bits is
// ceil(nbits / 64) words; the map does not know its size, every operation is
// given it. Tail bits (at or above nbits in the last word) carry no meaning:
// the operations that answer a question mask them out, the word-wise logic
// operations (and, andnot, or, xor) compute them like any other bit.
//
// The id tables (queues, timers, reference objects, thread-local keys) keep
// one map per table and change it only under the table's write lock; these
// functions take no locks. Single-bit set, clear and test are the arch.h
// primitives; where an operation here sets single bits (parse, place_by_rank,
// wrap_modulo, translate) it uses the locked set.
//
// Sizes, positions and counts are int in the manipulation, parse and print
// operations and uint64_t in the searches. Errors are negated errno values.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// --- core ------------------------------------------------------------------

// ceil(nbits / 64) zeroed words from yarx_malloc; null when memory is exhausted.
uint64_t *bitmap_alloc(uint64_t nbits);
void bitmap_free(uint64_t *map);

// Lowest set (clear) bit at or above offset and below size; size when there is
// none or offset >= size. The result never exceeds size, so size is the one
// "not found" answer. Word at a time.
uint64_t bitmap_find_next_bit(const uint64_t *map, uint64_t size, uint64_t offset);
uint64_t bitmap_find_next_zero_bit(const uint64_t *map, uint64_t size, uint64_t offset);
// Highest set bit below size; size when there is none.
uint64_t bitmap_find_last_bit(const uint64_t *map, uint64_t size);

unsigned int popcount64(uint64_t x);
unsigned int popcount32(uint32_t x);
unsigned int popcount16(uint16_t x);
unsigned int popcount8(uint8_t x);

// --- whole-bitmap operations (n bits; n <= 0 touches nothing) ----------------

// dst = a & b (a & ~b) over ceil(n/64) whole words; 1 when any resulting word,
// tail bits included, is non-zero.
int bitmap_and(uint64_t *dst, const uint64_t *a, const uint64_t *b, int n);
int bitmap_andnot(uint64_t *dst, const uint64_t *a, const uint64_t *b, int n);
void bitmap_or(uint64_t *dst, const uint64_t *a, const uint64_t *b, int n);
void bitmap_xor(uint64_t *dst, const uint64_t *a, const uint64_t *b, int n);
// dst = ~src, the tail bits of the last partial word cleared.
void bitmap_complement(uint64_t *dst, const uint64_t *src, int n);

int bitmap_empty(const uint64_t *map, int n);
int bitmap_full(const uint64_t *map, int n);
int bitmap_equal(const uint64_t *a, const uint64_t *b, int n);
int bitmap_intersects(const uint64_t *a, const uint64_t *b, int n);
int bitmap_subset(const uint64_t *a, const uint64_t *b, int n);
int bitmap_weight(const uint64_t *map, int n);
int __bitmap_weight(const uint64_t *map, int n);

// Shift by shift >= 0 positions within n bits. Bits at or above n are taken as
// zero in src and left zero in dst; vacated words are zeroed. dst may be src.
void bitmap_shift_right(uint64_t *dst, const uint64_t *src, int shift, int n);
void bitmap_shift_left(uint64_t *dst, const uint64_t *src, int shift, int n);

void bitmap_set_range(uint64_t *map, int start, int count);
void bitmap_clear_range(uint64_t *map, int start, int count);

// Copies the n bits as ceil(n/64) little-endian words; the last partial word
// is copied too, its tail bits cleared.
void bitmap_copy_words(uint64_t *dst, const uint64_t *src, int n);

// First run of count clear bits at or after start whose first index is
// aligned by align_mask ((i + align_mask) & ~align_mask); a value greater than
// size when none fits.
uint64_t bitmap_find_zero_area(const uint64_t *map, uint64_t size, uint64_t start, int count,
                               uint64_t align_mask);

// Aligned regions of 2^order bits at pos (a multiple of 2^order).
enum { BITMAP_REGION_TEST = 0, BITMAP_REGION_SET = 1, BITMAP_REGION_CLEAR = 2 };
// op 0: 1 when every bit of the region is clear, else 0; op 1 sets, op 2
// clears the region (both return 0).
int bitmap_region_op(uint64_t *map, int pos, int order, int op);
// -EBUSY when any bit of the region is set; else takes it and returns 0.
int bitmap_region_take(uint64_t *map, int pos, int order);
void bitmap_region_release(uint64_t *map, int pos, int order);
// Takes the first free region at pos = k * 2^order with pos + 2^order <= n and
// returns pos; -ENOMEM when none is free.
int bitmap_region_find_free(uint64_t *map, int n, int order);

// Number of set bits below pos when bit pos is set; -1 when pos < 0, pos >= n
// or bit pos is clear.
int bitmap_bit_rank(const uint64_t *map, int pos, int n);
// Position of the set bit with ordinal ord (0 = lowest); 0 when ord < 0,
// ord >= n or there are not that many set bits.
int bitmap_nth_set_bit(const uint64_t *map, int ord, int n);
// With w = weight of new: oldbit when its rank in old is -1 or w is 0, else
// the position in new of rank (rank mod w).
int bitmap_translate_bit(int oldbit, const uint64_t *old_map, const uint64_t *new_map, int n);
// dst = every set bit of src placed by bitmap_translate_bit; nothing when dst
// is src.
void bitmap_translate(uint64_t *dst, const uint64_t *src, const uint64_t *old_map, const uint64_t *new_map,
                      int n);
// dst = the m-th set bit of relmap for every m whose bit is set in orig;
// nothing when dst is orig.
void bitmap_place_by_rank(uint64_t *dst, const uint64_t *orig, const uint64_t *relmap, int n);
// dst = bit b % size for every set bit b of orig below n; nothing when dst is
// orig. A size of 0 has no positions to fold onto: dst is left empty.
void bitmap_wrap_modulo(uint64_t *dst, const uint64_t *orig, int size, int n);

// --- text forms ------------------------------------------------------------

// Hexadecimal form: 32-bit chunks from the most significant end, separated by
// ",", each 8 lower-case digits except the first, which covers the top
// (n % 32 or 32) bits. Parsing returns 0, -EINVAL for bad text or -EOVERFLOW
// for a value that does not fit in n bits. The flag has no effect.
int bitmap_parse_hex(const char *text, int length, int flag, uint64_t *map, int n);
int bitmap_parse_hex_n(const char *text, int length, uint64_t *map, int n);
int bitmap_print_hex(char *buf, int buflen, const uint64_t *map, int n);

// Range-list form: ascending runs of set bits separated by ",", "a" for a
// single bit and "a-b" for a run. Parsing returns 0, -EINVAL for bad text or
// -ERANGE for a bit at or above n; an item without digits counts as 0. The
// flag has no effect; the _line form stops at the first "\n".
int bitmap_parse_ranges(const char *text, int length, int flag, uint64_t *map, int n);
int bitmap_parse_ranges_n(const char *text, int length, uint64_t *map, int n);
int bitmap_parse_ranges_line(const char *text, uint64_t *map, int n);
int bitmap_print_ranges(char *buf, int buflen, const uint64_t *map, int n);
