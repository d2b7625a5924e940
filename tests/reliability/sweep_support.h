// Building blocks of the sweep's paths: queues that report their thread,
// waits with a deadline, thread counts, loopback sockets.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sweep {

// Generous for work a woken queue does at once; a lost wake-up waits for ever instead.
constexpr int kEffectMs = 500;

// "" when got is want, else a note for the run's report.
std::string expect_count(const char *what, int got, int want);

int64_t now_ms();
// Polls pred every 200 us until it holds or ms pass.
bool within(int ms, const std::function<bool()> &pred);

// A queue whose init stores its thread's id in *tid.
int make_queue(uint32_t flags, const char *name, uint32_t *tid);
// Returns once the thread sleeps (in its wait); false after a second.
bool await_asleep(uint32_t tid);
// The watchdog's thread ("yarx_angel"), 0 when none runs.
uint32_t watchdog_tid();
// Destroys and waits when the id is a queue; -1 is left alone.
void end_queue(int &qid);

// Loopback helpers; every socket has a ten-second receive time-out.
int udp_socket(sockaddr_in *bound_to);
int tcp_listener(int backlog, sockaddr_in *addr);
// Bound to the loopback address, not listening.
int tcp_bound(sockaddr_in *addr);
// A listener that answers no SYN: its one-place accept queue is full.
void full_listener(int *listener, int *filler, sockaddr_in *addr);
void stream_pair(int *a, int *b);
void close_fd(int &fd);
// Bytes waiting on fd, read without blocking.
int drain(int fd);

// The fd ops of the paths: argv[0] is the Ctx.
int count_data(void *data, size_t len, uintptr_t argc, uintptr_t argv[], void *extra);
int count_event(intptr_t handle, int event, uintptr_t argc, uintptr_t argv[]);
// Whether handle is still registered with the library; then yarx_close, else close.
bool close_handle(int &fd);

} // namespace sweep
