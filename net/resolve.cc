// Resolution requests, the pool call and the delivery of the callback.
#include "net/resolve.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "kernel/mpqp/pool.h"
#include "lib/base/err.h"
#include "os/linux/resolve.h"

static mpqp *dnsp;

void __dns_pool_init(void)
{
    dnsp = __mpqp_create(8, MPQ_F_EAGAIN | MPQ_F_NOLOCK, 0, 1024, 3, "DNSP", nullptr, nullptr, nullptr);
    if (err_in_window((intptr_t)dnsp))
        abort();
}

mpqp *dns_pool(void) { return dnsp; }

namespace {

// The request words, in the pool call's order.
enum { W_HOST, W_PORT, W_TYPE, W_PROTO, W_ARRAY, W_CAP, W_DONE, W_CB, W_ARGC };

// Sends the callback with [host, count, array, host words...] to the done
// queue; runs it here with the marker when the object is gone or the done
// queue refuses it.
void __resolve_deliver(void *object, const uintptr_t *req, uintptr_t count)
{
    uintptr_t argc = req[W_ARGC];
    uintptr_t words[3 + RESOLVE_MAX_ARGS];
    words[0] = req[W_HOST];
    words[1] = count;
    words[2] = req[W_ARRAY];
    for (uintptr_t i = 0; i < argc; i++)
        words[3 + i] = req[RESOLVE_REQ_WORDS + i];
    yarx_mpq_fn cb = (yarx_mpq_fn)req[W_CB];
    if (object != INVALID_REFOBJ) {
        int ref_id = object ? yarx_refobj_id((refobj *)object) : -1;
        if (yarx_mpq_queue_argv((int)req[W_DONE], -1, ref_id, nullptr, cb, argc + 3, words) == 0)
            return;
    }
    int64_t tick = (int64_t)yarx_tick_now();
    cb(&tick, INVALID_REFOBJ, argc + 3, words);
}

// "____dns_resolve_host", on a "DNSP" thread with the request's object held.
void ____dns_resolve_host(const int64_t *, void *object, uintptr_t, uintptr_t argv[])
{
    size_t count = 0;
    if (object != INVALID_REFOBJ)
        count = __resolve_host((const char *)argv[W_HOST], (uint16_t)argv[W_PORT], (int)argv[W_TYPE],
                               (int)argv[W_PROTO], (resolve_entry *)argv[W_ARRAY], (size_t)argv[W_CAP]);
    __resolve_deliver(object, argv, count);
}

// 0 when queued, or -1 with the error cell set.
int __resolve_host_async(int socktype, int protocol, int ref_id, const char *host, int port, resolve_entry *array,
                         size_t capacity, int done_qid, yarx_mpq_fn cb, uintptr_t argc, const uintptr_t *argv)
{
    if (argc > RESOLVE_MAX_ARGS)
        return (int)err_ret(-E2BIG);
    // The pool thread would call through a null callback or store through a null array.
    if (argv_call_bad((const void *)cb, argc, argv) || (capacity && !array))
        return (int)err_ret(-EINVAL);
    uintptr_t words[ARGV_MAX_WORDS] = {(uintptr_t)host,     (uintptr_t)(uint16_t)port, (uintptr_t)socktype,
                                       (uintptr_t)protocol, (uintptr_t)array,          (uintptr_t)capacity,
                                       (uintptr_t)done_qid, (uintptr_t)cb,             argc};
    for (uintptr_t i = 0; i < argc; i++)
        words[RESOLVE_REQ_WORDS + i] = argv[i];
    int qid = yarx_mpqp_queue_argv(dnsp, -1, ref_id, "____dns_resolve_host", ____dns_resolve_host,
                                   argc + RESOLVE_REQ_WORDS, words);
    return (qid & 0x8000) ? -1 : 0; // the pool call has set the cell
}

} // namespace

#define RESOLVE_VARIADIC(name, type, proto)                                                                   \
    int name(int ref_id, const char *host, int port, resolve_entry *array, size_t capacity, int done_qid,     \
             yarx_mpq_fn cb, uintptr_t argc, ...)                                                             \
    {                                                                                                         \
        if (argc > RESOLVE_MAX_ARGS)                                                                          \
            return (int)err_ret(-E2BIG);                                                                      \
        ARGV_FROM_VARIADIC(argv, argc);                                                                       \
        return __resolve_host_async(type, proto, ref_id, host, port, array, capacity, done_qid, cb, argc, argv); \
    }
#define RESOLVE_ARGV(name, type, proto)                                                                       \
    int name(int ref_id, const char *host, int port, resolve_entry *array, size_t capacity, int done_qid,     \
             yarx_mpq_fn cb, uintptr_t argc, const uintptr_t *argv)                                           \
    {                                                                                                         \
        return __resolve_host_async(type, proto, ref_id, host, port, array, capacity, done_qid, cb, argc, argv); \
    }

RESOLVE_VARIADIC(yarx_tcp_resolve_host_async, SOCK_STREAM, IPPROTO_TCP)
RESOLVE_ARGV(yarx_tcp_resolve_host_asyncv, SOCK_STREAM, IPPROTO_TCP)
RESOLVE_VARIADIC(yarx_udp_resolve_host_async, SOCK_DGRAM, IPPROTO_UDP)
RESOLVE_ARGV(yarx_udp_resolve_host_asyncv, SOCK_DGRAM, IPPROTO_UDP)
