// The watchdog queue is not part of this build yet: nothing is watched, no
// thread is registered for profiling, and the start and stop points have
// nothing to start or stop.
#include "kernel/mpq/angel.h"

void __angel_start(void) {}
void __angel_stop(void) {}
void __angel_stall_detect(int) {}
bool __angel_registry_empty(void) { return true; }
const mpq *__angel_queue(void) { return nullptr; }
