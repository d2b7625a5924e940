// Name resolution on the "DNSP" pool. Every lookup runs in a namespace of
// the test's own, with its own hosts file and "hosts: files": no name server
// is ever asked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "net/resolve.h"
#include "os/linux/kernel/thread.h"
#include "tests/net/route_helpers.h"
#include "tests/support/netns.h"

namespace {

using netns::sh;

const char *kHosts = "127.0.0.1 localhost\n"
                     "::1 localhost\n"
                     "192.0.2.10 multi.test\n"
                     "192.0.2.11 multi.test\n"
                     "198.51.100.12 multi.test\n"
                     "2001:db8::10 multi.test\n"
                     "2001:db8::11 multi.test\n"
                     "192.0.2.20 four.test\n"
                     "2001:db8::20 six.test\n";

// What the callback got, and where it ran.
struct Delivery {
    std::atomic<int> done{0};
    void *object = nullptr;
    int qid = 0;
    std::string thread;
    std::vector<uintptr_t> words;

    static void fn(const int64_t *, void *object, uintptr_t argc, uintptr_t argv[])
    {
        Delivery *d = (Delivery *)argv[argc - 1]; // the last host word
        d->object = object;
        d->qid = yarx_mpq_this();
        d->thread = os_thread_name();
        d->words.assign(argv, argv + argc);
        d->done.store(1, std::memory_order_release);
    }
    bool wait() { return eventually([&] { return done.load(std::memory_order_acquire) == 1; }); }
    uintptr_t count() const { return words.at(1); }
};

struct Entry {
    int family, socktype, protocol, len;
    std::string addr; // the address bytes
    bool operator==(const Entry &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Entry &e)
{
    char text[64] = "?";
    const void *raw = e.family == AF_INET ? (const void *)&((const sockaddr_in *)e.addr.data())->sin_addr
                                          : (const void *)&((const sockaddr_in6 *)e.addr.data())->sin6_addr;
    inet_ntop(e.family, raw, text, sizeof text);
    return o << text << "/" << e.socktype << "/" << e.protocol << "/" << e.len;
}

// getaddrinfo's own answer with the resolver's hints, IPv4 and IPv6 only.
std::vector<Entry> reference(const char *host, int port, int type, int proto, size_t capacity)
{
    addrinfo hints = {}, *list = nullptr;
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    hints.ai_protocol = proto;
    std::vector<Entry> out;
    if (getaddrinfo(host, std::to_string(port & 0xffff).c_str(), &hints, &list) != 0)
        return out;
    for (addrinfo *ai = list; ai && out.size() < capacity; ai = ai->ai_next)
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
            out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol, (int)ai->ai_addrlen,
                           std::string((const char *)ai->ai_addr, ai->ai_addrlen)});
    freeaddrinfo(list);
    return out;
}

std::vector<Entry> entries(const resolve_entry *a, size_t n)
{
    std::vector<Entry> out;
    for (size_t i = 0; i < n; i++)
        out.push_back({a[i].family, a[i].socktype, a[i].protocol, a[i].addrlen,
                       std::string((const char *)&a[i].addr, (size_t)a[i].addrlen)});
    return out;
}

int port_of(const resolve_entry &e)
{
    return ntohs(e.family == AF_INET ? ((const sockaddr_in *)&e.addr)->sin_port
                                     : ((const sockaddr_in6 *)&e.addr)->sin6_port);
}

// Every "DNSP" thread held in a call, each thread's queue filled to its
// limit when asked: what is sent to the pool then waits, or is refused.
struct PoolJam {
    std::atomic<int> held{0}, go{0};
    static void hold_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[])
    {
        PoolJam *j = (PoolJam *)argv[0];
        j->held++;
        while (!j->go)
            yarx_usleep(200);
    }
    static void noop(const int64_t *, void *, uintptr_t, uintptr_t[]) {}
    void jam()
    {
        for (int i = 0; i < 8; i++) // each held thread makes the next call start one more
            ASSERT_GT(yarx_mpqp_queue(dns_pool(), -1, -1, "jam", hold_fn, 1, (uintptr_t)this), 0);
        ASSERT_TRUE(eventually([&] { return held.load() == 8; }));
    }
    // Fills every thread up to 1024 calls: the number queued until refused.
    int fill()
    {
        int n = 0;
        while (n < 8 * 1024 && yarx_mpqp_queue(dns_pool(), -1, -1, "fill", noop, 0) > 0)
            n++;
        EXPECT_EQ(*yarx_errno_ptr(), EAGAIN);
        return n;
    }
    // Lets everything run, and returns once all of it has.
    void release()
    {
        go = 1;
        std::atomic<int> drained{0};
        auto mark = [](const int64_t *, void *, uintptr_t, uintptr_t argv[]) { ((std::atomic<int> *)argv[0])->store(1); };
        ASSERT_EQ(yarx_mpqp_pool_tail_queue(dns_pool(), -1, -1, "drained", mark, 1, (uintptr_t)&drained), 0);
        ASSERT_TRUE(eventually([&] { return drained.load() == 1; }));
    }
};

TEST(Resolve, GivesWhatGetaddrinfoGivesInOrder)
{
    NETNS_RUN_WITH_HOSTS(kHosts);
    ASSERT_EQ(reference("multi.test", 80, SOCK_STREAM, IPPROTO_TCP, 99).size(), 5u) << "the namespace's hosts file";
    Queue done("resolve-done");
    struct Case {
        const char *what;
        bool udp;
        const char *host;
        int port;
        size_t capacity;
        size_t host_words; // the Delivery pointer is the last one
    } cases[] = {
        {"all five", false, "multi.test", 80, 8, 1},
        {"UDP", true, "multi.test", 53, 8, 1},
        {"cut at the capacity", false, "multi.test", 443, 4, 1},
        {"capacity 0", false, "multi.test", 80, 0, 1},
        {"port 0", false, "four.test", 0, 8, 1},
        {"the port's low 16 bits", true, "six.test", 65536 + 8080, 8, 1},
        {"a numeric host", false, "198.51.100.7", 7, 8, 1},
        {"an unknown name", false, "nothing.test", 80, 8, 1},
        {"the most host words", false, "four.test", 1, 8, RESOLVE_MAX_ARGS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Delivery d;
        std::vector<resolve_entry> array(c.capacity + 1);
        memset(array.data(), 0x5a, array.size() * sizeof(resolve_entry));
        std::vector<uintptr_t> words(c.host_words);
        for (size_t i = 0; i + 1 < c.host_words; i++)
            words[i] = 1000 + i;
        words.back() = (uintptr_t)&d;
        resolve_entry *a = c.capacity ? array.data() : nullptr;
        int r = c.host_words > 1 ? (c.udp ? yarx_udp_resolve_host_asyncv : yarx_tcp_resolve_host_asyncv)(
                                       -1, c.host, c.port, a, c.capacity, done.id, Delivery::fn, words.size(),
                                       words.data())
                                 : (c.udp ? yarx_udp_resolve_host_async : yarx_tcp_resolve_host_async)(
                                       -1, c.host, c.port, a, c.capacity, done.id, Delivery::fn, 1, words[0]);
        ASSERT_EQ(r, 0) << *yarx_errno_ptr();
        ASSERT_TRUE(d.wait());
        EXPECT_EQ(d.qid, done.id);
        EXPECT_EQ(d.object, nullptr);
        ASSERT_EQ(d.words.size(), c.host_words + 3);
        EXPECT_EQ(d.words[0], (uintptr_t)c.host);
        EXPECT_EQ(d.words[2], (uintptr_t)a);
        EXPECT_TRUE(std::equal(words.begin(), words.end(), d.words.begin() + 3));

        int type = c.udp ? SOCK_DGRAM : SOCK_STREAM, proto = c.udp ? IPPROTO_UDP : IPPROTO_TCP;
        std::vector<Entry> want = reference(c.host, c.port, type, proto, c.capacity);
        ASSERT_EQ(d.count(), want.size());
        EXPECT_EQ(entries(array.data(), d.count()), want);
        for (size_t i = 0; i < d.count(); i++) {
            EXPECT_EQ(array[i].addrlen, array[i].family == AF_INET ? 16 : 28);
            EXPECT_EQ(array[i].socktype, type);
            EXPECT_EQ(port_of(array[i]), c.port & 0xffff);
        }
        EXPECT_EQ(array[d.count()].family, 0x5a5a) << "written past the entries found";
    }
}

// Only families with an address (other than loopback) are asked for.
TEST(Resolve, OnlyConfiguredFamiliesAreReturned)
{
    NETNS_RUN_WITH_HOSTS(kHosts);
    ASSERT_TRUE(sh("ip addr del 192.0.2.2/24 dev v0"));
    Queue done("resolve-done");
    Delivery d;
    resolve_entry array[8];
    ASSERT_EQ(yarx_tcp_resolve_host_async(-1, "multi.test", 80, array, 8, done.id, Delivery::fn, 1, &d), 0);
    ASSERT_TRUE(d.wait());
    ASSERT_EQ(d.count(), 2u);
    for (size_t i = 0; i < d.count(); i++)
        EXPECT_EQ(array[i].family, AF_INET6);
    EXPECT_EQ(entries(array, 2), reference("multi.test", 80, SOCK_STREAM, IPPROTO_TCP, 8));
}

// The request's object is held on the done queue; a done queue that is
// gone, or an object gone before the lookup, brings the callback to the
// pool thread with the marker.
TEST(Resolve, ObjectsAndDoneQueuesThatAreGone)
{
    NETNS_RUN_WITH_HOSTS(kHosts);
    Queue done("resolve-done");
    int obj = yarx_ref_create(nullptr, nullptr, 0, 0);
    ASSERT_NE(obj, -1);
    resolve_entry array[8];
    {
        Delivery d;
        ASSERT_EQ(yarx_tcp_resolve_host_async(obj, "multi.test", 80, array, 8, done.id, Delivery::fn, 1, &d), 0);
        ASSERT_TRUE(d.wait());
        EXPECT_EQ(d.qid, done.id);
        ASSERT_NE(d.object, nullptr);
        ASSERT_NE(d.object, YARX_INVALID_REFOBJ);
        EXPECT_EQ(yarx_refobj_id((refobj *)d.object), obj);
        EXPECT_EQ(d.count(), 5u);
    }
    int gone = yarx_mpq_create(0, 100, "resolve-gone", nullptr, nullptr, nullptr);
    ASSERT_EQ(yarx_mpq_destroy_wait(gone), 0);
    for (int dq : {gone, -1}) {
        Delivery d;
        ASSERT_EQ(yarx_tcp_resolve_host_async(obj, "multi.test", 80, array, 8, dq, Delivery::fn, 1, &d), 0);
        ASSERT_TRUE(d.wait());
        EXPECT_EQ(d.object, YARX_INVALID_REFOBJ) << dq;
        EXPECT_EQ(d.thread.rfind("DNSP.", 0), 0u) << d.thread;
        EXPECT_EQ(d.count(), 5u) << "the lookup was made";
    }
    // The object goes while the request waits for a thread: no lookup.
    PoolJam jam;
    jam.jam();
    Delivery d;
    ASSERT_EQ(yarx_tcp_resolve_host_async(obj, "multi.test", 80, array, 8, done.id, Delivery::fn, 1, &d), 0);
    ASSERT_EQ(yarx_ref_destroy(obj, 1), 0);
    jam.release();
    ASSERT_TRUE(d.wait());
    EXPECT_EQ(d.object, YARX_INVALID_REFOBJ);
    EXPECT_EQ(d.thread.rfind("DNSP.", 0), 0u) << d.thread;
    EXPECT_EQ(d.count(), 0u);
}

TEST(Resolve, BadRequestsQueueNothing)
{
    resolve_entry array[2];
    uintptr_t words[RESOLVE_MAX_ARGS + 1] = {};
    Delivery d;
    EXPECT_EQ(errno_after(yarx_tcp_resolve_host_async(-1, "192.0.2.1", 1, array, 2, -1, Delivery::fn,
                                                      RESOLVE_MAX_ARGS + 1)),
              E2BIG);
    EXPECT_EQ(errno_after(yarx_udp_resolve_host_asyncv(-1, "192.0.2.1", 1, array, 2, -1, Delivery::fn,
                                                       RESOLVE_MAX_ARGS + 1, words)),
              E2BIG);
    EXPECT_EQ(errno_after(yarx_tcp_resolve_host_async(-1, "192.0.2.1", 1, array, 2, -1, nullptr, 1, &d)), EINVAL);
    EXPECT_EQ(errno_after(yarx_tcp_resolve_host_async(-1, "192.0.2.1", 1, nullptr, 1, -1, Delivery::fn, 1, &d)),
              EINVAL);
    EXPECT_EQ(errno_after(yarx_udp_resolve_host_asyncv(-1, "192.0.2.1", 1, array, 2, -1, Delivery::fn, 1, nullptr)),
              EINVAL);
    EXPECT_EQ(RESOLVE_MAX_ARGS, 55);
    PoolJam none;
    none.release();
    EXPECT_EQ(d.done.load(), 0) << "a refused request still ran";
}

// A "DNSP" thread that holds 1024 calls refuses the request; its callback
// never runs.
TEST(Resolve, AFullPoolRefusesWithEagain)
{
    PoolJam jam;
    jam.jam();
    EXPECT_EQ(jam.fill(), 8 * 1023);
    Delivery d;
    resolve_entry array[2];
    EXPECT_EQ(errno_after(yarx_tcp_resolve_host_async(-1, "192.0.2.1", 1, array, 2, -1, Delivery::fn, 1, &d)),
              EAGAIN);
    jam.release();
    EXPECT_EQ(d.done.load(), 0);
}

} // namespace
