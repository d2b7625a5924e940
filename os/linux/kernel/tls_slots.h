// The platform slots behind the thread-local keys: one per-thread array of
// tagged values, reached through an initial-exec TLS pointer.
//
// A slot is (generation << 32) | index. A value counts only under the slot it
// was set with, so a reused index starts with no value on every thread and a
// deleted key's stale values never reach a later key. The array belongs to
// its thread: only that thread reads, grows or frees it; the thread-exit hook
// frees it after the key destructors ran.
#pragma once

#include <cstdint>

// A fresh slot for index (the key's id).
uint64_t os_tls_slot_alloc(uint32_t index);
// The calling thread's value under slot; null when none was set under it.
void *os_tls_slot_get(uint64_t slot);
// 0, or -1 when the array cannot grow or the thread has already ended its
// library life (its exit hook ran).
int os_tls_slot_set(uint64_t slot, void *value);
// Releases the calling thread's array (the thread-exit hook's step).
void os_tls_slots_free(void);
