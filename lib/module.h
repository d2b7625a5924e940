// The module registry: entry points registered under a name (companion
// libraries register theirs while they load), got by name with a reference
// and called on the caller's thread.
//
// State, all of it changed in lib/module*.cc only:
//  - the tree of registered modules, ordered by __module_cmp (bytewise,
//    unsigned, case-sensitive); linked and unlinked under the registry
//    lock's write hold, searched under its read hold;
//  - per module: name and fn, fixed from register to free (the name is the
//    registrant's string, not copied); refcount, changed by atomic adds only;
//  - per thread: the chain of modules whose entry runs on it (innermost
//    first), each link on the stack frame of the call form that runs it;
//  - the folder companions are loaded from: set once at start-up, read-only
//    after.
//
// Invariants:
//  - a module is in the tree exactly while it is registered; its refcount is
//    1 for the tree plus one per holder, and never falls to 0 (a put that
//    would take it there aborts);
//  - a get raises the count under the read hold, so once unregister has
//    unlinked the module under the write hold the count only falls, and at 1
//    nobody holds it: then, and only then, it is freed;
//  - a module on the calling thread's chain is held by that thread's caller
//    for the call, so unregistering it there would wait for itself: EBUSY.
//
// Lock order: the registry lock is a leaf. No load and no entry function
// runs under it: a companion registers from its constructor while a get
// loads it, and two gets loading one companion both look again afterwards.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "yarx.h"

// Longest name a companion is loaded for (a longer one can still be
// registered and got); longest path a companion is loaded from.
#define MODULE_NAME_MAX 127
#define MODULE_PATH_MAX 1023

struct yarx_module {
    rb_node node;
    const char *name;
    int32_t refcount;
    yarx_module_fn fn;
};
typedef struct yarx_module module;

// Start-up step: an empty registry, and the folder of this library's file.
void __module_init(void);
// The key is other's name, or a const char * from args when other is null.
int __module_cmp(rb_node *node, rb_node *other, va_list args);
// The registered module with a reference taken, or null.
module *__module_find(const char *name);
// Copies argc (<= ARGV_MAX_WORDS) words of args and runs m's entry; its
// result, unchanged.
int __module_call_args(module *m, uintptr_t argc, va_list args);

// Start-up of the loader: the folder companions are looked for in first.
void module_load_init(void);
// Loads the companion named after name: from that folder, else through the
// system's search. Whether a library was loaded; the error cell is left as
// it was. Nothing is loaded for a name of more than MODULE_NAME_MAX bytes or
// one that holds a '/' (a file name, not a path, is formed from it).
bool module_load(const char *name);
