// What a profile dump collects before it is written: four trees, owned by
// the dumping thread alone (nothing here locks).
//
// modules  by file name (bytewise, unsigned); a module's file name is its
//          first range's, which lives as long as the process;
// symbols  by name, then by their module's code start;
// samples  by count, then module code start, then offset: written from the
//          last, so the heaviest come first and among equal keys the one
//          collected later;
// threads  by the 32-bit sum of kernel and user µs, written from the last
//          likewise (the later visited first among equal sums).
// Indices are given as the records are written, in ascending order.
#pragma once

#include <cstdint>

#include "yarx.h"

struct dump_module {
    rb_node node;
    const char *file;
    uintptr_t code_start;
    uint32_t index;
};

struct dump_symbol {
    rb_node node;
    const dump_module *module;
    char *name;      // a copy, freed with the node
    uint32_t offset; // of the symbol's start from its range's code start
    uint32_t index;
};

struct dump_sample {
    rb_node node;
    uint32_t count;
    uint16_t flag; // 1 for counter 0, 0 for counter 1
    const dump_module *module;
    const dump_symbol *symbol; // null when the address has none
    uint32_t offset;           // from its range's code start
};

struct dump_thread {
    rb_node node;
    uint64_t tid;
    char *name; // a copy, null for a thread without one; freed with the node
    uint16_t flag;
    uint32_t kernel_us, user_us; // low 32 bits of the CPU record's times
};

struct dump_trees {
    rb_root modules, symbols, samples, threads;
};

// Copies the counters that flags and threshold select, releases the
// counters' locks, then looks their symbols up and fills the trees, and
// adds every thread the thread walk visits. False when memory for the copy
// was short: the trees stay empty and nothing is consumed. A tree node that
// cannot be allocated ends the process.
bool dump_collect(dump_trees *t, uint32_t flags, uint32_t threshold);
void dump_trees_free(dump_trees *t);
