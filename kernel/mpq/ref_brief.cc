// Brief references (mpq_get_brief): counted per thread, on a line of their
// own per thread, by the send paths.
//
// A thread that owns one of the first MPQ_REF_SHARDS - 1 counts writes it
// with plain stores (it is the only writer), and orders its raise before
// its look at the table with no barrier of its own: the destroy issues the
// heavy barrier after clearing the queue's slot (mpq_brief_refs_settle), so
// either the raise is seen by its count of references or the look sees the
// slot cleared. Threads beyond those, and every thread where the heavy
// barrier cannot be had, share the last count with locked operations.
#include "kernel/mpq/mpq.h"

#include "os/linux/kernel/membarrier.h"

#define SHARED_SHARD (MPQ_REF_SHARDS - 1)

static uint32_t shards_taken; // bit k: count k is owned by a thread
static __thread int32_t my_shard __attribute__((tls_model("initial-exec"))) = -1;

// At the thread's end: its count goes back; later sends use the shared one.
void mpq_brief_refs_thread_exit(void)
{
    int k = my_shard;
    my_shard = SHARED_SHARD;
    if (k >= 0 && k != SHARED_SHARD)
        __atomic_and_fetch(&shards_taken, ~(1u << k), __ATOMIC_RELEASE);
}

static int shard_claim(void)
{
    if (!os_heavy_barrier_ready() || !os_thread_arm_exit_hook())
        return my_shard = SHARED_SHARD;
    uint32_t taken = __atomic_load_n(&shards_taken, __ATOMIC_RELAXED);
    for (;;) {
        uint32_t free = ~taken & ((1u << SHARED_SHARD) - 1);
        if (!free)
            return my_shard = SHARED_SHARD;
        int k = __builtin_ctz(free);
        if (__atomic_compare_exchange_n(&shards_taken, &taken, taken | 1u << k, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return my_shard = k;
    }
}

static inline void raise(mpq *q, int k)
{
    int32_t *n = &q->ref_shards[k].n;
    if (k == SHARED_SHARD) {
        __atomic_add_fetch(n, 1, __ATOMIC_SEQ_CST);
        return;
    }
    __atomic_store_n(n, __atomic_load_n(n, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST); // the raise stays before the look at the table
}

// The same check as mpq_get, on the thread's own count.
mpq *mpq_get_brief(int32_t id, int *shard)
{
    *shard = -1;
    mpq *q = (mpq *)idt_peek(&mpq_ids, id);
    if (!q)
        return nullptr;
    int k = my_shard >= 0 ? my_shard : shard_claim();
    raise(q, k);
    if (__atomic_load_n(&q->id, __ATOMIC_SEQ_CST) == id && idt_peek(&mpq_ids, id) == q) {
        *shard = k;
        return q;
    }
    mpq_put_brief(q, k);
    return nullptr;
}

void mpq_put_brief(mpq *q, int shard)
{
    int32_t *n = &q->ref_shards[shard].n;
    if (shard == SHARED_SHARD)
        __atomic_sub_fetch(n, 1, __ATOMIC_SEQ_CST);
    else
        __atomic_store_n(n, __atomic_load_n(n, __ATOMIC_RELAXED) - 1, __ATOMIC_RELEASE);
}

// After the slot is cleared: every raise made before a look that found the
// queue is now visible. Should the barrier fail, a pause far longer than
// any store takes to become visible stands in for it.
void mpq_brief_refs_settle(void)
{
    if (!os_heavy_barrier())
        yarx_msleep(10);
}

// Each count is read once: a brief reference is lowered where it was
// raised, so a reference held throughout the reading is always seen.
int32_t mpq_refs_held(mpq *q)
{
    int32_t n = __atomic_load_n(&q->refs, __ATOMIC_SEQ_CST);
    for (int k = 0; k < MPQ_REF_SHARDS; k++)
        n += __atomic_load_n(&q->ref_shards[k].n, __ATOMIC_ACQUIRE);
    return n;
}
