/*
 * Keeps each thread's key values in an array indexed by a slot's low half and checked against the
 * whole slot. Threads share only the generation counter, so gets and sets take no lock.
 */
#include "os/linux/kernel/tls_slots.h"

#include <cstring>

#include "os/linux/kernel/thread.h"
#include "yarx.h"

namespace {
struct tls_value {
    uint64_t slot;
    void *value;
};
} // namespace

// The array starts at this many values and doubles.
#define TLS_SLOTS_START 16u

static __thread tls_value *thread_values __attribute__((tls_model("initial-exec")));
static __thread uint32_t thread_values_cap __attribute__((tls_model("initial-exec")));
static uint32_t tls_generation;

uint64_t os_tls_slot_alloc(uint32_t index)
{
    // Counting starts at 1, so a zero-filled entry, tagged 0, matches no early slot. Generation 3
    // with index 5 gives 0x300000005.
    uint64_t gen = __atomic_add_fetch(&tls_generation, 1, __ATOMIC_RELAXED);
    return (gen << 32) | index;
}

void *os_tls_slot_get(uint64_t slot)
{
    uint32_t idx = (uint32_t)slot;
    if (idx < thread_values_cap && thread_values[idx].slot == slot)
        return thread_values[idx].value;
    return nullptr;
}

static int grow(uint32_t idx)
{
    // The exit hook frees the array, so one allocated after it ran would leak.
    if (!os_thread_arm_exit_hook())
        return -1;
    uint32_t cap = thread_values_cap ? thread_values_cap : TLS_SLOTS_START;
    // From empty, index 40 takes the capacity through 16 and 32 to 64.
    while (cap <= idx)
        cap *= 2;
    tls_value *v = (tls_value *)yarx_realloc(thread_values, sizeof(tls_value) * cap);
    if (!v)
        return -1;
    memset(v + thread_values_cap, 0, sizeof(tls_value) * (cap - thread_values_cap));
    thread_values = v;
    thread_values_cap = cap;
    return 0;
}

int os_tls_slot_set(uint64_t slot, void *value)
{
    uint32_t idx = (uint32_t)slot;
    if (idx >= thread_values_cap) {
        // Clearing beyond the array needs no entry: a get there already returns null.
        if (!value)
            return 0;
        if (grow(idx) != 0)
            return -1;
    }
    thread_values[idx].slot = slot;
    thread_values[idx].value = value;
    return 0;
}

void os_tls_slots_free(void)
{
    yarx_free(thread_values);
    thread_values = nullptr;
    thread_values_cap = 0;
}
