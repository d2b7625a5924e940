// The queue table holds 2048 queues, the ones already there included; the
// next creation fails with EOVERFLOW, and freed places are found again.
#include "tests/support/helpers.h"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

constexpr size_t kTableSize = 2048;

// Queue threads: the threads the table can name, but the watchdog, which
// is named and holds no place.
size_t live_queues()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        char name[64];
        if (e->d_name[0] != '.' && yarx_thrd_getname(strtoull(e->d_name, nullptr, 10), name, sizeof name) == 0 &&
            strcmp(name, "yarx_angel") != 0)
            n++;
    }
    if (d)
        closedir(d);
    return n;
}

TEST(QueueTable, FillsToItsSizeWithTheQueuesAlreadyThereAndRefusesTheNext)
{
    std::vector<int> there;
    for (int i = 0; i < 3; i++)
        there.push_back(yarx_mpq_create(0, 10, "already-there", nullptr, nullptr, nullptr));
    size_t existing = live_queues();
    ASSERT_GE(existing, there.size());

    std::vector<int> ids;
    int err = 0;
    while (ids.size() <= kTableSize) {
        int id = yarx_mpq_create(0, 10, nullptr, nullptr, nullptr, nullptr);
        if (id == -1) {
            err = *yarx_errno_ptr();
            break;
        }
        ids.push_back(id);
    }
    EXPECT_EQ(err, EOVERFLOW);
    EXPECT_EQ(ids.size() + existing, kTableSize);
    std::set<int> slots;
    for (int id : ids)
        slots.insert(id & 0xffff);
    EXPECT_EQ(slots.size(), ids.size()) << "a place handed out twice";
    EXPECT_LT(*slots.rbegin(), (int)kTableSize);

    for (int id : ids)
        EXPECT_EQ(yarx_mpq_destroy_wait(id), 0);
    int again = yarx_mpq_create(0, 10, "after", nullptr, nullptr, nullptr);
    EXPECT_GT(again, 0) << "errno " << *yarx_errno_ptr();
    EXPECT_EQ(yarx_mpq_destroy_wait(again), 0);
    for (int id : there)
        EXPECT_EQ(yarx_mpq_destroy_wait(id), 0);
}

} // namespace
