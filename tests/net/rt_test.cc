// Route records: validity, comparison and texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "yarx.h"

namespace {

// A route on interface ifindex via the address text (family from the text).
rt route(int ifindex, const char *gw, const char *name = nullptr, int type = -1)
{
    // The initialised record supplies the fields that are not set below, such as a cellnet of 0.
    // The gateway's family is left to the address parser.
    def_rt d;
    yarx_init_def_rt(&d);
    rt r = d.ipv4;
    r.ifindex = ifindex;
    r.iftype = type;
    // Without a name the index in decimal is used, so route(12, ...) is called "12". The temporary
    // string lives until snprintf returns.
    snprintf(r.ifname, sizeof r.ifname, "%s", name ? name : std::to_string(ifindex).c_str());
    EXPECT_GT(yarx_ip_sk_addr_from_string((sockaddr *)&r.gateway, gw, 0), 0) << gw;
    return r;
}

TEST(RtRecord, InitEmptiesEveryFieldAndInvalidateOnlyIndexAndFamily)
{
    def_rt d;
    // Filling the pair with 0x5a first means a field that init forgets shows up as garbage instead
    // of passing as a lucky zero.
    memset(&d, 0x5a, sizeof d);
    yarx_init_def_rt(&d);
    for (const rt *r : {&d.ipv4, &d.ipv6}) {
        EXPECT_EQ(r->ifindex, -1);
        EXPECT_EQ(r->iftype, -1);
        EXPECT_STREQ(r->ifname, "");
        EXPECT_EQ(r->cellnet, 0);
        EXPECT_EQ(r->gateway.ss_family, 0);
    }
    EXPECT_FALSE(yarx_def_rt_valid(&d));

    d.ipv4 = route(3, "192.0.2.1", "eth0", 6);
    d.ipv6 = route(3, "2001:db8::1", "eth0", 6);
    EXPECT_TRUE(yarx_rt_valid(&d.ipv4));
    EXPECT_TRUE(yarx_rt_valid(&d.ipv6));
    // Invalidating resets only what validity depends on; type and name must survive it, which is
    // why both routes were given 6 and "eth0" above.
    yarx_invalidate_def_rt(&d);
    for (const rt *r : {&d.ipv4, &d.ipv6}) {
        EXPECT_EQ(r->ifindex, -1);
        EXPECT_EQ(r->gateway.ss_family, 0);
        EXPECT_EQ(r->iftype, 6);
        EXPECT_STREQ(r->ifname, "eth0");
    }
    rt one = route(4, "192.0.2.1");
    yarx_invalidate_rt(&one);
    EXPECT_FALSE(yarx_rt_valid(&one));
    EXPECT_STREQ(one.ifname, "4");
}

TEST(RtRecord, ValidNeedsAnIndexAndAnIpGateway)
{
    // Index 0 is a valid interface while -1 is not, and an index alone is not enough: family 0 or
    // AF_UNIX makes the route invalid.
    struct Case {
        int ifindex;
        int family;
        int valid;
    } cases[] = {
        {0, AF_INET, 1}, {7, AF_INET6, 1}, {-1, AF_INET, 0}, {3, 0, 0}, {3, AF_UNIX, 0},
    };
    for (const Case &c : cases) {
        rt r = route(1, "192.0.2.1");
        r.ifindex = c.ifindex;
        r.gateway.ss_family = (sa_family_t)c.family;
        EXPECT_EQ(yarx_rt_valid(&r), c.valid) << c.ifindex << "/" << c.family;
        // The route goes into the ipv6 slot whatever its family, with ipv4 left empty, so the
        // pair's answer has to come from this one slot.
        def_rt d;
        yarx_init_def_rt(&d);
        d.ipv6 = r;
        EXPECT_EQ(yarx_def_rt_valid(&d), c.valid);
    }
}

TEST(RtRecord, SameComparesIndexTypeAndGatewayAddressOnly)
{
    rt base = route(2, "192.0.2.1", "a", 6);
    struct Case {
        const char *what;
        rt other;
        int same;
    } cases[] = {
        {"itself", base, 1},
        {"other name", route(2, "192.0.2.1", "b", 6), 1},
        {"other index", route(3, "192.0.2.1", "a", 6), 0},
        {"other type", route(2, "192.0.2.1", "a", 71), 0},
        {"other gateway", route(2, "192.0.2.9", "a", 6), 0},
        {"other family", route(2, "2001:db8::1", "a", 6), 0},
    };
    for (Case &c : cases)
        EXPECT_EQ(yarx_same_rt(&base, &c.other), c.same) << c.what;
    // Port and cellnet are not part of the comparison, so a change to either still counts as the
    // same route.
    rt ported = base, cell = base;
    ((sockaddr_in *)&ported.gateway)->sin_port = htons(80);
    cell.cellnet = 1;
    EXPECT_EQ(yarx_same_rt(&base, &ported), 1);
    EXPECT_EQ(yarx_same_rt(&base, &cell), 1);

    // Two invalid routes are the same whatever else they hold.
    rt a = route(5, "192.0.2.1", "x", 6), b = route(9, "2001:db8::7", "y", 24);
    a.ifindex = -1;
    b.ifindex = -3;
    EXPECT_EQ(yarx_same_rt(&a, &b), 1);

    def_rt d1, d2;
    yarx_init_def_rt(&d1);
    yarx_init_def_rt(&d2);
    d1.ipv4 = d2.ipv4 = base;
    EXPECT_EQ(yarx_same_def_rt(&d1, &d2), 1);
    // One pair now has a valid IPv6 route and the other an empty one. The equal IPv4 halves must
    // not hide that.
    d2.ipv6 = route(2, "2001:db8::1");
    EXPECT_EQ(yarx_same_def_rt(&d1, &d2), 0);
}

TEST(RtRecord, RouteText)
{
    // The bracket holds index, name, type and cellnet. The first row has neither name nor type,
    // hence 12 twice and then -1.
    struct Case {
        rt r;
        const char *text;
    } cases[] = {
        {route(12, "192.168.1.1"), "IPv4: [(12,12,-1,cellnet:0)->192.168.1.1]"},
        {route(3, "2001:db8::1", "v0", 6), "IPv6: [(3,v0,6,cellnet:0)->2001:db8::1]"},
        {route(0, "0.0.0.0", "lo", 24), "IPv4: [(0,lo,24,cellnet:0)->0.0.0.0]"},
    };
    for (const Case &c : cases) {
        char buf[200];
        EXPECT_EQ(yarx_rt_str(&c.r, buf, sizeof buf), buf);
        EXPECT_STREQ(buf, c.text);
    }
    rt bad = route(4, "192.0.2.1");
    bad.ifindex = -1;
    // For an invalid route the fixed text is returned instead of the buffer, so callers must use
    // the return value.
    char untouched[8] = "keep";
    EXPECT_STREQ(yarx_rt_str(&bad, untouched, sizeof untouched), "<EMPTY RT>");
    EXPECT_STREQ(untouched, "keep");
}

TEST(RtRecord, DefaultRoutesText)
{
    rt v4 = route(2, "192.0.2.1", "v0", 6), v6 = route(2, "2001:db8::1", "v0", 6);
    const std::string t4 = "IPv4: [(2,v0,6,cellnet:0)->192.0.2.1]", t6 = "IPv6: [(2,v0,6,cellnet:0)->2001:db8::1]";
    struct Case {
        bool has4, has6;
        std::string text;
    } cases[] = {{true, true, t4 + "; " + t6}, {true, false, t4}, {false, true, t6}};
    for (const Case &c : cases) {
        def_rt d;
        yarx_init_def_rt(&d);
        if (c.has4)
            d.ipv4 = v4;
        if (c.has6)
            d.ipv6 = v6;
        char buf[200];
        EXPECT_EQ(yarx_def_rt_str(&d, buf, sizeof buf), buf);
        EXPECT_EQ(std::string(buf), c.text);
    }
    def_rt empty;
    yarx_init_def_rt(&empty);
    // Unlike the single route's text, the empty pair's text also empties the caller's buffer, so
    // old content has to be replaced here.
    char buf[16] = "stale";
    EXPECT_STREQ(yarx_def_rt_str(&empty, buf, sizeof buf), "<EMPTY DEF_RT>");
    EXPECT_STREQ(buf, "") << "the buffer is cleared";
}

// Texts are cut at the room given, and nothing is written past it.
TEST(RtRecord, ShortBuffersAreCutNeverOverrun)
{
    def_rt d;
    yarx_init_def_rt(&d);
    d.ipv4 = route(2, "192.0.2.1", "v0", 6);
    d.ipv6 = route(2, "2001:db8::1", "v0", 6);
    char whole[200];
    const std::string def_text = yarx_def_rt_str(&d, whole, sizeof whole);
    const std::string rt_text = yarx_rt_str(&d.ipv4, whole, sizeof whole);
    size_t first = rt_text.size();
    // The sizes sit around the join of the two texts. With a 37-character IPv4 text, size 38 just
    // holds it and its terminator, 39 adds the semicolon and 40 the space.
    for (size_t size : {(size_t)0, (size_t)1, (size_t)10, first - 1, first, first + 1, first + 2, first + 3,
                        def_text.size(), def_text.size() + 1}) {
        char buf[256];
        // The byte at buf[size] is the guard: it must still be '#' after the call. With size 0
        // that is the very first byte, so nothing at all may be written.
        memset(buf, '#', sizeof buf);
        yarx_def_rt_str(&d, buf, size);
        EXPECT_EQ(buf[size], '#') << "def_rt, size " << size;
        if (size) {
            EXPECT_EQ(std::string(buf), def_text.substr(0, size - 1)) << size;
        }
        memset(buf, '#', sizeof buf);
        yarx_rt_str(&d.ipv4, buf, size);
        EXPECT_EQ(buf[size], '#') << "rt, size " << size;
        if (size) {
            EXPECT_EQ(std::string(buf), rt_text.substr(0, size - 1)) << size;
        }
    }
}

} // namespace
