// HTTP parsing: yarx's parser objects against the same http-parser build
// called directly, on one thread, the message reset or re-initialised before
// each parse. Both hosts read the first byte of every piece and add up the
// lengths, so the difference is the interface: bounds, copies and events.
#include <yarx.h>

#include <http_parser.h>

#include <string>

#include "common.h"

namespace bench {
namespace {

std::string request_message()
{
    return "GET /search?q=yarx+http+parser&lang=en&page=2 HTTP/1.1\r\n"
           "Host: www.example.org\r\n"
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "Accept-Language: en-GB,en;q=0.5\r\n"
           "Accept-Encoding: gzip, deflate, br\r\n"
           "Referer: https://www.example.org/\r\n"
           "Cookie: session=8f14e45fceea167a5a36dedd4bea2543; theme=dark\r\n"
           "Connection: keep-alive\r\n\r\n";
}

std::string response_message()
{
    return "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: application/octet-stream\r\n"
           "Content-Length: 16384\r\nCache-Control: no-cache\r\n\r\n" +
           std::string(16384, 'b');
}

struct Workload {
    std::string msg;
    size_t piece; // bytes per execute; 0: the whole message in one
};

Workload workload(const std::string &g)
{
    if (g == "http_request")
        return {request_message(), 0};
    if (g == "http_request_16b")
        return {request_message(), 16};
    return {response_message(), 0};
}

struct Sink {
    uint64_t sum = 0;
};

void yarx_event(yarx_http_parser *p, int code, uintptr_t a, uintptr_t b)
{
    auto *s = (Sink *)yarx_http_parser_arg(p);
    if (code >= YARX_HTTP_URL && code <= YARX_HTTP_HEADER_VALUE)
        s->sum += (unsigned char)*(const char *)a;
    else if (code == YARX_HTTP_BODY)
        s->sum += b;
    else
        s->sum += (unsigned)code;
}

int raw_data(http_parser *p, const char *at, size_t len)
{
    ((Sink *)p->data)->sum += (unsigned char)*at + len;
    return 0;
}

int raw_event(http_parser *p)
{
    ((Sink *)p->data)->sum += 1;
    return 0;
}

const http_parser_settings raw_settings = {
    .on_message_begin = raw_event,
    .on_url = raw_data,
    .on_status = raw_data,
    .on_header_field = raw_data,
    .on_header_value = raw_data,
    .on_headers_complete = raw_event,
    .on_body = raw_data,
    .on_message_complete = raw_event,
    .on_chunk_header = raw_event,
    .on_chunk_complete = raw_event,
};

// Parses the message P.http_msgs times (a tenth first, untimed) and emits MiB/s.
template <class Parse>
bool timed(const char *metric, const Workload &w, Parse parse)
{
    for (long i = 0; i < P.http_msgs / 10; i++)
        if (!parse())
            return false;
    double t0 = now_s();
    for (long i = 0; i < P.http_msgs; i++)
        if (!parse())
            return false;
    double secs = now_s() - t0;
    emit(metric, (double)w.msg.size() * (double)P.http_msgs / secs / (1024.0 * 1024.0), "MiB/s", true);
    return true;
}

// Feeds the message in pieces; false when any execute stops short.
template <class Exec>
bool feed(const Workload &w, Exec exec)
{
    size_t step = w.piece ? w.piece : w.msg.size();
    for (size_t off = 0; off < w.msg.size(); off += step) {
        size_t n = std::min(step, w.msg.size() - off);
        if (exec(w.msg.data() + off, n) != n)
            return false;
    }
    return true;
}

} // namespace

int run_http(const std::string &g, const std::string &sys)
{
    if (g != "http_request" && g != "http_request_16b" && g != "http_response_16k")
        return 2;
    Workload w = workload(g);
    Sink sink;
    bool ok;
    if (sys == "yarx") {
        yarx_http_parser *p = yarx_http_parser_create(yarx_event, &sink);
        ok = timed(g.c_str(), w, [&] {
            yarx_http_parser_reset(p);
            return feed(w, [&](const char *d, size_t n) { return yarx_http_parser_execute(p, d, n); });
        });
        yarx_http_parser_destroy(p);
    } else if (sys == "http_parser") {
        http_parser p;
        p.data = &sink;
        ok = timed(g.c_str(), w, [&] {
            http_parser_init(&p, HTTP_BOTH);
            return feed(w, [&](const char *d, size_t n) { return http_parser_execute(&p, &raw_settings, d, n); });
        });
    } else {
        return 2;
    }
    if (!ok)
        emit_fail(g.c_str(), "MiB/s", true, "parse-error");
    volatile uint64_t keep = sink.sum;
    (void)keep;
    return 0;
}

} // namespace bench
