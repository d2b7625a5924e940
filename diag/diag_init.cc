// Start-up step of the profiler's code ranges, not built yet: they start empty.
#include "diag/diag_init.h"

void __profile_init(void) {}
