// The watchdog's start and stop points, called by the queue table with its
// write lock held.
#pragma once

struct mpq;

void __angel_start(void);
void __angel_stop(void);
// Sends "start_stall_detect" (on != 0) or "stop_stall_detect" to the watchdog.
void angel_stall_detect(int on);
// True when no thread is registered for profiling.
bool angel_registry_empty(void);
// The watchdog's queue while it runs, else null.
const mpq *angel_queue(void);
// Start-up: the profiled-thread registry (guarded by the queue table's lock)
// and its thread-local key, whose destructor takes an ending thread out.
void angel_registry_init(void);
void angel_registry_key_init(void);
extern int profile_thread_key;
