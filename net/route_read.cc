// Reading the default routes: the platform's picks, named from the interface
// table.
#include <cstdio>
#include <cstring>

#include "net/netif.h"
#include "net/route.h"
#include "os/linux/rtnl.h"

static void fill(rt *r, const os_rtnl_route *pick)
{
    r->ifindex = pick->ifindex;
    const netif_entry *e = __netif_find(pick->ifindex);
    if (e) {
        r->iftype = e->type;
        snprintf(r->ifname, sizeof r->ifname, "%s", e->name);
    } else {
        r->iftype = -1;
        snprintf(r->ifname, sizeof r->ifname, "%d", pick->ifindex);
    }
    r->cellnet = 0;
    memcpy(&r->gateway, &pick->gateway, sizeof r->gateway);
}

int __route_read(def_rt *out)
{
    yarx_invalidate_def_rt(out);
    os_rtnl_route picks[2];
    int found = os_rtnl_default_routes(picks);
    if (found < 0)
        return 0;
    int n = 0;
    if (found & OS_RTNL_V4) {
        fill(&out->ipv4, &picks[0]);
        n++;
    }
    if (found & OS_RTNL_V6) {
        fill(&out->ipv6, &picks[1]);
        n++;
    }
    return n;
}

int yarx_get_default_rt(def_rt *routes_out)
{
    __route_rdlock();
    int n = __route_read(routes_out);
    __rwlock_rdunlock(&routes.lock);
    return n;
}
