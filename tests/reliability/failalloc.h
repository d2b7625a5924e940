// The sweep's interposing allocator: the library's malloc, calloc, realloc
// and posix_memalign reach it through the linker's --wrap. While armed it counts every
// allocation of every thread of the process and refuses the Nth one, or
// every one from the Nth on. Its counters live in a shared page, so a parent
// reads what a forked child counted even when the child died.
#pragma once

#include <cstdint>

namespace failalloc {

enum class Mode { once, from_then_on };

const char *mode_name(Mode m);

// Zeroes the counters; allocation n (1-based) is the first refused.
void arm(uint64_t n, Mode mode);
void disarm();
// Zeroes the counters (the parent, before each child; arm does it too).
void reset();
// Allocations seen while armed, and how many of them were refused.
uint64_t seen();
uint64_t refused();

} // namespace failalloc
