// Reading the default routes, and naming their interfaces, in a namespace
// of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if_arp.h>

#include <map>
#include <string>
#include <vector>

#include "os/linux/rtnl.h"
#include "tests/net/route_helpers.h"
#include "tests/support/netns.h"

namespace {

using netns::sh;

// Empties what the previous case left behind. "table all" also reaches routes outside the main
// table, such as the one in table 100, and "exact" confines the flush to default routes, so the
// prefix route of one case needs a line of its own.
void flush_default_routes()
{
    ASSERT_TRUE(sh("ip -4 route flush exact 0/0 table all"));
    ASSERT_TRUE(sh("ip -6 route flush exact ::/0 table all"));
    ASSERT_TRUE(sh("ip -4 route flush 198.51.100.0/24"));
}

// Which route of each family the table gives, unsubscribed (interfaces by index).
TEST(RouteRead, ChoosesTheMainUnicastDefaultWithTheLowestMetric)
{
    NETNS_RUN();
    const std::string none = "-";
    // The cases share one namespace and run in order, each from flushed routes. The expected texts
    // use the index form because no subscription has filled the interface table. In the unicast
    // case the unreachable route has the better metric, 5 against 50, and must still lose.
    struct Case {
        const char *what;
        std::vector<const char *> cmds;
        std::string v4, v6; // the route's text, or none
    } cases[] = {
        {"no route", {}, none, none},
        {"one IPv4 default", {"ip route add default via 192.0.2.1"}, route_text("IPv4", "v0", "192.0.2.1", false),
         none},
        {"metrics 25 and 10 give 10",
         {"ip route add default via 192.0.2.1 metric 25", "ip route add default via 192.0.2.3 metric 10"},
         route_text("IPv4", "v0", "192.0.2.3", false), none},
        {"the first among equal metrics",
         {"ip route add default via 192.0.2.1 metric 10", "ip route append default via 192.0.2.3 metric 10"},
         route_text("IPv4", "v0", "192.0.2.1", false), none},
        {"metric 0xFFFFFFFF is never taken", {"ip route add default via 192.0.2.1 metric 4294967295"}, none, none},
        {"another table is not the main one", {"ip route add default via 192.0.2.1 table 100"}, none, none},
        {"only unicast counts",
         {"ip route add unreachable default metric 5", "ip route add default via 192.0.2.1 metric 50"},
         route_text("IPv4", "v0", "192.0.2.1", false), none},
        {"a destination with a prefix is no default", {"ip route add 198.51.100.0/24 via 192.0.2.1"}, none, none},
        {"multipath gives its first hop",
         {"ip route add default nexthop via 192.0.2.1 nexthop via 192.0.2.3"},
         route_text("IPv4", "v0", "192.0.2.1", false), none},
        {"no gateway is the zero address", {"ip route add default dev v0"}, route_text("IPv4", "v0", "0.0.0.0", false),
         none},
        {"an IPv6 default", {"ip -6 route add default via 2001:db8::1"}, none,
         route_text("IPv6", "v0", "2001:db8::1", false)},
        {"IPv6 metrics 300 and 100 give 100",
         {"ip -6 route add default via 2001:db8::1 metric 300", "ip -6 route add default via 2001:db8::3 metric 100"},
         none, route_text("IPv6", "v0", "2001:db8::3", false)},
        {"both families",
         {"ip route add default via 192.0.2.1", "ip -6 route add default via fe80::1 dev v0"},
         route_text("IPv4", "v0", "192.0.2.1", false), route_text("IPv6", "v0", "fe80::1", false)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        flush_default_routes();
        for (const char *cmd : c.cmds)
            ASSERT_TRUE(sh(cmd));
        def_rt d;
        // Filled with bytes that are not zero, so a family without a route passes as invalid only
        // if the call itself clears its entry.
        memset(&d, 0x5a, sizeof d);
        int n = yarx_get_default_rt(&d);
        char buf[256];
        // Each comparison counts as 0 or 1, so the sum is the number of families with a route: 2
        // in the last case, 0 in the first.
        EXPECT_EQ(n, (c.v4 != none) + (c.v6 != none));
        EXPECT_EQ(yarx_rt_valid(&d.ipv4) ? std::string(yarx_rt_str(&d.ipv4, buf, sizeof buf)) : none, c.v4);
        EXPECT_EQ(yarx_rt_valid(&d.ipv6) ? std::string(yarx_rt_str(&d.ipv6, buf, sizeof buf)) : none, c.v6);
    }
}

// The family of a gateway is the route's; a link-local one names its link.
TEST(RouteRead, GatewaysCarryTheirFamilyAndALinkLocalScope)
{
    NETNS_RUN();
    ASSERT_TRUE(sh("ip route add default dev v0"));
    ASSERT_TRUE(sh("ip -6 route add default via fe80::1 dev v0"));
    def_rt d;
    ASSERT_EQ(yarx_get_default_rt(&d), 2);
    // Both pointers look into d, so after the second yarx_get_default_rt they show the new result
    // without being taken again.
    const sockaddr_in *g4 = (const sockaddr_in *)&d.ipv4.gateway;
    const sockaddr_in6 *g6 = (const sockaddr_in6 *)&d.ipv6.gateway;
    EXPECT_EQ(g4->sin_family, AF_INET);
    EXPECT_EQ(g4->sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(g6->sin6_family, AF_INET6);
    // An fe80:: address means something only on one link, so the scope has to be the index of v0.
    // The global gateway set next must bring it back to 0, which shows that no old scope is left
    // in d.
    EXPECT_EQ(g6->sin6_scope_id, (uint32_t)index_of("v0"));
    EXPECT_EQ(d.ipv4.cellnet, 0);
    EXPECT_EQ(d.ipv6.cellnet, 0);

    ASSERT_TRUE(sh("ip -6 route replace default via 2001:db8::1"));
    ASSERT_EQ(yarx_get_default_rt(&d), 2);
    EXPECT_EQ(g6->sin6_scope_id, 0u) << "a global gateway has no scope";
}

TEST(RouteRead, LinkTypesMapToIanaInterfaceTypes)
{
    // Several kernel types share one result: both 802.11 kinds give 71, and the tunnel kinds, with
    // ARPHRD_NONE, give 131. InfiniBand and CAN stand for types without a mapping of their own and
    // give 1. Nothing here touches the network, so no namespace is needed.
    struct Case {
        unsigned arphrd;
        int iana;
    } cases[] = {
        {ARPHRD_ETHER, 6},      {ARPHRD_LOOPBACK, 24}, {ARPHRD_PPP, 23},    {ARPHRD_IEEE80211, 71},
        {ARPHRD_IEEE80211_RADIOTAP, 71}, {ARPHRD_TUNNEL, 131}, {ARPHRD_SIT, 131}, {ARPHRD_IPGRE, 131},
        {ARPHRD_NONE, 131},     {ARPHRD_INFINIBAND, 1}, {ARPHRD_CAN, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(os_iana_if_type(c.arphrd), c.iana) << c.arphrd;
}

// The link dump names each link as the kernel does, with its type.
TEST(RouteRead, LinkDumpGivesNamesAndTypes)
{
    NETNS_RUN();
    // A tun device has no link-layer header and shows as ARPHRD_NONE, which is expected as 131
    // below. It is the fourth link, beside lo, v0 and v1.
    ASSERT_TRUE(sh("ip tuntap add t0 mode tun"));
    std::map<std::string, std::pair<int, int>> links; // name: index, type
    // It captures nothing, so it can be passed as a plain function pointer, and the map comes in
    // through arg. The map's key is a string of its own, so it does not depend on name after the
    // call.
    auto add = [](void *arg, int32_t ifindex, const char *name, int32_t type) {
        (*(std::map<std::string, std::pair<int, int>> *)arg)[name] = {ifindex, type};
    };
    ASSERT_EQ(os_rtnl_links(add, &links), 0);
    // An exact count, so a link that the table below does not list would fail here.
    EXPECT_EQ(links.size(), 4u);
    struct Want {
        const char *name;
        int type;
    } want[] = {{"lo", 24}, {"v0", 6}, {"v1", 6}, {"t0", 131}};
    for (const Want &w : want) {
        // Asked before the lookups, because operator[] would insert a missing name with index 0
        // and type 0 and blur the failure.
        ASSERT_TRUE(links.count(w.name)) << w.name;
        EXPECT_EQ(links[w.name].first, index_of(w.name)) << w.name;
        EXPECT_EQ(links[w.name].second, w.type) << w.name;
    }
}

} // namespace
