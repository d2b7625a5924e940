// Memory: the runtime heap, with the one alignment check the library adds.
#pragma once

#include "yarx.h"

extern unsigned int yarx_page_size_value;

// Start-up: takes the platform's page size unless it is 0 or all ones.
void __page_size_init(void);

// A zeroed block aligned to the cache line (ARCH_CACHE_LINE), freed with
// yarx_free; null when memory is short.
void *os_zalloc_lines(size_t size);
