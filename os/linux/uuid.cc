// Fresh random UUIDs: the text form, and the export's 32 lower-case
// hexadecimal digits (the text form without the dashes).
#include <uuid/uuid.h>

#include <cerrno>
#include <cstddef>

#include "lib/base/err.h"
#include "os/linux/sysinfo.h"
#include "yarx.h"

#define UUID_TEXT_DIGITS 32

void os_uuid_text(char out[OS_UUID_TEXT_LEN + 1])
{
    uuid_t id;
    uuid_generate_random(id);
    uuid_unparse_lower(id, out);
}

int yarx_get_uuid(char *buf, size_t size)
{
    if (size < UUID_TEXT_DIGITS + 1) {
        err_set(EINVAL);
        return -1;
    }
    char text[OS_UUID_TEXT_LEN + 1];
    os_uuid_text(text);
    size_t n = 0;
    for (const char *t = text; *t; t++)
        if (*t != '-')
            buf[n++] = *t;
    buf[n] = '\0';
    return 0;
}
