// Start-up steps of the diagnostics: the profiler's code ranges and the
// registry of module code ranges. Neither is built yet; both start empty.
#include "diag/diag_init.h"

void __profile_init(void) {}
void so_init(void) {}
