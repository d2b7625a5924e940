// The watchdog queue is not part of this build yet: nothing is watched, no
// thread is registered for profiling, and the start and stop points have
// nothing to start or stop.
#include "kernel/mpq/angel.h"

#include <cstdlib>

#include "lib/tls/tls.h"
#include "yarx.h"

int profile_thread_key = -1;
static rb_root profiled_threads;

// A thread registered for profiling leaves the registry when it ends; no
// thread can register yet.
static void profile_thread_exit(void *) {}

void angel_registry_init(void) { yarx_rb_root_init(&profiled_threads, nullptr); }

void angel_registry_key_init(void)
{
    if (os_tls_key_create(&profile_thread_key, profile_thread_exit) != 0)
        abort();
}

void __angel_start(void) {}
void __angel_stop(void) {}
void angel_stall_detect(int) {}
bool angel_registry_empty(void) { return profiled_threads.count == 0; }
const mpq *angel_queue(void) { return nullptr; }
