// A fresh random UUID as 32 lower-case hexadecimal digits (its text form
// without the dashes).
#include <uuid/uuid.h>

#include <cerrno>
#include <cstddef>

#include "lib/base/err.h"
#include "yarx.h"

#define UUID_TEXT_DIGITS 32

int yarx_get_uuid(char *buf, size_t size)
{
    if (size < UUID_TEXT_DIGITS + 1) {
        err_set(EINVAL);
        return -1;
    }
    uuid_t id;
    char text[UUID_STR_LEN];
    uuid_generate_random(id);
    uuid_unparse_lower(id, text);
    size_t n = 0;
    for (const char *t = text; *t; t++)
        if (*t != '-')
            buf[n++] = *t;
    buf[n] = '\0';
    return 0;
}
