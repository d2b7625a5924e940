// A plain driver for the HTTP fuzz target, for g++ builds without libFuzzer.
//   http_fuzz [--runs=N] [--seed=S]   N inputs mutated from seed messages
//   http_fuzz FILE...                 each file as one input (a reproducer)
// The same seed gives the same inputs, so a failing run can be repeated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

const std::vector<std::string> &seeds()
{
    static const std::vector<std::string> s = {
        "GET /index.html?a=1#f HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\n\r\n",
        "POST /upload HTTP/1.1\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n5;x=y\r\npedia\r\n0\r\nT: 1\r\n\r\n",
        "HTTP/1.0 200 OK\r\n\r\nbody until the close",
        "GET /chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x05hello",
        "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\nTLS bytes",
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\nPRI",
        "HEAD / HTTP/1.1\r\nX-Folded: a\r\n b\r\n\r\n",
        "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
    };
    return s;
}

// A seed, or two of them back to back, changed in a few random ways.
std::string mutate(std::mt19937 &rng)
{
    auto pick = [&](size_t n) { return n ? rng() % n : 0; };
    const auto &s = seeds();
    std::string m = s[pick(s.size())];
    if (rng() % 3 == 0)
        m += s[pick(s.size())];
    static const char special[] = {' ', ':', '\r', '\n', '\0', '\t', ';', '/', '\x80', '\xff', '0', 'F'};
    for (unsigned i = 0, n = rng() % 4; i < n; i++) {
        size_t at = pick(m.size() + 1);
        switch (rng() % 6) {
        case 0:
            if (!m.empty())
                m[pick(m.size())] = (char)rng();
            break;
        case 1:
            m.insert(at, 1, special[pick(sizeof special)]);
            break;
        case 2: // a long run, to reach the piece bounds and past them
            m.insert(at, std::string(1 + pick(2100), "aZ9-_"[pick(5)]));
            break;
        case 3:
            m.erase(at, pick(16));
            break;
        case 4:
            m.insert(at, m.substr(pick(m.size() + 1), pick(64)));
            break;
        default:
            m.resize(pick(m.size() + 1));
        }
    }
    // The two bytes the target reads as its mode and cutting seed.
    return std::string(1, (char)rng()) + std::string(1, (char)rng()) + m;
}

int run_files(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::ifstream f(argv[i], std::ios::binary);
        if (!f) {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput((const uint8_t *)in.data(), in.size());
    }
    printf("%d inputs passed\n", argc - 1);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    long runs = 20000;
    unsigned long seed = 1;
    bool files = false;
    for (int i = 1; i < argc; i++) {
        if (!strncmp(argv[i], "--runs=", 7))
            runs = strtol(argv[i] + 7, nullptr, 10);
        else if (!strncmp(argv[i], "--seed=", 7))
            seed = strtoul(argv[i] + 7, nullptr, 10);
        else
            files = true;
    }
    if (files)
        return run_files(argc, argv);
    std::mt19937 rng((uint32_t)seed);
    for (long i = 0; i < runs; i++) {
        std::string in = mutate(rng);
        LLVMFuzzerTestOneInput((const uint8_t *)in.data(), in.size());
    }
    printf("%ld inputs from seed %lu passed\n", runs, seed);
    return 0;
}
