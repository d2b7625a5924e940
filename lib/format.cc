#include "lib/format.h"

#include <cstdio>
#include <cstring>

int hex_dump_line(const void *data, int len, int rowsize, int groupsize, char *line, int linelen, int ascii)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = (const unsigned char *)data;
    if (linelen < 1)
        return 0; // no room even for the terminating NUL
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    int lx = 0;
    if (len <= 0) {
        line[0] = '\0';
        return 0;
    }
    if (len > rowsize)
        len = rowsize;
    // A group size below 1 would divide by zero; single bytes are the sound reading.
    if (groupsize < 1 || len % groupsize != 0)
        groupsize = 1;

    int column;
    const int ngroups = len / groupsize;
    switch (groupsize) {
    case 8:
        for (int j = 0; j < ngroups; j++) {
            uint64_t v;
            memcpy(&v, p + 8 * j, sizeof v);
            lx += __bounded_print(line + lx, (size_t)(linelen - lx), "%s%16.16llx", j ? " " : "",
                                  (unsigned long long)v);
        }
        column = 17 * ngroups + 2;
        break;
    case 4:
        for (int j = 0; j < ngroups; j++) {
            uint32_t v;
            memcpy(&v, p + 4 * j, sizeof v);
            lx += __bounded_print(line + lx, (size_t)(linelen - lx), "%s%8.8x", j ? " " : "", v);
        }
        column = 9 * ngroups + 2;
        break;
    case 2:
        for (int j = 0; j < ngroups; j++) {
            uint16_t v;
            memcpy(&v, p + 2 * j, sizeof v);
            lx += __bounded_print(line + lx, (size_t)(linelen - lx), "%s%4.4x", j ? " " : "", v);
        }
        column = 5 * ngroups + 2;
        break;
    default: {
        int j = 0;
        for (; j < len && lx + 3 <= linelen; j++) {
            line[lx++] = digits[p[j] >> 4];
            line[lx++] = digits[p[j] & 15];
            line[lx++] = ' ';
        }
        if (j)
            lx--; // no space after the last byte
        column = 3 * rowsize + 2;
        break;
    }
    }

    if (ascii) {
        while (lx < linelen - 1 && lx < column - 1)
            line[lx++] = ' ';
        for (int j = 0; j < len && lx + 2 < linelen; j++)
            line[lx++] = (p[j] < 0x80 && p[j] >= 0x20 && p[j] < 0x7f) ? (char)p[j] : '.';
    }
    line[lx] = '\0';
    return lx;
}

int hex_digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int hex_to_bytes(uint8_t *dst, const char *text, size_t count)
{
    while (count--) {
        int hi = hex_digit_value((unsigned char)*text++);
        if (hi < 0)
            return -1; // stop here: the text may end at this character
        int lo = hex_digit_value((unsigned char)*text++);
        if (lo < 0)
            return -1;
        *dst++ = (uint8_t)(hi << 4 | lo);
    }
    return 0;
}

int __bounded_vprint(char *buf, size_t size, const char *format, va_list args)
{
    int i = vsnprintf(buf, size, format, args);
    if (i < 0)
        return -1;
    if ((size_t)i < size)
        return i;
    return size ? (int)(size - 1) : 0;
}

int __bounded_print(char *buf, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = __bounded_vprint(buf, size, format, args);
    va_end(args);
    return r;
}
