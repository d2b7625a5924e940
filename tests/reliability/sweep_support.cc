/*
 * Gives the sweep's paths their queues, loopback sockets, waits and counters. A queue reports its
 * thread id from its init function, and await_asleep polls that thread's state in /proc, so a path
 * can start from a queue that has to be woken. The TCP and UDP makers share one route: a socket
 * with a receive time-out, then a loopback bind. The two fd callbacks add to the Ctx passed as
 * their first extra argument, where a path's checks read the totals.
 */
#include "tests/reliability/sweep_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/reliability/sweep.h"
#include "yarx.h"

namespace sweep {

std::string expect_count(const char *what, int got, int want)
{
    if (got == want)
        return "";
    return std::string(what) + " " + std::to_string(got) + ", not " + std::to_string(want) + " ";
}

int64_t now_ms() { return (int64_t)yarx_tick_now(); }

bool within(int ms, const std::function<bool()> &pred)
{
    int64_t end = now_ms() + ms;
    while (!pred()) {
        // One last look after the deadline, so a condition that came true during the final sleep
        // still counts.
        if (now_ms() >= end)
            return pred();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

static int note_tid(void *arg)
{
    *(uint32_t *)arg = (uint32_t)yarx_thread_self_id();
    return 0;
}

int make_queue(uint32_t flags, const char *name, uint32_t *tid)
{
    return yarx_mpq_create_flags(flags, 0, 1000, name, note_tid, nullptr, tid);
}

// The state letter of /proc/self/task/<tid>/stat, 0 when unreadable.
static char task_state(uint32_t tid)
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    // The thread name sits in parentheses and may hold a ) itself, so the search runs from the
    // end: in "7 (a) b) S 1" the last ) is followed by a space and the state S.
    const char *p = strrchr(buf, ')');
    return p && p[1] == ' ' ? p[2] : 0;
}

bool await_asleep(uint32_t tid)
{
    // Twice in a row: a thread between two steps of its loop is rarely caught sleeping twice.
    return within(1000, [&] {
        if (task_state(tid) != 'S')
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return task_state(tid) == 'S';
    });
}

uint32_t watchdog_tid()
{
    uint32_t found = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        char name[32];
        // The entries . and .. parse to 0 and are skipped.
        uint32_t tid = (uint32_t)strtoul(e->d_name, nullptr, 10);
        if (tid && yarx_thrd_getname(tid, name, sizeof name) == 0 && strcmp(name, "yarx_angel") == 0)
            found = tid;
    }
    if (d)
        closedir(d);
    return found;
}

void end_queue(int &qid)
{
    if (qid > 0)
        yarx_mpq_destroy_wait(qid);
    // Cleared so that a second call on the same variable does nothing.
    qid = -1;
}

static int timed(int s)
{
    timeval tv = {10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

static sockaddr_in loopback()
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static void bind_loopback(int s, sockaddr_in *addr)
{
    *addr = loopback();
    // The port is 0 in the zeroed address, so bind picks a free one and getsockname writes it back
    // for the caller to connect to.
    socklen_t len = sizeof *addr;
    if (bind(s, (sockaddr *)addr, sizeof *addr) != 0 || getsockname(s, (sockaddr *)addr, &len) != 0)
        perror("bind");
}

int udp_socket(sockaddr_in *bound_to)
{
    int s = timed(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    bind_loopback(s, bound_to);
    return s;
}

int tcp_bound(sockaddr_in *addr)
{
    int s = timed(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bind_loopback(s, addr);
    return s;
}

int tcp_listener(int backlog, sockaddr_in *addr)
{
    int l = tcp_bound(addr);
    listen(l, backlog);
    return l;
}

void full_listener(int *listener, int *filler, sockaddr_in *addr)
{
    *listener = tcp_listener(0, addr);
    *filler = timed(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes this handshake without an accept, and the connection then stays queued
    // and takes the one place.
    connect(*filler, (sockaddr *)addr, sizeof *addr);
    // Full only once the filler's handshake is queued.
    pollfd p = {*listener, POLLIN, 0};
    poll(&p, 1, 10000);
}

void stream_pair(int *a, int *b)
{
    int sv[2] = {-1, -1};
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    *a = sv[0];
    *b = timed(sv[1]);
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

int drain(int fd)
{
    char buf[256];
    int total = 0;
    ssize_t n;
    // Ends at 0, when the peer has closed, as well as at -1, when nothing is waiting.
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        total += (int)n;
    return total;
}

int count_data(void *, size_t len, uintptr_t, uintptr_t argv[], void *)
{
    Ctx *c = (Ctx *)argv[0];
    if (len) {
        c->ran++;
        c->bytes += (int)len;
    }
    return 0;
}

int count_event(intptr_t, int event, uintptr_t, uintptr_t argv[])
{
    Ctx *c = (Ctx *)argv[0];
    c->events++;
    c->last_event = event;
    return 0;
}

bool close_handle(int &fd)
{
    // Asked before closing, as the answer decides which close to use and is still returned once fd
    // is -1.
    bool registered = yarx_mpq_fd_arg(fd, 0, nullptr) == 0;
    if (registered)
        yarx_close(fd);
    else
        close(fd);
    fd = -1;
    return registered;
}

} // namespace sweep
