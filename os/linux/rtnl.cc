// The route and link dumps over rtnetlink.
#include "os/linux/rtnl.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <linux/if_arp.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace {

// The kernel sizes dump messages by the reader's buffer: one size throughout.
constexpr size_t kDumpBuf = 8192;

uint32_t dump_seq;

// Sends one dump request of type (its family header of hdr_len bytes zeroed:
// every family) and runs cb over every message until the dump is done.
int dump(uint16_t type, size_t hdr_len, mnl_cb_t cb, void *data)
{
    mnl_socket *nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!nl)
        return -errno;
    int r = 0;
    alignas(nlmsghdr) char buf[kDumpBuf];
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = __atomic_add_fetch(&dump_seq, 1, __ATOMIC_RELAXED);
    mnl_nlmsg_put_extra_header(nlh, hdr_len);
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0 || mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
        r = -errno;
        mnl_socket_close(nl);
        return r;
    }
    uint32_t seq = nlh->nlmsg_seq, portid = mnl_socket_get_portid(nl);
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        int run = n < 0 ? MNL_CB_ERROR : mnl_cb_run(buf, (size_t)n, seq, portid, cb, data);
        if (run == MNL_CB_ERROR)
            r = -errno;
        if (run <= MNL_CB_STOP)
            break;
    }
    mnl_socket_close(nl);
    return r;
}

struct attr_table {
    const nlattr **tb;
    uint16_t max;
};

int keep_attr(const nlattr *a, void *data)
{
    attr_table *t = (attr_table *)data;
    uint16_t type = mnl_attr_get_type(a);
    if (type <= t->max)
        t->tb[type] = a;
    return MNL_CB_OK;
}

uint32_t u32_or(const nlattr *a, uint32_t fallback)
{
    return a && mnl_attr_validate(a, MNL_TYPE_U32) == 0 ? mnl_attr_get_u32(a) : fallback;
}

/* ---- default routes ---- */

struct route_pick {
    os_rtnl_route *out;
    uint32_t metric[2];
    int found;
};

// A multipath route's first hop: its interface, and its gateway when it has one.
void first_hop(const nlattr *mp, int32_t *ifindex, const nlattr **gw)
{
    const rtnexthop *nh = (const rtnexthop *)mnl_attr_get_payload(mp);
    size_t len = mnl_attr_get_payload_len(mp);
    if (len < sizeof(*nh) || nh->rtnh_len < RTNH_LENGTH(0) || nh->rtnh_len > len)
        return;
    *ifindex = nh->rtnh_ifindex;
    const nlattr *tb[RTA_MAX + 1] = {};
    attr_table t = {tb, RTA_MAX};
    mnl_attr_parse_payload(RTNH_DATA(nh), nh->rtnh_len - RTNH_LENGTH(0), keep_attr, &t);
    *gw = tb[RTA_GATEWAY];
}

void fill_route(os_rtnl_route *o, int family, int32_t ifindex, const nlattr *gw)
{
    memset(o, 0, sizeof(*o));
    o->ifindex = ifindex;
    size_t len = gw ? mnl_attr_get_payload_len(gw) : 0;
    if (family == AF_INET) {
        sockaddr_in *a = (sockaddr_in *)&o->gateway;
        a->sin_family = AF_INET;
        if (len == sizeof(a->sin_addr))
            memcpy(&a->sin_addr, mnl_attr_get_payload(gw), len);
        return;
    }
    sockaddr_in6 *a = (sockaddr_in6 *)&o->gateway;
    a->sin6_family = AF_INET6;
    if (len == sizeof(a->sin6_addr))
        memcpy(&a->sin6_addr, mnl_attr_get_payload(gw), len);
    if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr))
        a->sin6_scope_id = (uint32_t)ifindex;
}

int route_msg(const nlmsghdr *nlh, void *data)
{
    route_pick *p = (route_pick *)data;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg))
        return MNL_CB_OK;
    const rtmsg *rm = (const rtmsg *)mnl_nlmsg_get_payload(nlh);
    int slot = rm->rtm_family == AF_INET ? 0 : rm->rtm_family == AF_INET6 ? 1 : -1;
    if (slot < 0 || rm->rtm_dst_len != 0 || rm->rtm_type != RTN_UNICAST)
        return MNL_CB_OK;
    const nlattr *tb[RTA_MAX + 1] = {};
    attr_table t = {tb, RTA_MAX};
    mnl_attr_parse(nlh, sizeof(*rm), keep_attr, &t);
    if (u32_or(tb[RTA_TABLE], rm->rtm_table) != RT_TABLE_MAIN)
        return MNL_CB_OK;
    // Only a strictly lower metric replaces: the first among equals stays,
    // and 0xFFFFFFFF (the start) is never taken.
    uint32_t metric = u32_or(tb[RTA_PRIORITY], 0);
    if (metric >= p->metric[slot])
        return MNL_CB_OK;
    int32_t ifindex = (int32_t)u32_or(tb[RTA_OIF], 0);
    const nlattr *gw = tb[RTA_GATEWAY];
    if (tb[RTA_MULTIPATH])
        first_hop(tb[RTA_MULTIPATH], &ifindex, &gw);
    fill_route(&p->out[slot], rm->rtm_family, ifindex, gw);
    p->metric[slot] = metric;
    p->found |= slot ? OS_RTNL_V6 : OS_RTNL_V4;
    return MNL_CB_OK;
}

/* ---- links ---- */

struct link_walk {
    os_rtnl_link_fn fn;
    void *arg;
};

int link_msg(const nlmsghdr *nlh, void *data)
{
    link_walk *w = (link_walk *)data;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg))
        return MNL_CB_OK;
    const ifinfomsg *ifi = (const ifinfomsg *)mnl_nlmsg_get_payload(nlh);
    const nlattr *tb[IFLA_MAX + 1] = {};
    attr_table t = {tb, IFLA_MAX};
    mnl_attr_parse(nlh, sizeof(*ifi), keep_attr, &t);
    const nlattr *name = tb[IFLA_IFNAME];
    bool named = name && mnl_attr_validate(name, MNL_TYPE_NUL_STRING) == 0;
    w->fn(w->arg, ifi->ifi_index, named ? mnl_attr_get_str(name) : "", os_iana_if_type(ifi->ifi_type));
    return MNL_CB_OK;
}

} // namespace

int os_rtnl_default_routes(os_rtnl_route out[2])
{
    route_pick p = {out, {0xFFFFFFFFu, 0xFFFFFFFFu}, 0};
    int r = dump(RTM_GETROUTE, sizeof(rtmsg), route_msg, &p);
    return r < 0 ? r : p.found;
}

int32_t os_iana_if_type(unsigned arphrd)
{
    switch (arphrd) {
    case ARPHRD_ETHER:
        return 6;
    case ARPHRD_LOOPBACK:
        return 24;
    case ARPHRD_PPP:
        return 23;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return 71;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE:
        return 131;
    default:
        return 1;
    }
}

int os_rtnl_links(os_rtnl_link_fn fn, void *arg)
{
    link_walk w = {fn, arg};
    return dump(RTM_GETLINK, sizeof(ifinfomsg), link_msg, &w);
}
