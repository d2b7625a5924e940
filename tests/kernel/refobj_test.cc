#include <gtest/gtest.h>

#include "tests/support/helpers.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kernel/mpq/mpq.h"
#include "kernel/refobj/refobj.h"
#include "lib/bitmap/bitmap.h"
#include "lib/base/err.h"
#include "lib/rbtree.h"
#include "tests/support/log_capture.h"

namespace {

// There is no time limit, so it suits only conditions that another thread is bound to bring about.
template <class Pred> void wait_until(Pred pred)
{
    while (!pred())
        yarx_usleep(100);
}

// Whether the id still resolves (no tracking, so no record is created).
bool resolves(int id)
{
    refobj *o = __refobj_lookup(id, 0);
    if (o)
        __refobj_release(o);
    // The reference is already given back, so the pointer is only compared with null and not
    // followed.
    return o != nullptr;
}

intptr_t lock_count(refobj *o) { return rwsem_count(&o->lock.sem); }

int used_indexes()
{
    __rwlock_rdlock(&refobj_tab.lock);
    int n = bitmap_weight(refobj_tab.bits, refobj_tab.size);
    __rwlock_rdunlock(&refobj_tab.lock);
    return n;
}

// Borrows the object behind an id for inspection (no hold is taken).
refobj *peek(int id)
{
    // The result can be used until the test destroys the id with remove, which drops the table's
    // reference.
    refobj *o = __refobj_lookup(id, 0);
    if (o)
        __refobj_release(o); // the table's reference keeps it alive
    return o;
}

// Finds the calling thread's record by its OS thread id, or gives null if this thread has none.
// The pointer is used after the lock is dropped, so it holds only while nothing prunes the tree.
refobj_thread_rec *my_rec(refobj *o)
{
    uint32_t tid = os_thread_self_id();
    __rwlock_rdlock(&o->thread_lock);
    rb_node *n = yarx_find_rb_node(&o->threads, nullptr, tid);
    __rwlock_rdunlock(&o->thread_lock);
    return n ? rb_entry(n, refobj_thread_rec, node) : nullptr;
}

struct Owner {
    // Atomic because the destructor runs on whichever thread drops the last reference.
    std::atomic<int> dtor_runs{0};
    static void dtor(void *arg) { static_cast<Owner *>(arg)->dtor_runs++; }
};

// Shared by the tests that need to know whether a callback ran; each of those resets it first.
std::atomic<int> calls;
void count_call(void *, uintptr_t, uintptr_t[]) { calls++; }

/* ---- ids and the table ---- */

TEST(RefId, CreatedIdNamesItsObject)
{
    Owner owner;
    int id = yarx_ref_create(&owner, Owner::dtor, 0, 0);
    // Compared with -1 and not with 0, because ids with a high generation are negative and still
    // valid.
    ASSERT_NE(id, -1);
    refobj *o = refobj_get(id);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(yarx_refobj_id(o), id);
    EXPECT_EQ(yarx_refobj_arg(o), &owner);
    // Given back before the destroy, which would otherwise leave the object alive and dtor_runs at
    // 0.
    refobj_put(o);
    EXPECT_EQ(yarx_refobj_id(nullptr), -1);
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
    EXPECT_EQ(owner.dtor_runs, 1);
}

TEST(RefId, UnresolvableIdsAreRefusedEverywhere)
{
    int live = yarx_ref_create(nullptr, nullptr, 0, 0);
    int removed = yarx_ref_create(nullptr, nullptr, 0, 0);
    ASSERT_EQ(yarx_ref_destroy(removed, 1), 0);
    struct Case {
        const char *name;
        int id;
    } cases[] = {
        {"bit 15 set", live | 0x8000},
        {"other generation", (int)((uint32_t)live ^ 0x00010000u)},
        {"removed object", removed},
        {"index beyond the table", (1 << 16) | 0x7fff},
        {"minus one", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        EXPECT_EQ(errno_after(yarx_ref_hold(c.id, count_call, 0)), EINVAL);
        EXPECT_EQ(errno_after(yarx_ref_read(c.id, count_call, 0)), EINVAL);
        EXPECT_EQ(errno_after(yarx_ref_write(c.id, count_call, 0)), EINVAL);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(errno_after(yarx_ref_destroy(c.id, 0)), ENOENT);
        EXPECT_EQ(errno_after(yarx_ref_destroy(c.id, 1)), ENOENT);
        // The lock query has no error result: an id that names nothing simply counts as not
        // locked.
        EXPECT_EQ(yarx_ref_locked(c.id), 0);
        EXPECT_EQ(refobj_get(c.id), nullptr);
    }
    // Two of the refused ids were made from the live one, so this shows that the refusals did not
    // disturb it.
    EXPECT_EQ(yarx_ref_hold(live, count_call, 0), 0);
    EXPECT_EQ(yarx_ref_destroy(live, 1), 0);
}

void set_generation(uint16_t g)
{
    __rwlock_wrlock(&refobj_tab.lock);
    refobj_tab.generation = g;
    __rwlock_wrunlock(&refobj_tab.lock);
}

// From 0x8000 upwards the generation sets the sign bit of the id. After 0xffff the next generation
// is 1, not 0. Even generation 0xffff cannot produce -1, since that would need index 0xffff, and
// ids with bit 15 set are refused.
TEST(RefId, GenerationsAboveHalfGiveNegativeValidIdsAndWrapToOne)
{
    set_generation(0x8000);
    int high = yarx_ref_create(nullptr, nullptr, 0, 0);
    set_generation(0xffff);
    int top = yarx_ref_create(nullptr, nullptr, 0, 0);
    int wrapped = yarx_ref_create(nullptr, nullptr, 0, 0);
    for (int id : {high, top}) {
        EXPECT_LT(id, -1);
        EXPECT_EQ(yarx_ref_hold(id, count_call, 0), 0);
        EXPECT_EQ(yarx_ref_read(id, count_call, 0), 0);
    }
    EXPECT_EQ((uint32_t)high >> 16, 0x8000u);
    EXPECT_EQ((uint32_t)top >> 16, 0xffffu);
    EXPECT_EQ((uint32_t)wrapped >> 16, 1u);
    for (int id : {high, top, wrapped})
        EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
}

// The removed object keeps its index while held is outstanding, so b must land elsewhere. Once
// held is given back, c gets that index with a new generation, and the old id a still names
// nothing.
TEST(RefId, IndexIsReusedOnlyAfterTheLastReferenceWithANewGeneration)
{
    Owner owner;
    int a = yarx_ref_create(&owner, Owner::dtor, 0, 0);
    refobj *held = refobj_get(a);
    ASSERT_EQ(yarx_ref_destroy(a, 1), 0);
    EXPECT_EQ(owner.dtor_runs, 0);
    int b = yarx_ref_create(nullptr, nullptr, 0, 0);
    EXPECT_NE(b & 0xffff, a & 0xffff) << "index handed out while still referenced";
    refobj_put(held);
    EXPECT_EQ(owner.dtor_runs, 1);
    int c = yarx_ref_create(nullptr, nullptr, 0, 0);
    EXPECT_EQ(c & 0xffff, a & 0xffff);
    EXPECT_NE(c, a);
    EXPECT_FALSE(resolves(a));
    EXPECT_EQ(yarx_ref_destroy(b, 1), 0);
    EXPECT_EQ(yarx_ref_destroy(c, 1), 0);
}

// A subtype: the base record first, then its own fields from the further
// arguments of the creation.
struct Sub {
    // Must stay first: the constructor and destructor cast between the base pointer and Sub, which
    // needs both to have the same address.
    refobj base;
    int extra;
    std::vector<std::string> *log;
};

// The further arguments are read in a fixed order, extra and then log, so each creation with this
// type must pass an int and a vector pointer last.
int sub_ctor(refobj *obj, void *arg, void (*dtor)(void *), int track, int recursive, va_list more)
{
    int r = __refobj_ctor(obj, arg, dtor, track, recursive, more);
    Sub *s = reinterpret_cast<Sub *>(obj);
    s->extra = va_arg(more, int);
    s->log = va_arg(more, std::vector<std::string> *);
    // A negative extra becomes the constructor's error code, which lets a test stage a failing
    // creation.
    return s->extra < 0 ? s->extra : r;
}

void sub_dtor(refobj *obj)
{
    // Logged before the base destructor runs, while the fields of the object can still be read.
    reinterpret_cast<Sub *>(obj)->log->push_back("type");
    __refobj_dtor(obj);
}

const refobj_type sub_type = {sizeof(Sub), sub_ctor, sub_dtor};

// The owner argument is the same vector the type destructor writes to, so one log shows the order
// of both.
void log_owner(void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back("owner"); }

TEST(RefId, FullTableFailsWithOverflowAndFreesTheRejectedObject)
{
    std::vector<int> ids;
    int before = used_indexes();
    std::vector<std::string> log;
    refobj *last = nullptr;
    for (;;) {
        refobj *o = __refobj_create(&sub_type, &log, log_owner, 0, 0, 1, &log);
        if (err_in_window((intptr_t)o)) {
            last = o;
            break;
        }
        ids.push_back(o->id);
    }
    EXPECT_EQ((intptr_t)last, -EOVERFLOW);
    EXPECT_EQ(before + (int)ids.size(), REFOBJ_TABLE_MAX);
    EXPECT_EQ(refobj_tab.size, REFOBJ_TABLE_MAX);
    EXPECT_EQ(log, std::vector<std::string>{"type"}) << "a rejected object runs the type destructor only";
    EXPECT_EQ(errno_after(yarx_ref_create(nullptr, nullptr, 0, 0)), EOVERFLOW);

    int victim = ids[ids.size() / 2];
    ASSERT_EQ(yarx_ref_destroy(victim, 1), 0);
    int again = yarx_ref_create(nullptr, nullptr, 0, 0);
    EXPECT_EQ(again & 0xffff, victim & 0xffff);
    EXPECT_NE(again, victim);
    EXPECT_EQ(yarx_ref_destroy(again, 1), 0);
    for (int id : ids) {
        if (id != victim) {
            EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
        }
    }
    EXPECT_EQ(used_indexes(), before);
}

/* ---- creation, destruction ---- */

TEST(RefLifecycle, LastReferenceRunsOwnerThenTypeDestructor)
{
    std::vector<std::string> log;
    refobj *o = __refobj_create(&sub_type, &log, log_owner, 0, 0, 42, &log);
    ASSERT_FALSE(err_in_window((intptr_t)o));
    EXPECT_EQ(reinterpret_cast<Sub *>(o)->extra, 42);
    int id = o->id;
    refobj *held = refobj_get(id);
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
    EXPECT_TRUE(log.empty());
    // The last reference is dropped on another thread, which is where both destructors run; the
    // join makes the log readable here. The object does not track, so the hold need not be given
    // back by the thread that took it.
    std::thread([&] { refobj_put(held); }).join();
    EXPECT_EQ(log, (std::vector<std::string>{"owner", "type"}));
}

TEST(RefLifecycle, CreationFailuresLeaveNothingBehind)
{
    std::vector<std::string> log;
    int before = used_indexes();
    // One byte too small for the base record, which the creation refuses with EINVAL.
    const refobj_type small = {sizeof(refobj) - 1, sub_ctor, sub_dtor};
    EXPECT_EQ((intptr_t)__refobj_create(&small, &log, log_owner, 0, 0, 1, &log), -EINVAL);
    // Here the constructor itself fails, and its code comes back unchanged. The empty log shows
    // that neither destructor ran for an object that was not fully built.
    EXPECT_EQ((intptr_t)__refobj_create(&sub_type, &log, log_owner, 0, 0, -EBADMSG, &log), -EBADMSG);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(used_indexes(), before);
}

// The destroy has two stages. Without remove the object refuses reads and writes, but the id still
// resolves and holds still work, because the table keeps its reference. The later destroy with
// remove drops that reference, and only then does the owner's destructor run.
TEST(RefLifecycle, DestroyWithoutRemoveThenWithRemove)
{
    Owner owner;
    int id = yarx_ref_create(&owner, Owner::dtor, 1, 1);
    refobj *o = peek(id);
    ASSERT_EQ(yarx_ref_destroy(id, 0), 0);
    calls = 0;
    EXPECT_EQ(yarx_ref_hold(id, count_call, 0), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(errno_after(yarx_ref_read(id, count_call, 0)), EPERM);
    EXPECT_EQ(errno_after(yarx_ref_write(id, count_call, 0)), EPERM);
    EXPECT_EQ(errno_after(yarx_refobj_read(o, count_call, 0)), EPERM);
    EXPECT_EQ(refobj_rdlock(o), -1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lock_count(o), 0) << "a refused read leaves nothing locked";
    // The hold above created this thread's record, so it exists here; the refused reads must not
    // have left it marked as locked.
    EXPECT_EQ(my_rec(o)->lock_state, 0);
    // The first stage cannot be repeated: the id is still known, so the error is EPERM and not
    // ENOENT.
    EXPECT_EQ(errno_after(yarx_ref_destroy(id, 0)), EPERM);
    EXPECT_EQ(owner.dtor_runs, 0);
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
    EXPECT_EQ(owner.dtor_runs, 1);
    EXPECT_EQ(errno_after(yarx_ref_destroy(id, 1)), ENOENT);
}

// One thread holds a tracked reference; another destroys with remove. A
// tracking object's destroy waits for the holder, others return at once.
TEST(RefLifecycle, DestroyWithRemoveWaitsForOtherThreadsOnlyWhenTracking)
{
    for (int track : {0, 1}) {
        SCOPED_TRACE(track ? "tracking" : "not tracking");
        Owner owner;
        int id = yarx_ref_create(&owner, Owner::dtor, track, 0);
        std::atomic<int> stage{0};
        std::atomic<bool> released{false}, destroyed{false};
        std::thread holder([&] {
            refobj *o = refobj_get(id);
            stage = 1;
            wait_until([&] { return stage == 2; });
            // Set before the hold is given back. A destroy that waited must therefore see it as
            // true.
            released = true;
            refobj_put(o);
        });
        wait_until([&] { return stage == 1; });
        std::thread destroyer([&] {
            EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
            // With tracking the destroy returns after the release and sees 1. Without it the
            // destroy returns while the holder still waits for stage 2 and sees 0.
            EXPECT_EQ(released.load(), !!track);
            destroyed = true;
        });
        // The id stops resolving before the destroy waits, so this shows that the destroyer has
        // got that far.
        wait_until([&] { return !resolves(id); });
        if (track) {
            yarx_msleep(30); // room for a destroy that would return too early
            EXPECT_FALSE(destroyed);
        } else {
            // Awaited before stage 2 is set, or the holder could release first and spoil the check
            // for an early return.
            wait_until([&] { return destroyed.load(); });
        }
        EXPECT_EQ(owner.dtor_runs, 0);
        stage = 2;
        holder.join();
        destroyer.join();
        EXPECT_EQ(owner.dtor_runs, 1);
    }
}

// The thread's own hold is left out of what the tracking destroy waits for, or the call would
// never return. The object lives until that hold ends, so the destructor has run by the time
// yarx_ref_hold returns.
TEST(RefLifecycle, DestroyFromInsideItsOwnHoldDoesNotWaitForItself)
{
    Owner owner;
    int id = yarx_ref_create(&owner, Owner::dtor, 1, 0);
    auto destroy = [](void *, uintptr_t, uintptr_t argv[]) { EXPECT_EQ(yarx_ref_destroy((int)argv[0], 1), 0); };
    EXPECT_EQ(yarx_ref_hold(id, destroy, 1, (uintptr_t)id), 0);
    EXPECT_EQ(owner.dtor_runs, 1);
}

/* ---- reads and writes ---- */

struct LockProbe {
    int id;
    refobj *obj;
    std::vector<intptr_t> counts;
    std::vector<int> locked;
    // Called from inside a running callback, so both samples show the lock as it is at that
    // moment.
    void note()
    {
        counts.push_back(lock_count(obj));
        locked.push_back(yarx_ref_locked(id));
    }
};

// The four samples are taken in the outer read, in a nested read by id, in a nested read by
// pointer, and in the outer read again. The count stays 1, so nesting adds no second reader, and
// the last sample shows that a nested read does not release the outer one's lock.
TEST(RefLock, NestedRecursiveReadsTakeTheLockOnce)
{
    LockProbe p;
    p.id = yarx_ref_create(&p, nullptr, 1, 1);
    p.obj = peek(p.id);
    auto inner = [](void *arg, uintptr_t, uintptr_t[]) { static_cast<LockProbe *>(arg)->note(); };
    auto outer = [](void *arg, uintptr_t, uintptr_t argv[]) {
        LockProbe *p = static_cast<LockProbe *>(arg);
        p->note();
        EXPECT_EQ(yarx_ref_read(p->id, (yarx_ref_fn)argv[0], 0), 0);
        EXPECT_EQ(yarx_refobj_read(p->obj, (yarx_ref_fn)argv[0], 0), 0);
        p->note();
    };
    // Turned into a function pointer first, so that it can travel to the outer callback as an
    // argument word.
    yarx_ref_fn inner_fn = inner;
    EXPECT_EQ(yarx_ref_read(p.id, outer, 1, (uintptr_t)inner_fn), 0);
    EXPECT_EQ(p.counts, (std::vector<intptr_t>{1, 1, 1, 1}));
    EXPECT_EQ(p.locked, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(lock_count(p.obj), 0);
    EXPECT_EQ(yarx_ref_locked(p.id), 0);
    EXPECT_EQ(yarx_ref_destroy(p.id, 1), 0);
}

TEST(RefLock, WriteHoldsTheLockExclusivelyAndCountsAsNotLocked)
{
    LockProbe p;
    p.id = yarx_ref_create(&p, nullptr, 0, 0);
    p.obj = peek(p.id);
    EXPECT_EQ(yarx_ref_write(p.id, [](void *arg, uintptr_t, uintptr_t[]) { static_cast<LockProbe *>(arg)->note(); },
                             0),
              0);
    EXPECT_EQ(p.counts, std::vector<intptr_t>{RWSEM_ACTIVE_WRITE_BIAS});
    // The query reports reads only, so it gives 0 even while the write lock is held.
    EXPECT_EQ(p.locked, std::vector<int>{0});
    EXPECT_EQ(lock_count(p.obj), 0);

    // Writers on several threads never overlap.
    static long counter;
    // The counter is a plain long, and the callback reads it, passes a barrier and writes it back.
    // Without exclusive locking some additions would be lost and the total would fall short of 4
    // times 2000.
    counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; i++)
                yarx_ref_write(p.id, [](void *, uintptr_t, uintptr_t[]) { long v = counter; yarx_mb(); counter = v + 1; }, 0);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(yarx_ref_destroy(p.id, 1), 0);
}

// The object does not track, so the destroy waits on the lock alone. Even without remove it must
// let the running read finish, and afterwards the still valid id refuses reads with EPERM.
TEST(RefLock, DestroyWaitsForARunningReadAndLaterReadsFail)
{
    int id = yarx_ref_create(nullptr, nullptr, 0, 0);
    std::atomic<int> stage{0};
    std::atomic<bool> destroyed{false}, read_done{false};
    static std::atomic<int> *stage_p;
    static std::atomic<bool> *read_done_p;
    // The callback cannot capture, so it reaches the atomics of this test through static pointers.
    stage_p = &stage;
    read_done_p = &read_done;
    std::thread reader([&] {
        // The read's function ends before its lock is released.
        EXPECT_EQ(yarx_ref_read(id, [](void *, uintptr_t, uintptr_t[]) {
            *stage_p = 1;
            wait_until([] { return *stage_p == 2; });
            *read_done_p = true;
        }, 0), 0);
    });
    wait_until([&] { return stage == 1; });
    std::thread destroyer([&] {
        EXPECT_EQ(yarx_ref_destroy(id, 0), 0);
        // The callback sets this before the read lock is released, so a destroy that waited for
        // the lock must find it true.
        EXPECT_TRUE(read_done);
        destroyed = true;
    });
    yarx_msleep(30); // room for a destroy that would not wait
    EXPECT_FALSE(destroyed);
    stage = 2;
    reader.join();
    destroyer.join();
    EXPECT_EQ(errno_after(yarx_ref_read(id, count_call, 0)), EPERM);
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
}

/* ---- argument forms ---- */

struct Seen {
    void *arg;
    uintptr_t argc;
    std::vector<uintptr_t> words;
    // Kept as an address for comparison only; in the variadic forms it points at a copy that may
    // be gone after the call.
    uintptr_t *argv;
};
Seen seen;
void record(void *arg, uintptr_t argc, uintptr_t argv[])
{
    seen = {arg, argc, std::vector<uintptr_t>(argv, argv + argc), argv};
}

// argc is the last named parameter, so the list begins with the words themselves. The form under
// test comes in as a pointer, which lets one wrapper serve hold, read and write.
int via_args(int (*f)(int, yarx_ref_fn, uintptr_t, va_list), int id, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = f(id, record, argc, ap);
    va_end(ap);
    return r;
}

int via_obj_args(refobj *o, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = yarx_refobj_read_args(o, record, argc, ap);
    va_end(ap);
    return r;
}

TEST(RefArgs, EveryFormHandsTheWordsToTheFunction)
{
    int owner;
    int id = yarx_ref_create(&owner, nullptr, 1, 0);
    refobj *o = peek(id);
    // The last word has every bit set, so a form that squeezed words through a narrower type would
    // be noticed.
    uintptr_t words[3] = {7, 8, (uintptr_t)-1};
    struct Case {
        const char *name;
        bool caller_array; // the _argv forms hand over the caller's array
        std::function<int()> run;
    } cases[] = {
        {"hold", false, [&] { return yarx_ref_hold(id, record, 3, words[0], words[1], words[2]); }},
        {"hold_args", false, [&] { return via_args(yarx_ref_hold_args, id, 3, words[0], words[1], words[2]); }},
        {"hold_argv", true, [&] { return yarx_ref_hold_argv(id, record, 3, words); }},
        {"read", false, [&] { return yarx_ref_read(id, record, 3, words[0], words[1], words[2]); }},
        {"read_args", false, [&] { return via_args(yarx_ref_read_args, id, 3, words[0], words[1], words[2]); }},
        {"read_argv", true, [&] { return yarx_ref_read_argv(id, record, 3, words); }},
        {"write", false, [&] { return yarx_ref_write(id, record, 3, words[0], words[1], words[2]); }},
        {"write_args", false, [&] { return via_args(yarx_ref_write_args, id, 3, words[0], words[1], words[2]); }},
        {"write_argv", true, [&] { return yarx_ref_write_argv(id, record, 3, words); }},
        {"refobj_read", false, [&] { return yarx_refobj_read(o, record, 3, words[0], words[1], words[2]); }},
        {"refobj_read_args", false, [&] { return via_obj_args(o, 3, words[0], words[1], words[2]); }},
        {"refobj_read_argv", true, [&] { return yarx_refobj_read_argv(o, record, 3, words); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen = {};
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(seen.arg, &owner);
        EXPECT_EQ(seen.argc, 3u);
        EXPECT_EQ(seen.words, std::vector<uintptr_t>(words, words + 3));
        // The array forms pass the caller's pointer straight on, while the others hand over an
        // array of their own.
        EXPECT_EQ(seen.argv == words, c.caller_array);
    }
    seen = {};
    // A call without words still reaches the function with the owner argument and a count of 0.
    EXPECT_EQ(yarx_ref_read(id, record, 0), 0);
    EXPECT_EQ(seen.arg, &owner);
    EXPECT_EQ(seen.argc, 0u);
    // Every hold a by-id form took was given back.
    EXPECT_EQ(my_rec(o)->holds, 0);
    EXPECT_EQ(my_rec(o)->lock_state, 0);
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
}

// A call on a queue may get null or the marker as its object. Reading through either is refused
// with EINVAL without running the function, and the id and argument queries answer -1 and null.
TEST(RefArgs, ReadByPointerRefusesMissingObjects)
{
    calls = 0;
    EXPECT_EQ(errno_after(yarx_refobj_read((refobj *)INVALID_REFOBJ, count_call, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_refobj_read(nullptr, count_call, 0)), EINVAL);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(yarx_refobj_id((refobj *)INVALID_REFOBJ), -1);
    EXPECT_EQ(yarx_refobj_arg((refobj *)INVALID_REFOBJ), nullptr);
}

/* ---- per-thread records ---- */

TEST(RefRecord, TrackedLookupsCountHoldsPerThread)
{
    int tracked = yarx_ref_create(nullptr, nullptr, 1, 0);
    int plain = yarx_ref_create(nullptr, nullptr, 0, 0);
    refobj *t = refobj_get(tracked);
    // The result is dropped on purpose: it is the same object, and the second hold goes into this
    // thread's existing record.
    refobj_get(tracked);
    EXPECT_EQ(my_rec(t)->holds, 2);
    std::thread([&] {
        refobj *o = refobj_get(tracked);
        EXPECT_EQ(my_rec(o)->holds, 1);
        refobj_put(o);
    }).join();
    EXPECT_EQ(my_rec(t)->holds, 2);
    refobj_put(t);
    EXPECT_EQ(my_rec(t)->holds, 1);
    refobj_put(t);
    EXPECT_EQ(my_rec(t)->holds, 0);
    // The records are this thread's and the finished thread's; a record stays in the tree after
    // its holds are back to 0 and its thread has ended.
    EXPECT_EQ(t->threads.count, 2);

    refobj *p = refobj_get(plain);
    EXPECT_EQ(p->threads.count, 0) << "no records for an object that does not track";
    refobj_put(p);
    EXPECT_EQ(yarx_ref_destroy(tracked, 1), 0);
    EXPECT_EQ(yarx_ref_destroy(plain, 1), 0);
}

// Moves the last use of each record back by the idle limit, so that pruning sees them as old
// without a real wait.
void age_records(refobj *o)
{
    __rwlock_wrlock(&o->thread_lock);
    for (rb_node *n = rb_first(&o->threads); n; n = rb_next(n))
        rb_entry(n, refobj_thread_rec, node)->last_use -= REFOBJ_PRUNE_IDLE_MS;
    __rwlock_wrunlock(&o->thread_lock);
}

// Threads that each read once, all alive together so their ids differ.
void read_on_threads(int id, int n)
{
    std::latch all_read(n);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; i++)
        ts.emplace_back([&] {
            EXPECT_EQ(yarx_ref_read(id, count_call, 0), 0);
            all_read.arrive_and_wait();
        });
    for (auto &t : ts)
        t.join();
}

TEST(RefRecord, IdleRecordsArePrunedOnlyBeyondSixtyFour)
{
    int id = yarx_ref_create(nullptr, nullptr, 1, 0);
    refobj *o = peek(id);
    std::atomic<int> stage{0};
    std::thread keeper([&] { // idle too, but with a hold outstanding
        refobj *k = refobj_get(id);
        stage = 1;
        wait_until([&] { return stage == 2; });
        refobj_put(k);
    });
    wait_until([&] { return stage == 1; });
    // With the keeper's record this makes 63. The test's own thread has none yet, because peek
    // does not track.
    read_on_threads(id, 62);
    ASSERT_EQ(o->threads.count, 63);
    age_records(o);

    // This read adds record number 64, which is still within the limit, so the 62 idle ones stay.
    EXPECT_EQ(yarx_ref_read(id, count_call, 0), 0);
    EXPECT_EQ(o->threads.count, 64) << "64 records are never pruned";

    // Record number 65 goes over the limit and the 62 aged readers are dropped: 65 - 62 = 3. The
    // keeper is just as old but survives because of its hold, and this thread survives because it
    // read after the ageing.
    read_on_threads(id, 1);
    EXPECT_EQ(o->threads.count, 3) << "left: the keeper, this thread and the last reader";
    EXPECT_NE(my_rec(o), nullptr);
    stage = 2;
    keeper.join();
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
}

/* ---- usage errors ---- */

void noop(void *, uintptr_t, uintptr_t[]) {}
// The nested operations take the id from word 0. Their results are ignored, since the process is
// expected to abort inside them.
void read_it(void *, uintptr_t, uintptr_t argv[]) { yarx_ref_read((int)argv[0], noop, 0); }
void write_it(void *, uintptr_t, uintptr_t argv[]) { yarx_ref_write((int)argv[0], noop, 0); }
void destroy_it(void *, uintptr_t, uintptr_t argv[]) { yarx_ref_destroy((int)argv[0], 0); }

TEST(RefDeathTest, UsageErrorsThatWouldDeadlockAbortWithAReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each case runs inner inside op on the same object and matches the condition printed in the
    // report. The last five allow recursive reads, so their abort cannot come from a missing
    // recursive flag.
    struct Case {
        const char *name;
        int (*op)(int, yarx_ref_fn, uintptr_t, ...);
        yarx_ref_fn inner;
        int recursive;
        const char *text;
    } cases[] = {
        {"nested read without recursive read", yarx_ref_read, read_it, 0,
         "lock_state && !\\(flags & REFOBJ_F_RECURSIVE\\)"},
        {"read inside a write", yarx_ref_write, read_it, 1, "lock_state == REFOBJ_LOCK_WRITE"},
        {"write inside a read", yarx_ref_read, write_it, 1, "lock_state != 0"},
        {"write inside a write", yarx_ref_write, write_it, 1, "lock_state != 0"},
        {"destroy inside a read", yarx_ref_read, destroy_it, 1, "lock_state > 0"},
        {"destroy inside a write", yarx_ref_write, destroy_it, 1, "lock_state == REFOBJ_LOCK_WRITE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&] {
            // EXPECT_DEATH matches what the child writes to stderr, so the report has to be sent
            // there.
            yarx_set_vlog_func(stderr_sink);
            // Tracking is on because the lock state these checks look at is kept in the thread's
            // record.
            int id = yarx_ref_create(nullptr, nullptr, 1, c.recursive);
            c.op(id, c.inner, 1, (uintptr_t)id);
        };
        EXPECT_DEATH(run(), std::string("cut here.*\nBUG\\(thread-thread/0x[0-9a-f]+\\): "
                                        "kernel/refobj/refobj.cc:[0-9]+, caller=0x[0-9a-f]+\n") +
                                c.text);
    }
}

TEST(RefDeathTest, GivingBackWithoutARecordAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        yarx_set_vlog_func(stderr_sink);
        int id = yarx_ref_create(nullptr, nullptr, 1, 0);
        refobj *o = nullptr;
        // The hold is entered in the record of a thread that has ended. This thread has no record
        // for the object, so giving the hold back from here aborts.
        std::thread([&] { o = refobj_get(id); }).join();
        refobj_put(o); // not this thread's hold
    };
    EXPECT_DEATH(run(), "rec == NULL");
}

/* ---- calls on queues ---- */

struct Queue {
    int id;
    // The flags decide how a call holds its object: with 0 the queue takes the read lock for the
    // call, with MPQ_F_NOLOCK it takes a reference without the lock.
    explicit Queue(uint32_t flags = 0)
    {
        id = yarx_mpq_create_flags(flags, 0, 10000, "ref-q", nullptr, nullptr, nullptr);
        EXPECT_GT(id, 0) << "errno " << *yarx_errno_ptr();
    }
    ~Queue()
    {
        if (id > 0)
            yarx_mpq_destroy_wait(id);
    }
};

// What a call saw of its own object; filled on the queue thread.
struct CallProbe {
    int id;
    refobj *obj;
    void *got;
    int locked;
    // Lock counts sampled inside the nested read, inside the nested write, and after that write
    // has ended.
    intptr_t in_read, in_write, after_write;
    int read_r, write_r, ptr_read_r;
};

void probe_locks(const int64_t *, void *object, uintptr_t, uintptr_t argv[])
{
    CallProbe *p = (CallProbe *)argv[0];
    p->got = object;
    p->locked = yarx_ref_locked(p->id);
    // The callbacks cannot capture, so the probe is handed to them through this pointer. Being
    // thread_local, it is set and read on the queue's thread only.
    static thread_local CallProbe *cur;
    cur = p;
    p->read_r = yarx_ref_read(p->id, [](void *, uintptr_t, uintptr_t[]) { cur->in_read = lock_count(cur->obj); }, 0);
    p->ptr_read_r = yarx_refobj_read((refobj *)object, noop, 0);
    p->write_r =
        yarx_ref_write(p->id, [](void *, uintptr_t, uintptr_t[]) { cur->in_write = lock_count(cur->obj); }, 0);
    // Shows whether the call got its read lock back after the write: 1 on a queue that locks, 0 on
    // a lock-free one.
    p->after_write = lock_count(p->obj);
}

TEST(RefQueue, CallsHoldTheirObjectAsTheQueueLocks)
{
    struct Case {
        const char *name;
        uint32_t flags;
        int locked;
        intptr_t in_read, in_write, after_write;
    } cases[] = {
        // The running call's read lock serves the read and is upgraded for
        // the write, then given back to the call.
        {"queue that locks objects", 0, 1, 1, RWSEM_ACTIVE_WRITE_BIAS, 1},
        {"lock-free queue", MPQ_F_NOLOCK, 0, 1, RWSEM_ACTIVE_WRITE_BIAS, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Queue q(c.flags);
        CallProbe p{};
        p.id = yarx_ref_create(&p, nullptr, 1, 0);
        p.obj = peek(p.id);
        ASSERT_EQ(yarx_mpq_call(q.id, p.id, "probe", probe_locks, 1, (uintptr_t)&p), 0);
        EXPECT_EQ(p.got, p.obj);
        EXPECT_EQ(p.locked, c.locked);
        EXPECT_EQ(p.read_r, 0);
        EXPECT_EQ(p.ptr_read_r, 0);
        EXPECT_EQ(p.write_r, 0);
        // Both kinds of queue show one reader here, for different reasons: the call's own lock is
        // reused in one case, and the read takes the lock itself in the other.
        EXPECT_EQ(p.in_read, c.in_read);
        EXPECT_EQ(p.in_write, c.in_write);
        EXPECT_EQ(p.after_write, c.after_write);
        // The synchronous call has returned, so whatever the queue locked for it is released
        // again.
        EXPECT_EQ(lock_count(p.obj), 0);
        EXPECT_EQ(yarx_ref_destroy(p.id, 1), 0);
    }
}

// A destroyed object whose id still resolves and one whose id was removed look alike to a call: it
// runs and gets the marker. Queueing by id therefore needs no check first, but the callback must
// test its object.
TEST(RefQueue, GoneObjectsReachTheCallAsInvalid)
{
    Queue q;
    for (int remove : {0, 1}) {
        SCOPED_TRACE(remove ? "removed" : "destroyed");
        int id = yarx_ref_create(nullptr, nullptr, 1, 0);
        ASSERT_EQ(yarx_ref_destroy(id, remove), 0);
        void *got = nullptr;
        ASSERT_EQ(yarx_mpq_call(q.id, id, "gone",
                                [](const int64_t *, void *object, uintptr_t, uintptr_t argv[]) {
                                    *(void **)argv[0] = object;
                                },
                                1, (uintptr_t)&got),
                  0);
        EXPECT_EQ(got, INVALID_REFOBJ);
        if (!remove) {
            // Without remove the id is still in the table, so it is taken out here.
            EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
        }
    }
}

// A destroy with remove from a call on a lock-free queue counts the call's
// own reference once: it still waits for a holder on another thread.
TEST(RefQueue, DestroyFromALockFreeCallWaitsForOtherHolders)
{
    Queue q(MPQ_F_NOLOCK);
    Owner owner;
    int id = yarx_ref_create(&owner, Owner::dtor, 1, 0);
    std::atomic<int> stage{0};
    std::atomic<bool> released{false}, destroyed{false};
    std::thread holder([&] {
        refobj *o = refobj_get(id);
        stage = 1;
        wait_until([&] { return stage == 2; });
        released = true;
        refobj_put(o);
    });
    wait_until([&] { return stage == 1; });
    struct Ctx {
        int id;
        std::atomic<bool> *released, *destroyed;
    } ctx{id, &released, &destroyed};
    // Queued and not called, because the destroy inside blocks until this thread sets stage 2; a
    // synchronous call would leave both waiting for each other.
    ASSERT_EQ(yarx_mpq_queue(q.id, -1, id, "destroy",
                             [](const int64_t *, void *, uintptr_t, uintptr_t argv[]) {
                                 Ctx *c = (Ctx *)argv[0];
                                 EXPECT_EQ(yarx_ref_destroy(c->id, 1), 0);
                                 EXPECT_TRUE(c->released->load());
                                 *c->destroyed = true;
                             },
                             1, (uintptr_t)&ctx),
              0);
    // Once the id is gone the destroy has begun on the queue's thread, so a check for an early
    // return makes sense from here on.
    wait_until([&] { return !resolves(id); });
    yarx_msleep(30); // room for a destroy that would return too early
    EXPECT_FALSE(destroyed);
    stage = 2;
    holder.join();
    wait_until([&] { return destroyed.load(); });
    // The call's own reference goes after the callback has returned, so the destructor may run
    // slightly later than destroyed is set.
    wait_until([&] { return owner.dtor_runs == 1; });
}

// Calls on lock-free queues are the one kind of holder a destroy with
// remove does not wait for.
TEST(RefQueue, DestroyDoesNotWaitForALockFreeCallOnAnotherThread)
{
    Queue q(MPQ_F_NOLOCK);
    Owner owner;
    int id = yarx_ref_create(&owner, Owner::dtor, 1, 0);
    static std::atomic<int> stage;
    stage = 0;
    ASSERT_EQ(yarx_mpq_queue(q.id, -1, id, "hold",
                             [](const int64_t *, void *, uintptr_t, uintptr_t[]) {
                                 stage = 1;
                                 wait_until([] { return stage == 2; });
                             },
                             0),
              0);
    wait_until([] { return stage == 1; });
    // Returns although the callback is still running. The call keeps its reference, so the
    // destructor has not run yet and follows when the call ends.
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
    EXPECT_EQ(owner.dtor_runs, 0);
    stage = 2;
    wait_until([&] { return owner.dtor_runs == 1; });
}

// On a queue that locks objects the running call holds the read lock, and a destroy from inside it
// would wait for its own call to end. It aborts with a report instead; a lock-free queue allows
// the same destroy.
TEST(RefQueueDeathTest, DestroyFromACallThatHoldsTheObjectAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        yarx_set_vlog_func(stderr_sink);
        int qid = yarx_mpq_create(0, 100, "ref-die", nullptr, nullptr, nullptr);
        int id = yarx_ref_create(nullptr, nullptr, 1, 0);
        yarx_mpq_call(qid, id, "destroy",
                      [](const int64_t *, void *, uintptr_t, uintptr_t argv[]) { yarx_ref_destroy((int)argv[0], 1); },
                      1, (uintptr_t)id);
    };
    EXPECT_DEATH(run(), "kernel/refobj/refobj.cc:[0-9]+, caller=0x[0-9a-f]+\n__running_refobj_locked\\(obj\\)");
}

} // namespace

namespace {

// ADD_FAILURE records the failure without returning, so a callback that runs by mistake is noticed
// whatever the call itself returns.
static void never_called(void *, uintptr_t, uintptr_t *) { ADD_FAILURE() << "ran"; }

static int hold_args(int id, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = yarx_ref_hold_args(id, never_called, argc, ap);
    va_end(ap);
    return r;
}

// The variadic and va_list forms copy at most 64 words to the stack; more
// are refused instead of overflowing it.
TEST(RefArgs, MoreWordsThanTheStackCopyHoldsAreRefused)
{
    int id = yarx_ref_create(nullptr, nullptr, 0, 0);
    ASSERT_GT(id, 0);
    *yarx_errno_ptr() = 0;
    // No words follow the count, so it has to be refused before the list is read. The limit is 64,
    // which makes 65 the first count that fails.
    EXPECT_EQ(hold_args(id, 65), -1);
    EXPECT_EQ(*yarx_errno_ptr(), E2BIG);
    EXPECT_EQ(yarx_ref_read(id, never_called, 1000000), -1);
    EXPECT_EQ(*yarx_errno_ptr(), E2BIG);
    EXPECT_EQ(yarx_ref_destroy(id, 1), 0);
}

} // namespace
