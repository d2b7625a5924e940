#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net/sock.h"

namespace {

// Lies above the range of Linux errno codes, so an error stored in the cell cannot be mistaken for
// the sentinel.
constexpr int kCellSentinel = 12345;

// The error cell is left alone by calls that report through errno.
struct CellGuard {
    // Planting happens once, at construction, and nothing is restored afterwards. Declare the
    // guard after any setup that might write the cell and before the calls being checked.
    CellGuard() { *yarx_errno_ptr() = kCellSentinel; }
    // Static because the cell is not part of the object, which lets the captureless lambda in
    // PassThroughFailuresStayInErrno call it.
    static bool untouched() { return *yarx_errno_ptr() == kCellSentinel; }
};

// Builds the expected or input record independently of the helpers under test, using the system's
// inet_pton. The port is given in host order.
sockaddr_in v4(const char *text, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and cannot be used
    // in a function that returns one. Bad text therefore records a failure and yields a zero
    // address.
    EXPECT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
    return a;
}

// IPv6 counterpart of v4. Scope and flow default to zero and are stored as given, without a byte
// order change.
sockaddr_in6 v6(const char *text, int port, uint32_t scope = 0, uint32_t flow = 0)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)port);
    a.sin6_scope_id = scope;
    a.sin6_flowinfo = flow;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    return a;
}

const sockaddr *sa(const void *p) { return (const sockaddr *)p; }

// True for n == 0, so a case with no remaining tail passes, such as the 16-byte IPv6 result in
// FromStringParsesByColon.
bool all_bytes(const void *p, size_t n, uint8_t v)
{
    for (size_t i = 0; i < n; i++)
        if (((const uint8_t *)p)[i] != v)
            return false;
    return true;
}

// --- text to address ------------------------------------------------------------

struct FromStringCase {
    const char *text;
    // Number of address bytes written: 4 for IPv4, 16 for IPv6, 0 when the text is refused.
    int result;
    // Expected address in network order. Only the first result bytes are compared, so the rest may
    // stay zero.
    uint8_t bytes[16];
};

TEST(NetAddrText, FromStringParsesByColon)
{
    const FromStringCase cases[] = {
        {"::1", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"10.0.0.1", 4, {10, 0, 0, 1}},
        {"255.255.255.255", 4, {255, 255, 255, 255}},
        {"::ffff:10.0.0.1", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
        {"2001:db8::c000:201", 16, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0, 2, 1}},
        {"10.0.0", 0, {}},
        {"1:2", 0, {}},
        {"256.0.0.1", 0, {}},
        {"", 0, {}},
        {"localhost", 0, {}},
        {"10.0.0.1:80", 0, {}}, // a ':' makes it IPv6 text
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t raw[16];
        memset(raw, 0xAA, sizeof(raw));
        int r = yarx_inet_addr_from_string(raw, c.text);
        EXPECT_EQ(r, c.result);
        // For refused text only the return value is checked; the buffer contents are left open.
        if (r > 0) {
            EXPECT_EQ(memcmp(raw, c.bytes, (size_t)r), 0);
            EXPECT_TRUE(all_bytes(raw + r, sizeof(raw) - (size_t)r, 0xAA)) << "wrote past the address";
        }
    }
}

struct AddrStrCase {
    int family;
    const char *text; // parsed into the raw bytes; null for none
    size_t size;
    const char *expect;
};

TEST(NetAddrText, AddrStrWritesTextOrTerminatesEmpty)
{
    const AddrStrCase cases[] = {
        {AF_INET, "10.0.0.1", 64, "10.0.0.1"},
        {AF_INET, "255.255.255.255", 16, "255.255.255.255"}, // exactly fits
        {AF_INET, "255.255.255.255", 15, ""},                // one short: empty, not stale
        {AF_INET, "1.2.3.4", 1, ""},
        {AF_INET6, "::1", 64, "::1"},
        {AF_INET6, "::ffff:10.0.0.1", 64, "::ffff:10.0.0.1"},
        {AF_INET6, "2001:db8:1::c000:201", 64, "2001:db8:1::c000:201"},
        {AF_INET6, "2001:db8:1::c000:201", 20, ""},
        {7, nullptr, 64, "<Unknown af 7>"},
        {0, nullptr, 64, "<Unknown af 0>"},
        {-3, nullptr, 64, "<Unknown af -3>"},
        {7, nullptr, 6, ""},                                 // never cut: empty
        {7, nullptr, 15, "<Unknown af 7>"},                  // exactly fits
        {7, nullptr, 14, ""},
        {-3, nullptr, 15, ""},
        {-3, nullptr, 16, "<Unknown af -3>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + " " + (c.text ? c.text : "-") + " size " + std::to_string(c.size));
        uint8_t raw[16] = {};
        if (c.text) {
            ASSERT_EQ(inet_pton(c.family, c.text, raw), 1);
        }
        char buf[64];
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(yarx_inet_addr_str(c.family, raw, buf, c.size), buf);
        EXPECT_STREQ(buf, c.expect);
    }
}

TEST(NetAddrText, AddrStrWithEmptyBufferWritesNothing)
{
    uint8_t raw[4] = {1, 2, 3, 4};
    char buf[4] = {'x', 'x', 'x', 'x'};
    // With size 0 there is no room even for a terminator. Both paths are tried, a known family
    // here and the unknown-family message next.
    EXPECT_EQ(yarx_inet_addr_str(AF_INET, raw, buf, 0), buf);
    EXPECT_EQ(yarx_inet_addr_str(9, raw, buf, 0), buf);
    EXPECT_TRUE(all_bytes(buf, sizeof(buf), 'x'));
}

// --- socket addresses -----------------------------------------------------------

struct SkFromStringCase {
    const char *text;
    int port;
    // Length of the record built, 16 for sockaddr_in or 28 for sockaddr_in6, usable as the address
    // length for bind or connect.
    int result;
    int family;
    // Port expected after the round trip, in host order. It differs from port when the input
    // exceeds 16 bits: 0x12345 becomes 0x2345, -1 becomes 0xffff and 65536 becomes 0.
    int port_back;
    const char *addr_text;
};

TEST(NetSkAddr, FromStringBuildsRecord)
{
    const SkFromStringCase cases[] = {
        {"10.0.0.1", 80, 16, AF_INET, 80, "10.0.0.1"},
        {"::1", 443, 28, AF_INET6, 443, "::1"},
        {"::ffff:10.0.0.1", 0, 28, AF_INET6, 0, "::ffff:10.0.0.1"},
        {"127.0.0.1", 0x12345, 16, AF_INET, 0x2345, "127.0.0.1"}, // low 16 bits only
        {"127.0.0.1", -1, 16, AF_INET, 0xffff, "127.0.0.1"},
        {"::1", 65536, 28, AF_INET6, 0, "::1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " port " + std::to_string(c.port));
        sockaddr_storage out;
        // Garbage first, so the zero checks on padding, flow and scope prove that the call clears
        // them rather than inheriting zeros.
        memset(&out, 0xAA, sizeof(out));
        // ASSERT, because the reads below make sense only on a record that was built.
        ASSERT_EQ(yarx_ip_sk_addr_from_string((sockaddr *)&out, c.text, c.port), c.result);
        EXPECT_EQ(out.ss_family, c.family);
        EXPECT_EQ(yarx_ip_sk_addr_port(sa(&out)), c.port_back);
        EXPECT_EQ(yarx_sk_addr_len(sa(&out)), c.result);
        char buf[64];
        EXPECT_STREQ(yarx_ip_sk_addr_str(sa(&out), buf, sizeof(buf)), c.addr_text);
        if (c.family == AF_INET) {
            EXPECT_TRUE(all_bytes(((sockaddr_in *)&out)->sin_zero, 8, 0));
            // The 12 bytes from 16 to 28 are those the larger IPv6 record would have used, so this
            // catches clearing the wrong size for IPv4 text.
            EXPECT_TRUE(all_bytes((uint8_t *)&out + 16, 12, 0xAA)) << "wrote past 16 bytes";
        } else {
            const auto *a = (sockaddr_in6 *)&out;
            EXPECT_EQ(a->sin6_flowinfo, 0u);
            EXPECT_EQ(a->sin6_scope_id, 0u);
            EXPECT_TRUE(all_bytes((uint8_t *)&out + 28, 4, 0xAA)) << "wrote past 28 bytes";
        }
    }
}

TEST(NetSkAddr, FromStringFailureLeavesZeroedRecord)
{
    // IPv6 text zeroes the 28-byte record, IPv4 text the 16-byte one.
    const struct {
        const char *text;
        // How much is cleared follows from the presence of a colon, not from whether the text is
        // valid. A zone suffix as in "fe80::1%eth0" is refused.
        size_t zeroed;
    } cases[] = {{"1:2", 28}, {"fe80::1%eth0", 28}, {"10.0.0", 16}, {"", 16}, {"host.example", 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_storage out;
        memset(&out, 0xAA, sizeof(out));
        EXPECT_EQ(yarx_ip_sk_addr_from_string((sockaddr *)&out, c.text, 80), 0);
        // Family 0 marks the record as unset, so a caller who ignores the 0 result does not find a
        // usable address in it.
        EXPECT_EQ(out.ss_family, 0);
        EXPECT_TRUE(all_bytes(&out, c.zeroed, 0));
        // Checks up to byte 32: 4 bytes after a 28-byte record, 16 bytes after a 16-byte one.
        EXPECT_TRUE(all_bytes((uint8_t *)&out + c.zeroed, 32 - c.zeroed, 0xAA));
    }
}

TEST(NetSkAddr, InitWithPort)
{
    const struct {
        int family;
        int port;
        size_t len;
    } cases[] = {{AF_INET, 8080, 16}, {AF_INET6, 8080, 28}, {AF_INET, 0x10050, 16}, {AF_INET6, 0, 28}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + " " + std::to_string(c.port));
        sockaddr_storage out;
        memset(&out, 0xAA, sizeof(out));
        // Success is 0 here, unlike yarx_ip_sk_addr_from_string, which returns the record length.
        EXPECT_EQ(yarx_ip_sk_addr_init_with_port((sockaddr *)&out, c.family, c.port), 0);
        EXPECT_EQ(out.ss_family, c.family);
        // The port is cut to 16 bits as in the text form: 0x10050 leaves 0x50, which is 80.
        EXPECT_EQ(yarx_ip_sk_addr_port(sa(&out)), c.port & 0xffff);
        // Everything but family and port is zero: the wildcard address.
        EXPECT_TRUE(all_bytes((uint8_t *)&out + 4, c.len - 4, 0));
        EXPECT_TRUE(all_bytes((uint8_t *)&out + c.len, sizeof(out) - c.len, 0xAA));
    }
}

TEST(NetSkAddr, InitWithPortRefusesOtherFamilies)
{
    for (int family : {0, AF_UNIX, 7, -1}) {
        SCOPED_TRACE(family);
        sockaddr_storage out;
        memset(&out, 0xAA, sizeof(out));
        *yarx_errno_ptr() = 0;
        // A refused family is an argument error found before any system call, so it is reported in
        // the cell. The cell is cleared first so that EINVAL must come from this call.
        EXPECT_EQ(yarx_ip_sk_addr_init_with_port((sockaddr *)&out, family, 80), -1);
        EXPECT_EQ(*yarx_errno_ptr(), EINVAL);
        // Refusal leaves the caller's record entirely unchanged, in contrast to the text parser,
        // which zeroes it on failure.
        EXPECT_TRUE(all_bytes(&out, sizeof(out), 0xAA));
    }
}

TEST(NetSkAddr, PortLenAndTextByFamily)
{
    sockaddr_in a4 = v4("192.0.2.7", 1234);
    // The scope of 3 must not appear in the printed text, which covers the address alone.
    sockaddr_in6 a6 = v6("2001:db8::7", 4321, 3);
    sockaddr_storage none{};
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    // Offset 2 is where sin_port lies in sockaddr_in, so reading the port without checking the
    // family would return 1234 instead of 0.
    memcpy((uint8_t *)&other + 2, &a4.sin_port, 2); // a port-like value that must not be read

    const struct {
        const void *addr;
        int port;
        int len;
        const char *text;
    } cases[] = {
        {&a4, 1234, 16, "192.0.2.7"},
        {&a6, 4321, 28, "2001:db8::7"},
        {&none, 0, 0, "<Unknown af 0>"},
        {&other, 0, 0, "<Unknown af 1>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(yarx_ip_sk_addr_port(sa(c.addr)), c.port);
        EXPECT_EQ(yarx_sk_addr_len(sa(c.addr)), c.len);
        char buf[64];
        EXPECT_STREQ(yarx_ip_sk_addr_str(sa(c.addr), buf, sizeof(buf)), c.text);
    }
}

TEST(NetSkAddr, IpAddrInitClearsOnlyFamilies)
{
    ip_sk_addr a;
    a.ipv4 = v4("10.0.0.1", 80);
    a.ipv6 = v6("::1", 80);
    // Family 0 is what yarx_ip_sk_bind treats as an unset member, so clearing the two families is
    // enough to empty the pair. The ports set above must survive.
    yarx_ip_addr_init(&a);
    EXPECT_EQ(a.ipv4.sin_family, 0);
    EXPECT_EQ(a.ipv6.sin6_family, 0);
    EXPECT_EQ(ntohs(a.ipv4.sin_port), 80);
    EXPECT_EQ(ntohs(a.ipv6.sin6_port), 80);
}

TEST(NetSkAddr, RecordLayout)
{
    EXPECT_EQ(offsetof(ip_sk_addr, ipv4), 0u);
    // The two records sit back to back without padding: the IPv6 one starts at byte 16 and the
    // total is 44.
    EXPECT_EQ(offsetof(ip_sk_addr, ipv6), sizeof(sockaddr_in));
    EXPECT_EQ(sizeof(ip_sk_addr), sizeof(sockaddr_in) + sizeof(sockaddr_in6));
    EXPECT_EQ(offsetof(ip_sk, ipv4), 0u);
    // Descriptors are stored as intptr_t, which is why callers of plain int functions cast them.
    EXPECT_EQ(offsetof(ip_sk, ipv6), sizeof(intptr_t));
}

TEST(NetSkAddr, IpEqualComparesFamilyAndAddressOnly)
{
    // Two unset records count as equal, yet two AF_UNIX records do not, even when identical:
    // beyond "unset", only IPv4 and IPv6 are comparable.
    sockaddr_storage none_a{}, none_b{};
    sockaddr_storage unix_a{}, unix_b{};
    unix_a.ss_family = unix_b.ss_family = AF_UNIX;
    const sockaddr_in a4 = v4("10.0.0.1", 80);
    const sockaddr_in a4_port = v4("10.0.0.1", 81);
    sockaddr_in a4_zero = v4("10.0.0.1", 80);
    // sin_zero is filled with junk so that a comparison of the whole record would wrongly report a
    // difference.
    memset(a4_zero.sin_zero, 0x5A, sizeof(a4_zero.sin_zero));
    const sockaddr_in b4 = v4("10.0.0.2", 80);
    const sockaddr_in6 mapped = v6("::ffff:10.0.0.1", 80);
    const sockaddr_in6 a6 = v6("2001:db8::1", 80, 0, 0);
    // Differs from a6 in port, scope and flow at once, and must still compare equal.
    const sockaddr_in6 a6_other = v6("2001:db8::1", 90, 5, 77);
    const sockaddr_in6 b6 = v6("2001:db8::2", 80);

    const struct {
        const char *what;
        const void *a;
        const void *b;
        int equal;
    } cases[] = {
        {"both unset", &none_a, &none_b, 1},
        {"same IPv4", &a4, &a4, 1},
        {"IPv4, other port", &a4, &a4_port, 1},
        {"IPv4, other padding", &a4, &a4_zero, 1},
        {"other IPv4", &a4, &b4, 0},
        {"IPv4 and its mapped form", &a4, &mapped, 0},
        {"IPv6, other port, scope and flow", &a6, &a6_other, 1},
        {"other IPv6", &a6, &b6, 0},
        {"unset and IPv4", &none_a, &a4, 0},
        {"two equal other families", &unix_a, &unix_b, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(yarx_sk_addr_ip_equal(sa(c.a), sa(c.b)), c.equal);
        // Repeated with the arguments swapped, since the result must not depend on which side's
        // family is examined first.
        EXPECT_EQ(yarx_sk_addr_ip_equal(sa(c.b), sa(c.a)), c.equal);
    }
}

// --- sockets --------------------------------------------------------------------

struct Fd {
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

int int_opt(int fd, int level, int opt)
{
    // Starts at -1 so that a failed read cannot pass for an option value of 0 or 1.
    int v = -1;
    socklen_t len = sizeof(v);
    EXPECT_EQ(getsockopt(fd, level, opt, &v, &len), 0);
    return v;
}

// Returns the local port in host order, or 0 for an IP socket not yet bound. The bind tests use
// that zero to tell whether a bind took place.
int bound_port(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    EXPECT_EQ(getsockname(fd, (sockaddr *)&a, &len), 0);
    return yarx_ip_sk_addr_port(sa(&a));
}

TEST(NetSocket, CreatesCloseOnExecAndIpv6Only)
{
    const struct {
        int family, type, protocol;
    } cases[] = {
        {AF_INET, SOCK_STREAM, IPPROTO_TCP},
        {AF_INET, SOCK_DGRAM, 0},
        {AF_INET6, SOCK_DGRAM, 0},
        {AF_INET6, SOCK_STREAM, 0},
        {AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + "/" + std::to_string(c.type) + "/" + std::to_string(c.protocol));
        CellGuard g;
        Fd s(yarx_socket(c.family, c.type, c.protocol));
        ASSERT_GE(s.fd, 0) << strerror(errno);
        // Close-on-exec keeps the descriptor from leaking into a program started by exec.
        EXPECT_TRUE(fcntl(s.fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(int_opt(s.fd, SOL_SOCKET, SO_DOMAIN), c.family);
        EXPECT_EQ(int_opt(s.fd, SOL_SOCKET, SO_TYPE), c.type);
        if (c.family == AF_INET6) {
            // Without this option an IPv6 wildcard socket could also claim the IPv4 port, and the
            // pair in BindPortOnlyBindsTheWildcard could not share one.
            EXPECT_EQ(int_opt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
        }
        EXPECT_TRUE(CellGuard::untouched());
    }
}

TEST(NetSocket, CreationFailureStaysInErrno)
{
    CellGuard g;
    errno = 0;
    // A stream socket cannot carry UDP, so the kernel refuses the combination.
    EXPECT_EQ(yarx_socket(AF_INET, SOCK_STREAM, IPPROTO_UDP), -1);
    EXPECT_EQ(errno, EPROTONOSUPPORT);
    EXPECT_TRUE(CellGuard::untouched());
}

TEST(NetSocket, PassThroughsOnLoopback)
{
    Fd srv(yarx_socket(AF_INET, SOCK_STREAM, 0));
    Fd cli(yarx_socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(srv.fd, 0);
    ASSERT_GE(cli.fd, 0);

    int on = 1;
    EXPECT_EQ(yarx_setsockopt(srv.fd, SOL_SOCKET, SO_REUSEADDR, (const char *)&on, sizeof(on)), 0);
    // The length is an int used in both directions: buffer size on entry, bytes written on return.
    int v = 0, vlen = sizeof(v);
    EXPECT_EQ(yarx_getsockopt(srv.fd, SOL_SOCKET, SO_REUSEADDR, (char *)&v, &vlen), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(vlen, (int)sizeof(v));

    sockaddr_in any = v4("127.0.0.1", 0);
    // Port 0 lets the kernel pick a free port, which avoids clashes between test runs. The
    // getsockname below is needed to learn which port to connect to.
    ASSERT_EQ(yarx_bind(srv.fd, sa(&any), sizeof(any)), 0);
    sockaddr_in local{};
    int len = sizeof(local);
    ASSERT_EQ(yarx_getsockname(srv.fd, (sockaddr *)&local, &len), 0);
    EXPECT_EQ(len, (int)sizeof(local));
    ASSERT_NE(local.sin_port, 0);
    ASSERT_EQ(listen(srv.fd, 1), 0);
    // Completes without an accept, because the kernel finishes the handshake and holds the
    // connection in the listen backlog.
    ASSERT_EQ(connect(cli.fd, sa(&local), sizeof(local)), 0);

    sockaddr_in peer{};
    // Reset to the full capacity, since the earlier getsockname used the same variable for its
    // result.
    len = sizeof(peer);
    ASSERT_EQ(yarx_getpeername(cli.fd, (sockaddr *)&peer, &len), 0);
    EXPECT_EQ(len, (int)sizeof(peer));
    EXPECT_TRUE(yarx_sk_addr_ip_equal(sa(&peer), sa(&local)));
    EXPECT_EQ(peer.sin_port, local.sin_port);
}

TEST(NetSocket, PassThroughFailuresStayInErrno)
{
    Fd unconnected(yarx_socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(unconnected.fd, 0);
    sockaddr_in a = v4("127.0.0.1", 0);
    sockaddr_storage out;
    int len = sizeof(out);
    int v = 1, vlen = sizeof(v);

    // The call is evaluated as an argument before the body runs, so errno still holds its error
    // when compared.
    auto check = [](const char *what, int r, int err) {
        SCOPED_TRACE(what);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, err);
        EXPECT_TRUE(CellGuard::untouched());
    };
    // One guard covers all six calls. The sentinel is not planted again between them, so the first
    // call to disturb the cell also makes the later checks fail.
    CellGuard g;
    check("bind", yarx_bind(-1, sa(&a), sizeof(a)), EBADF);
    // Three bytes are too few for a sockaddr_in, so the kernel rejects the length although the
    // descriptor is valid.
    check("bind short", yarx_bind(unconnected.fd, sa(&a), 3), EINVAL);
    check("getsockname", yarx_getsockname(-1, (sockaddr *)&out, &len), EBADF);
    check("getpeername", yarx_getpeername(unconnected.fd, (sockaddr *)&out, &len), ENOTCONN);
    check("getsockopt", yarx_getsockopt(-1, SOL_SOCKET, SO_TYPE, (char *)&v, &vlen), EBADF);
    check("setsockopt", yarx_setsockopt(unconnected.fd, SOL_SOCKET, -42, (const char *)&v, sizeof(v)), ENOPROTOOPT);
}

// --- dual-stack pair ------------------------------------------------------------

struct Pair {
    // -1 marks an absent socket. Both members start absent, so the destructor skips whatever was
    // not created.
    ip_sk sk{-1, -1};
    Pair(bool with4, bool with6, int type = SOCK_DGRAM)
    {
        if (with4)
            sk.ipv4 = yarx_socket(AF_INET, type, 0);
        if (with6)
            sk.ipv6 = yarx_socket(AF_INET6, type, 0);
        // EXPECT is used since a gtest ASSERT cannot appear in a constructor.
        EXPECT_TRUE(!with4 || sk.ipv4 >= 0);
        EXPECT_TRUE(!with6 || sk.ipv6 >= 0);
    }
    ~Pair()
    {
        if (sk.ipv4 >= 0)
            close((int)sk.ipv4);
        if (sk.ipv6 >= 0)
            close((int)sk.ipv6);
    }
};

TEST(NetIpSk, BindCountsSuccessfulBinds)
{
    const struct {
        const char *what;
        bool with4, with6;
        const char *addr4, *addr6; // null: member unset
        // Number of sockets bound, or -1 if there were none. A single success is enough for a
        // positive result, even when the other bind failed.
        int result;
        bool bound4, bound6;
    } cases[] = {
        {"both", true, true, "127.0.0.1", "::1", 2, true, true},
        {"IPv4 socket only", true, false, "127.0.0.1", "::1", 1, true, false},
        {"IPv6 socket only", false, true, "127.0.0.1", "::1", 1, false, true},
        {"IPv6 member only", true, true, nullptr, "::1", 1, false, true},
        {"IPv4 bind fails", true, true, "192.0.2.1", "::1", 1, false, true},
        {"both members unset", true, true, nullptr, nullptr, -1, false, false},
        {"both binds fail", true, true, "192.0.2.1", "2001:db8::1", -1, false, false},
        {"no sockets", false, false, "127.0.0.1", "::1", -1, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p(c.with4, c.with6);
        ip_sk_addr addr;
        // Required before the optional assignments: addr is uninitialised, and a member without
        // text must carry family 0 to be skipped.
        yarx_ip_addr_init(&addr);
        if (c.addr4)
            addr.ipv4 = v4(c.addr4, 0);
        if (c.addr6)
            addr.ipv6 = v6(c.addr6, 0);
        CellGuard g;
        EXPECT_EQ(yarx_ip_sk_bind(&p.sk, &addr), c.result);
        // Holds for the -1 results as well, so a caller cannot find the reason for them in the
        // cell.
        EXPECT_TRUE(CellGuard::untouched());
        if (c.with4) {
            // Each socket is bound to port 0, so a non-zero port afterwards proves that its bind
            // really happened.
            EXPECT_EQ(bound_port((int)p.sk.ipv4) != 0, c.bound4);
        }
        if (c.with6) {
            EXPECT_EQ(bound_port((int)p.sk.ipv6) != 0, c.bound6);
        }
    }
}

TEST(NetIpSk, BindPortOnlyBindsTheWildcard)
{
    // Both families on one port: only IPv6-only sockets let the pair share it.
    Pair p(true, true);
    ASSERT_EQ(yarx_ip_sk_bind_port_only((int)p.sk.ipv4, AF_INET, 0), 0);
    // The kernel chose this port for the IPv4 socket. Asking for the same number on IPv6 is the
    // real check.
    int port = bound_port((int)p.sk.ipv4);
    ASSERT_NE(port, 0);
    ASSERT_EQ(yarx_ip_sk_bind_port_only((int)p.sk.ipv6, AF_INET6, port), 0) << strerror(errno);

    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname((int)p.sk.ipv6, (sockaddr *)&a, &len), 0);
    EXPECT_EQ(yarx_ip_sk_addr_port(sa(&a)), port);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&((sockaddr_in6 *)&a)->sin6_addr));
    // getsockname overwrote the length with the IPv6 record's size, so the full capacity is
    // restored before reuse.
    len = sizeof(a);
    ASSERT_EQ(getsockname((int)p.sk.ipv4, (sockaddr *)&a, &len), 0);
    EXPECT_EQ(((sockaddr_in *)&a)->sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST(NetIpSk, BindPortOnlyErrors)
{
    Fd s(yarx_socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(s.fd, 0);
    *yarx_errno_ptr() = 0;
    // The family is refused before the socket is bound, as the port of 0 below confirms. The error
    // goes to the cell, while the failed bind further down uses errno.
    EXPECT_EQ(yarx_ip_sk_bind_port_only(s.fd, AF_UNIX, 0), -1);
    EXPECT_EQ(*yarx_errno_ptr(), EINVAL);
    EXPECT_EQ(bound_port(s.fd), 0);

    // A failed bind stays in errno.
    CellGuard g;
    EXPECT_EQ(yarx_ip_sk_bind_port_only(-1, AF_INET, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(CellGuard::untouched());
}

// Stand in for the data and event callbacks that yarx_mpq_add_fd takes. The test sends nothing, so
// neither has work to do.
int ignore_data(void *, size_t, uintptr_t, uintptr_t *, void *) { return 0; }
int ignore_event(intptr_t, int, uintptr_t, uintptr_t *) { return 0; }

// The far end of a stream sees the end of input once its partner is closed.
bool peer_closed(int peer)
{
    char c;
    // Only a result of 0 counts as closed: received data gives 1 and an error gives -1.
    return recv(peer, &c, 1, 0) == 0;
}

TEST(NetIpSk, CloseClosesPresentSocketsThroughFdLayer)
{
    int q = yarx_mpq_create_flags(YARX_MPQ_IOCP, 0, 1000, "net-close", nullptr, nullptr, nullptr);
    ASSERT_GT(q, 0) << *yarx_errno_ptr();
    int plain[2], attached[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, attached), 0);
    // Only the far ends get an owner. The near ends are closed by the call under test, and a
    // second owner would close them again.
    Fd plain_peer(plain[1]), attached_peer(attached[1]);
    // Registers just one of the two near ends, so a single close has to handle both a bare
    // descriptor and one that a queue knows about.
    ASSERT_EQ(yarx_mpq_add_fd(q, attached[0], 1, 256, YARX_FD_DEFAULT_READ, YARX_FD_DEFAULT_WRITE, nullptr,
                              ignore_data, ignore_event, 1, (uintptr_t)7),
              0)
        << *yarx_errno_ptr();

    // AF_UNIX sockets serve in both slots, since closing does not depend on the address family and
    // a socket pair gives each a peer to observe.
    ip_sk sk{plain[0], attached[0]};
    yarx_ip_sk_close(&sk);
    // The members are reset to -1, which is what makes a second close harmless once the numbers
    // may have been reused.
    EXPECT_EQ(sk.ipv4, -1);
    EXPECT_EQ(sk.ipv6, -1);
    EXPECT_TRUE(peer_closed(plain_peer.fd));
    EXPECT_TRUE(peer_closed(attached_peer.fd));
    // The fd object went with it.
    *yarx_errno_ptr() = 0;
    // Looking up the closed descriptor must fail with EBADF in the cell, which shows that the
    // registration was dropped and not just the socket.
    EXPECT_EQ(yarx_mpq_fd_arg(attached[0], 0, nullptr), -1);
    EXPECT_EQ(*yarx_errno_ptr(), EBADF);

    // Absent members are left alone; closing again does nothing.
    yarx_ip_sk_close(&sk);
    EXPECT_EQ(sk.ipv4, -1);
    EXPECT_EQ(sk.ipv6, -1);
    // The queue goes last, after its attached descriptor has been closed, and must still shut down
    // successfully.
    EXPECT_EQ(yarx_mpq_destroy_wait(q), 0);
}

TEST(NetIpSk, CloseLeavesAbsentMember)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    Fd peer(sp[1]);
    // The absent slot comes first here, so a close that stopped at a missing IPv4 socket would
    // leave the IPv6 one open.
    ip_sk sk{-1, sp[0]};
    yarx_ip_sk_close(&sk);
    EXPECT_EQ(sk.ipv4, -1);
    EXPECT_EQ(sk.ipv6, -1);
    EXPECT_TRUE(peer_closed(peer.fd));
}

} // namespace
