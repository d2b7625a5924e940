// The HTTP parser interface: the dependency's callbacks turned into numbered
// events for the host's one callback. Text pieces are bounded and copied,
// NUL-terminated, into a buffer on this stack; body bytes are handed over in
// place.
#include "net/http.h"

#include <cerrno>
#include <cstring>

#include "lib/base/err.h"
#include "lib/base/list.h"

namespace {

inline yarx_http_parser *owner(http_parser *hp) { return container_of(hp, yarx_http_parser, parser); }

inline bool destroyed(const yarx_http_parser *p) { return p->flags & HTTP_DESTROYED; }

// What a callback answers the dependency: -1 stops it (for headers-complete
// 1 and 2 would mean "no body"), once the host destroyed the object.
inline int go_on(const yarx_http_parser *p) { return destroyed(p) ? -1 : 0; }

inline void deliver(yarx_http_parser *p, int code, uintptr_t a, uintptr_t b)
{
    if (p->cb && !destroyed(p))
        p->cb(p, code, a, b);
}

template <int Code> int on_event(http_parser *hp)
{
    yarx_http_parser *p = owner(hp);
    deliver(p, Code, 0, 0);
    return go_on(p);
}

// Reported once until reset or error; the flag is set before the host hears.
template <int Code, uint32_t Done> int on_once(http_parser *hp)
{
    yarx_http_parser *p = owner(hp);
    if (!(p->flags & Done)) {
        p->flags |= Done;
        deliver(p, Code, 0, 0);
    }
    return go_on(p);
}

// A piece over its bound stops the dependency with that piece's callback error.
template <int Code, size_t Max> int on_piece(http_parser *hp, const char *at, size_t len)
{
    yarx_http_parser *p = owner(hp);
    if (len > Max)
        return -1;
    if (p->cb && !destroyed(p)) {
        char copy[Max + 1];
        memcpy(copy, at, len);
        copy[len] = '\0';
        deliver(p, Code, (uintptr_t)copy, 0);
    }
    return go_on(p);
}

int on_body(http_parser *hp, const char *at, size_t len)
{
    yarx_http_parser *p = owner(hp);
    deliver(p, YARX_HTTP_BODY, (uintptr_t)at, len);
    return go_on(p);
}

// One record for every object, in the dependency's order; never changes.
const http_parser_settings settings = {
    .on_message_begin = on_event<YARX_HTTP_MESSAGE_BEGIN>,
    .on_url = on_piece<YARX_HTTP_URL, YARX_HTTP_URL_MAX>,
    .on_status = on_piece<YARX_HTTP_STATUS, YARX_HTTP_STATUS_MAX>,
    .on_header_field = on_piece<YARX_HTTP_HEADER_FIELD, YARX_HTTP_FIELD_MAX>,
    .on_header_value = on_piece<YARX_HTTP_HEADER_VALUE, YARX_HTTP_VALUE_MAX>,
    .on_headers_complete = on_once<YARX_HTTP_HEADERS_COMPLETE, HTTP_HEADERS_DONE>,
    .on_body = on_body,
    .on_message_complete = on_once<YARX_HTTP_MESSAGE_COMPLETE, HTTP_MESSAGE_DONE>,
    .on_chunk_header = on_event<YARX_HTTP_CHUNK_HEADER>,
    .on_chunk_complete = on_event<YARX_HTTP_CHUNK_COMPLETE>,
};

// Ready for a new message of either kind; the host's argument stays.
void reinit(yarx_http_parser *p)
{
    http_parser_init(&p->parser, HTTP_BOTH);
    p->flags &= ~(HTTP_HEADERS_DONE | HTTP_MESSAGE_DONE);
}

// The error numbers the dependency has texts for.
inline bool known_errno(int e) { return e >= HPE_OK && e <= HPE_INVALID_TRANSFER_ENCODING; }

} // namespace

yarx_http_parser *yarx_http_parser_create(yarx_http_cb cb, void *arg)
{
    auto *p = (yarx_http_parser *)yarx_malloc(sizeof(yarx_http_parser));
    if (!p)
        return nullptr;
    p->parser.data = arg;
    p->cb = cb;
    p->flags = 0;
    reinit(p);
    return p;
}

void yarx_http_parser_destroy(yarx_http_parser *p)
{
    if (!p)
        return;
    if (p->flags & HTTP_IN_EXECUTE)
        p->flags |= HTTP_DESTROYED;
    else
        yarx_free(p);
}

void *yarx_http_parser_arg(yarx_http_parser *p) { return p ? p->parser.data : nullptr; }

size_t yarx_http_parser_execute(yarx_http_parser *p, const char *data, size_t len)
{
    if (!p || (!data && len)) {
        err_set(EINVAL);
        return (size_t)-1;
    }
    p->flags |= HTTP_IN_EXECUTE;
    size_t n = http_parser_execute(&p->parser, &settings, data, len);
    // The error number is told once, here; the object then starts afresh.
    if (int e = p->parser.http_errno; e && !destroyed(p)) {
        deliver(p, e, 0, 0);
        reinit(p);
        n = (size_t)-1;
    }
    p->flags &= ~HTTP_IN_EXECUTE;
    if (destroyed(p))
        yarx_free(p);
    return n;
}

void yarx_http_parser_reset(yarx_http_parser *p)
{
    if (p)
        reinit(p);
}

int yarx_http_parser_errno(yarx_http_parser *p) { return p ? (int)p->parser.http_errno : -1; }

// The dependency indexes its table unchecked: other numbers get its unknown error.
const char *yarx_http_parser_errno_name(int err)
{
    return http_errno_name((http_errno)(known_errno(err) ? err : HPE_UNKNOWN));
}

const char *yarx_http_parser_errno_descr(int err)
{
    return http_errno_description((http_errno)(known_errno(err) ? err : HPE_UNKNOWN));
}

// The status enum holds 0..511 only; the dependency's text for a status it
// does not know answers the rest too.
const char *yarx_http_parser_status_str(int status)
{
    return http_status_str((http_status)(status >= 0 && status <= 511 ? status : 0));
}

int yarx_http_parser_major(yarx_http_parser *p)
{
    return p && (p->flags & HTTP_HEADERS_DONE) ? p->parser.http_major : -1;
}

int yarx_http_parser_minor(yarx_http_parser *p)
{
    return p && (p->flags & HTTP_HEADERS_DONE) ? p->parser.http_minor : -1;
}

int yarx_http_parser_status(yarx_http_parser *p)
{
    return p && (p->flags & HTTP_HEADERS_DONE) ? (int)p->parser.status_code : -1;
}
