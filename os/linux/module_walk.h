// The module walk: the ".text" sections of every module loaded in the
// process, as the module code ranges and the profiler record them.
//
// The walk first takes a snapshot of the loaded modules (dl_iterate_phdr:
// load address, file name, a digest of the mapped program headers) and then
// reads each module's section headers from its file, calling back outside the
// loader's lock: a callback may load, unload or look up modules. The program
// is named by its file's path (the loader names it ""); the vDSO, which has
// no file, by the loader's name ("linux-vdso.so.1"), its section headers read
// from its image in memory. A module loaded after the snapshot is missed; one
// unloaded before its turn is passed over (once reported, a range may of
// course be unloaded at any time). A module whose file cannot be read, or no
// longer matches what is mapped (a library may have been replaced on disk
// since it was loaded), is abandoned and the walk goes on with the next.
//
// No lock of the library is held while it runs; any thread may walk, and
// several at once. A fault inside a callback is not caught.
#pragma once

#include <cstdint>

// One ".text" section, [start, end) in this process. module_file is valid
// during the call only. A result of 1 stops the whole walk.
typedef int (*os_module_text_fn)(const char *module_file, uintptr_t start, uintptr_t end, void *arg);

// Calls fn for every ".text" section of every module, in load order: 1 when a
// callback returned 1; -1 when the module list could not be had (memory
// short); otherwise the value left by the last module walked in full: its last
// callback's result, or 0 when it has no ".text" section.
int os_enum_module_text(os_module_text_fn fn, void *arg);

// A number that changes whenever a module is loaded or unloaded.
uint64_t os_module_generation(void);
