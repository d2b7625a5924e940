/* A small tour of yarx: the main queue, a named worker queue, a periodic
 * timer, calls with a done queue, a reference object, a TCP echo server and
 * client on loopback, and a clean shut-down. What happens is printed by the
 * calls themselves and by the log sink. */
#include <yarx.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

static void sink(int level, const char *format, va_list args)
{
    printf("[yarx %d] ", level);
    vprintf(format, args);
}

static char name_buf[32];
static const char *thread_name(void)
{
    if (yarx_thrd_getname(yarx_thread_self_id(), name_buf, sizeof name_buf) != 0)
        strcpy(name_buf, "host");
    return name_buf;
}

/* ---- a call with a done queue: the work runs on the worker, the answer
 * comes back to the main queue as the second run of the same function ---- */

static void square(const int64_t *tick, void *object, uintptr_t argc, uintptr_t argv[])
{
    (void)tick;
    (void)object;
    (void)argc;
    /* The done queue id tells the two runs apart: it is set while the worker runs the call and -1
       when the answer is delivered. */
    if (yarx_mpq_run_func_done_qid() != -1) {
        /* The result travels in the call's own argument words. The caller must therefore queue two
           words, the second being room for the answer: for 3 the words go out as {3, 0} and reach
           the second run as {3, 9}. */
        argv[1] = argv[0] * argv[0]; /* first run: on the worker */
        printf("  %-10s computes %lu^2\n", thread_name(), (unsigned long)argv[0]);
    } else {
        /* second run: on the done queue, with the first run's words */
        printf("  %-10s receives %lu^2 = %lu\n", thread_name(), (unsigned long)argv[0], (unsigned long)argv[1]);
    }
}

/* ---- a periodic timer on the worker ---- */

static int ticks;
static void on_tick(int timer_id, const int64_t *now_ms, uintptr_t argc, uintptr_t argv[])
{
    (void)argc;
    (void)argv;
    /* Both ticks are milliseconds of the same monotonic clock, so the difference is the time since
       start-up. The count goes up inside this argument list, before the test below. */
    printf("  %-10s timer %#x tick %d at %lld ms\n", thread_name(), (unsigned)timer_id, ++ticks,
           (long long)(*now_ms - (int64_t)yarx_start_tick_ms()));
    if (ticks == 3)
        yarx_mpq_kill_timer(timer_id);
}

static void timer_gone(uintptr_t argc, uintptr_t argv[])
{
    (void)argc;
    (void)argv;
    printf("  %-10s timer destroyed after %d ticks\n", thread_name(), ticks);
}

/* ---- a reference object: queued calls on it run with it read-locked ---- */

struct counter {
    int value;
};

/* Must run under the object's write lock, which yarx_ref_write takes; arg is the owner pointer
   given to yarx_ref_create, here main's counter. */
static void bump(void *arg, uintptr_t argc, uintptr_t argv[])
{
    (void)argc;
    ((struct counter *)arg)->value += (int)argv[0];
}

/* The id comes in as an argument word so that it is known even when the object is gone. main calls
   this once with a live object, which adds 10, and once after the destroy, which leaves the
   counter alone. */
static void on_object(const int64_t *tick, void *object, uintptr_t argc, uintptr_t argv[])
{
    (void)tick;
    (void)argc;
    int id = (int)argv[0];
    printf("  %-10s call on object %#x: locked=%d\n", thread_name(), (unsigned)id, yarx_ref_locked(id));
    /* The mark for a gone object is the pointer value 1, not NULL, so a plain null test would let
       it through. */
    if (object != YARX_INVALID_REFOBJ)
        yarx_ref_write(id, bump, 1, (uintptr_t)10); /* upgrades the call's read lock */
}

/* Does nothing itself: a synchronous call of it returns only once the queue has got this far, so
   work queued there earlier has run. */
static void sync_point(const int64_t *tick, void *object, uintptr_t argc, uintptr_t argv[])
{
    (void)tick;
    (void)object;
    (void)argc;
    (void)argv;
}

/* ---- a TCP echo server and a client on loopback, each on an I/O queue ---- */

static intptr_t echo_conn = -1, client_sock = -1;
/* Counts replies and also ends the wait in tcp_echo, which polls it from another thread; 3 means
   finished, whether by success or failure. */
static volatile int replies;
static const char *messages[] = {"hello", "from", "yarx"};

static int server_data(void *data, size_t len, uintptr_t argc, uintptr_t argv[], void *extra)
{
    (void)argc;
    (void)argv;
    (void)extra;
    if (len == 0) {
        printf("  %-10s the client closed its side\n", thread_name());
        return 0;
    }
    printf("  %-10s echoes \"%.*s\"\n", thread_name(), (int)len, (const char *)data);
    /* The bytes are valid only during this callback, which is enough because yarx_send copies
       whatever it cannot send at once. */
    yarx_send(echo_conn, data, len, 0);
    return 0;
}

static int quiet_event(intptr_t sock, int event, uintptr_t argc, uintptr_t argv[])
{
    (void)argc;
    (void)argv;
    if (event < 0)
        printf("  %-10s socket %ld failed: error %d\n", thread_name(), (long)sock, -event);
    return 0;
}

static int accepted(void *data, size_t len, uintptr_t argc, uintptr_t argv[], void *extra)
{
    (void)argc;
    (void)argv;
    (void)extra;
    char text[64];
    /* The accept record starts with the socket, 8 bytes wide, and the peer's address follows at
       offset 8. */
    memcpy(&echo_conn, data, sizeof echo_conn);
    const struct sockaddr *peer = (const struct sockaddr *)((char *)data + 8);
    printf("  %-10s accepted a connection from %s port %d (record of %zu bytes)\n", thread_name(),
           yarx_ip_sk_addr_str(peer, text, sizeof text), yarx_ip_sk_addr_port(peer), len);
    /* Queue -2 is the calling thread's own, so the connection is served on the same queue as the
       listener. Reading is enabled at once because an accepted socket is already connected. */
    yarx_mpq_add_stream_socket(-2, echo_conn, 1, 4096, NULL, server_data, quiet_event, 0);
    return 0;
}

static void send_message(int i)
{
    /* The terminating NUL is not sent, which is why the receivers print with an explicit length. */
    yarx_send(client_sock, messages[i], strlen(messages[i]), 0);
}

static int client_data(void *data, size_t len, uintptr_t argc, uintptr_t argv[], void *extra)
{
    (void)argc;
    (void)argv;
    (void)extra;
    if (len == 0)
        return 0;
    printf("  %-10s got back \"%.*s\"\n", thread_name(), (int)len, (const char *)data);
    /* The new count is also the index of the next message: the first reply sends messages[1], the
       second messages[2], and the third sends nothing. */
    if (++replies < 3)
        send_message(replies);
    return 0;
}

/* The writable event reports any drained write queue, so it can come again after later sends; this
   flag lets only the first one start the exchange. */
static int connected;
static int client_event(intptr_t sock, int event, uintptr_t argc, uintptr_t argv[])
{
    (void)argc;
    (void)argv;
    if (event < 0) {
        printf("  %-10s connect failed: error %d\n", thread_name(), -event);
        /* No replies will come now, so this releases the wait in tcp_echo early. */
        replies = 3;
    } else if (!connected) {
        connected = 1;
        printf("  %-10s connected socket %ld\n", thread_name(), (long)sock);
        send_message(0);
    }
    return 0;
}

static void tcp_echo(void)
{
    int server_q = yarx_mpq_create_flags(YARX_MPQ_IOCP, 0, 1000, "tcp-server", NULL, NULL, NULL);
    int client_q = yarx_mpq_create_flags(YARX_MPQ_IOCP, 0, 1000, "tcp-client", NULL, NULL, NULL);
    intptr_t listener = yarx_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    yarx_ip_sk_addr_from_string((struct sockaddr *)&addr, "127.0.0.1", 0);
    int len = sizeof addr;
    /* Port 0 lets the system choose a free port. The address must be read back after the bind,
       since the client connects to that same record. */
    if (yarx_bind((int)listener, (struct sockaddr *)&addr, len) != 0 ||
        yarx_getsockname((int)listener, (struct sockaddr *)&addr, &len) != 0 ||
        yarx_mpq_add_listen_socket(server_q, listener, 8, accepted, quiet_event, 0) != 0) {
        printf("  listen failed\n");
        return;
    }
    printf("  listening on 127.0.0.1 port %d\n", yarx_ip_sk_addr_port((struct sockaddr *)&addr));
    client_sock = yarx_socket(AF_INET, SOCK_STREAM, 0);
    /* Attached with reading off, because the socket is not connected yet. */
    yarx_mpq_add_stream_socket(client_q, client_sock, 0, 4096, NULL, client_data, client_event, 0);
    /* Zero means only that the connect is under way. Its outcome, including a time-out after 2000
       ms, arrives in client_event. */
    if (yarx_mpq_connect(client_sock, (struct sockaddr *)&addr, sizeof addr, 2000) != 0) {
        printf("  connect failed: error %d\n", *yarx_errno_ptr());
        return;
    }
    /* Gives up after 400 sleeps of 5 ms, about 2 seconds, if the replies do not all arrive. */
    for (int i = 0; i < 400 && replies < 3; i++)
        yarx_msleep(5);
    /* Each queue is stopped before its sockets are closed, so no callback is still using them. The
       client goes first, while the server queue can still notice the close. */
    yarx_mpq_destroy_wait(client_q);
    yarx_close(client_sock);
    yarx_mpq_destroy_wait(server_q);
    yarx_close(echo_conn);
    yarx_close(listener);
    printf("  both I/O queues destroyed, sockets closed\n");
}

static int main_ready(void *arg)
{
    (void)arg;
    printf("  %-10s main queue is up\n", thread_name());
    return 0;
}

static void main_done(void *arg)
{
    (void)arg;
    printf("  main queue finished\n");
}

int main(void)
{
    yarx_set_vlog_func(sink);
    yarx_set_log_level(6);
    printf("yarx demo: page size %u, started %llu ms after the epoch\n", yarx_page_size(),
           (unsigned long long)yarx_start_time_ms());

    if (yarx_main_start(0, main_ready, main_done, NULL) != 0) {
        printf("main queue: error %d\n", *yarx_errno_ptr());
        return 1;
    }
    int main_q = yarx_mpq_main();
    int worker = yarx_mpq_create(2, 1000, "worker", NULL, NULL, NULL);
    printf("queues: main %#x, worker %#x\n", (unsigned)main_q, (unsigned)worker);

    printf("calls with a done queue:\n");
    /* The argument words are read as uintptr_t, so a literal needs the cast; a plain 0 would be
       passed as an int. */
    for (uintptr_t n = 2; n <= 4; n++)
        yarx_mpq_queue(worker, main_q, -1, "square", square, 2, n, (uintptr_t)0);
    /* The order matters: once the worker has passed its sync point the answers are on their way to
       the main queue, and the second call then waits for those to be printed. */
    yarx_mpq_call(worker, -1, "sync", sync_point, 0);
    yarx_mpq_call(main_q, -1, "sync", sync_point, 0);

    printf("a periodic timer on the worker:\n");
    yarx_mpq_set_timer(worker, 20, on_tick, timer_gone, 0);
    while (ticks < 3)
        yarx_msleep(5);
    /* The count reaches 3 before the callback has killed the timer, so this waits for that
       callback to finish. */
    yarx_mpq_call(worker, -1, "sync", sync_point, 0);

    printf("a reference object:\n");
    /* Lives on this stack frame and is only borrowed by the object, hence no destructor; it must
       outlast each call made on the object. */
    struct counter c = {0};
    int obj = yarx_ref_create(&c, NULL, 0, 0);
    /* The id is passed twice, once to have the object locked and once as a word for the function.
       The call is synchronous, so the counter can be read right after it and is 10. */
    yarx_mpq_call(worker, obj, "on-object", on_object, 1, (uintptr_t)obj);
    printf("  counter is %d\n", c.value);
    yarx_ref_destroy(obj, 1);
    /* Uses the old id on purpose: the function still runs, but gets YARX_INVALID_REFOBJ as its
       object. */
    yarx_mpq_call(worker, obj, "on-gone-object", on_object, 1, (uintptr_t)obj);

    printf("a TCP echo server and client on loopback:\n");
    tcp_echo();

    printf("shut-down:\n");
    yarx_mpq_destroy_wait(worker);
    printf("  worker destroyed\n");
    yarx_main_exit_wait();
    printf("yarx demo: done\n");
    return 0;
}
