// Symbol lookup of a code address in this process.
//
// The lookup keeps one symbol session (libdwfl over /proc/self/maps) for the
// process, built on first use and brought up to date whenever a module has
// been loaded or unloaded since. Symbols come from each module's own file:
// its full table (.symtab) where it has one, else its dynamic symbols;
// separate debug files are not searched. Names are the symbols' own
// (mangled C++ names stay mangled).
//
// The session's lock is a leaf: nothing else is locked under it, and the
// caller may hold any lock. Any thread may look up.
#pragma once

#include <cstdint>

// The name of the symbol that holds addr, cut at 1024 characters, as a new
// string (yarx_strdup; the caller frees it with yarx_free), with the symbol's
// start address in *start_out when start_out is not null. Null when no symbol
// holds addr or memory is short; the error cell is left alone.
char *__addr_syminfo(uintptr_t addr, uintptr_t *start_out);
