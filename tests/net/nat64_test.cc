#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "net/sock.h"

namespace {

// Malformed text marks the test as failed and names the text, but does not stop it.
in6_addr addr6(const char *text)
{
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// The result is in inet_ntop's shortened form, so expected strings must be written that way too:
// 64:ff9b:0:0:0:1:: comes back as 64:ff9b::1:0:0.
std::string text6(const in6_addr &a)
{
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, buf, sizeof(buf)) ? buf : "?";
}

std::string text4(const in_addr &a)
{
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof(buf)) ? buf : "?";
}

// The structure starts zeroed, sin_zero included, which the tests that compare whole structures
// with memcmp depend on.
sockaddr_in v4(const char *text, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    EXPECT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
    return a;
}

sockaddr_in6 v6(const char *text, int port, uint32_t scope = 0)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)port);
    a.sin6_scope_id = scope;
    a.sin6_addr = addr6(text);
    return a;
}

bool all_bytes(const void *p, size_t n, uint8_t v)
{
    for (size_t i = 0; i < n; i++)
        if (((const uint8_t *)p)[i] != v)
            return false;
    return true;
}

// Every test starts and ends with no prefix configured.
struct NetNat64 : ::testing::Test {
    void SetUp() override { yarx_net_set_ipv6_prefix(nullptr); }
    void TearDown() override { yarx_net_set_ipv6_prefix(nullptr); }
    static void set_prefix(const char *text)
    {
        if (text) {
            in6_addr p = addr6(text);
            yarx_net_set_ipv6_prefix(&p);
        } else {
            yarx_net_set_ipv6_prefix(nullptr);
        }
    }
    // The prefix in force as text (its last 4 bytes shown as zero), "" for none.
    static std::string prefix_now()
    {
        in6_addr out;
        // The pattern shows how much the getter writes: 12 bytes when a prefix is set, so bytes 12
        // to 15 keep 0xAA, and nothing at all when there is none.
        memset(&out, 0xAA, sizeof(out));
        if (!yarx_net_get_ipv6_prefix(&out)) {
            EXPECT_TRUE(all_bytes(&out, sizeof(out), 0xAA)) << "written without a prefix";
            return "";
        }
        EXPECT_TRUE(all_bytes(out.s6_addr + 12, 4, 0xAA)) << "wrote past the 96 bits";
        // These bytes still hold the pattern, which would otherwise show up in the text.
        memset(out.s6_addr + 12, 0, 4);
        return text6(out);
    }
};

TEST_F(NetNat64, SetRefusesFixedPrefixesAndNullClears)
{
    // Each step sets one prefix (null: clear) and names the one then in force.
    const struct {
        // The order of the steps matters: a refused prefix leaves in force whatever an earlier
        // step set. The last step shows that the prefix "::" is accepted and counts as set, unlike
        // null.
        const char *set;
        const char *in_force;
    } steps[] = {
        {"64:ff9b::", ""},                        // refused with nothing set
        {"::ffff:0:0", ""},
        {"2001:db8:1::", "2001:db8:1::"},
        {"64:ff9b::", "2001:db8:1::"},            // refused: the previous one stays
        {"::ffff:0:0", "2001:db8:1::"},
        {"64:ff9b::c000:201", "2001:db8:1::"},     // only the first 96 bits count
        {"::ffff:10.0.0.1", "2001:db8:1::"},
        {"2001:db8:2::ffff:ffff", "2001:db8:2::"}, // the low 32 bits are not kept
        {"64:ff9b:0:0:0:1::", "64:ff9b::1:0:0"}, // differs within the 96 bits
        {nullptr, ""},
        {nullptr, ""},
        {"::", "::"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.set ? s.set : "NULL");
        set_prefix(s.set);
        EXPECT_EQ(prefix_now(), s.in_force);
    }
}

TEST_F(NetNat64, AddressTests)
{
    const struct {
        const char *addr;
        // The two compatible columns differ in one row, 2001:db8:1::c000:201, whose first 96 bits
        // equal the prefix set in the second pass. 2001:db8:1::1:c000:201 has a 1 in the sixth
        // group, still within those 96 bits, so it does not match.
        int nat64, mapped, compatible, compatible_with_prefix;
    } cases[] = {
        {"64:ff9b::c000:201", 1, 0, 1, 1},
        {"64:ff9b::", 1, 0, 1, 1},
        {"::ffff:10.0.0.1", 0, 1, 1, 1},
        {"::ffff:0:0", 0, 1, 1, 1},
        {"2001:db8:1::c000:201", 0, 0, 0, 1},
        {"2001:db8:1::1:c000:201", 0, 0, 0, 0},
        {"2001:db8::1", 0, 0, 0, 0},
        {"::1", 0, 0, 0, 0},
        {"::10.0.0.1", 0, 0, 0, 0},
        {"64:ff9b:1::c000:201", 0, 0, 0, 0},
        {"0:0:0:0:0:fffe:a00:1", 0, 0, 0, 0},
    };
    for (int with_prefix = 0; with_prefix < 2; with_prefix++) {
        set_prefix(with_prefix ? "2001:db8:1::" : nullptr);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.addr) + (with_prefix ? " with prefix" : " without prefix"));
            in6_addr a = addr6(c.addr);
            // The NAT64 and mapped tests expect the same answer in both passes, as they look at
            // the fixed prefixes and not at the configured one.
            EXPECT_EQ(yarx_ipv6_addr_nat64(&a), c.nat64);
            EXPECT_EQ(yarx_ipv6_addr_v4_mapped(&a), c.mapped);
            EXPECT_EQ(yarx_ipv6_addr_v4_compatible(&a), with_prefix ? c.compatible_with_prefix : c.compatible);
        }
    }
}

TEST_F(NetNat64, FromIpv4UsesPrefixOrWellKnown)
{
    const struct {
        const char *prefix;
        const char *ip;
        int port;
        int in_family; // not examined
        const char *expect;
    } cases[] = {
        {nullptr, "192.0.2.1", 443, AF_INET, "64:ff9b::c000:201"},
        {"2001:db8:1::", "192.0.2.1", 443, AF_INET, "2001:db8:1::c000:201"},
        {"2001:db8:1::", "0.0.0.0", 0, AF_INET, "2001:db8:1::"},
        {nullptr, "255.255.255.255", 65535, 0, "64:ff9b::ffff:ffff"},
        {"2001:db8:1::", "10.1.2.3", 80, AF_INET6, "2001:db8:1::a01:203"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " prefix " + (c.prefix ? c.prefix : "none"));
        set_prefix(c.prefix);
        sockaddr_in in = v4(c.ip, c.port);
        in.sin_family = (sa_family_t)c.in_family;
        sockaddr_in6 out;
        // Makes the zero checks on flow info and scope below mean something: the conversion has to
        // write those fields, not leave them.
        memset(&out, 0xAA, sizeof(out));
        EXPECT_EQ(yarx_ipv6_sk_addr_from_ipv4(&out, &in), 0);
        EXPECT_EQ(out.sin6_family, AF_INET6);
        // Both ports are in network byte order, so the value is carried over without a swap.
        EXPECT_EQ(out.sin6_port, in.sin_port);
        EXPECT_EQ(out.sin6_flowinfo, 0u);
        EXPECT_EQ(out.sin6_scope_id, 0u);
        EXPECT_EQ(text6(out.sin6_addr), c.expect);
    }
}

TEST_F(NetNat64, ToIpv4TakesLast32BitsOfCompatibleAddresses)
{
    const struct {
        const char *prefix;
        int family;
        const char *addr; // IPv4 or IPv6 text by family
        int result;
        const char *expect;
    } cases[] = {
        {nullptr, AF_INET6, "64:ff9b::c000:201", 0, "192.0.2.1"},
        {nullptr, AF_INET6, "::ffff:10.0.0.1", 0, "10.0.0.1"},
        {"2001:db8:1::", AF_INET6, "2001:db8:1::c000:201", 0, "192.0.2.1"},
        {"2001:db8:1::", AF_INET6, "64:ff9b::a00:1", 0, "10.0.0.1"}, // the fixed ones still count
        {nullptr, AF_INET6, "2001:db8:1::c000:201", -1, nullptr},
        {nullptr, AF_INET6, "2001:db8::1", -1, nullptr},
        {nullptr, AF_INET6, "::1", -1, nullptr},
        {nullptr, AF_INET, "192.0.2.9", 0, "192.0.2.9"},
        {nullptr, 0, nullptr, -1, nullptr},
        {nullptr, AF_UNIX, nullptr, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + " " + (c.addr ? c.addr : "-") + " prefix " +
                     (c.prefix ? c.prefix : "none"));
        set_prefix(c.prefix);
        // Large enough for either family. For the rows without an address only the family is
        // filled in, and the call has to refuse on that alone.
        sockaddr_storage in{};
        in.ss_family = (sa_family_t)c.family;
        if (c.family == AF_INET6)
            *(sockaddr_in6 *)&in = v6(c.addr, 8443, 4);
        else if (c.family == AF_INET)
            *(sockaddr_in *)&in = v4(c.addr, 8443);
        sockaddr_in out;
        memset(&out, 0xAA, sizeof(out));
        *yarx_errno_ptr() = 0;
        EXPECT_EQ(yarx_ipv6_sk_addr_to_ipv4(&out, (const sockaddr *)&in), c.result);
        // Checked for refused rows too: this conversion reports failure by its return value and
        // leaves the error cell at 0.
        EXPECT_EQ(*yarx_errno_ptr(), 0);
        if (c.result != 0) {
            // A refused conversion leaves the caller's structure wholly untouched.
            EXPECT_TRUE(all_bytes(&out, sizeof(out), 0xAA));
            continue;
        }
        EXPECT_EQ(out.sin_family, AF_INET);
        EXPECT_EQ(ntohs(out.sin_port), 8443);
        EXPECT_EQ(text4(out.sin_addr), c.expect);
        // The padding held 0xAA before the call, so the zeros were written by the conversion.
        EXPECT_TRUE(all_bytes(out.sin_zero, sizeof(out.sin_zero), 0));
    }
}

TEST_F(NetNat64, ToIpv4OfIpv4IsIdentical)
{
    sockaddr_in in = v4("198.51.100.4", 53);
    sockaddr_in dirty = in;
    memset(dirty.sin_zero, 0x77, sizeof(dirty.sin_zero)); // padding is not carried over
    sockaddr_in out;
    memset(&out, 0xAA, sizeof(out));
    ASSERT_EQ(yarx_ipv6_sk_addr_to_ipv4(&out, (const sockaddr *)&dirty), 0);
    // Compares every byte, padding included: in has zeros there while the source had 0x77.
    EXPECT_EQ(memcmp(&out, &in, sizeof(in)), 0);
    // In place.
    ASSERT_EQ(yarx_ipv6_sk_addr_to_ipv4(&dirty, (const sockaddr *)&dirty), 0);
    // Source and destination may be the same structure, and the padding is still cleared.
    EXPECT_EQ(memcmp(&dirty, &in, sizeof(in)), 0);
}

TEST_F(NetNat64, ConversionsRoundTrip)
{
    // The cast lets the list's element type be deduced; a bare nullptr next to a string literal
    // would not compile.
    for (const char *prefix : {(const char *)nullptr, "2001:db8:1::"}) {
        SCOPED_TRACE(prefix ? prefix : "none");
        set_prefix(prefix);
        sockaddr_in in = v4("203.0.113.77", 5000);
        sockaddr_in6 mid;
        sockaddr_in back;
        ASSERT_EQ(yarx_ipv6_sk_addr_from_ipv4(&mid, &in), 0);
        ASSERT_EQ(yarx_ipv6_sk_addr_to_ipv4(&back, (const sockaddr *)&mid), 0);
        // back was never initialised, so for the bytes to match the conversion must have written
        // family, port, address and padding alike.
        EXPECT_EQ(memcmp(&back, &in, sizeof(in)), 0);
    }
}

// A conversion sees one prefix whole while another thread keeps changing it.
TEST_F(NetNat64, ReadersSeeWholePrefixes)
{
    // Bytes 4 to 11 are 0xaa in one prefix and 0x55 in the other, opposite in every bit, so a mix
    // of the two there matches neither.
    const in6_addr a = addr6("2001:db8:aaaa:aaaa:aaaa:aaaa::");
    const in6_addr b = addr6("2001:db8:5555:5555:5555:5555::");
    // Set before the writer starts, so that the reader finds a prefix from its first round on; the
    // getter reporting none is counted as torn.
    yarx_net_set_ipv6_prefix(&a);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread writer([&] {
        while (!stop.load()) {
            yarx_net_set_ipv6_prefix(&b);
            yarx_net_set_ipv6_prefix(&a);
            // Counts a round once both prefixes have been set, so 10000 rounds are 20000 changes.
            rounds++;
        }
    });
    const sockaddr_in in = v4("192.0.2.1", 1);
    int torn = 0;
    // Read for as long as the writer takes to change the prefix many times.
    while (rounds.load() < 10000) {
        sockaddr_in6 out;
        yarx_ipv6_sk_addr_from_ipv4(&out, &in);
        // Only the 12 prefix bytes are compared, since the last four hold 192.0.2.1.
        if (memcmp(out.sin6_addr.s6_addr, a.s6_addr, 12) != 0 && memcmp(out.sin6_addr.s6_addr, b.s6_addr, 12) != 0)
            torn++;
        in6_addr got;
        // The getter does not write the last four bytes, so got has no defined content there and
        // they stay out of the comparison.
        if (!yarx_net_get_ipv6_prefix(&got) || (memcmp(&got, &a, 12) != 0 && memcmp(&got, &b, 12) != 0))
            torn++;
    }
    stop = true;
    // The writer uses stop and rounds by reference, so it must end before they go out of scope;
    // destroying a thread that was not joined would also terminate the process.
    writer.join();
    EXPECT_EQ(torn, 0);
}

// --- choosing the socket of a pair ----------------------------------------------

TEST_F(NetNat64, PairPicksSocketAndDestination)
{
    constexpr int k4 = 40, k6 = 60; // stand-in socket numbers: picking opens nothing
    const struct {
        const char *what;
        bool with4, with6;
        const char *prefix;
        int family;
        const char *dest;
        int result;
        int sock;
        const char *to; // address text of the destination handed on
        bool unchanged; // the caller's own record is handed on
    } cases[] = {
        {"IPv4 on IPv4", true, true, nullptr, AF_INET, "192.0.2.1", 0, k4, "192.0.2.1", true},
        {"IPv4 on IPv6 only", false, true, nullptr, AF_INET, "192.0.2.1", 0, k6, "64:ff9b::c000:201", false},
        {"IPv4 on IPv6 only, prefix", false, true, "2001:db8:1::", AF_INET, "192.0.2.1", 0, k6,
         "2001:db8:1::c000:201", false},
        {"IPv6 on IPv6", true, true, nullptr, AF_INET6, "2001:db8::1", 0, k6, "2001:db8::1", true},
        {"NAT64 on IPv4 only", true, false, nullptr, AF_INET6, "64:ff9b::c000:201", 0, k4, "192.0.2.1", false},
        {"mapped on IPv4 only", true, false, nullptr, AF_INET6, "::ffff:10.0.0.1", 0, k4, "10.0.0.1", false},
        {"prefixed on IPv4 only", true, false, "2001:db8:1::", AF_INET6, "2001:db8:1::a00:1", 0, k4, "10.0.0.1",
         false},
        {"plain IPv6 on IPv4 only", true, false, nullptr, AF_INET6, "2001:db8::1", -EINVAL, 0, nullptr, false},
        {"IPv4, no sockets", false, false, nullptr, AF_INET, "192.0.2.1", -EINVAL, 0, nullptr, false},
        {"IPv6, no sockets", false, false, nullptr, AF_INET6, "64:ff9b::c000:201", -EINVAL, 0, nullptr, false},
        {"other family", true, true, nullptr, AF_UNIX, nullptr, -EINVAL, 0, nullptr, false},
        {"unset", true, true, nullptr, 0, nullptr, -EINVAL, 0, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_prefix(c.prefix);
        ip_sk sk{c.with4 ? k4 : -1, c.with6 ? k6 : -1};
        sockaddr_storage dest{};
        dest.ss_family = (sa_family_t)c.family;
        if (c.family == AF_INET)
            *(sockaddr_in *)&dest = v4(c.dest, 443);
        else if (c.family == AF_INET6 && c.dest)
            *(sockaddr_in6 *)&dest = v6(c.dest, 443);
        sockaddr_storage scratch;
        int sock = -1, len = -1;
        const sockaddr *to = nullptr;
        ASSERT_EQ(ip_sk_pick(&sk, (const sockaddr *)&dest, &scratch, &sock, &to, &len), c.result);
        if (c.result != 0)
            continue;
        EXPECT_EQ(sock, c.sock);
        EXPECT_EQ(to == (const sockaddr *)&dest, c.unchanged);
        EXPECT_EQ(len, yarx_sk_addr_len(to));
        EXPECT_EQ(to->sa_family, sock == k4 ? AF_INET : AF_INET6);
        EXPECT_EQ(yarx_ip_sk_addr_port(to), 443);
        char buf[64];
        EXPECT_STREQ(yarx_ip_sk_addr_str(to, buf, sizeof(buf)), c.to);
    }
}

} // namespace
