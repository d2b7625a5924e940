// Start-up steps of the diagnostics: the profiler's code ranges and the
// registry of module code ranges.
#pragma once

void __profile_init(void);
void so_init(void);
