// The subscription record and its watch thread "yarx_route".
//
// The thread waits on the change watch (os/linux/rtnl_watch.h) and, for any
// number of changes, queues one refresh call on the subscriber queue with
// the forced enqueue (it never waits for room). pending makes that one at
// most: the thread sets it before queuing and queues only when it was
// clear; the refresh clears it before it reads the routes, so a change the
// thread sees after that queues the next one.
//
// Fields: qid, fn, arg and gen are set before the thread starts and fixed
// after; pending is atomic; ended is the thread's handshake with whoever
// ends the subscription. The thread touches nothing of the record after
// finishing ended, and ends by itself once the subscriber queue is gone.
#pragma once

#include <cstdint>

#include "os/linux/kernel/cond.h"
#include "os/linux/rtnl_watch.h"
#include "yarx.h"

struct route_sub {
    os_rtnl_watch watch;
    int32_t qid;
    yarx_net_event_fn fn;
    void *arg;
    uint64_t gen;
    int32_t pending;
    os_handshake ended;
};

// A subscription of queue qid with its watch open and its thread started,
// or a negated errno in the pointer: those of os_rtnl_watch_open, -ENOMEM,
// -EAGAIN when no thread can be had.
route_sub *__route_watch_begin(int32_t qid, yarx_net_event_fn fn, void *arg, uint64_t gen);
// Stops the thread, waits until it has left, closes the watch and frees s.
void __route_watch_end(route_sub *s);
