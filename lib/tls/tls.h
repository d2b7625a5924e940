// Thread-local keys and the error cell.
//
// Keys are small ids into one process-wide table (16 ids at load, growing by
// 8 up to 1024), guarded by a reader-writer lock: create and delete take it
// for writing, get, set and the thread-exit walk for reading. Each id is
// backed by a slot of the back end; the platform back end is the thread
// layer's per-thread slot array (os/linux/kernel/tls_slots.h).
//
// Destructors run at thread exit under the table's read lock: a destructor
// may get, set and call into the library, but must never create or delete a
// key (the write lock would wait for the read lock its own thread holds).
// The lock is a leaf: nothing else is taken while it is held but what the
// destructors take.
#pragma once

#include <cstdint>

#include "yarx.h"

struct tls_key_entry;

struct tls_key_ops {
    int (*create)(int id, tls_key_entry *entry); // may be null
    void *(*get)(int id, uint64_t slot);
    int (*set)(int id, uint64_t slot, void *value); // 0, or -1 when refused
    void (*del)(int id, tls_key_entry *entry);      // may be null
};

struct tls_key_entry {
    uint64_t slot;          // written by the back end's create
    const tls_key_ops *ops; // null while the id is free
    yarx_tls_destructor destructor;
};

#define TLS_KEY_MAX 1024
#define TLS_KEY_STEP 8
#define TLS_KEY_START 16

extern const tls_key_ops os_tls_ops;

void __tls_init(void);
int __tls_key_create(const tls_key_ops *ops, yarx_tls_destructor destructor);
int __tls_key_delete(int id);
void *__tls_key_get(int id);
int __tls_key_set(int id, void *value);
int __tls_key_count(void);
// Runs the calling thread's destructors; the error cell's goes last. The
// thread-exit hook's key step, wired at start-up.
void __tls_thread_exit(void);
int os_tls_key_create(int *id, yarx_tls_destructor destructor);

// The error cell's key (0 after start-up) and its start-up step.
extern int errno_key;
void __errno_init(void);
void __errno_free(void *cell);
