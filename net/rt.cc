// Route records: validity, comparison and texts. No state, no lock.
#include <cstring>

#include "lib/format.h"
#include "yarx.h"

static void rt_init(rt *r)
{
    memset(r, 0, sizeof(*r));
    r->ifindex = -1;
    r->iftype = -1;
}

void yarx_init_def_rt(def_rt *routes)
{
    rt_init(&routes->ipv4);
    rt_init(&routes->ipv6);
}

void yarx_invalidate_rt(rt *route)
{
    route->ifindex = -1;
    route->gateway.ss_family = 0;
}

void yarx_invalidate_def_rt(def_rt *routes)
{
    yarx_invalidate_rt(&routes->ipv4);
    yarx_invalidate_rt(&routes->ipv6);
}

int yarx_rt_valid(const rt *route)
{
    int f = route->gateway.ss_family;
    return route->ifindex >= 0 && (f == AF_INET || f == AF_INET6);
}

int yarx_def_rt_valid(const def_rt *routes) { return yarx_rt_valid(&routes->ipv4) || yarx_rt_valid(&routes->ipv6); }

int yarx_same_rt(const rt *a, const rt *b)
{
    if (a->ifindex < 0 && b->ifindex < 0)
        return 1;
    return a->ifindex == b->ifindex && a->iftype == b->iftype &&
           yarx_sk_addr_ip_equal((const sockaddr *)&a->gateway, (const sockaddr *)&b->gateway);
}

int yarx_same_def_rt(const def_rt *a, const def_rt *b)
{
    return yarx_same_rt(&a->ipv4, &b->ipv4) && yarx_same_rt(&a->ipv6, &b->ipv6);
}

// The route's text, cut to size: the length stored.
static int rt_print(const rt *r, char *buf, size_t size)
{
    char gw[64];
    yarx_ip_sk_addr_str((const sockaddr *)&r->gateway, gw, sizeof gw);
    int n = __bounded_print(buf, size, "%s: [(%d,%.63s,%d,cellnet:%d)->%s]",
                            r->gateway.ss_family == AF_INET ? "IPv4" : "IPv6", r->ifindex, r->ifname, r->iftype,
                            r->cellnet, gw);
    return n < 0 ? 0 : n;
}

const char *yarx_rt_str(const rt *route, char *buf, size_t size)
{
    if (!yarx_rt_valid(route))
        return "<EMPTY RT>";
    rt_print(route, buf, size);
    return buf;
}

const char *yarx_def_rt_str(const def_rt *routes, char *buf, size_t size)
{
    if (size)
        memset(buf, 0, size);
    bool v4 = yarx_rt_valid(&routes->ipv4), v6 = yarx_rt_valid(&routes->ipv6);
    if (!v4 && !v6)
        return "<EMPTY DEF_RT>";
    size_t used = v4 ? (size_t)rt_print(&routes->ipv4, buf, size) : 0;
    if (v6) {
        if (v4)
            used += (size_t)__bounded_print(buf + used, size - used, "; ");
        rt_print(&routes->ipv6, buf + used, size - used);
    }
    return buf;
}
