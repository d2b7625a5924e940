// Queue pools.
#pragma once

// Start-up: the built-in pools "CPUP", "GPUP", "GENP" and "LTWP", all empty.
void __mpqp_init(void);
// Empties the built-in pools of idle threads.
void mpqp_shrink_resources(void);
