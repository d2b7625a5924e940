// Routes and network events: the route state and the one subscription.
//
// The state (process-wide), every field under the route lock:
//  - buf[2] and cur: the current default routes are buf[cur]; a refresh reads
//    into the other buffer and makes it current, in every case.
//  - last_known: the routes of the last read that found any.
//  - sub: the subscription (queue, function, argument, generation and its
//    watch; net/route_watch.h), null when none. Its generation is new for
//    every subscription.
//  - the interface table (net/netif.h).
// Unsubscribed, everything is reset: the routes read as empty (the network
// as down) and nothing refreshes them.
//
// Who writes: refreshes, subscription and unsubscription, under the write
// lock; the readers copy what they need under the read lock. Refreshes run
// on the subscriber queue's thread (the first one inside the subscribing
// call), one at a time; each names the generation of the subscription it
// was queued for and does nothing unless that one is current, so a refresh
// outliving its subscription never fills the state or calls anyone.
// A subscription whose queue has left the queue table counts as ended: the
// next call that looks at the state (a subscription, an unsubscription, a
// refresh, a reader) ends it first.
//
// Lock order: the route lock before the queue table's lock (the test for a
// gone queue). It is held while the watch thread starts and while it is
// stopped and waited for, which is safe since that thread never takes it;
// it is never held while a net-event function runs or a call is queued.
#pragma once

#include <cstdint>

#include "os/linux/kernel/rwlock.h"
#include "yarx.h"

struct route_sub;

struct route_state {
    rwlock lock;
    def_rt buf[2];
    int32_t cur;
    def_rt last_known;
    route_sub *sub;
    uint64_t last_gen; // the generation the newest subscription got
};

extern route_state routes;

// Start-up: the lock, every record reset, the interface table empty.
void __route_init(void);
// Lock held for writing: the three records reset as by yarx_init_def_rt.
void __route_reset(void);
// Lock held (either hold): reads the default routes now into out, named from
// the interface table; the number of families found, 0 when the read fails.
int __route_read(def_rt *out);
// Write lock held: ends the subscription when its queue is gone.
void __route_reap_locked(void);
// Takes the read lock, after ending a subscription whose queue is gone: a
// reader then sees the state of no subscription.
void __route_rdlock(void);
// Takes the write lock; while the subscription of generation gen is current,
// reads the routes, makes them current, and calls its function with the
// event the change makes (after the lock is released), if any.
void __route_refresh(uint64_t gen);
