// A host that defines the dependency's names itself, as one does that also
// loads another build of http-parser: the executable's definitions come first
// in every library's lookup, so a library that bound its calls through them
// would parse non-strict here, or not at all.
#include <cstdio>
#include <cstring>
#include <string>

#include "yarx.h"

static int host_calls;

#define HOST_DEF extern "C" __attribute__((visibility("default"), used))

HOST_DEF size_t http_parser_execute(void *, const void *, const char *, size_t len)
{
    host_calls++;
    return len;
}
HOST_DEF void http_parser_init(void *, int) { host_calls++; }
HOST_DEF const char *http_errno_name(int) { return host_calls++, "host"; }
HOST_DEF const char *http_errno_description(int) { return host_calls++, "host"; }
HOST_DEF const char *http_status_str(int) { return host_calls++, "host"; }

static int failed;

static void expect(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
        failed++;
    }
}

static void record(yarx_http_parser *p, int code, uintptr_t, uintptr_t)
{
    if (code < YARX_HTTP_MESSAGE_BEGIN)
        *(int *)yarx_http_parser_arg(p) = code;
}

int main()
{
    int error = 0;
    yarx_http_parser *p = yarx_http_parser_create(record, &error);
    std::string msg = "GET /caf\x80 HTTP/1.1\r\n\r\n";
    expect(yarx_http_parser_execute(p, msg.data(), msg.size()) == (size_t)-1, "strict parse fails");
    expect(error == 17, "with the invalid-URL error");
    yarx_http_parser_destroy(p);
    expect(!strcmp(yarx_http_parser_errno_name(17), "HPE_INVALID_URL"), "errno name");
    expect(!strcmp(yarx_http_parser_errno_descr(17), "invalid URL"), "errno description");
    expect(!strcmp(yarx_http_parser_status_str(200), "OK"), "status text");
    expect(host_calls == 0, "no call reached the host's definitions");
    printf("%d passed, %d failed\n", 6 - failed, failed);
    return failed != 0;
}
