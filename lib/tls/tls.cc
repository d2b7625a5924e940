#include "lib/tls/tls.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "lib/bitmap/bitmap.h"
#include "lib/base/err.h"
#include "lib/base/log.h"
#include "os/linux/arch.h"
#include "os/linux/kernel/rwlock.h"
#include "os/linux/kernel/tls_slots.h"

/* ---- the key table ---- */

static rwlock tls_lock;
// One 64-bit word covers the 16 starting ids; the table starts in static storage, so the first
// keys need no allocation.
static uint64_t tls_static_bits[1];
static tls_key_entry tls_static_entries[TLS_KEY_START];
static uint64_t *tls_key_bits = tls_static_bits;
static tls_key_entry *tls_key_entries = tls_static_entries;
static int tls_key_id_size = TLS_KEY_START;


void __tls_init(void)
{
    __rwlock_init(&tls_lock);
    memset(tls_static_entries, 0, sizeof tls_static_entries);
}

// Rounds up to whole words: 16 ids take 1 word, 72 take 2.
static inline int bitmap_words(int nbits) { return (nbits + 63) / 64; }

// Returns the lowest free id, or a negated error number with the table's ids as they were.
int __tls_key_create(const tls_key_ops *ops, yarx_tls_destructor destructor)
{
    __rwlock_wrlock(&tls_lock);
    int key = (int)bitmap_find_next_zero_bit(tls_key_bits, tls_key_id_size, 0);
    if (key >= tls_key_id_size) {
        // Growth runs 16, 24, 32 and so on; 126 steps of 8 land exactly on 1024, so the size
        // cannot step over the limit.
        if (tls_key_id_size >= TLS_KEY_MAX) {
            __rwlock_wrunlock(&tls_lock);
            return -EOVERFLOW;
        }
        int size = tls_key_id_size + TLS_KEY_STEP;
        uint64_t *bits = bitmap_alloc(size);
        if (!bits) {
            __rwlock_wrunlock(&tls_lock);
            return -ENOMEM;
        }
        // Both new arrays are obtained before anything is switched over, so running out of memory
        // leaves the old table in use.
        tls_key_entry *entries = (tls_key_entry *)yarx_malloc(sizeof(tls_key_entry) * size);
        if (!entries) {
            __rwlock_wrunlock(&tls_lock);
            bitmap_free(bits);
            return -ENOMEM;
        }
        memcpy(bits, tls_key_bits, sizeof(uint64_t) * bitmap_words(tls_key_id_size));
        memcpy(entries, tls_key_entries, sizeof(tls_key_entry) * tls_key_id_size);
        // yarx_malloc's memory is not relied on to be zero: a free id must have null ops.
        memset(entries + tls_key_id_size, 0, sizeof(tls_key_entry) * TLS_KEY_STEP);
        // The first growth moves off the static arrays, which must not be handed to the allocator.
        if (tls_key_bits != tls_static_bits) {
            bitmap_free(tls_key_bits);
            yarx_free(tls_key_entries);
        }
        tls_key_bits = bits;
        tls_key_entries = entries;
        tls_key_id_size = size;
        key = (int)bitmap_find_next_zero_bit(tls_key_bits, tls_key_id_size, 0);
        YARX_BUG_ON(key >= tls_key_id_size, 95, "key >= tls_key_id_size");
    }
    arch_set_bit(key, tls_key_bits);
    tls_key_entry *e = &tls_key_entries[key];
    e->ops = ops;
    e->destructor = destructor;
    int r = key;
    // Runs under the write lock, so no lookup sees the id before its slot is filled in; a refusal
    // gives the id back.
    if (ops->create && ops->create(key, e) < 0) {
        arch_clear_bit(key, tls_key_bits);
        e->ops = nullptr;
        e->destructor = nullptr;
        r = -EINVAL;
    }
    __rwlock_wrunlock(&tls_lock);
    return r;
}

// Runs no destructors: values that threads still hold under the key are simply no longer reachable
// through it.
int __tls_key_delete(int id)
{
    if (id < 0 || id >= TLS_KEY_MAX)
        return -EINVAL;
    __rwlock_wrlock(&tls_lock);
    // The size has to be read under the lock because a create may be growing the table; the check
    // above uses just the fixed limit.
    if (id >= tls_key_id_size || !arch_test_bit(id, tls_key_bits)) {
        __rwlock_wrunlock(&tls_lock);
        return -EINVAL;
    }
    tls_key_entry *e = &tls_key_entries[id];
    // The back end's hook runs while the entry still has its ops and the id is still taken.
    if (e->ops->del)
        e->ops->del(id, e);
    arch_clear_bit(id, tls_key_bits);
    e->ops = nullptr;
    __rwlock_wrunlock(&tls_lock);
    return 0;
}

// Takes the id's operations and slot under the read lock; false when the id
// is out of range or not in use.
static bool key_lookup(int id, const tls_key_ops **ops, uint64_t *slot)
{
    if (id < 0 || id >= TLS_KEY_MAX)
        return false;
    __rwlock_rdlock(&tls_lock);
    bool used = id < tls_key_id_size && arch_test_bit(id, tls_key_bits);
    if (used) {
        *ops = tls_key_entries[id].ops;
        *slot = tls_key_entries[id].slot;
    }
    __rwlock_rdunlock(&tls_lock);
    return used;
}

void *__tls_key_get(int id)
{
    const tls_key_ops *ops;
    uint64_t slot;
    if (!key_lookup(id, &ops, &slot))
        return nullptr;
    // The lock is already released here, so the back end works from the copied ops and slot, not
    // from the table entry.
    return ops->get(id, slot);
}

int __tls_key_set(int id, void *value)
{
    const tls_key_ops *ops;
    uint64_t slot;
    if (!key_lookup(id, &ops, &slot))
        return -EINVAL;
    return ops->set(id, slot, value);
}

// Gives the table's capacity, not the number of keys in use: 16 at first, 24 after one growth.
int __tls_key_count(void)
{
    __rwlock_rdlock(&tls_lock);
    int n = tls_key_id_size;
    __rwlock_rdunlock(&tls_lock);
    return n;
}

// The caller holds the lock, so this goes straight to the entry. A null value means there is
// nothing to destroy.
static void run_destructor(int id)
{
    tls_key_entry *e = &tls_key_entries[id];
    if (!e->destructor)
        return;
    if (void *v = e->ops->get(id, e->slot))
        e->destructor(v);
}

void __tls_thread_exit(void)
{
    __rwlock_rdlock(&tls_lock);
    // A single pass in ascending id order; the search restarts from id + 1 after each destructor.
    for (uint64_t id = bitmap_find_next_bit(tls_key_bits, tls_key_id_size, 0); id < (uint64_t)tls_key_id_size;
         id = bitmap_find_next_bit(tls_key_bits, tls_key_id_size, id + 1)) {
        if ((int)id != errno_key)
            run_destructor((int)id);
    }
    // The error cell goes last: the destructors above may still fail calls.
    if (errno_key >= 0 && arch_test_bit(errno_key, tls_key_bits)) {
        tls_key_entry *e = &tls_key_entries[errno_key];
        void *cell = e->ops->get(errno_key, e->slot);
        // Unhooked before it is released, so a yarx_errno_ptr call made from here on cannot return
        // the freed cell.
        e->ops->set(errno_key, e->slot, nullptr);
        if (cell && e->destructor)
            e->destructor(cell);
    }
    __rwlock_rdunlock(&tls_lock);
}

/* ---- the platform back end: the thread layer's tagged slots ---- */

static int os_tls_alloc(int id, tls_key_entry *entry)
{
    entry->slot = os_tls_slot_alloc((uint32_t)id);
    return 0;
}

static void *os_tls_get(int, uint64_t slot) { return os_tls_slot_get(slot); }
static int os_tls_set(int, uint64_t slot, void *value) { return os_tls_slot_set(slot, value); }
static void os_tls_free(int, tls_key_entry *entry) { entry->slot = 0xFFFFFFFFu; }

const tls_key_ops os_tls_ops = {os_tls_alloc, os_tls_get, os_tls_set, os_tls_free};

int os_tls_key_create(int *id, yarx_tls_destructor destructor)
{
    int r = __tls_key_create(&os_tls_ops, destructor);
    if (r < 0)
        return r;
    *id = r;
    return 0;
}


int yarx_tls_key_create(int64_t *key, yarx_tls_destructor destructor)
{
    int id;
    int r = os_tls_key_create(&id, destructor);
    if (r == 0)
        *key = id;
    return (int)err_ret(r);
}

// The library's own keys (the error cell and the profiled-thread key) are
// not the host's to delete.
int yarx_tls_key_delete(int64_t key)
{
    int id = (int)(uint32_t)key;
    if (id == 0 || id == 1)
        return (int)err_ret(-EINVAL);
    return (int)err_ret(__tls_key_delete(id));
}

void *yarx_tls_key_get(int64_t key) { return __tls_key_get((int)(uint32_t)key); }

int yarx_tls_key_set(int64_t key, void *value)
{
    int r = __tls_key_set((int)(uint32_t)key, value);
    if (r == -1)
        r = -EPERM;
    return (int)err_ret(r);
}

