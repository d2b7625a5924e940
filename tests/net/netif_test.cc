// The interface table: entries by index, names and types, and the clear.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "net/netif.h"
#include "net/route.h"

namespace {

// The table is the route state's: held for writing as its writers hold it.
struct NetifTable : ::testing::Test {
    void SetUp() override
    {
        __rwlock_wrlock(&routes.lock);
        ASSERT_EQ(routes.sub, nullptr) << "the table belongs to no subscription here";
    }
    void TearDown() override
    {
        __netif_clear();
        __rwlock_wrunlock(&routes.lock);
    }
    static std::string name_of(int32_t index)
    {
        const netif_entry *e = __netif_find(index);
        return e ? e->name : "<none>";
    }
    static int type_of(int32_t index)
    {
        const netif_entry *e = __netif_find(index);
        return e ? e->type : -99;
    }
};

TEST_F(NetifTable, EntriesByIndexSharingABucket)
{
    // 5, 1029 and 2053 share bucket 5; 0 is a valid index.
    struct Entry {
        int32_t index;
        const char *name;
        int type;
    } entries[] = {{5, "eth0", 6}, {5 + NETIF_BUCKETS, "wlan0", 71}, {5 + 2 * NETIF_BUCKETS, "tun0", 131}, {0, "x", 1}};
    for (const Entry &e : entries)
        ASSERT_EQ(__netif_update(e.index, e.name, e.type), 0);
    for (const Entry &e : entries) {
        EXPECT_EQ(name_of(e.index), e.name) << e.index;
        EXPECT_EQ(type_of(e.index), e.type) << e.index;
    }
    EXPECT_EQ(__netif_find(6), nullptr);
    EXPECT_EQ(__netif_find(5 + 3 * NETIF_BUCKETS), nullptr);
}

TEST_F(NetifTable, AnUpdateReplacesNameAndType)
{
    ASSERT_EQ(__netif_update(7, "old", 6), 0);
    const netif_entry *first = __netif_find(7);
    ASSERT_EQ(__netif_update(7, "new", 24), 0);
    EXPECT_EQ(__netif_find(7), first) << "the same entry, not a second one";
    EXPECT_EQ(name_of(7), "new");
    EXPECT_EQ(type_of(7), 24);
    ASSERT_EQ(__netif_update(7, nullptr, 23), 0);
    EXPECT_EQ(name_of(7), "") << "no name makes it empty";
    EXPECT_EQ(type_of(7), 23);
}

TEST_F(NetifTable, LongNamesAreCutNegativeIndexesRefused)
{
    std::string longname(100, 'n');
    ASSERT_EQ(__netif_update(9, longname.c_str(), 6), 0);
    EXPECT_EQ(name_of(9), longname.substr(0, NETIF_NAME_LEN - 1));
    EXPECT_EQ(__netif_update(-1, "neg", 6), -EINVAL);
    EXPECT_EQ(__netif_update(INT32_MIN, "neg", 6), -EINVAL);
    EXPECT_EQ(__netif_find(-1), nullptr);
}

TEST_F(NetifTable, ClearFreesEveryEntry)
{
    for (int32_t i = 0; i < 3 * NETIF_BUCKETS; i += 97)
        ASSERT_EQ(__netif_update(i, "if", 6), 0);
    __netif_clear();
    for (int32_t i = 0; i < 3 * NETIF_BUCKETS; i += 97)
        EXPECT_EQ(__netif_find(i), nullptr) << i;
    ASSERT_EQ(__netif_update(97, "again", 6), 0) << "usable after a clear";
    EXPECT_EQ(name_of(97), "again");
}

} // namespace
