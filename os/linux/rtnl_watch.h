// The change watch over rtnetlink: a NETLINK_ROUTE socket in the IPv4 and
// IPv6 route, address and link groups, which one thread waits on, and a stop
// word another thread sets to end that wait.
//
// Only the waiting thread reads the socket; stop may come from any thread,
// and close only after the waiter has returned for good.
#pragma once

struct mnl_socket;

struct os_rtnl_watch {
    mnl_socket *nl;
    int stop_fd; // an eventfd: readable once stop was asked
};

// 0; -ENOSYS without rtnetlink sockets; -EINVAL when the groups are refused;
// -EMFILE, -ENFILE, -ENOBUFS or -ENOMEM when the system is out of them.
// Messages sent from here on are seen by the next wait.
int os_rtnl_watch_open(os_rtnl_watch *w);
// Blocks until something changed, then reads every message queued: 1 for
// any number of them, or for an overrun that lost some; 0 once stop was
// asked; a negated errno when the socket fails.
int os_rtnl_watch_wait(os_rtnl_watch *w);
void os_rtnl_watch_stop(os_rtnl_watch *w);
void os_rtnl_watch_close(os_rtnl_watch *w);
