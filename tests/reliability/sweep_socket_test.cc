// Sweep paths: connecting (completed, and timed out at a listener that never
// answers) and sending on sockets attached to a sleeping I/O queue.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/reliability/sweep.h"
#include "tests/reliability/sweep_support.h"
#include "yarx.h"

namespace sweep {
namespace {

// The paths wait for it to sleep once their fd is set up.
void socket_queue(Ctx &c)
{
    c.q = make_queue(YARX_MPQ_IOCP, "sw-sockets", &c.q_tid);
}

// A socket attached without input, to connect.
void connecting_setup(Ctx &c, bool answered)
{
    socket_queue(c);
    if (answered)
        c.listener = tcp_listener(4, &c.to);
    else
        full_listener(&c.listener, &c.filler, &c.to);
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    yarx_mpq_add_stream_socket(c.q, c.fd, 0, 1024, nullptr, count_data, count_event, 1, (uintptr_t)&c);
    await_asleep(c.q_tid);
}

void socket_teardown(Ctx &c)
{
    c.registered = close_handle(c.fd);
    c.bytes += c.peer >= 0 ? drain(c.peer) : 0;
    close_fd(c.peer);
    close_fd(c.filler);
    close_fd(c.listener);
    end_queue(c.q);
}

Path connect_path(const char *name, bool answered)
{
    Path p;
    p.name = name;
    p.setup = [answered](Ctx &c) { connecting_setup(c, answered); };
    p.act = [answered](Ctx &c) {
        return (int64_t)yarx_mpq_connect(c.fd, (sockaddr *)&c.to, sizeof c.to, answered ? 10000 : 50);
    };
    int outcome = answered ? YARX_FD_WRITABLE : -ETIMEDOUT;
    p.effect = [outcome](Ctx &c) { return c.last_event == outcome; };
    p.teardown = socket_teardown;
    p.check = [outcome](Ctx &c, bool ok) {
        return expect_count("events", c.events, ok) + expect_count("outcome", c.last_event, ok ? outcome : 0);
    };
    return p;
}

// An attached socket whose peer reads what is sent.
Path send_path(const char *name, bool datagram)
{
    Path p;
    p.name = name;
    p.setup = [datagram](Ctx &c) {
        socket_queue(c);
        uintptr_t a = (uintptr_t)&c;
        if (datagram) {
            sockaddr_in mine;
            c.fd = udp_socket(&mine);
            c.peer = udp_socket(&c.to);
            yarx_mpq_add_dgram_socket(c.q, c.fd, 2048, count_data, count_event, 1, a);
        } else {
            stream_pair(&c.fd, &c.peer);
            yarx_mpq_add_stream_socket(c.q, c.fd, 1, 1024, nullptr, count_data, count_event, 1, a);
        }
        await_asleep(c.q_tid);
    };
    p.act = [datagram](Ctx &c) {
        if (datagram)
            return yarx_sendto(c.fd, "ping", 4, 0, (sockaddr *)&c.to, sizeof c.to);
        return yarx_send(c.fd, "ping", 4, 0);
    };
    p.effect = [](Ctx &c) {
        c.bytes += drain(c.peer);
        return c.bytes == 4;
    };
    p.teardown = socket_teardown;
    p.check = [](Ctx &c, bool ok) { return expect_count("bytes received", c.bytes, ok ? 4 : 0); };
    return p;
}

// A stream send larger than the socket takes at once: the rest is kept and
// follows. Refused, either nothing went, or a part went and the rest could
// not be kept: the stream ends there and the event op hears ENOMEM.
const int kPartial = 256 << 10;

Path partial_send_path()
{
    Path p;
    p.name = "send_partial";
    p.setup = [](Ctx &c) {
        socket_queue(c);
        stream_pair(&c.fd, &c.peer);
        int small = 4096;
        setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        yarx_mpq_add_stream_socket(c.q, c.fd, 1, 1024, nullptr, count_data, count_event, 1, (uintptr_t)&c);
        await_asleep(c.q_tid);
    };
    p.act = [](Ctx &c) {
        static const std::vector<char> big(kPartial, 'p');
        return yarx_send(c.fd, big.data(), big.size(), 0);
    };
    p.effect = [](Ctx &c) {
        c.bytes += drain(c.peer);
        return c.bytes == kPartial;
    };
    p.teardown = socket_teardown;
    p.check = [](Ctx &c, bool ok) {
        if (ok || c.bytes == 0)
            return expect_count("bytes received", c.bytes, ok ? kPartial : 0) +
                   expect_count("failures reported", c.last_event < 0, 0);
        return expect_count("a part, not all", c.bytes < kPartial, 1) +
               expect_count("ENOMEM reported", c.last_event == -ENOMEM, 1);
    };
    return p;
}

std::vector<Path> socket_paths()
{
    return {connect_path("connect", true), connect_path("connect_timeout", false), send_path("send", false),
            send_path("sendto", true), partial_send_path()};
}

INSTANTIATE_TEST_SUITE_P(Socket, Sweep, ::testing::ValuesIn(cases_of(socket_paths())), case_name);

} // namespace
} // namespace sweep
