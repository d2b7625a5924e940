// The modules mapped in this process, read from /proc/self/maps rather than
// from the loader, whose lock a crashed thread may hold. A module is an ELF
// file mapped from offset 0, with the later mappings of the same file (its
// code, data and padding) up to the next mapping of something else; the
// vDSO is listed too, without a file. Memory is read with os_mem_read, so a
// module unmapped meanwhile is only missed. No allocation, no lock: the
// caller gives the room (async-signal-safe).
#pragma once

#include <cstddef>
#include <cstdint>

#define OS_MAP_PATH_MAX 256
#define OS_BUILD_ID_MAX 40

struct os_map_module {
    uintptr_t base, end; // [base, end)
    uint32_t build_id_len; // 0 when the module has no build id note
    uint8_t build_id[OS_BUILD_ID_MAX];
    bool has_file; // false for the vDSO
    char path[OS_MAP_PATH_MAX]; // cut to fit; "[vdso]" for the vDSO
};

// Fills at most max modules in address order: the count, or -1 when the map
// cannot be read.
int os_map_modules(os_map_module *out, int max);
// The module that holds addr, or null.
const os_map_module *os_map_module_of(const os_map_module *mods, int n, uintptr_t addr);

// Calls fn with successive chunks of the /proc/self/maps text: the bytes
// passed, or -1 when it cannot be read.
long os_maps_text(void (*fn)(const char *chunk, size_t len, void *arg), void *arg);
