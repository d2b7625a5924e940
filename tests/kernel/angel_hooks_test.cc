// The watchdog's hook lists and its report entries.
#include "tests/kernel/angel_support.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "kernel/mpq/angel_priv.h"

namespace {

/* ---- hook lists ---- */

struct HookLog {
    // Held by both loggers while they append.
    std::mutex mu;
    // One outer element for each hook call, holding a copy of the records passed, so calls and
    // their contents can be checked separately.
    std::vector<std::vector<yarx_ovl_record>> ovl;
    std::vector<std::pair<int, std::vector<angel_stall_entry>>> stall;
};
// Global because a hook is a plain function with no argument for the test's own data.
HookLog hook_log;

void ovl_logger(size_t n, const yarx_ovl_record *r)
{
    std::lock_guard<std::mutex> g(hook_log.mu);
    hook_log.ovl.emplace_back(r, r + n);
}

void stall_logger(int max_seconds, size_t n, const angel_stall_entry *e)
{
    std::lock_guard<std::mutex> g(hook_log.mu);
    hook_log.stall.emplace_back(max_seconds, std::vector<angel_stall_entry>(e, e + n));
}

TEST(AngelHooks, OverloadHookListedTwiceRunsTwiceAndLeavesWithOneUnregister)
{
    // Earlier calls would otherwise add to the exact counts below.
    hook_log.ovl.clear();
    EXPECT_EQ(errno_after(yarx_angel_ovl_register(nullptr)), EINVAL);
    EXPECT_EQ(errno_after(yarx_angel_ovl_unregister(ovl_logger)), ENOENT);
    ASSERT_EQ(yarx_angel_ovl_register(ovl_logger), 0);
    ASSERT_EQ(yarx_angel_ovl_register(ovl_logger), 0);
    yarx_ovl_record r = {42, "busy", 99.5f};
    angel_run_ovl_hooks(1, &r);
    ASSERT_EQ(hook_log.ovl.size(), 2u);
    for (auto &call : hook_log.ovl) {
        ASSERT_EQ(call.size(), 1u);
        EXPECT_EQ(call[0].tid, 42u);
        EXPECT_STREQ(call[0].name, "busy");
        EXPECT_EQ(call[0].cpu_pct, 99.5f);
    }
    // One call removes both listings. The next run must leave the log at 2 entries; a listing left
    // behind would make it 3.
    EXPECT_EQ(yarx_angel_ovl_unregister(ovl_logger), 0);
    angel_run_ovl_hooks(1, &r);
    EXPECT_EQ(hook_log.ovl.size(), 2u);
    EXPECT_EQ(errno_after(yarx_angel_ovl_unregister(ovl_logger)), ENOENT);
}

TEST(AngelHooks, StallHookListedTwiceRunsTwiceAndLeavesWithOneUnregister)
{
    hook_log.stall.clear();
    // The stall functions return the negative error itself, where the overload ones are checked
    // through errno.
    EXPECT_EQ(angel_stall_hook_unregister(stall_logger), -ENOENT);
    ASSERT_EQ(angel_stall_hook_register(stall_logger), 0);
    ASSERT_EQ(angel_stall_hook_register(stall_logger), 0);
    angel_stall_entry e = {7, "stuck"};
    angel_run_stall_hooks(9, 1, &e);
    ASSERT_EQ(hook_log.stall.size(), 2u);
    for (auto &call : hook_log.stall) {
        EXPECT_EQ(call.first, 9);
        ASSERT_EQ(call.second.size(), 1u);
        EXPECT_EQ(call.second[0].tid, 7u);
        EXPECT_STREQ(call.second[0].name, "stuck");
    }
    EXPECT_EQ(angel_stall_hook_unregister(stall_logger), 0);
    angel_run_stall_hooks(9, 1, &e);
    EXPECT_EQ(hook_log.stall.size(), 2u);
    EXPECT_EQ(angel_stall_hook_unregister(stall_logger), -ENOENT);
}

TEST(AngelHooks, ReportNamesAreCutOrMarkedNone)
{
    // The output takes 31 characters and a terminator: the 31-character name passes whole and the
    // 34-character one loses its last three. A null name becomes "<NONE>", but an empty one stays
    // empty.
    struct Case { const char *name, *want; } cases[] = {
        {nullptr, "<NONE>"},
        {"", ""},
        {"short", "short"},
        {"0123456789012345678901234567890", "0123456789012345678901234567890"},   // 31
        {"0123456789012345678901234567890123", "0123456789012345678901234567890"}, // 34
    };
    for (auto c : cases) {
        char out[32];
        // Filling the buffer first means that a missing terminator shows up as trailing 'x'
        // characters.
        memset(out, 'x', sizeof out);
        angel_report_name(out, c.name);
        EXPECT_STREQ(out, c.want) << (c.name ? c.name : "(null)");
    }
}

TEST(AngelHooks, ReportsGrowPastTheirFirst32EntriesInSteps)
{
    angel_report<angel_stall_entry> r;
    for (uint64_t i = 0; i < 100; i++) {
        angel_stall_entry *e = r.add();
        ASSERT_NE(e, nullptr);
        e->tid = i;
    }
    EXPECT_EQ(r.count, 100u);
    // Room grows by 16 at a time: four steps reach only 96, so the hundredth entry needs a fifth,
    // giving 112.
    EXPECT_EQ(r.cap, 32u + 16u * 5u);
    // Entries added before a growth step must survive it in their order.
    for (uint64_t i = 0; i < 100; i++)
        EXPECT_EQ(r.items[i].tid, i);
}

} // namespace
