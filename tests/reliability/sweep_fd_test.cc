// Sweep paths: attaching fds and sockets to a sleeping I/O queue. Input
// waits on each before the attach, so an attach that took must deliver it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/reliability/sweep.h"
#include "tests/reliability/sweep_support.h"
#include "yarx.h"

namespace sweep {
namespace {

// An accept record starts with the accepted socket, which is the host's.
int count_accept(void *data, size_t len, uintptr_t, uintptr_t argv[], void *)
{
    intptr_t s;
    memcpy(&s, data, sizeof s);
    close((int)s);
    ((Ctx *)argv[0])->ran++;
    return 0;
}

enum Kind { PIPE, DGRAM, STREAM, LISTEN };

// The fd under test with "ping" waiting on it (a listener gets its client after the attach).
void make_fd(Ctx &c, Kind k)
{
    sockaddr_in addr;
    switch (k) {
    case PIPE: {
        int p[2];
        pipe2(p, O_CLOEXEC);
        c.fd = p[0];
        c.peer = p[1];
        write(c.peer, "ping", 4);
        break;
    }
    case DGRAM:
        c.fd = udp_socket(&addr);
        c.peer = udp_socket(&c.to);
        sendto(c.peer, "ping", 4, 0, (sockaddr *)&addr, sizeof addr);
        break;
    case STREAM:
        stream_pair(&c.fd, &c.peer);
        send(c.peer, "ping", 4, 0);
        break;
    case LISTEN:
        c.fd = tcp_bound(&c.to);
        break;
    }
}

int attach(Ctx &c, Kind k)
{
    uintptr_t a = (uintptr_t)&c;
    switch (k) {
    case PIPE:
        return yarx_mpq_add_fd(c.q, c.fd, 1, 1024, YARX_FD_DEFAULT_READ, nullptr, nullptr, count_data, count_event, 1,
                               a);
    case DGRAM:
        return yarx_mpq_add_dgram_socket(c.q, c.fd, 2048, count_data, count_event, 1, a);
    case STREAM:
        return yarx_mpq_add_stream_socket(c.q, c.fd, 1, 1024, nullptr, count_data, count_event, 1, a);
    default:
        int r = yarx_mpq_add_listen_socket(c.q, c.fd, 4, count_accept, count_event, 1, a);
        if (r == 0) {
            c.peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect(c.peer, (sockaddr *)&c.to, sizeof c.to);
        }
        return r;
    }
}

Path attach_path(const char *name, Kind k)
{
    Path p;
    p.name = name;
    p.setup = [k](Ctx &c) {
        make_fd(c, k);
        c.q = make_queue(YARX_MPQ_IOCP, "sw-fds", &c.q_tid);
        await_asleep(c.q_tid);
    };
    p.act = [k](Ctx &c) { return (int64_t)attach(c, k); };
    p.effect = [k](Ctx &c) { return k == LISTEN ? c.ran == 1 : c.bytes == 4; };
    // A failed attach sleeps a second before it returns.
    p.act_ms = 2500;
    p.teardown = [](Ctx &c) {
        c.registered = close_handle(c.fd);
        close_fd(c.peer);
        end_queue(c.q);
    };
    p.check = [k](Ctx &c, bool ok) {
        std::string input =
            k == LISTEN ? expect_count("accepts", c.ran, ok) : expect_count("bytes", c.bytes, ok ? 4 : 0);
        return input + expect_count("registered", c.registered, ok);
    };
    return p;
}

std::vector<Path> fd_paths()
{
    return {attach_path("add_fd_pipe", PIPE), attach_path("add_dgram_socket", DGRAM),
            attach_path("add_stream_socket", STREAM), attach_path("add_listen_socket", LISTEN)};
}

INSTANTIATE_TEST_SUITE_P(Fd, Sweep, ::testing::ValuesIn(cases_of(fd_paths())), case_name);

} // namespace
} // namespace sweep
