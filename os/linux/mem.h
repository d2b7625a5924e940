// Memory: the runtime heap, with the one alignment check the library adds.
#pragma once

#include <cstddef>

#include "yarx.h"

extern unsigned int yarx_page_size_value;

// Zeroed pages straight from the platform, away from the heap (whose locks
// a crashed thread may hold): null when refused. Async-signal-safe.
void *os_pages_map(size_t bytes);
void os_pages_unmap(void *p, size_t bytes);

// Start-up: takes the platform's page size unless it is 0 or all ones.
void __page_size_init(void);

// A zeroed block aligned to the cache line (ARCH_CACHE_LINE), freed with
// yarx_free; null when memory is short.
void *os_zalloc_lines(size_t size);
// The same, not zeroed.
void *os_alloc_lines(size_t size);
