// Host-name resolution on the resolver pool "DNSP".
//
// A request lives only as the words of its two calls: the pool call
// "____dns_resolve_host" carries host, port, socket type, protocol, array,
// capacity, done queue, callback, the host's count and words; the callback
// then goes to the done queue as an ordinary queued call. Nothing else is
// allocated: the entries are written straight into the host's array.
#pragma once

#include "kernel/mpqp/mpqp.h"

// The request's own words before the host's.
#define RESOLVE_REQ_WORDS 9
#define RESOLVE_MAX_ARGS (ARGV_MAX_WORDS - RESOLVE_REQ_WORDS)

// Start-up: the pool "DNSP" (8 threads, queue flags 0x1 | 0x2, the
// platform's priority, 1024 calls each, idle threads stop after 3 s), created
// empty; a failure aborts the process. It is never destroyed.
void __dns_pool_init(void);
mpqp *dns_pool(void);
