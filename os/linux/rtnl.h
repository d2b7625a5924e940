// rtnetlink reads through libmnl: the default route of each family from one
// RTM_GETROUTE dump, and the links from one RTM_GETLINK dump. Nothing here
// keeps state; each read opens its own socket, so any thread may call.
#pragma once

#include <sys/socket.h>

#include <cstdint>

// The default route of one family as the dump gives it.
struct os_rtnl_route {
    int32_t ifindex;
    sockaddr_storage gateway; // always of the route's family; zero address when it has none
};

#define OS_RTNL_V4 0x1
#define OS_RTNL_V6 0x2

// One dump for both families, into out[0] (IPv4) and out[1] (IPv6). A route
// counts when it is in the main table, unicast, with a zero-length
// destination; per family the lowest metric wins, the first among equals,
// and a metric of 0xFFFFFFFF never does. A multipath route gives its first
// hop; an IPv6 link-local gateway carries the interface as its scope id.
// The families found (OS_RTNL_V4 | OS_RTNL_V6), or a negated errno when the
// dump fails.
int os_rtnl_default_routes(os_rtnl_route out[2]);

// IANA interface type of a link type (ARPHRD_*): 6 Ethernet, 24 loopback,
// 23 PPP, 71 802.11, 131 tunnels (tun and wireguard included), else 1.
int32_t os_iana_if_type(unsigned arphrd);

typedef void (*os_rtnl_link_fn)(void *arg, int32_t ifindex, const char *name, int32_t iana_type);

// One dump of the links: fn for each, with the kernel's name. 0, or a
// negated errno (the links reported before the failure stay reported).
int os_rtnl_links(os_rtnl_link_fn fn, void *arg);
