// The NAT64 prefix and the conversions between IPv4 and IPv6 socket
// addresses. The IPv4 address always fills the last 32 bits of the IPv6 one;
// prefixes are always 96 bits.
#include <cstring>

#include "net/sock.h"
#include "os/linux/kernel/rwlock.h"

namespace {

// 96 bits in bytes; the IPv4 address takes the remaining 4 of the 16.
constexpr size_t kPrefixLen = 12;

// 64:ff9b::/96, the well-known NAT64 prefix, used when none is configured.
constexpr uint8_t kWellKnown[kPrefixLen] = {0x00, 0x64, 0xff, 0x9b};
// ::ffff:0:0/96, IPv4-mapped addresses.
constexpr uint8_t kMapped[kPrefixLen] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A snapshot of the configured prefix, so callers can compare and copy without holding the lock;
// bits stay zero when set is 0.
struct prefix_copy {
    int32_t set;
    uint8_t bits[kPrefixLen];
};

// Leaf lock: nothing is taken while it is held.
rwlock prefix_lock;
// While this is 0 the bytes in prefix_bits are stale and must not be used.
int32_t prefix_set;
uint8_t prefix_bits[kPrefixLen];

prefix_copy prefix_read()
{
    prefix_copy c{};
    __rwlock_rdlock(&prefix_lock);
    c.set = prefix_set;
    if (c.set)
        memcpy(c.bits, prefix_bits, kPrefixLen);
    __rwlock_rdunlock(&prefix_lock);
    return c;
}

// Addresses are stored in network byte order, so comparing the first 12 bytes compares the first
// 96 bits.
inline bool in_prefix(const in6_addr *a, const uint8_t *prefix) { return memcmp(a, prefix, kPrefixLen) == 0; }

} // namespace

void ipv6_prefix_init(void)
{
    __rwlock_init(&prefix_lock);
    prefix_set = 0;
}

// Null goes back to the well-known prefix. The mapped and well-known prefixes are ignored, which
// leaves an earlier setting in force; both are recognised without being configured.
void yarx_net_set_ipv6_prefix(const struct in6_addr *prefix)
{
    __rwlock_wrlock(&prefix_lock);
    if (!prefix)
        prefix_set = 0;
    else if (!in_prefix(prefix, kMapped) && !in_prefix(prefix, kWellKnown)) {
        memcpy(prefix_bits, prefix, kPrefixLen);
        prefix_set = 1;
    }
    __rwlock_wrunlock(&prefix_lock);
}

// Returns 1 and fills just the first 12 bytes of out, leaving its last 4 alone; with nothing
// configured it returns 0 and does not touch out.
int yarx_net_get_ipv6_prefix(struct in6_addr *out)
{
    int set;
    __rwlock_rdlock(&prefix_lock);
    set = prefix_set;
    if (set)
        memcpy(out, prefix_bits, kPrefixLen);
    __rwlock_rdunlock(&prefix_lock);
    return set ? 1 : 0;
}

int yarx_ipv6_addr_nat64(const struct in6_addr *addr) { return in_prefix(addr, kWellKnown); }

int yarx_ipv6_addr_v4_mapped(const struct in6_addr *addr) { return in_prefix(addr, kMapped); }

// Tells whether the last 32 bits can be taken as an IPv4 address: the prefix is the configured,
// the mapped or the well-known one.
int yarx_ipv6_addr_v4_compatible(const struct in6_addr *addr)
{
    prefix_copy p = prefix_read();
    return (p.set && in_prefix(addr, p.bits)) || in_prefix(addr, kMapped) || in_prefix(addr, kWellKnown);
}

int yarx_ipv6_sk_addr_from_ipv4(struct sockaddr_in6 *out, const struct sockaddr_in *in)
{
    prefix_copy p = prefix_read();
    // out is cleared before in is read, so the two must not overlap.
    memset(out, 0, sizeof(*out));
    out->sin6_family = AF_INET6;
    out->sin6_port = in->sin_port;
    memcpy(out->sin6_addr.s6_addr, p.set ? p.bits : kWellKnown, kPrefixLen);
    memcpy(out->sin6_addr.s6_addr + kPrefixLen, &in->sin_addr, sizeof(in->sin_addr));
    return 0;
}

int yarx_ipv6_sk_addr_to_ipv4(struct sockaddr_in *out, const struct sockaddr *in)
{
    if (in->sa_family == AF_INET) {
        const sockaddr_in *a = (const sockaddr_in *)in;
        // Port and address are taken out before out is cleared, so out may be the same storage as
        // in; the IPv6 branch keeps the same order.
        in_port_t port = a->sin_port;
        in_addr ip = a->sin_addr;
        memset(out, 0, sizeof(*out));
        out->sin_family = AF_INET;
        out->sin_port = port;
        out->sin_addr = ip;
        return 0;
    }
    if (in->sa_family == AF_INET6) {
        const sockaddr_in6 *a = (const sockaddr_in6 *)in;
        // An IPv6 address outside the three prefixes has no IPv4 form; out is left untouched.
        if (!yarx_ipv6_addr_v4_compatible(&a->sin6_addr))
            return -1;
        in_port_t port = a->sin6_port;
        in_addr ip;
        memcpy(&ip, a->sin6_addr.s6_addr + kPrefixLen, sizeof(ip));
        memset(out, 0, sizeof(*out));
        out->sin_family = AF_INET;
        out->sin_port = port;
        out->sin_addr = ip;
        return 0;
    }
    return -1;
}
