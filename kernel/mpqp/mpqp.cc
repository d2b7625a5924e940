// Queue pools: not built yet. The built-in pools start empty and grow only
// with use, so until pools exist there is nothing to create or shrink.
#include "kernel/mpqp/mpqp.h"

void __mpqp_init(void) {}
void mpqp_shrink_resources(void) {}
