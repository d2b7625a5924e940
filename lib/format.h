// Text formatting helpers: hex dump lines, hex digits, and printing that
// reports what it stored.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// One line of a hex dump of at most rowsize (16 or 32) bytes, in groups of
// groupsize (8, 4 or 2: native-endian values; anything else, and a groupsize
// that does not divide len or is below 1: single bytes), with the printable
// characters after it when ascii is set. Always NUL-terminated when linelen is
// at least 1; returns the line's length.
int hex_dump_line(const void *data, int len, int rowsize, int groupsize, char *line, int linelen, int ascii);

// 0..15 for a hexadecimal digit, -1 for anything else.
int hex_digit_value(int c);
// 2 * count hexadecimal characters into count bytes, high digit first; 0, or
// -1 at the first bad character (bytes before it are already stored).
int hex_to_bytes(uint8_t *dst, const char *text, size_t count);

// vsnprintf into size bytes, returning what was stored rather than what would
// have been: the full length when it fits, size - 1 when cut, 0 for size 0,
// -1 when formatting failed.
int __bounded_print(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int __bounded_vprint(char *buf, size_t size, const char *format, va_list args) __attribute__((format(printf, 3, 0)));
