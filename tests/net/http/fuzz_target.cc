// Fuzz target: arbitrary bytes in arbitrary splits through one parser object.
// The first two bytes choose how the rest is cut and what the host does; every
// event is checked against what the interface promises. Built with the plain
// driver (fuzz_driver.cc) by the test suite; for libFuzzer, compile this file
// alone with clang++ -fsanitize=fuzzer,address and link libyarx.so.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "http_bounds.h"
#include "yarx.h"

namespace {

[[noreturn]] void fail(const char *what, int line)
{
    fprintf(stderr, "http fuzz target, line %d: %s does not hold\n", line, what);
    abort();
}
#define CHECK(c)                                                                                                       \
    do {                                                                                                               \
        if (!(c))                                                                                                      \
            fail(#c, __LINE__);                                                                                        \
    } while (0)

struct State {
    const char *data = nullptr; // the running execute's bytes
    size_t len = 0;
    bool headers = false, message = false; // completion told since creation, reset or error
    int error = 0;                         // told during the running execute
    unsigned events = 0, destroy_at = 0;   // destroy from the callback at that event (0: never)
    bool destroyed = false;
};

void check_event(yarx_http_parser *p, State *s, int code, uintptr_t a, uintptr_t b)
{
    switch (code) {
    case YARX_HTTP_URL:
    case YARX_HTTP_STATUS:
    case YARX_HTTP_HEADER_FIELD:
    case YARX_HTTP_HEADER_VALUE: {
        size_t n = strlen((const char *)a);
        CHECK(n <= http_bound(code));
        CHECK(memmem(s->data, s->len, (const char *)a, n) != nullptr); // a run of this execute's bytes
        break;
    }
    case YARX_HTTP_BODY:
        CHECK((const char *)a >= s->data && (const char *)a + b <= s->data + s->len);
        break;
    case YARX_HTTP_HEADERS_COMPLETE:
        CHECK(!s->headers);
        s->headers = true;
        CHECK(yarx_http_parser_major(p) >= 0);
        break;
    case YARX_HTTP_MESSAGE_COMPLETE:
        CHECK(!s->message);
        s->message = true;
        break;
    case YARX_HTTP_MESSAGE_BEGIN:
    case YARX_HTTP_CHUNK_HEADER:
    case YARX_HTTP_CHUNK_COMPLETE:
        CHECK(a == 0 && b == 0);
        break;
    default:
        CHECK(code >= 1 && code <= 33);
        CHECK(!s->error);
        CHECK(yarx_http_parser_errno(p) == code);
        s->error = code;
    }
}

void on_event(yarx_http_parser *p, int code, uintptr_t a, uintptr_t b)
{
    auto *s = (State *)yarx_http_parser_arg(p);
    CHECK(!s->destroyed);
    check_event(p, s, code, a, b);
    if (++s->events == s->destroy_at) {
        yarx_http_parser_destroy(p);
        s->destroyed = true;
    }
}

// The next piece's size: one byte, up to 16, up to 600, or all that is left.
size_t piece_size(uint8_t mode, uint32_t *rng, size_t left)
{
    *rng = *rng * 1103515245u + 12345u;
    size_t r = *rng >> 8;
    switch (mode & 3) {
    case 0:
        return 1;
    case 1:
        return 1 + r % (left < 16 ? left : 16);
    case 2:
        return 1 + r % (left < 600 ? left : 600);
    default:
        return left;
    }
}

// One execute over a copy of exactly the piece, so a read past it is seen.
void execute_piece(yarx_http_parser *p, State *s, bool has_cb, const uint8_t *at, size_t n)
{
    std::unique_ptr<char[]> piece(new char[n]);
    memcpy(piece.get(), at, n);
    s->data = piece.get();
    s->len = n;
    s->error = 0;
    size_t r = yarx_http_parser_execute(p, piece.get(), n);
    if (s->destroyed)
        return;
    if (r == (size_t)-1) {
        CHECK(s->error || !has_cb);
        CHECK(yarx_http_parser_errno(p) == 0);
        CHECK(yarx_http_parser_major(p) == -1 && yarx_http_parser_status(p) == -1);
        s->headers = s->message = false;
        return;
    }
    CHECK(!s->error);
    CHECK(r <= n); // fewer at an upgrade; the rest is another protocol's
}

} // namespace

// mode: bits 0-1 piece sizes, bit 2 reset after each complete message, bit 3
// end with an execute of length 0; bits 4-7 all set: no callback, 14: destroy
// from the callback at one of the first 64 events.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint8_t mode = data[0];
    uint32_t rng = data[1];
    data += 2;
    size -= 2;
    State s;
    if (mode >> 4 == 14)
        s.destroy_at = 1 + rng % 64;
    bool has_cb = mode >> 4 != 15;
    yarx_http_parser *p = yarx_http_parser_create(has_cb ? on_event : nullptr, &s);
    CHECK(p != nullptr);
    CHECK(yarx_http_parser_arg(p) == &s);
    for (size_t off = 0; off < size && !s.destroyed;) {
        size_t n = piece_size(mode, &rng, size - off);
        execute_piece(p, &s, has_cb, data + off, n);
        off += n;
        if ((mode & 4) && s.message && !s.destroyed) {
            yarx_http_parser_reset(p);
            s.headers = s.message = false;
        }
    }
    if (!s.destroyed && (mode & 8)) {
        s.data = nullptr;
        s.len = 0;
        s.error = 0;
        size_t r = yarx_http_parser_execute(p, nullptr, 0);
        CHECK(s.destroyed || r == 0 || r == (size_t)-1);
    }
    if (!s.destroyed)
        yarx_http_parser_destroy(p);
    return 0;
}
