#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "lib/base/err.h"
#include "lib/tls/tls.h"

namespace {

// Keys created by a test are deleted again, so tests do not run the table out.
struct Keys {
    // A test that deletes one of these ids itself must also take it out of the list, or the
    // destructor deletes it a second time.
    std::vector<int64_t> keys;
    ~Keys()
    {
        for (int64_t k : keys)
            yarx_tls_key_delete(k);
    }
    int64_t make(yarx_tls_destructor d = nullptr)
    {
        int64_t k = -1;
        // EXPECT and not ASSERT, because gtest's fatal checks need a function returning void.
        // After a failed create the test goes on.
        EXPECT_EQ(yarx_tls_key_create(&k, d), 0);
        keys.push_back(k);
        return k;
    }
};

TEST(TlsDeathTest, FreshProcessKeyIdsAndLimit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // re-executes: a fresh key table
    // Runs in the child process, whose exit status is what the parent sees, so each check that
    // fails leaves with its own code.
    auto run = [] {
        int64_t k;
        if (yarx_tls_key_create(&k, nullptr) != 0 || k != 2)
            _exit(10); // ids 0 and 1 are the library's
        // One create after the two library ids makes three in use, yet the count is 16: it tells
        // the table's size, not the keys taken.
        if (__tls_key_count() != 16)
            _exit(11);
        // Id 16 is the first that does not fit 16 slots, so the table has grown to 24 by the check
        // on id 17.
        for (int i = 3; i < 17; i++)
            if (yarx_tls_key_create(&k, nullptr) != 0 || k != i)
                _exit(12);
        if (yarx_tls_key_create(&k, nullptr) != 0 || k != 17 || __tls_key_count() != 24)
            _exit(13); // the 17th... grows by 8
        for (int i = 18; i < 1024; i++)
            if (yarx_tls_key_create(&k, nullptr) != 0 || k != i)
                _exit(14);
        if (__tls_key_count() != 1024)
            _exit(15);
        *yarx_errno_ptr() = 0;
        if (yarx_tls_key_create(&k, nullptr) != -1 || *yarx_errno_ptr() != EOVERFLOW)
            _exit(16);
        // Freed ids come back lowest first.
        yarx_tls_key_delete(700);
        // 300 is freed after 700 but must come back before it, so ids are not reused in order of
        // deletion.
        yarx_tls_key_delete(300);
        if (yarx_tls_key_create(&k, nullptr) != 0 || k != 300)
            _exit(17);
        if (yarx_tls_key_create(&k, nullptr) != 0 || k != 700)
            _exit(18);
        _exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(Tls, ValuesArePerThread)
{
    Keys ks;
    int64_t k = ks.make();
    int a = 1, b = 2;
    EXPECT_EQ(yarx_tls_key_get(k), nullptr);
    ASSERT_EQ(yarx_tls_key_set(k, &a), 0);
    std::thread([&] {
        EXPECT_EQ(yarx_tls_key_get(k), nullptr);
        EXPECT_EQ(yarx_tls_key_set(k, &b), 0);
        EXPECT_EQ(yarx_tls_key_get(k), &b);
    }).join();
    EXPECT_EQ(yarx_tls_key_get(k), &a);
}

TEST(Tls, UnknownAndDeletedIdsAreRefused)
{
    Keys ks;
    // 1023 is within the limit of 1024 but belongs to no key here; 1500 and 0x7fffffff lie beyond
    // the limit and -1 below it.
    struct Case { int64_t key; } cases[] = {{-1}, {1500}, {1023}, {(int64_t)0x7fffffff}};
    for (auto c : cases) {
        *yarx_errno_ptr() = 0;
        EXPECT_EQ(yarx_tls_key_get(c.key), nullptr);
        EXPECT_EQ(yarx_tls_key_set(c.key, (void *)1), -1);
        EXPECT_EQ(*yarx_errno_ptr(), EINVAL);
        *yarx_errno_ptr() = 0;
        EXPECT_EQ(yarx_tls_key_delete(c.key), -1);
        EXPECT_EQ(*yarx_errno_ptr(), EINVAL);
    }
    int64_t k = ks.make();
    ASSERT_EQ(yarx_tls_key_delete(k), 0);
    ks.keys.clear();
    *yarx_errno_ptr() = 0;
    EXPECT_EQ(yarx_tls_key_delete(k), -1);
    EXPECT_EQ(*yarx_errno_ptr(), EINVAL);
    EXPECT_EQ(yarx_tls_key_set(k, &k), -1);
}

TEST(Tls, TheLibrarysOwnKeysCannotBeDeleted)
{
    for (int64_t k : {0, 1}) {
        *yarx_errno_ptr() = 0;
        EXPECT_EQ(yarx_tls_key_delete(k), -1);
        EXPECT_EQ(*yarx_errno_ptr(), EINVAL);
    }
    // Errors still work afterwards.
    *yarx_errno_ptr() = 5;
    EXPECT_EQ(*yarx_errno_ptr(), 5);
}

// Adds up the ints behind the values instead of counting calls, so the sum tells which destructors
// ran: 1 + 10 = 11, while a repeated call would give 12 or 21.
static std::atomic<int> destroyed;
static void count_destroy(void *v) { destroyed += *(int *)v; }

TEST(Tls, DestructorsRunOnceAtThreadExitOnlyForSetValues)
{
    Keys ks;
    int64_t k1 = ks.make(count_destroy);
    int64_t k2 = ks.make(count_destroy);
    destroyed = 0;
    static int one = 1, ten = 10;
    std::thread([&] {
        yarx_tls_key_set(k1, &one);
        yarx_tls_key_set(k2, &ten);
    }).join();
    EXPECT_EQ(destroyed.load(), 11);
    destroyed = 0;
    std::thread([] {}).join(); // nothing set: nothing called
    EXPECT_EQ(destroyed.load(), 0);
}

TEST(Tls, StaleValuesOfADeletedKeyNeverReachALaterKey)
{
    destroyed = 0;
    static int stale = 100, fresh = 1;
    int64_t k = -1;
    ASSERT_EQ(yarx_tls_key_create(&k, count_destroy), 0);
    // A thread sets a value, then the key is deleted while it lives and the
    // id is created again with another destructor.
    std::atomic<int> phase{0};
    // Phase 1 means the old value is set, 2 that the id has been deleted and created again. The
    // thread must outlive both steps, or its exit would run the destructor while the first key was
    // still valid.
    std::thread t([&] {
        yarx_tls_key_set(k, &stale);
        phase = 1;
        while (phase != 2)
            usleep(100);
        EXPECT_EQ(yarx_tls_key_get(k), nullptr); // the reused id starts empty
    });
    while (phase != 1)
        usleep(100);
    ASSERT_EQ(yarx_tls_key_delete(k), 0);
    int64_t k2 = -1;
    ASSERT_EQ(yarx_tls_key_create(&k2, count_destroy), 0);
    // Rests on the lowest free id being handed out first; without the same id the test would not
    // cover reuse.
    EXPECT_EQ(k2, k);
    phase = 2;
    t.join();
    EXPECT_EQ(destroyed.load(), 0);
    std::thread([&] { yarx_tls_key_set(k2, &fresh); }).join();
    EXPECT_EQ(destroyed.load(), 1);
    yarx_tls_key_delete(k2);
}

static int64_t late_key;
// Starts at -1, so a destructor that never ran cannot pass for one that saw EINVAL.
static std::atomic<int> late_errno{-1};
// A destructor that fails a call: the error cell must still be usable.
static void failing_destructor(void *)
{
    yarx_tls_key_set(99999, nullptr);
    late_errno = *yarx_errno_ptr();
}

TEST(Tls, ADestructorThatFailsACallStillHasAnErrorCell)
{
    ASSERT_EQ(yarx_tls_key_create(&late_key, failing_destructor), 0);
    std::thread([] {
        *yarx_errno_ptr() = 1; // the cell exists before the key's value
        yarx_tls_key_set(late_key, (void *)1);
    }).join();
    EXPECT_EQ(late_errno.load(), EINVAL);
    yarx_tls_key_delete(late_key);
}

TEST(ErrorCell, OnePerThreadStableAndZeroWhenNew)
{
    int *mine = yarx_errno_ptr();
    EXPECT_EQ(mine, yarx_errno_ptr());
    int *other = nullptr;
    int fresh = -1;
    std::thread([&] {
        other = yarx_errno_ptr();
        // Read inside the thread because the cell belongs to it; after the join only the address
        // is compared.
        fresh = *other;
    }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(fresh, 0);
}

TEST(ErrorCell, ConventionMapsOnlyTheErrorWindow)
{
    // Errors are -1 to -19999: these give -1 and put the positive number in the cell. -20000, 0
    // and 5 pass through, and the 77 written beforehand shows the cell was left alone.
    struct Case { intptr_t r; intptr_t ret; int cell; } cases[] = {
        {-ENOMEM, -1, ENOMEM}, {-1, -1, 1}, {-19999, -1, 19999},
        {-20000, -20000, 77}, {0, 0, 77}, {5, 5, 77},
    };
    for (auto c : cases) {
        *yarx_errno_ptr() = 77;
        EXPECT_EQ(err_ret(c.r), c.ret) << c.r;
        EXPECT_EQ(*yarx_errno_ptr(), c.cell) << c.r;
    }
    *yarx_errno_ptr() = 0;
    EXPECT_EQ(err_ret_ptr(err_ptr<int>(-EAGAIN)), nullptr);
    EXPECT_EQ(*yarx_errno_ptr(), EAGAIN);
    int x;
    EXPECT_EQ(err_ret_ptr(&x), &x);
    EXPECT_EQ(err_ret_ptr((int *)nullptr), nullptr);
}

} // namespace
