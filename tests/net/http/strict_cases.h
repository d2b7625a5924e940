// Messages that only a strict build of the parser refuses, with the error
// number it gives. The lax check shows that a non-strict build takes them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct StrictCase {
    const char *name;
    std::string message;
    int error;
};

inline void PrintTo(const StrictCase &c, std::ostream *os) { *os << c.name; }

inline std::vector<StrictCase> strict_cases()
{
    return {
        {"url_byte_0x80", "GET /caf\x80 HTTP/1.1\r\nHost: a\r\n\r\n", 17},
        {"url_byte_0xff", "GET /\xff HTTP/1.1\r\nHost: a\r\n\r\n", 17},
        {"space_in_header_name", "GET / HTTP/1.1\r\nX Y: 1\r\n\r\n", 24},
    };
}
