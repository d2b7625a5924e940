// The change watch: the socket, its wait and its stop word.
#include "os/linux/rtnl_watch.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr unsigned kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
constexpr size_t kMsgBuf = 8192;
// A storm must not keep the waiter from reporting: it reports after this
// many reads and finds the rest at its next wait.
constexpr int kDrainMax = 256;

bool out_of_resources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Reads what is queued: 1 when anything was (or was lost), 0 when nothing,
// or a negated errno.
int drain(mnl_socket *nl)
{
    alignas(nlmsghdr) char buf[kMsgBuf];
    int changed = 0;
    for (int i = 0; i < kDrainMax; i++) {
        ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
        if (n >= 0 || errno == ENOBUFS || errno == ENOSPC) // ENOBUFS: overrun; ENOSPC: cut message
            changed = 1;
        else if (errno == EAGAIN)
            return changed;
        else if (errno != EINTR)
            return -errno;
    }
    return changed;
}

} // namespace

int os_rtnl_watch_open(os_rtnl_watch *w)
{
    w->nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!w->nl)
        return out_of_resources(errno) ? -errno : -ENOSYS;
    if (mnl_socket_bind(w->nl, kGroups, MNL_SOCKET_AUTOPID) < 0) {
        mnl_socket_close(w->nl);
        return -EINVAL;
    }
    w->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->stop_fd < 0) {
        int e = errno;
        mnl_socket_close(w->nl);
        return -e;
    }
    return 0;
}

int os_rtnl_watch_wait(os_rtnl_watch *w)
{
    for (;;) {
        pollfd p[2] = {{mnl_socket_get_fd(w->nl), POLLIN, 0}, {w->stop_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (p[1].revents)
            return 0;
        int r = drain(w->nl);
        if (r != 0)
            return r;
    }
}

void os_rtnl_watch_stop(os_rtnl_watch *w)
{
    uint64_t one = 1;
    ssize_t r;
    do
        r = write(w->stop_fd, &one, sizeof one);
    while (r < 0 && errno == EINTR);
}

void os_rtnl_watch_close(os_rtnl_watch *w)
{
    mnl_socket_close(w->nl);
    close(w->stop_fd);
    w->nl = nullptr;
    w->stop_fd = -1;
}
