// The interface table: the interfaces a subscription learnt of, by index,
// to name the interface of a route. 1024 buckets chosen by the index's low
// 10 bits, each a list of entries allocated as added and freed together.
//
// Guarded by the route lock (net/route.h): filled and emptied under its
// write lock, read under either hold.
#pragma once

#include <cstdint>

#include "lib/base/list.h"

#define NETIF_BUCKETS 1024
#define NETIF_NAME_LEN 64

struct netif_entry {
    list_head link;
    uint32_t index;
    int32_t type; // IANA interface type
    char name[NETIF_NAME_LEN];
};

// Start-up: every bucket empty.
void __netif_init(void);
// The entry of index; null for none (and for a negative index).
const netif_entry *__netif_find(int32_t index);
// Sets the type and name (null: empty) of index, adding an entry when it has
// none: 0, -EINVAL for a negative index, -ENOMEM.
int __netif_update(int32_t index, const char *name, int32_t type);
// Frees every entry.
void __netif_clear(void);
