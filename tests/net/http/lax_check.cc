// The strict cases parse without error in a non-strict build of the same
// source (as Debian's binary package is built), so they tell the builds apart.
#include <cstdio>

#include <http_parser.h>

#include "strict_cases.h"

static_assert(HTTP_PARSER_STRICT == 0, "this check is built non-strict");

int main()
{
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    int failed = 0;
    for (const StrictCase &c : strict_cases()) {
        http_parser p;
        http_parser_init(&p, HTTP_BOTH);
        size_t n = http_parser_execute(&p, &settings, c.message.data(), c.message.size());
        if (n != c.message.size() || p.http_errno != HPE_OK) {
            fprintf(stderr, "%s: refused by the non-strict build (%s)\n", c.name, http_errno_name((http_errno)p.http_errno));
            failed++;
        }
    }
    printf("%d passed, %d failed\n", (int)strict_cases().size() - failed, failed);
    return failed != 0;
}
