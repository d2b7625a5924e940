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

// A run of lookups in one state of the session, for a caller with many
// addresses: __syminfo_begin takes the session's lock and brings its module
// list up to date once, __syminfo_lookup looks up without bringing it up to
// date again, __syminfo_end releases the lock. In between the calling thread
// takes no lock and makes no other lookup.
void __syminfo_begin(void);
// The name of the symbol that holds addr, cut at 1024 characters, valid until
// the next lookup or the end, with the symbol's start address in *start. Null
// when no symbol holds addr or the session could not be had.
const char *__syminfo_lookup(uintptr_t addr, uintptr_t *start);
void __syminfo_end(void);
