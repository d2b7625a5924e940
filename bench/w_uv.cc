// The libuv side. Cross-thread calls use the usual pattern: a mutex-locked
// queue plus uv_async_send, drained in the async callback on the loop thread.
#include <uv.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "common.h"

namespace bench {
namespace {

// libuv reports failure as a negative code, so zero and positive results pass. A failure ends the
// whole process, which is why the callers have no path for undoing a half-built loop.
void check(int r, const char *what)
{
    if (r < 0) {
        std::fprintf(stderr, "libuv %s: %s\n", what, uv_strerror(r));
        std::exit(1);
    }
}

// libuv aborts when a handle is closed twice, so the paths that may both close one handle go
// through here. If the handle is already closing, cb is dropped. Like other handle calls, it
// belongs on the loop's own thread, or before that thread starts.
void close_once(void *h, uv_close_cb cb = nullptr)
{
    if (!uv_is_closing((uv_handle_t *)h))
        uv_close((uv_handle_t *)h, cb);
}

// ---- a loop thread with a posted-call queue ----

struct Item {
    // A plain function pointer with two words of argument, so a post allocates nothing of its own
    // apart from the growth of the vector that holds it.
    void (*fn)(void *, uintptr_t);
    void *a;
    uintptr_t b;
};

// An event loop with its own thread. Other threads touch it through post and on_loop; handles on
// the loop are for calls running on its thread. async.data and the thread keep the object's
// address, so it must stay where it was built.
struct CallLoop {
    uv_loop_t loop;
    uv_async_t async;
    std::mutex mu;
    // items is filled by the posting threads under mu. work belongs to drain on the loop thread
    // and is read without the lock. Swapping the two lets both keep their capacity from batch to
    // batch.
    std::vector<Item> items, work;
    // Guarded by mu, like items.
    bool stop = false;
    std::thread th;

    // Set it before the first post: post reads it without a lock.
    Bound *bound = nullptr; // set for the bounded rows

    // The loop thread sits on loop slot `slot` with --pin.
    explicit CallLoop(int slot = 0)
    {
        check(uv_loop_init(&loop), "loop_init");
        check(uv_async_init(&loop, &async, drain), "async_init");
        // Set before the thread starts, because drain finds its CallLoop through this pointer. The
        // async handle is also open by then, so a post made right after construction has something
        // to signal.
        async.data = this;
        th = std::thread([this, slot] {
            pin_slot(slot);
            // uv_run returns when no active or closing handle is left. The open async handle keeps
            // an idle loop running, and a timer or socket left open would hold up the join in the
            // destructor in the same way.
            uv_run(&loop, UV_RUN_DEFAULT);
        });
    }
    // Stopping goes through drain: the flag is set, the loop is woken, and drain runs what was
    // queued before it closes the async handle. Nobody may post once this has begun.
    ~CallLoop()
    {
        {
            std::lock_guard<std::mutex> g(mu);
            stop = true;
        }
        uv_async_send(&async);
        th.join();
    }
    void post(void (*fn)(void *, uintptr_t), void *a, uintptr_t b)
    {
        // The slot is taken before mu is locked. A take that had to wait while holding mu would
        // keep drain from emptying the queue.
        if (bound)
            bound->take();
        {
            std::lock_guard<std::mutex> g(mu);
            items.push_back({fn, a, b});
        }
        // The item must be in the queue before the signal, or the callback could find nothing and
        // no later signal would be due for it.
        uv_async_send(&async);
    }
    // libuv may merge several sends into one callback, so each run takes the whole queue. Three
    // posts before the loop wakes may give one callback: items holds 3, the swap moves them to
    // work, and they run in posting order. Calls posted meanwhile go to items and bring their own
    // signal.
    static void drain(uv_async_t *h)
    {
        CallLoop *c = (CallLoop *)h->data;
        bool stop;
        {
            std::lock_guard<std::mutex> g(c->mu);
            c->work.swap(c->items);
            // Read under the same lock as the swap, so all that was queued before stop was set is
            // in this batch or an earlier one, and runs before the close below.
            stop = c->stop;
        }
        for (const Item &it : c->work)
            it.fn(it.a, it.b);
        // work must be empty before the next swap, or finished calls would be handed back to items
        // and run again.
        c->work.clear();
        if (stop)
            close_once(&c->async);
    }
    // Runs fn on the loop thread and returns when it has run.
    void on_loop(std::function<void()> fn)
    {
        // W lives on the caller's stack, which works because on_loop does not return before done
        // is set. Calling on_loop from the loop thread itself would wait forever, since drain
        // could not go on to run the item.
        struct W {
            std::function<void()> fn;
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        } w;
        w.fn = std::move(fn);
        post(
            [](void *a, uintptr_t) {
                W *w = (W *)a;
                w->fn();
                // The lock is held through the notify. The waiter needs the same lock to leave its
                // wait, so it cannot destroy W while notify_one is still using the condition
                // variable.
                std::lock_guard<std::mutex> g(w->m);
                w->done = true;
                w->cv.notify_one();
            },
            &w, 0);
        std::unique_lock<std::mutex> l(w.m);
        // The predicate covers the case where the call ran before this wait began.
        w.cv.wait(l, [&] { return w.done; });
    }
};

void consume_fn(void *s, uintptr_t v) { consume((CallSink *)s, v); }

void calls(const char *metric, int producers, bool bounded)
{
    CallLoop cl;
    CallSink sink;
    Bound b;
    b.max = P.bound;
    // Both ends get the same Bound: post takes from it for each call, and the sink that consumes
    // the calls holds it too. This happens before the producers start, as post expects.
    if (bounded)
        cl.bound = sink.bound = &b;
    sink.target = P.calls;
    double rate = run_producers(producers, &sink, [&](uintptr_t i) { cl.post(consume_fn, &sink, i); });
    emit(metric, rate, "calls/s", true);
}

// Loop k runs on slot k and feeds sink k alone, so no two loop threads count on the same sink.
void fanout()
{
    std::vector<std::unique_ptr<CallLoop>> loops;
    CallSink sinks[FANOUT];
    for (int k = 0; k < FANOUT; k++)
        loops.push_back(std::make_unique<CallLoop>(k));
    double rate = run_fanout(sinks, [&](int k, uintptr_t i) { loops[(size_t)k]->post(consume_fn, &sinks[k], i); });
    emit("fanout_8x8", rate, "calls/s", true);
}

void low_rate()
{
    CallLoop cl;
    CallSink sink;
    run_low_rate(&sink, [&](uintptr_t i) { cl.post(consume_fn, &sink, i); });
}

void wake()
{
    CallLoop cl;
    run_wake([&](WakeSink *w) { cl.post([](void *w, uintptr_t) { wake_hit((WakeSink *)w); }, w, 0); });
}

// Idle loops, each with its thread and its async handle, after one call ran.
void idle_queues()
{
    std::vector<std::unique_ptr<CallLoop>> loops;
    run_idle_mem(
        "idle_queue_mem",
        [&](long) {
            loops.push_back(std::make_unique<CallLoop>());
            // The empty call returns once it has run on the new thread, so the thread has started
            // and has been through drain before memory is read.
            loops.back()->on_loop([] {});
        },
        [&] { loops.clear(); });
}

// One waiter serves all round trips, so done has to be cleared before each post. Clearing it after
// the post could wipe out a reply that had already come, and the wait would not end.
struct RtWait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

void roundtrip()
{
    CallLoop cl;
    RtWait w;
    pin_slot(PIN_SENDERS);
    run_roundtrips([&] {
        {
            std::lock_guard<std::mutex> g(w.m);
            w.done = false;
        }
        cl.post(
            [](void *a, uintptr_t) {
                RtWait *w = (RtWait *)a;
                // Held through the notify, so that after the last trip w cannot go out of scope
                // while the loop thread is still inside it.
                std::lock_guard<std::mutex> g(w->m);
                w->done = true;
                w->cv.notify_one();
            },
            &w, 0);
        std::unique_lock<std::mutex> l(w.m);
        w.cv.wait(l, [&] { return w.done; });
    });
}

// ---- timers ----

struct FireState {
    // fired and cpu_end are written by the timer callbacks on the loop thread; the caller reads
    // cpu_end after done is set.
    long n = 0, fired = 0;
    uint64_t cpu_end = 0;
    Flag done;
};

// A handle's memory belongs to libuv until its close callback, so this is the earliest place to
// free it.
void free_handle(uv_handle_t *h) { std::free(h); }

// Each timer's handle is allocated as it is armed and closed by its callback
// (freed by the close), as yarx's and Asio's timers are made and let go.
void timer_fire()
{
    FireState s;
    s.n = P.timers;
    CallLoop cl;
    double arm_ns = 0;
    uint64_t cpu0 = 0;
    // Arming runs as one call on the loop thread, so no timer can fire until it has ended. Both
    // CPU readings are taken on that thread, cpu0 after the last timer is armed and cpu_end in the
    // last callback. P.timers must be at least 1, as done is set by a timer callback.
    cl.on_loop([&] {
        double t0 = now_s();
        for (long i = 0; i < s.n; i++) {
            uv_timer_t *t = (uv_timer_t *)std::malloc(sizeof(uv_timer_t));
            uv_timer_init(&cl.loop, t);
            t->data = &s;
            // libuv counts the delay from the loop's cached time, which stands still during this
            // call. The time spent arming therefore does not spread the due times any further.
            uv_timer_start(
                t,
                [](uv_timer_t *t) {
                    FireState *s = (FireState *)t->data;
                    uv_close((uv_handle_t *)t, free_handle);
                    if (++s->fired == s->n) {
                        s->cpu_end = thread_cpu_ns();
                        s->done.set();
                    }
                },
                (uint64_t)timer_delay_ms(i), 0);
        }
        // Mean cost per timer, with its malloc and init: 0.2 s for 1,000,000 timers gives 200 ns.
        arm_ns = (now_s() - t0) * 1e9 / (double)s.n;
        cpu0 = thread_cpu_ns();
    });
    s.done.wait();
    emit("timer_arm", arm_ns, "ns/timer", false);
    emit("timer_fire", (double)(s.cpu_end - cpu0) / (double)s.n, "ns/timer", false);
    cl.on_loop([] {}); // the last closes done
}

// State of a chain that runs wholly on the loop thread: cancel_batch issues timers, cancel_closed
// counts their closes, and the last close runs cancel_reuse, which sets done. The caller reads the
// two results after that.
struct CancelState {
    CallLoop *cl = nullptr;
    uv_idle_t idle;
    uv_timer_t reuse;
    long issued = 0, closed = 0;
    double t0 = 0, new_ns = 0, reuse_ns = 0;
    Flag done;
};

// libuv refuses to start a timer without a callback, so an empty one is passed.
void never_cb(uv_timer_t *) {}

// The reused-timer pass, run on the loop thread once every new timer is closed.
void cancel_reuse(CancelState *s)
{
    uv_timer_t *t = &s->reuse;
    uv_timer_init(&s->cl->loop, t);
    double t0 = now_s();
    for (long i = 0; i < P.timer_ops; i++) {
        // The delay goes through 1000 to 2023 ms: i = 1025 gives 1025 & 1023 = 1, so 1001 ms. The
        // loop thread does not leave this pass before it ends, so no timer can fire in it. A
        // stopped timer can be started again without a new init.
        uv_timer_start(t, never_cb, 1000 + (uint64_t)(i & 1023), 0);
        uv_timer_stop(t);
    }
    s->reuse_ns = (now_s() - t0) * 1e9 / (double)P.timer_ops;
    s->done.set();
}

void cancel_closed(uv_handle_t *h)
{
    CancelState *s = (CancelState *)h->data;
    std::free(h);
    // The clock stops at the last close, not at the last issue, so new_ns includes the closing and
    // freeing. s was read from the handle before the free above.
    if (++s->closed == P.timer_ops) {
        s->new_ns = (now_s() - s->t0) * 1e9 / (double)P.timer_ops;
        cancel_reuse(s);
    }
}

// A new timer each time: init, start, stop, close; closes complete on the
// next loop turn, so the work goes in batches of 1024 per turn.
void cancel_batch(uv_idle_t *idle)
{
    CancelState *s = (CancelState *)idle->data;
    // With 2500 timers the turns issue 1024, 1024 and 452. An active idle handle keeps the loop
    // from sleeping, so the next batch follows without a wait.
    long end = std::min(P.timer_ops, s->issued + 1024);
    for (; s->issued < end; s->issued++) {
        uv_timer_t *t = (uv_timer_t *)std::malloc(sizeof(uv_timer_t));
        uv_timer_init(&s->cl->loop, t);
        t->data = s;
        uv_timer_start(t, never_cb, 1000 + (uint64_t)(s->issued & 1023), 0);
        uv_timer_stop(t);
        uv_close((uv_handle_t *)t, cancel_closed);
    }
    if (s->issued == P.timer_ops)
        uv_idle_stop(idle);
}

void timer_cancel()
{
    // s and background are declared before cl, so cl's destructor joins the loop thread before
    // their memory goes. background gets its full size here and is not resized, because libuv
    // keeps the addresses of the timers in it.
    CancelState s;
    std::vector<uv_timer_t> background((size_t)P.timer_background);
    CallLoop cl;
    s.cl = &cl;
    cl.on_loop([&] {
        for (long i = 0; i < P.timer_background; i++) {
            uv_timer_init(&cl.loop, &background[(size_t)i]);
            // Due in an hour or more, 7 ms apart: number 1000 is due after 3607000 ms. They keep
            // the loop's timer heap filled while the measured timers go in and out.
            uv_timer_start(&background[(size_t)i], never_cb, 3600000 + (uint64_t)i * 7, 0);
        }
        uv_idle_init(&cl.loop, &s.idle);
        s.idle.data = &s;
        s.t0 = now_s();
        uv_idle_start(&s.idle, cancel_batch);
    });
    s.done.wait();
    emit("timer_arm_cancel_new", s.new_ns, "ns/op", false);
    emit("timer_arm_cancel_reuse", s.reuse_ns, "ns/op", false);
    // The background timers are still active and would keep uv_run, and so the join, waiting for
    // them. reuse was initialised by cancel_reuse before done was set, so it can be closed here.
    cl.on_loop([&] {
        for (auto &t : background)
            close_once(&t);
        close_once(&s.idle);
        close_once(&s.reuse);
    });
}

// ---- TCP on loopback: a server loop thread and a client loop thread ----

struct WReq {
    // req has to stay the first member: free_write gets its address and frees the whole block by
    // it. The payload sits in the same block because uv_write does not copy, and it must last
    // until the write's callback.
    uv_write_t req;
    char data[];
};

void free_write(uv_write_t *r, int) { std::free(r); }

// The server thread uses sconn, sbuf, received and t_srv_end; the client thread uses client, cbuf
// and the counters of what it sent and got back. The creating thread sets things up before both
// start and reads the results after both are joined, so nothing is locked.
struct Tcp {
    bool bulk = false;
    uv_loop_t sloop, cloop;
    uv_tcp_t listener, sconn, client;
    uv_connect_t creq;
    // One request is enough for bulk, as the next write starts from the callback of the one
    // before.
    uv_write_t bulk_req;
    char sbuf[65536], cbuf[65536];
    std::vector<char> chunk = std::vector<char>(65536, 'x');
    long rts = 0;
    // Echoed bytes not yet counted as a whole 64-byte message.
    size_t got = 0;
    uint64_t total = 0, sent = 0, received = 0;
    double t0 = 0, t_cli_end = 0, t_srv_end = 0, deadline = 0;
};

// The same buffer serves every read. tcp_sread has counted or copied the bytes before libuv asks
// for a buffer again.
void tcp_alloc_s(uv_handle_t *h, size_t, uv_buf_t *b)
{
    Tcp *B = (Tcp *)h->data;
    *b = uv_buf_init(B->sbuf, sizeof B->sbuf);
}

void tcp_alloc_c(uv_handle_t *h, size_t, uv_buf_t *b)
{
    Tcp *B = (Tcp *)h->data;
    *b = uv_buf_init(B->cbuf, sizeof B->cbuf);
}

void tcp_sread(uv_stream_t *s, ssize_t nread, const uv_buf_t *buf)
{
    Tcp *B = (Tcp *)s->data;
    if (nread < 0) {
        // End of stream, or an error. In bulk the end time is normally set below when total is
        // reached; this covers a client that stopped early at its deadline. Closing sconn lets the
        // server loop end.
        if (!B->t_srv_end)
            B->t_srv_end = now_s();
        close_once(s);
        return;
    }
    // In libuv a read of zero bytes means nothing was there for now, not the end of the stream.
    if (nread == 0)
        return;
    if (B->bulk) {
        B->received += (uint64_t)nread;
        if (B->received >= B->total && !B->t_srv_end)
            B->t_srv_end = now_s();
        return;
    }
    // The echo is copied because sbuf may be filled by the next read before this write is done.
    WReq *w = (WReq *)std::malloc(sizeof(WReq) + (size_t)nread);
    std::memcpy(w->data, buf->base, (size_t)nread);
    uv_buf_t b = uv_buf_init(w->data, (unsigned)nread);
    uv_write(&w->req, s, &b, 1, free_write);
}

void tcp_connection(uv_stream_t *server, int status)
{
    Tcp *B = (Tcp *)server->data;
    check(status, "listen");
    // uv_accept needs a handle already initialised on the listener's own loop.
    uv_tcp_init(&B->sloop, &B->sconn);
    B->sconn.data = B;
    check(uv_accept(server, (uv_stream_t *)&B->sconn), "accept");
    uv_tcp_nodelay(&B->sconn, 1);
    uv_read_start((uv_stream_t *)&B->sconn, tcp_alloc_s, tcp_sread);
    // An open listener would keep the server loop running after the connection had closed.
    close_once(server); // one connection
}

void tcp_ping(Tcp *B)
{
    WReq *w = (WReq *)std::malloc(sizeof(WReq) + 64);
    std::memset(w->data, 'p', 64);
    uv_buf_t b = uv_buf_init(w->data, 64);
    uv_write(&w->req, (uv_stream_t *)&B->client, &b, 1, free_write);
}

void tcp_bulk_write(Tcp *B);

// Each finished write starts the next, so one chunk is in flight at a time. 3 MiB is 3145728
// bytes, or 48 chunks of 65536; the 48th makes sent equal total and the client closes, which the
// server sees as the end of the stream.
void tcp_bulk_written(uv_write_t *r, int status)
{
    Tcp *B = (Tcp *)r->data;
    if (status < 0) {
        close_once(&B->client);
        return;
    }
    B->sent += B->chunk.size();
    if (B->sent < B->total && now_s() < B->deadline)
        tcp_bulk_write(B);
    else
        close_once(&B->client);
}

void tcp_bulk_write(Tcp *B)
{
    uv_buf_t b = uv_buf_init(B->chunk.data(), (unsigned)B->chunk.size());
    B->bulk_req.data = B;
    uv_write(&B->bulk_req, (uv_stream_t *)&B->client, &b, 1, tcp_bulk_written);
}

void tcp_cread(uv_stream_t *s, ssize_t nread, const uv_buf_t *)
{
    Tcp *B = (Tcp *)s->data;
    if (nread < 0) {
        close_once(s);
        return;
    }
    // TCP may deliver an echo in pieces: 40 bytes leave got at 40 and return, 24 more make 64,
    // which counts one round trip and leaves got at 0.
    B->got += (size_t)nread;
    if (B->got < 64)
        return;
    B->got -= 64;
    if (++B->rts >= P.pingpong || now_s() > B->deadline) {
        B->t_cli_end = now_s();
        // Closing the client ends both loops: its own has no handle left, and the server reads the
        // end of the stream.
        close_once(s);
        return;
    }
    tcp_ping(B);
}

void tcp_connected(uv_connect_t *req, int status)
{
    Tcp *B = (Tcp *)req->data;
    check(status, "connect");
    uv_tcp_nodelay(&B->client, 1);
    uv_read_start((uv_stream_t *)&B->client, tcp_alloc_c, tcp_cread);
    // Started after the connect, so connection setup is not in the result.
    B->t0 = now_s();
    B->deadline = B->t0 + (double)P.max_secs;
    if (B->bulk)
        tcp_bulk_write(B);
    else
        tcp_ping(B);
}

void tcp(bool bulk)
{
    auto B = std::make_unique<Tcp>();
    B->bulk = bulk;
    // Cast before the shift, so it is done in 64 bits: 4096 MiB gives 4294967296, which 32 bits
    // could not hold.
    B->total = (uint64_t)P.bulk_mib << 20;
    check(uv_loop_init(&B->sloop), "loop_init");
    check(uv_loop_init(&B->cloop), "loop_init");
    uv_tcp_init(&B->sloop, &B->listener);
    B->listener.data = B.get();
    sockaddr_in addr;
    uv_ip4_addr("127.0.0.1", 0, &addr);
    check(uv_tcp_bind(&B->listener, (const sockaddr *)&addr, 0), "bind");
    check(uv_listen((uv_stream_t *)&B->listener, 16, tcp_connection), "listen");
    int len = sizeof addr;
    // Port 0 let the kernel choose, so the real port is read back into addr for the connect.
    uv_tcp_getsockname(&B->listener, (sockaddr *)&addr, &len);
    uv_tcp_init(&B->cloop, &B->client);
    B->client.data = B.get();
    B->creq.data = B.get();
    check(uv_tcp_connect(&B->creq, &B->client, (const sockaddr *)&addr, tcp_connected), "connect");
    // All handles were set up on this thread while neither loop was running. From here on each
    // loop is touched by its own thread alone.
    std::thread srv([&] {
        pin_slot(0);
        uv_run(&B->sloop, UV_RUN_DEFAULT);
    });
    std::thread cli([&] {
        pin_slot(1);
        uv_run(&B->cloop, UV_RUN_DEFAULT);
    });
    cli.join();
    srv.join();
    if (bulk)
        emit("tcp_bulk", (double)B->received / (B->t_srv_end - B->t0) / 1048576.0, "MiB/s", true);
    else
        emit("tcp_pingpong", (double)B->rts / (B->t_cli_end - B->t0), "rt/s", true);
}

// ---- UDP on loopback: 64-byte echo, one datagram in flight ----

struct UReq {
    uv_udp_send_t req;
    char data[];
};

void free_usend(uv_udp_send_t *r, int) { std::free(r); }

// The client loop owns seq and the counters. UDP has no end of stream, so the server loop is told
// to stop through sstop.
struct Udp {
    uv_loop_t sloop, cloop;
    uv_udp_t sudp, cudp;
    uv_async_t sstop;
    uv_timer_t retx;
    sockaddr_in saddr;
    char sbuf[2048], cbuf[2048];
    uint64_t seq = 0;
    // last_check starts at -1 so the first tick cannot match rts = 0. With no echo at all, the
    // tick at 100 ms stores 0 and the one at 200 ms resends, so a datagram gets at least one whole
    // period.
    long rts = 0, last_check = -1, resent = 0;
    double t0 = 0, t_end = 0, deadline = 0;
    bool finished = false;
};

void udp_alloc_s(uv_handle_t *h, size_t, uv_buf_t *b)
{
    Udp *U = (Udp *)h->data;
    *b = uv_buf_init(U->sbuf, sizeof U->sbuf);
}

void udp_alloc_c(uv_handle_t *h, size_t, uv_buf_t *b)
{
    Udp *U = (Udp *)h->data;
    *b = uv_buf_init(U->cbuf, sizeof U->cbuf);
}

void udp_srecv(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const sockaddr *from, unsigned)
{
    // libuv also calls this with zero bytes and no address when there is nothing more to read;
    // that call and errors must not be echoed.
    if (nread <= 0 || !from)
        return;
    UReq *r = (UReq *)std::malloc(sizeof(UReq) + (size_t)nread);
    std::memcpy(r->data, buf->base, (size_t)nread);
    uv_buf_t b = uv_buf_init(r->data, (unsigned)nread);
    uv_udp_send(&r->req, h, &b, 1, from, free_usend);
}

void udp_ping(Udp *U)
{
    UReq *r = (UReq *)std::malloc(sizeof(UReq) + 64);
    std::memset(r->data, 'u', 64);
    // The number goes in the first 8 bytes. seq moves on when its echo is accepted, so a resend
    // carries the same number.
    std::memcpy(r->data, &U->seq, sizeof U->seq);
    uv_buf_t b = uv_buf_init(r->data, 64);
    uv_udp_send(&r->req, &U->cudp, &b, 1, (const sockaddr *)&U->saddr, free_usend);
}

void udp_finish(Udp *U)
{
    U->finished = true;
    U->t_end = now_s();
    // The socket and the timer are the client loop's only handles, so closing both lets uv_run
    // return.
    close_once(&U->cudp);
    close_once(&U->retx);
}

void udp_crecv(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const sockaddr *, unsigned)
{
    Udp *U = (Udp *)h->data;
    if (U->finished || nread != 64)
        return;
    uint64_t s;
    std::memcpy(&s, buf->base, sizeof s);
    // If number 5 was sent twice, its first echo moves seq to 6 and sends that; the second still
    // says 5 and is dropped. Answering it would put two datagrams in flight.
    if (s != U->seq)
        return; // an echo of a resent datagram
    U->seq++;
    if (++U->rts >= P.udp || now_s() > U->deadline) {
        udp_finish(U);
        return;
    }
    udp_ping(U);
}

// Resends the datagram in flight when no echo came for a whole period.
void udp_retx(uv_timer_t *t)
{
    Udp *U = (Udp *)t->data;
    if (U->finished)
        return;
    // Checked here as well as in udp_crecv, which does not run when no echo arrives.
    if (now_s() > U->deadline) {
        udp_finish(U);
        return;
    }
    if (U->rts == U->last_check) {
        U->resent++;
        udp_ping(U);
    }
    U->last_check = U->rts;
}

void udp()
{
    auto U = std::make_unique<Udp>();
    check(uv_loop_init(&U->sloop), "loop_init");
    check(uv_loop_init(&U->cloop), "loop_init");
    uv_udp_init(&U->sloop, &U->sudp);
    U->sudp.data = U.get();
    uv_ip4_addr("127.0.0.1", 0, &U->saddr);
    check(uv_udp_bind(&U->sudp, (const sockaddr *)&U->saddr, 0), "udp_bind");
    int len = sizeof U->saddr;
    uv_udp_getsockname(&U->sudp, (sockaddr *)&U->saddr, &len);
    check(uv_udp_recv_start(&U->sudp, udp_alloc_s, udp_srecv), "recv_start");
    uv_async_init(&U->sloop, &U->sstop, [](uv_async_t *a) {
        Udp *U = (Udp *)a->data;
        close_once(&U->sudp);
        close_once(a);
    });
    U->sstop.data = U.get();

    uv_udp_init(&U->cloop, &U->cudp);
    U->cudp.data = U.get();
    sockaddr_in any;
    uv_ip4_addr("127.0.0.1", 0, &any);
    check(uv_udp_bind(&U->cudp, (const sockaddr *)&any, 0), "udp_bind");
    check(uv_udp_recv_start(&U->cudp, udp_alloc_c, udp_crecv), "recv_start");
    uv_timer_init(&U->cloop, &U->retx);
    U->retx.data = U.get();
    U->t0 = now_s();
    U->deadline = U->t0 + (double)P.max_secs;
    uv_timer_start(&U->retx, udp_retx, 100, 100);
    // The server socket is already bound, so the kernel can hold this datagram until the server
    // loop runs.
    udp_ping(U.get());

    std::thread srv([&] {
        pin_slot(0);
        uv_run(&U->sloop, UV_RUN_DEFAULT);
    });
    std::thread cli([&] {
        pin_slot(1);
        uv_run(&U->cloop, UV_RUN_DEFAULT);
    });
    cli.join();
    // uv_async_send is the libuv call meant for other threads; the closes themselves happen on the
    // server loop. It is sent after the client has finished, so no awaited echo is cut off.
    uv_async_send(&U->sstop);
    srv.join();
    if (U->resent)
        std::fprintf(stderr, "libuv udp: %ld datagrams resent\n", U->resent);
    emit("udp_echo", (double)U->rts / (U->t_end - U->t0), "rt/s", true);
}

// ---- many connections: a server loop and a client loop ----

struct Many;

// A connection's end with its own read buffer (made with new, not
// make_unique, so the buffer stays untouched until a read, as from malloc).
struct ManyEnd {
    uv_tcp_t tcp;
    uv_connect_t creq;
    Many *M = nullptr;
    long k = 0;
    char buf[16384];
};

// accepted is filled on the server loop and clients on the client loop. The vectors are destroyed
// before the two CallLoops, so many_close has to finish closing the sockets inside them before a
// Many goes away.
struct Many {
    CallLoop srv{0}, cli{1};
    uv_tcp_t listener;
    sockaddr_in addr;
    std::vector<std::unique_ptr<ManyEnd>> accepted, clients;
    std::atomic<long> up{0}, conn{0};
    // Null until the echo run starts; set and read on the client loop.
    EchoRun *run = nullptr;
};

void many_alloc(uv_handle_t *h, size_t, uv_buf_t *b)
{
    ManyEnd *e = (ManyEnd *)h->data;
    *b = uv_buf_init(e->buf, sizeof e->buf);
}

void many_sread(uv_stream_t *s, ssize_t nread, const uv_buf_t *buf)
{
    if (nread < 0) {
        close_once(s);
        return;
    }
    if (nread == 0)
        return;
    WReq *w = (WReq *)std::malloc(sizeof(WReq) + (size_t)nread);
    std::memcpy(w->data, buf->base, (size_t)nread);
    uv_buf_t b = uv_buf_init(w->data, (unsigned)nread);
    uv_write(&w->req, s, &b, 1, free_write);
}

void many_accept(uv_stream_t *server, int status)
{
    Many *M = (Many *)server->data;
    check(status, "listen");
    std::unique_ptr<ManyEnd> e(new ManyEnd);
    e->M = M;
    uv_tcp_init(&M->srv.loop, &e->tcp);
    e->tcp.data = e.get();
    check(uv_accept(server, (uv_stream_t *)&e->tcp), "accept");
    uv_read_start((uv_stream_t *)&e->tcp, many_alloc, many_sread);
    // Moving the pointer leaves the ManyEnd where it is, so the address in tcp.data stays right.
    M->accepted.push_back(std::move(e));
    M->up.fetch_add(1);
    M->up.notify_all();
}

void many_send(ManyEnd *e)
{
    EchoConn *c = &e->M->run->conns[(size_t)e->k];
    // When next() has no further message, this connection reports its part as done.
    if (!c->next()) {
        e->M->run->finish(true);
        return;
    }
    // The previous write's callback may still be due: a request per write.
    uv_write_t *w = (uv_write_t *)std::malloc(sizeof(uv_write_t));
    // libuv reads straight from c->buf. A whole echo has come back before the next message is
    // made, so the earlier bytes have left the buffer even if their callback is still due.
    uv_buf_t b = uv_buf_init((char *)c->buf.data(), (unsigned)c->msg);
    uv_write(w, (uv_stream_t *)&e->tcp, &b, 1, [](uv_write_t *w, int status) {
        if (status < 0)
            std::fprintf(stderr, "libuv echo write: %s\n", uv_strerror(status));
        std::free(w);
    });
}

void many_cread(uv_stream_t *s, ssize_t nread, const uv_buf_t *buf)
{
    ManyEnd *e = (ManyEnd *)s->data;
    if (nread == 0)
        return;
    if (nread < 0 || !e->M->run) {
        if (e->M->run)
            e->M->run->finish(false);
        close_once(s);
        return;
    }
    // A negative result fails the run, zero waits for more bytes, and a positive one sends the
    // next message.
    int r = e->M->run->conns[(size_t)e->k].check(buf->base, (size_t)nread);
    if (r < 0)
        e->M->run->finish(false);
    else if (r > 0)
        many_send(e);
}

void many_connected(uv_connect_t *req, int status)
{
    ManyEnd *e = (ManyEnd *)req->data;
    check(status, "connect");
    uv_read_start((uv_stream_t *)&e->tcp, many_alloc, many_cread);
    e->M->conn.fetch_add(1);
    e->M->conn.notify_all();
}

void wait_count(std::atomic<long> &a, long n)
{
    // wait(v) returns at once if the value is no longer v, so an increment between the load and
    // the wait is not missed. The loop reloads because waking does not mean n was reached.
    for (long v = a.load(); v < n; v = a.load())
        a.wait(v);
}

void many_connect(Many *M, long n)
{
    // Unlike in tcp(), the loops are already running, so the listener is set up on the server's
    // thread. on_loop's wait makes addr ready before a client uses it.
    M->srv.on_loop([&] {
        uv_tcp_init(&M->srv.loop, &M->listener);
        M->listener.data = M;
        uv_ip4_addr("127.0.0.1", 0, &M->addr);
        check(uv_tcp_bind(&M->listener, (const sockaddr *)&M->addr, 0), "bind");
        check(uv_listen((uv_stream_t *)&M->listener, 4096, many_accept), "listen");
        int len = sizeof M->addr;
        uv_tcp_getsockname(&M->listener, (sockaddr *)&M->addr, &len);
    });
    // Done before the first connect, while the server thread is not yet adding to the vector.
    M->accepted.reserve((size_t)n);
    // With n = 600 the batches are 0-255, 256-511 and 512-599, and the waits below are for 256,
    // 512 and 600 accepted connections.
    for (long k = 0; k < n; k += 256) {
        M->cli.on_loop([&] {
            for (long j = k; j < std::min(n, k + 256); j++) {
                std::unique_ptr<ManyEnd> e(new ManyEnd);
                e->M = M;
                e->k = j;
                uv_tcp_init(&M->cli.loop, &e->tcp);
                e->tcp.data = e->creq.data = e.get();
                check(uv_tcp_connect(&e->creq, &e->tcp, (const sockaddr *)&M->addr, many_connected), "connect");
                M->clients.push_back(std::move(e));
            }
        });
        wait_count(M->up, std::min(n, k + 256)); // within the listen backlog
    }
    // The server can accept a connection before the client's connect callback has run, so both
    // counts are awaited.
    wait_count(M->conn, n);
}

void many_close(Many *M)
{
    // uv_walk visits the async handle too. It must stay open, because the calls below and the
    // CallLoop destructor still need it.
    auto close_all = [](uv_handle_t *h, void *async) {
        if (h != async)
            close_once(h);
    };
    M->cli.on_loop([&] { uv_walk(&M->cli.loop, close_all, &M->cli.async); });
    M->srv.on_loop([&] { uv_walk(&M->srv.loop, close_all, &M->srv.async); });
    M->cli.on_loop([] {}); // a turn later: the closes are done
    M->srv.on_loop([] {});
}

void tcp_echo_many()
{
    raise_fd_limit();
    auto M = std::make_unique<Many>();
    EchoRun run;
    many_connect(M.get(), P.conns);
    M->cli.on_loop([&] {
        // Set on the client loop, where many_send and many_cread read it.
        M->run = &run;
        run.t0 = now_s();
        for (auto &e : M->clients)
            many_send(e.get());
    });
    run.done.wait();
    // done may be set from inside a read callback. An empty call on the same thread returns after
    // that callback has, so report() does not run beside it.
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
    // The growth covers both ends of each connection and the two loops: 360000 KiB more for 10000
    // connections gives 36 KiB.
    emit("idle_conn_mem", (double)(rss_now_kb() - before) / (double)P.idle, "KiB", false);
    many_close(M.get());
}

} // namespace

// Runs the row named g and returns 0, or 2 when the name is unknown. A libuv failure found by
// check exits the process instead of coming back here.
int run_uv(const std::string &g)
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
        tcp(false);
    else if (g == "tcp_bulk")
        tcp(true);
    else if (g == "udp_echo")
        udp();
    else
        return 2;
    return 0;
}

} // namespace bench
