// Socket creation, the pass-through socket calls, address operations and the
// dual-stack pair.
#include "net/sock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/fd/fd.h"
#include "lib/base/err.h"

// The calls below cast int pointers to socklen_t pointers, which needs equal sizes.
static_assert(sizeof(socklen_t) == sizeof(int), "int lengths are handed on as socklen_t");

// --- sockets ------------------------------------------------------------------

int yarx_socket(int family, int type, int protocol)
{
    // SOCK_CLOEXEC sets close-on-exec as the socket is created, leaving no gap in which another
    // thread's fork and exec could inherit it.
    int s = socket(family, type | SOCK_CLOEXEC, protocol);
    // IPv6-only, as the dual-stack pairs need: an IPv6 socket must leave the
    // IPv4 port space to its IPv4 partner. A fresh socket cannot refuse it.
    if (s >= 0 && family == AF_INET6) {
        int on = 1;
        (void)setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    }
    return s;
}

int yarx_bind(int sock, const struct sockaddr *addr, int len) { return bind(sock, addr, (socklen_t)len); }

int yarx_getsockname(int sock, struct sockaddr *addr, int *len)
{
    // len goes in as the room in addr and comes back as the address's real length, written through
    // the cast pointer.
    return getsockname(sock, addr, (socklen_t *)len);
}

int yarx_getpeername(int sock, struct sockaddr *addr, int *len)
{
    return getpeername(sock, addr, (socklen_t *)len);
}

int yarx_getsockopt(int sock, int level, int option, char *value, int *len)
{
    return getsockopt(sock, level, option, value, (socklen_t *)len);
}

int yarx_setsockopt(int sock, int level, int option, const char *value, int len)
{
    return setsockopt(sock, level, option, value, (socklen_t)len);
}

// --- addresses ----------------------------------------------------------------

static inline sockaddr_in *in4(struct sockaddr *a) { return (sockaddr_in *)a; }
static inline const sockaddr_in *in4(const struct sockaddr *a) { return (const sockaddr_in *)a; }
static inline sockaddr_in6 *in6(struct sockaddr *a) { return (sockaddr_in6 *)a; }
static inline const sockaddr_in6 *in6(const struct sockaddr *a) { return (const sockaddr_in6 *)a; }

// Keeps the low 16 bits of the port and puts them in network order.
static inline uint16_t port_net(int port) { return htons((uint16_t)port); }

int yarx_inet_addr_from_string(void *raw, const char *text)
{
    if (strchr(text, ':'))
        return inet_pton(AF_INET6, text, raw) == 1 ? 16 : 0;
    return inet_pton(AF_INET, text, raw) == 1 ? 4 : 0;
}

char *yarx_inet_addr_str(int family, const void *raw, char *buf, size_t size)
{
    if (family == AF_INET || family == AF_INET6) {
        socklen_t n = size > 0xffffffffu ? 0xffffffffu : (socklen_t)size;
        // inet_ntop leaves the buffer as it was when the text does not fit;
        // an empty text beats a stale one.
        if (!inet_ntop(family, raw, buf, n) && size)
            buf[0] = '\0';
        return buf;
    }
    // Like the address texts: whole or empty, never cut.
    int n = snprintf(buf, size, "<Unknown af %d>", family);
    if (size && (n < 0 || (size_t)n >= size))
        buf[0] = '\0';
    return buf;
}

// Family 0 marks a half as absent, and yarx_ip_sk_bind skips it. The other fields are not
// initialised.
void yarx_ip_addr_init(ip_sk_addr *addr)
{
    addr->ipv4.sin_family = 0;
    addr->ipv6.sin6_family = 0;
}

// Returns the length of the address built, ready for bind or connect, or 0 if the text does not
// parse.
int yarx_ip_sk_addr_from_string(struct sockaddr *out, const char *text, int port)
{
    if (strchr(text, ':')) {
        sockaddr_in6 *a = in6(out);
        memset(a, 0, sizeof(*a));
        if (inet_pton(AF_INET6, text, &a->sin6_addr) != 1)
            return 0;
        // The family is set after the parse succeeds, so a failure leaves out zeroed, with family
        // 0. The IPv4 path does the same.
        a->sin6_family = AF_INET6;
        a->sin6_port = port_net(port);
        return (int)sizeof(*a);
    }
    sockaddr_in *a = in4(out);
    memset(a, 0, sizeof(*a));
    if (inet_pton(AF_INET, text, &a->sin_addr) != 1)
        return 0;
    a->sin_family = AF_INET;
    a->sin_port = port_net(port);
    return (int)sizeof(*a);
}

// Builds the wildcard address of the family, which is what the zeroed address field means, and
// returns its length. Other families give -EINVAL and leave out untouched.
static int addr_init_with_port(struct sockaddr *out, int family, int port)
{
    if (family == AF_INET) {
        memset(out, 0, sizeof(sockaddr_in));
        in4(out)->sin_family = AF_INET;
        in4(out)->sin_port = port_net(port);
        return (int)sizeof(sockaddr_in);
    }
    if (family == AF_INET6) {
        memset(out, 0, sizeof(sockaddr_in6));
        in6(out)->sin6_family = AF_INET6;
        in6(out)->sin6_port = port_net(port);
        return (int)sizeof(sockaddr_in6);
    }
    return -EINVAL;
}

int yarx_ip_sk_addr_init_with_port(struct sockaddr *out, int family, int port)
{
    int r = addr_init_with_port(out, family, port);
    // The length is reduced to 0 here, so callers of the public form see plain success.
    return r < 0 ? (int)err_ret(r) : 0;
}

int yarx_ip_sk_addr_port(const struct sockaddr *addr)
{
    if (addr->sa_family == AF_INET)
        return ntohs(in4(addr)->sin_port);
    if (addr->sa_family == AF_INET6)
        return ntohs(in6(addr)->sin6_port);
    // Other families also read as port 0, so the result alone does not tell them from an unset
    // port.
    return 0;
}

char *yarx_ip_sk_addr_str(const struct sockaddr *addr, char *buf, size_t size)
{
    // Stays pointing at the whole address for an unknown family, where it goes unread. The port is
    // not part of the text.
    const void *raw = addr;
    if (addr->sa_family == AF_INET)
        raw = &in4(addr)->sin_addr;
    else if (addr->sa_family == AF_INET6)
        raw = &in6(addr)->sin6_addr;
    return yarx_inet_addr_str(addr->sa_family, raw, buf, size);
}

int yarx_sk_addr_len(const struct sockaddr *addr)
{
    if (addr->sa_family == AF_INET)
        return (int)sizeof(sockaddr_in);
    if (addr->sa_family == AF_INET6)
        return (int)sizeof(sockaddr_in6);
    return 0;
}

// Compares family and IP address, ignoring ports and the IPv6 scope. An IPv4 address and its
// mapped IPv6 form count as different, since their families differ.
int yarx_sk_addr_ip_equal(const struct sockaddr *a, const struct sockaddr *b)
{
    if (a->sa_family != b->sa_family)
        return 0;
    switch (a->sa_family) {
    // Two addresses without a family are both unset and count as equal.
    case 0:
        return 1;
    case AF_INET:
        return memcmp(&in4(a)->sin_addr, &in4(b)->sin_addr, sizeof(in_addr)) == 0;
    case AF_INET6:
        return memcmp(&in6(a)->sin6_addr, &in6(b)->sin6_addr, sizeof(in6_addr)) == 0;
    default:
        return 0;
    }
}

// --- dual-stack pair ----------------------------------------------------------

int yarx_ip_sk_bind(const ip_sk *sk, const ip_sk_addr *addr)
{
    int bound = 0;
    // A half takes part when it has both a socket and an address. A failed bind is not fatal by
    // itself: if IPv4 fails and IPv6 succeeds, the result is 1.
    if (sk->ipv4 != -1 && addr->ipv4.sin_family != 0 &&
        bind((int)sk->ipv4, (const sockaddr *)&addr->ipv4, sizeof(addr->ipv4)) == 0)
        bound++;
    if (sk->ipv6 != -1 && addr->ipv6.sin6_family != 0 &&
        bind((int)sk->ipv6, (const sockaddr *)&addr->ipv6, sizeof(addr->ipv6)) == 0)
        bound++;
    // Reached with 0 also when neither half took part, so -1 does not imply that a bind was tried.
    return bound ? bound : -1;
}

int yarx_ip_sk_bind_port_only(int sock, int family, int port)
{
    sockaddr_storage any;
    // Fills just the first len bytes of the storage, and bind is given that same length.
    int len = addr_init_with_port((sockaddr *)&any, family, port);
    if (len < 0)
        return (int)err_ret(len);
    return bind(sock, (const sockaddr *)&any, (socklen_t)len);
}

void yarx_ip_sk_close(ip_sk *sk)
{
    // Through the fd layer: a socket still attached to a queue is detached
    // before its number is given back.
    if (sk->ipv4 != -1) {
        (void)__fd_close(sk->ipv4);
        // Marks the half as absent, so a second close does nothing and cannot hit a reused
        // descriptor number.
        sk->ipv4 = -1;
    }
    if (sk->ipv6 != -1) {
        (void)__fd_close(sk->ipv6);
        sk->ipv6 = -1;
    }
}

int ip_sk_pick(const ip_sk *sk, const struct sockaddr *dest, struct sockaddr_storage *scratch,
                 int *sock, const struct sockaddr **to, int *to_len)
{
    if (dest->sa_family == AF_INET) {
        if (sk->ipv4 != -1) {
            *sock = (int)sk->ipv4;
            *to = dest;
        } else if (sk->ipv6 != -1) {
            yarx_ipv6_sk_addr_from_ipv4((sockaddr_in6 *)scratch, in4(dest));
            *sock = (int)sk->ipv6;
            *to = (const sockaddr *)scratch;
        } else {
            return -EINVAL;
        }
    } else if (dest->sa_family == AF_INET6) {
        if (sk->ipv6 != -1) {
            *sock = (int)sk->ipv6;
            *to = dest;
        } else if (sk->ipv4 != -1 && yarx_ipv6_sk_addr_to_ipv4((sockaddr_in *)scratch, dest) == 0) {
            *sock = (int)sk->ipv4;
            *to = (const sockaddr *)scratch;
        } else {
            return -EINVAL;
        }
    } else {
        return -EINVAL;
    }
    *to_len = (*to)->sa_family == AF_INET6 ? (int)sizeof(sockaddr_in6) : (int)sizeof(sockaddr_in);
    return 0;
}
