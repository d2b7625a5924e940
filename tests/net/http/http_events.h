// Records what a parser object reports, for the HTTP parser suites.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http_bounds.h"
#include "yarx.h"

struct HttpEvent {
    int code;
    std::string text; // a piece's copy or a body's bytes

    bool operator==(const HttpEvent &o) const { return code == o.code && text == o.text; }
};

inline std::ostream &operator<<(std::ostream &os, const HttpEvent &e)
{
    return os << std::hex << "0x" << e.code << std::dec << " \"" << e.text << "\"";
}

inline bool http_is_piece(int code) { return code >= YARX_HTTP_URL && code <= YARX_HTTP_HEADER_VALUE; }


// The host's argument: the events so far, and the data of the execute that runs.
struct HttpRecorder {
    std::vector<HttpEvent> events;
    const char *data = nullptr;
    size_t len = 0;

    size_t count(int code) const
    {
        size_t n = 0;
        for (const HttpEvent &e : events)
            n += e.code == code;
        return n;
    }
    std::vector<int> errors() const
    {
        std::vector<int> v;
        for (const HttpEvent &e : events)
            if (e.code < YARX_HTTP_MESSAGE_BEGIN)
                v.push_back(e.code);
        return v;
    }
};

// Records an event, checking what every event must hold: pieces within their
// bound, body bytes inside the data of the running execute.
inline void http_record(yarx_http_parser *p, int code, uintptr_t a, uintptr_t b)
{
    auto *r = (HttpRecorder *)yarx_http_parser_arg(p);
    HttpEvent e{code, {}};
    if (http_is_piece(code)) {
        e.text = (const char *)a;
        EXPECT_LE(e.text.size(), http_bound(code)) << e;
        EXPECT_EQ(b, 0u);
    } else if (code == YARX_HTTP_BODY) {
        const char *at = (const char *)a;
        EXPECT_TRUE(at >= r->data && at + b <= r->data + r->len) << "body outside the data";
        e.text.assign(at, b);
    }
    r->events.push_back(e);
}

// Feeds msg in pieces of the given sizes (the rest in one more execute) and
// returns each execute's result.
inline std::vector<size_t> http_feed(yarx_http_parser *p, HttpRecorder *r, const std::string &msg,
                                     const std::vector<size_t> &sizes = {})
{
    std::vector<size_t> results;
    size_t off = 0;
    for (size_t i = 0; off < msg.size(); i++) {
        size_t n = i < sizes.size() ? std::min(sizes[i], msg.size() - off) : msg.size() - off;
        r->data = msg.data() + off;
        r->len = n;
        results.push_back(yarx_http_parser_execute(p, msg.data() + off, n));
        off += n;
    }
    return results;
}

// Adjacent pieces of one kind joined: what a split must not change.
inline std::vector<HttpEvent> http_joined(const std::vector<HttpEvent> &events)
{
    std::vector<HttpEvent> out;
    for (const HttpEvent &e : events) {
        bool joins = http_is_piece(e.code) || e.code == YARX_HTTP_BODY;
        if (joins && !out.empty() && out.back().code == e.code)
            out.back().text += e.text;
        else
            out.push_back(e);
    }
    return out;
}
