// The completion-port back end: queues with MPQ_F_IOCP wait on their port,
// which carries the completions of their fds and the wake markers other
// threads post while the queue sleeps.
//
// The back end knows only its markers. Every other packet, and the fds a
// queue lists, belong to the fd layer, which registers its packet operations
// at start-up (fd_init); the back end calls them on the queue's own thread.
#pragma once

#include "os/linux/port.h"

struct mpq;

struct iocp_packet_ops {
    void (*list_init)(mpq *q);             // at init: the queue's empty fd list
    void (*detach_all)(mpq *q);            // at teardown, before the drain
    void (*complete)(const port_entry &e); // a completion the wait took
    void (*drop)(const port_entry &e);     // a packet left in the port at teardown
};

// Start-up, before any queue exists; read-only after.
void iocp_set_packet_ops(const iocp_packet_ops *ops);

// 0, or a negated error number with no port.
int iocp_create(mpq *q);
void iocp_destroy(mpq *q);
// Posts the queue's wake marker unless it is queued already.
void iocp_wakeup(mpq *q);
// Up to max entries, waiting up to ms (negative: no limit); 0 when none.
int iocp_wait(mpq *q, port_entry *entries, int max, int64_t ms);
// Applies n entries in order: markers are counted off, the rest completed.
void iocp_dispatch(mpq *q, port_entry *entries, int n);
