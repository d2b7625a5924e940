// Start-up step of the diagnostics' profiler code ranges (the code-range
// registry's is in diag/so.h).
#pragma once

void __profile_init(void);
