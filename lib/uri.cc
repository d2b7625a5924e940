// Percent-encoding for URIs (RFC 3986): the unreserved characters stay, every
// other byte becomes "%" and two upper-case hexadecimal digits.
#include <climits>
#include <cstddef>

#include "yarx.h"

static bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int yarx_uri_encode(char *dst, const char *src, size_t dst_size)
{
    static const char hex[] = "0123456789ABCDEF";
    if (!dst || dst_size == 0)
        return -1;
    // One byte stays for the NUL; the length must fit the int result.
    size_t room = dst_size - 1 < (size_t)INT_MAX ? dst_size - 1 : (size_t)INT_MAX;
    size_t n = 0;
    const unsigned char *s = (const unsigned char *)(src ? src : "");
    for (; *s; s++) {
        if (unreserved(*s)) {
            if (room - n < 1)
                break;
            dst[n++] = (char)*s;
        } else {
            if (room - n < 3)
                break;
            dst[n++] = '%';
            dst[n++] = hex[*s >> 4];
            dst[n++] = hex[*s & 15];
        }
    }
    dst[n] = '\0';
    return *s ? -1 : (int)n;
}
