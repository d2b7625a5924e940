// The Boost.Asio side: io_context threads under a work guard, asio::post,
// steady_timer, and TCP/UDP sockets with completion handlers.
// Boost 1.74's coroutine header uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common.h"

namespace bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

// An io_context run by one thread until the guard goes; the thread sits on
// loop slot `slot` with --pin.
struct Loop {
    // Members are destroyed in reverse order, so io outlives both the guard and the thread object
    // that use it.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    // Declared last, because the thread starts inside the constructor and calls io.run() at once:
    // io and the guard must exist by then.
    std::thread th;

    // Without the guard made beforehand, run() could find no work and return before the first
    // post.
    explicit Loop(int slot = 0)
        : th([this, slot] {
              pin_slot(slot);
              io.run();
          })
    {
    }
    ~Loop()
    {
        // Dropping the guard lets run() return once nothing is pending. Handlers already queued
        // still run first, and a wait still armed on a timer or socket holds up the join until it
        // ends.
        guard.reset();
        th.join();
    }
    // Runs fn on the loop thread and returns when it has run.
    void on_loop(const std::function<void()> &fn)
    {
        // The state lives on the caller's stack, which works because the caller blocks until the
        // handler is through. Calling this from the loop thread itself would block forever, as
        // that thread would wait for its own next turn.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        asio::post(io, [&] {
            fn();
            std::lock_guard<std::mutex> g(m);
            done = true;
            // Notified with the mutex held, so the waiter cannot return and destroy cv while
            // notify_one is still using it.
            cv.notify_one();
        });
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done; });
    }
};

// Posts numbered calls from the given number of producers to one loop. In a bounded run each
// producer calls b.take() before it posts, and the sink carries a pointer to the same Bound for
// the consuming side.
void calls(const char *metric, int producers, bool bounded)
{
    Loop L;
    CallSink sink;
    Bound b;
    b.max = P.bound;
    if (bounded)
        sink.bound = &b;
    sink.target = P.calls;
    double rate = run_producers(producers, &sink, [&](uintptr_t i) {
        if (bounded)
            b.take();
        // The handler copies the sink's address and i, since it runs after this lambda has
        // returned.
        asio::post(L.io, [s = &sink, i] { consume(s, i); });
    });
    emit(metric, rate, "calls/s", true);
}

// Loop k runs only the handlers for sinks[k], so the consumers share no sink between loop threads.
void fanout()
{
    std::vector<std::unique_ptr<Loop>> loops;
    CallSink sinks[FANOUT];
    for (int k = 0; k < FANOUT; k++)
        loops.push_back(std::make_unique<Loop>(k));
    double rate = run_fanout(sinks, [&](int k, uintptr_t i) {
        asio::post(loops[(size_t)k]->io, [s = &sinks[k], i] { consume(s, i); });
    });
    emit("fanout_8x8", rate, "calls/s", true);
}

void low_rate()
{
    Loop L;
    CallSink sink;
    run_low_rate(&sink, [&](uintptr_t i) { asio::post(L.io, [s = &sink, i] { consume(s, i); }); });
}

void wake()
{
    Loop L;
    run_wake([&](WakeSink *w) { asio::post(L.io, [w] { wake_hit(w); }); });
}

// Idle io_contexts, each run by its thread under a work guard, after one call ran.
void idle_queues()
{
    std::vector<std::unique_ptr<Loop>> loops;
    run_idle_mem(
        "idle_queue_mem",
        [&](long) {
            loops.push_back(std::make_unique<Loop>());
            // Returns only after the new thread has run a handler, so each loop is truly up, not
            // merely created, when the callback ends.
            loops.back()->on_loop([] {});
        },
        [&] { loops.clear(); });
}

// The calling thread posts one handler and sleeps until it has run, so each round trip holds two
// thread wake-ups at most and one call in flight.
void roundtrip()
{
    Loop L;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    pin_slot(PIN_SENDERS);
    run_roundtrips([&] {
        {
            std::lock_guard<std::mutex> g(m);
            // Cleared before the post. Left true from the previous round, it would let the wait
            // below return without the handler having run.
            done = false;
        }
        asio::post(L.io, [&] {
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done; });
    });
}

// ---- timers ----

// Each timer is allocated as it is armed and deleted by its handler, as
// yarx's timers are killed by their callbacks.
void timer_fire()
{
    // These plain counters need no lock, as the handlers that change them all run on the one loop
    // thread. n must be at least 1, since only a timer's handler sets done.
    long n = P.timers, fired = 0;
    uint64_t cpu0 = 0, cpu_end = 0;
    double arm_ns = 0;
    Flag done;
    Loop L;
    // Arming all timers inside one handler keeps the loop busy, so no timer's handler can run
    // until cpu0 is read. The firing cost therefore holds no arming, even for timers that fell due
    // meanwhile.
    L.on_loop([&] {
        double t0 = now_s();
        for (long i = 0; i < n; i++) {
            asio::steady_timer *t = new asio::steady_timer(L.io);
            t->expires_after(std::chrono::milliseconds(timer_delay_ms(i)));
            t->async_wait([&, t](const error_code &ec) {
                // The wait is over by the time its handler runs, so the timer can go here. The
                // handler uses only ec and the captured outer variables afterwards.
                delete t;
                if (!ec && ++fired == n) {
                    cpu_end = thread_cpu_ns();
                    done.set();
                }
            });
        }
        // Wall time per timer: 0.05 s for 100,000 timers gives 500 ns.
        arm_ns = (now_s() - t0) * 1e9 / (double)n;
        cpu0 = thread_cpu_ns();
    });
    done.wait();
    emit("timer_arm", arm_ns, "ns/timer", false);
    // CPU time of the loop thread rather than wall time, so the sleep until the timers fall due is
    // not counted.
    emit("timer_fire", (double)(cpu_end - cpu0) / (double)n, "ns/timer", false);
}

// Runs two passes on the loop thread, first with a new timer per operation, then with one timer
// used again and again. batch() issues, on_aborted() counts and moves from one pass to the next,
// and done is set after the second.
struct CancelState {
    Loop *L = nullptr;
    long issued = 0, completed = 0;
    double t0 = 0, new_ns = 0, reuse_ns = 0;
    std::unique_ptr<asio::steady_timer> reuse;
    Flag done;

    void on_aborted(bool reuse_pass)
    {
        // Each cancelled wait gives exactly one handler call, so the pass is over when the count
        // reaches the number of operations.
        if (++completed != P.timer_ops)
            return;
        if (!reuse_pass) {
            new_ns = (now_s() - t0) * 1e9 / (double)P.timer_ops;
            reuse = std::make_unique<asio::steady_timer>(L->io);
            // Both counters start again from zero before batch(true), which would otherwise find
            // everything issued and do nothing.
            issued = completed = 0;
            t0 = now_s();
            batch(true);
        } else {
            reuse_ns = (now_s() - t0) * 1e9 / (double)P.timer_ops;
            done.set();
        }
    }
    // Arm and cancel 1024 timers; the aborted handlers run on the next turns,
    // before the posted continuation.
    void batch(bool reuse_pass)
    {
        // With 2,500 operations the batches end at 1024, 2048 and 2500, so the last one holds 452.
        long end = std::min(P.timer_ops, issued + 1024);
        for (; issued < end; issued++) {
            // Delays run from 1000 to 2023 ms, far enough ahead that the cancel comes before the
            // expiry.
            auto d = std::chrono::milliseconds(1000 + (issued & 1023));
            if (reuse_pass) {
                reuse->expires_after(d);
                reuse->async_wait([this](const error_code &) { on_aborted(true); });
                // cancel() queues the handler with an error and does not call it here, so
                // on_aborted() never runs inside this loop.
                reuse->cancel();
            } else {
                // The timer dies at the end of this block while its handler is still queued. That
                // works because the handler captures only this, not the timer.
                asio::steady_timer t(L->io);
                t.expires_after(d);
                t.async_wait([this](const error_code &) { on_aborted(false); });
                t.cancel();
            }
        }
        if (issued < P.timer_ops)
            asio::post(L->io, [this, reuse_pass] { batch(reuse_pass); });
    }
};

void timer_cancel()
{
    CancelState s;
    std::deque<asio::steady_timer> background;
    Loop L;
    s.L = &L;
    L.on_loop([&] {
        for (long i = 0; i < P.timer_background; i++) {
            background.emplace_back(L.io);
            // An hour and more ahead, 7 ms apart (number 1000 is due after 3,607,000 ms), so they
            // stay armed and the measured timers are added to and removed from a filled timer
            // queue.
            background.back().expires_after(std::chrono::milliseconds(3600000 + i * 7));
            background.back().async_wait([](const error_code &) {});
        }
        s.t0 = now_s();
        s.batch(false);
    });
    s.done.wait();
    emit("timer_arm_cancel_new", s.new_ns, "ns/op", false);
    emit("timer_arm_cancel_reuse", s.reuse_ns, "ns/op", false);
    // Both kinds of timer belong to L.io, yet they are declared before L and would outlive it.
    // Clearing them here avoids that, and it also ends the hour-long waits that would keep run()
    // going and the loop's destructor waiting in join.
    L.on_loop([&] {
        background.clear();
        s.reuse.reset();
    });
}

// ---- TCP on loopback: a server io_context thread and a client one ----

struct Tcp {
    bool bulk = false;
    // The contexts come before the acceptor and sockets, so they are built first and destroyed
    // last. Neither has a work guard: each run() ends when its side has no operation left.
    asio::io_context sio, cio;
    // Port 0 lets the system pick a free port, which tcp_run reads back with local_endpoint(). The
    // acceptor is already listening after this line.
    tcp::acceptor acc{sio, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::socket ssock{sio}, csock{cio};
    std::array<char, 65536> sbuf, cbuf;
    std::vector<char> chunk = std::vector<char>(65536, 'x');
    std::array<char, 64> ping;
    long rts = 0;
    // The server thread writes received and t_srv_end, the client thread sent, rts, t0 and
    // t_cli_end. The results are read only after both threads are joined.
    uint64_t total = 0, sent = 0, received = 0;
    double t0 = 0, t_cli_end = 0, t_srv_end = 0, deadline = 0;

    // Server side. One operation is pending at a time: in echo mode the next read starts only
    // after the write is done, so sbuf is not overwritten while it is being sent.
    void sread()
    {
        ssock.async_read_some(asio::buffer(sbuf), [this](const error_code &ec, size_t n) {
            if (ec) {
                // The client's close arrives here as an error. If the deadline cut a bulk run
                // short of total, this is where its end time is taken.
                if (!t_srv_end)
                    t_srv_end = now_s();
                ssock.close();
                return;
            }
            if (bulk) {
                received += n;
                // The clock stops at the first read that reaches total, but reading goes on until
                // the client closes.
                if (received >= total && !t_srv_end)
                    t_srv_end = now_s();
                sread();
                return;
            }
            asio::async_write(ssock, asio::buffer(sbuf.data(), n), [this](const error_code &ec, size_t) {
                if (ec)
                    ssock.close();
                else
                    sread();
            });
        });
    }
    void cping()
    {
        asio::async_write(csock, asio::buffer(ping), [](const error_code &, size_t) {});
    }
    void cread()
    {
        // async_read completes only with all 64 bytes in, so an echo that arrives in pieces counts
        // as one round trip.
        asio::async_read(csock, asio::buffer(cbuf.data(), 64), [this](const error_code &ec, size_t) {
            if (ec) {
                csock.close();
                return;
            }
            if (++rts >= P.pingpong || now_s() > deadline) {
                t_cli_end = now_s();
                // Closing leaves the client context without work, and the server sees the end of
                // the stream and closes too, so both run() calls return.
                csock.close();
                return;
            }
            cread();
            cping();
        });
    }
    void bwrite()
    {
        asio::async_write(csock, asio::buffer(chunk), [this](const error_code &ec, size_t n) {
            if (ec) {
                csock.close();
                return;
            }
            sent += n;
            // Starting the next write from the handler keeps one chunk in flight. total is a whole
            // number of MiB, 16 chunks each, so an uncut run sends exactly total bytes.
            if (sent < total && now_s() < deadline) {
                bwrite();
            } else {
                error_code ignored;
                // Ends the sending direction after the data already written, so the server reads
                // the rest before it sees the end of the stream.
                csock.shutdown(tcp::socket::shutdown_send, ignored);
                csock.close(ignored);
            }
        });
    }
};

void tcp_run(bool bulk)
{
    // The handlers keep a raw pointer to this object, so it must live until both threads are
    // joined.
    auto B = std::make_unique<Tcp>();
    B->bulk = bulk;
    // Cast before the shift, so 4096 MiB and more fit. 1 MiB becomes 1,048,576 bytes.
    B->total = (uint64_t)P.bulk_mib << 20;
    B->ping.fill('p');
    B->acc.async_accept(B->ssock, [b = B.get()](const error_code &ec) {
        if (ec) {
            std::fprintf(stderr, "asio accept: %s\n", ec.message().c_str());
            std::exit(1);
        }
        b->acc.close();
        b->ssock.set_option(tcp::no_delay(true));
        b->sread();
    });
    B->csock.async_connect(B->acc.local_endpoint(), [b = B.get()](const error_code &ec) {
        if (ec) {
            std::fprintf(stderr, "asio connect: %s\n", ec.message().c_str());
            std::exit(1);
        }
        b->csock.set_option(tcp::no_delay(true));
        b->t0 = now_s();
        b->deadline = b->t0 + (double)P.max_secs;
        if (b->bulk) {
            b->bwrite();
        } else {
            b->cread();
            b->cping();
        }
    });
    // Started after the accept and the connect are queued, because run() returns at once on a
    // context without work.
    std::thread srv([&] {
        pin_slot(0);
        B->sio.run();
    });
    std::thread cli([&] {
        pin_slot(1);
        B->cio.run();
    });
    cli.join();
    srv.join();
    // Bulk is timed from the client's connect to the server's last needed byte, ping-pong wholly
    // on the client.
    if (bulk)
        emit("tcp_bulk", (double)B->received / (B->t_srv_end - B->t0) / 1048576.0, "MiB/s", true);
    else
        emit("tcp_pingpong", (double)B->rts / (B->t_cli_end - B->t0), "rt/s", true);
}

// ---- UDP on loopback: 64-byte echo, one datagram in flight ----

struct Udp {
    asio::io_context sio, cio;
    udp::socket ssock{sio, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    udp::socket csock{cio, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    udp::endpoint server_ep, sender, from;
    asio::steady_timer retx{cio};
    std::array<char, 2048> sbuf, cbuf;
    std::array<char, 64> ping;
    uint64_t seq = 0;
    long rts = 0, last_check = -1, resent = 0;
    double t0 = 0, t_end = 0, deadline = 0;
    bool finished = false;

    void srecv()
    {
        // sender receives the datagram's origin and is then the echo's destination. As the next
        // receive waits for the send to complete, neither it nor sbuf changes in between.
        ssock.async_receive_from(asio::buffer(sbuf), sender, [this](const error_code &ec, size_t n) {
            if (ec)
                return;
            ssock.async_send_to(asio::buffer(sbuf.data(), n), sender, [this](const error_code &ec, size_t) {
                if (!ec)
                    srecv();
            });
        });
    }
    void cping()
    {
        // The sequence number fills the first 8 of the 64 bytes, so crecv() can tell which
        // datagram an echo answers.
        std::memcpy(ping.data(), &seq, sizeof seq);
        csock.async_send_to(asio::buffer(ping), server_ep, [](const error_code &, size_t) {});
    }
    void finish()
    {
        // Closing and cancelling remove the last work of cio. The flag covers handlers already
        // queued with success, which would otherwise start new operations.
        finished = true;
        t_end = now_s();
        error_code ignored;
        csock.close(ignored);
        retx.cancel();
    }
    void crecv()
    {
        csock.async_receive_from(asio::buffer(cbuf), from, [this](const error_code &ec, size_t n) {
            if (ec || finished)
                return;
            uint64_t s;
            std::memcpy(&s, cbuf.data(), sizeof s);
            // A resend can bring two echoes of one number. The first echo of 5 moves seq to 6, and
            // the second no longer matches, so it is dropped and only the receive is renewed.
            if (n == 64 && s == seq) {
                seq++;
                if (++rts >= P.udp || now_s() > deadline) {
                    finish();
                    return;
                }
                cping();
            }
            crecv();
        });
    }
    // Resends the datagram in flight when no echo came for a whole period.
    void arm_retx()
    {
        retx.expires_after(std::chrono::milliseconds(100));
        retx.async_wait([this](const error_code &ec) {
            if (ec || finished)
                return;
            // Checked here as well, since crecv() looks at the deadline only when a matching echo
            // arrives.
            if (now_s() > deadline) {
                finish();
                return;
            }
            // last_check starts at -1, so the first period never resends. With no echo at all, the
            // check at 100 ms stores 0 and the one at 200 ms finds 0 again and resends.
            if (rts == last_check) {
                resent++;
                cping();
            }
            last_check = rts;
            arm_retx();
        });
    }
};

void udp_run()
{
    auto U = std::make_unique<Udp>();
    U->server_ep = U->ssock.local_endpoint();
    U->ping.fill('u');
    // The first operations are queued before the threads start, so both contexts have work when
    // run() is called.
    U->srecv();
    U->crecv();
    U->t0 = now_s();
    U->deadline = U->t0 + (double)P.max_secs;
    U->arm_retx();
    U->cping();
    std::thread srv([&] {
        pin_slot(0);
        U->sio.run();
    });
    std::thread cli([&] {
        pin_slot(1);
        U->cio.run();
    });
    cli.join();
    // The server always has a receive or send pending and would run on. The close is posted
    // because the socket belongs to the server thread, and the aborted receive ends its run().
    asio::post(U->sio, [u = U.get()] {
        error_code ignored;
        u->ssock.close(ignored);
    });
    srv.join();
    if (U->resent)
        std::fprintf(stderr, "asio udp: %ld datagrams resent\n", U->resent);
    emit("udp_echo", (double)U->rts / (U->t_end - U->t0), "rt/s", true);
}

// ---- many connections: a server io_context thread and a client one ----

struct Many;

// A server session: reads into its buffer and writes it back.
struct Echoer {
    // Handlers capture this, so a session must stay at its address. The owning vectors hold
    // unique_ptr, so growing them moves no session.
    tcp::socket sock;
    std::array<char, 16384> buf;
    explicit Echoer(asio::io_context &io) : sock(io) {}
    void read()
    {
        sock.async_read_some(asio::buffer(buf), [this](const error_code &ec, size_t n) {
            if (ec)
                return;
            asio::async_write(sock, asio::buffer(buf.data(), n), [this](const error_code &ec, size_t) {
                if (!ec)
                    read();
            });
        });
    }
};

// A client session with its own read buffer.
struct Client {
    tcp::socket sock;
    std::array<char, 16384> buf;
    Many *M = nullptr;
    // Index of this connection in run->conns.
    long k = 0;
    explicit Client(asio::io_context &io) : sock(io) {}
    void send();
    void read();
};

struct Many {
    // Declared first, so the sockets and the acceptor are destroyed before the contexts they use.
    // The server loop takes slot 0 and the client loop slot 1.
    Loop srv{0}, cli{1};
    tcp::acceptor acc{srv.io};
    tcp::endpoint ep;
    std::vector<std::unique_ptr<Echoer>> accepted;
    std::vector<std::unique_ptr<Client>> clients;
    // Counted up on the loop threads, up on the server's and conn on the client's, and awaited by
    // the thread that sets up the connections.
    std::atomic<long> up{0}, conn{0};
    // Null while connections are only opened or idle. It is set on the client loop, where read()
    // and send() look at it.
    EchoRun *run = nullptr;

    void accept()
    {
        // The session is made before its connection arrives, so the vector holds one more entry
        // than there are connections. Closing the acceptor ends the chain through ec.
        accepted.push_back(std::make_unique<Echoer>(srv.io));
        Echoer *e = accepted.back().get();
        acc.async_accept(e->sock, [this, e](const error_code &ec) {
            if (ec)
                return;
            e->read();
            up.fetch_add(1);
            up.notify_all();
            accept();
        });
    }
};

void Client::send()
{
    EchoConn *c = &M->run->conns[(size_t)k];
    // When next() has no further message, the whole run is finished, not just this connection.
    if (!c->next()) {
        M->run->finish(true);
        return;
    }
    asio::async_write(sock, asio::buffer(c->buf.data(), c->msg), [](const error_code &ec, size_t) {
        if (ec)
            std::fprintf(stderr, "asio echo write: %s\n", ec.message().c_str());
    });
}

void Client::read()
{
    sock.async_read_some(asio::buffer(buf), [this](const error_code &ec, size_t n) {
        // Without a run, as with idle connections, a closed socket just ends the reading. With
        // one, the error finishes the run as failed.
        if (ec || !M->run) {
            if (M->run)
                M->run->finish(false);
            return;
        }
        // A negative result fails the run, a positive one sends the next message, and zero only
        // reads on.
        int r = M->run->conns[(size_t)k].check(buf.data(), n);
        if (r < 0) {
            M->run->finish(false);
            return;
        }
        if (r > 0)
            send();
        read();
    });
}

void wait_count(std::atomic<long> &a, long n)
{
    for (long v = a.load(); v < n; v = a.load())
        a.wait(v);
}

void many_connect(Many *M, long n)
{
    M->srv.on_loop([&] {
        tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
        M->acc.open(at.protocol());
        M->acc.bind(at);
        M->acc.listen(4096);
        M->ep = M->acc.local_endpoint();
        M->accepted.reserve((size_t)n + 1);
        M->accept();
    });
    // Connects in batches of 256. For n = 600 the server count is awaited at 256, 512 and 600, so
    // pending connections stay far below the backlog of 4096.
    for (long k = 0; k < n; k += 256) {
        M->cli.on_loop([&] {
            for (long j = k; j < std::min(n, k + 256); j++) {
                M->clients.push_back(std::make_unique<Client>(M->cli.io));
                Client *c = M->clients.back().get();
                c->M = M;
                c->k = j;
                // Copies M and c, because the handler runs after the enclosing lambda and its
                // locals are gone.
                c->sock.async_connect(M->ep, [M, c](const error_code &ec) {
                    if (ec) {
                        std::fprintf(stderr, "asio connect: %s\n", ec.message().c_str());
                        std::exit(1);
                    }
                    c->read();
                    M->conn.fetch_add(1);
                    M->conn.notify_all();
                });
            }
        });
        wait_count(M->up, std::min(n, k + 256)); // within the listen backlog
    }
    // The server may have accepted everything before the client's own connect handlers have run,
    // so the client side is awaited separately.
    wait_count(M->conn, n);
}

void many_close(Many *M)
{
    // Each side's sockets are closed on their own loop, since a socket must not be used from two
    // threads at once.
    M->cli.on_loop([&] {
        for (auto &c : M->clients) {
            error_code ignored;
            c->sock.close(ignored);
        }
    });
    M->srv.on_loop([&] {
        error_code ignored;
        M->acc.close(ignored);
        for (auto &e : M->accepted)
            e->sock.close(ignored);
    });
    M->cli.on_loop([] {}); // the aborted handlers have run
    M->srv.on_loop([] {});
}

void tcp_echo_many()
{
    raise_fd_limit();
    auto M = std::make_unique<Many>();
    // Destroyed before M, so many_close() must have finished first: the reads it aborts still
    // reach this object through M->run.
    EchoRun run;
    many_connect(M.get(), P.conns);
    M->cli.on_loop([&] {
        M->run = &run;
        run.t0 = now_s();
        for (auto &c : M->clients)
            c->send();
    });
    run.done.wait();
    // An empty turn on the client loop: the handler that set done has returned before the results
    // are read.
    M->cli.on_loop([] {});
    run.report();
    many_close(M.get());
}

void idle_conns()
{
    raise_fd_limit();
    long before = rss_now_kb();
    auto M = std::make_unique<Many>();
    many_connect(M.get(), P.idle);
    // Taken while all connections are open. Client and server share the process, so the figure
    // holds both ends, their read buffers and a share of the two loops.
    emit("idle_conn_mem", (double)(rss_now_kb() - before) / (double)P.idle, "KiB", false);
    many_close(M.get());
}

} // namespace

// Runs the named group and returns 0, or returns 2 without running anything if the name is
// unknown. Group and metric names can differ: timer_fire emits both timer_arm and timer_fire.
int run_asio(const std::string &g)
{
    if (g == "calls_1p")
        calls("calls_1p", 1, false);
    else if (g == "calls_4p")
        calls("calls_4p", 4, false);
    else if (g == "calls_1p_max10k")
        calls("calls_1p_max10k", 1, true);
    else if (g == "calls_4p_max10k")
        calls("calls_4p_max10k", 4, true);
    else if (g == "fanout")
        fanout();
    else if (g == "low_rate")
        low_rate();
    else if (g == "wake")
        wake();
    else if (g == "idle_queue")
        idle_queues();
    else if (g == "tcp_echo_4000")
        tcp_echo_many();
    else if (g == "idle_conn")
        idle_conns();
    else if (g == "roundtrip")
        roundtrip();
    else if (g == "timer_fire")
        timer_fire();
    else if (g == "timer_cancel")
        timer_cancel();
    else if (g == "tcp_pingpong")
        tcp_run(false);
    else if (g == "tcp_bulk")
        tcp_run(true);
    else if (g == "udp_echo")
        udp_run();
    else
        return 2;
    return 0;
}

} // namespace bench
