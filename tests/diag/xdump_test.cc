// Crash dumps in this process: attach and detach, dumps on demand, the
// stall hook's window and a stall dump end to end through the watchdog.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/minidump.h"
#include "diag/xdump.h"
#include "diag/xdump_stats.h"
#include "tests/diag/minidump_reader.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_dir.h"
#include "yarx.h"

namespace {

// One report as remember() copies it. Addresses become integers so tests can compare them with
// each other and with the address read back from the dump, and the path is an owned string that
// stays readable after the callback returns.
struct seen_record {
    int type;
    uintptr_t fault, base, end;
    std::string path;
};

// Guards seen: a report can arrive on another thread while a test polls records(), as in the
// watchdog test.
std::mutex seen_lock;
std::vector<seen_record> seen;

void remember(const yarx_xdump_record *r)
{
    std::lock_guard<std::mutex> g(seen_lock);
    seen.push_back({r->type, (uintptr_t)r->fault_address, (uintptr_t)r->module_base, (uintptr_t)r->module_end,
                    r->dump_path});
}

// Returns a copy made under the lock, so callers index it freely without holding seen_lock.
std::vector<seen_record> records()
{
    std::lock_guard<std::mutex> g(seen_lock);
    return seen;
}

// Attached dumps into a fresh folder for the test's length.
class Xdump : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        {
            // The list is global and outlives each test, so it is emptied before attaching.
            // Otherwise the exact size checks would count reports from earlier tests.
            std::lock_guard<std::mutex> g(seen_lock);
            seen.clear();
        }
        ASSERT_EQ(yarx_xdump_attach(tmp.path().c_str(), remember), 0);
    }
    // A test body must leave the attachment in place, since detaching with nothing attached gives
    // 5. This runs before tmp is destroyed, so the folder object outlives the attachment.
    void TearDown() override { EXPECT_EQ(yarx_xdump_detach(), 0); }
    TempDir tmp;
};

// A thread that spins until told to stop, sleeping a little each turn.
struct spinner {
    std::atomic<bool> stop{false};
    // Zero means the thread has not published its id yet.
    std::atomic<uint32_t> tid{0};
    std::thread t;
    spinner()
    {
        t = std::thread([this] {
            tid = (uint32_t)yarx_thread_self_id();
            while (!stop)
                usleep(100);
        });
        // Waits for the id, so a test can pass tid to a dump as soon as the constructor returns.
        EXPECT_TRUE(eventually([&] { return tid.load() != 0; }));
    }
    ~spinner()
    {
        // Must come before the join, which would otherwise wait forever on the loop.
        stop = true;
        t.join();
    }
};

// Checks what stall and crash dumps on demand have in common; the report's type is left to the
// caller. A failed ASSERT here returns from this helper only, and the calling test goes on.
void expect_demand_dump(const std::string &path, uint32_t tid)
{
    md::file f;
    ASSERT_TRUE(f.load(path));
    ASSERT_TRUE(f.valid());
    md::exception e;
    ASSERT_TRUE(f.exception_record(&e));
    EXPECT_EQ(e.code, 0xFFFFFFFFu);
    // The record names the thread that was dumped, not the one that asked for the dump.
    EXPECT_EQ(e.tid, tid);
    std::vector<md::thread> ts = f.threads();
    // Only the dumped thread is listed, even when the process runs others, such as the test's own
    // thread beside a spinner.
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].tid, tid);
    EXPECT_GT(ts[0].stack_size, 0u) << "the thread's stack";
    // The saved instruction pointer and the exception address must agree, because both describe
    // the same stopped moment.
    EXPECT_EQ(f.ctx_u64(ts[0].ctx_rva, md::CTX_RIP), e.address);
    std::vector<uint8_t> st = f.stream_bytes(0x43500004);
    // The same 160-byte record that the XdumpStats tests fill directly.
    ASSERT_EQ(st.size(), 160u);
    EXPECT_EQ(st[0], 2);
    EXPECT_EQ(st[1], 2) << "a dump on demand";
    int64_t err;
    // The last eight bytes of the record: 0x98 + 8 = 160. They are copied out because a byte
    // vector cannot be read as an int64_t in place.
    memcpy(&err, &st[0x98], 8);
    EXPECT_EQ(err, 0);
    // The process's id, and its maps and status texts as Linux readers want them.
    std::vector<uint8_t> misc = f.stream_bytes(15);
    ASSERT_EQ(misc.size(), 24u);
    uint32_t pid;
    memcpy(&pid, &misc[8], 4);
    EXPECT_EQ(pid, (uint32_t)getpid());
    std::vector<uint8_t> maps = f.stream_bytes(0x47670009);
    EXPECT_NE(std::string(maps.begin(), maps.end()).find("[stack]"), std::string::npos);
    std::vector<uint8_t> status = f.stream_bytes(0x47670004);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with "Name:".
    EXPECT_EQ(std::string(status.begin(), status.end()).rfind("Name:", 0), 0u);
}

// The names stream's entries: {tid, 32-byte name}.
std::vector<std::string> names_in(const std::string &path)
{
    md::file f;
    std::vector<std::string> out;
    // A file that does not load gives an empty list, which makes the caller's find checks fail.
    if (!f.load(path))
        return out;
    std::vector<uint8_t> n = f.stream_bytes(0x43500002);
    // Entries start after the first 4 bytes and take 4 + 32 = 36 each: with 76 bytes, i is 4 and
    // then 40. The bound admits whole entries only, and strnlen copes with a name that fills all
    // 32 bytes without a terminator.
    for (size_t i = 4; i + 36 <= n.size(); i += 36)
        out.push_back(std::string((const char *)&n[i + 4], strnlen((const char *)&n[i + 4], 32)));
    return out;
}

// Uses no fixture, because it has to start with nothing attached.
TEST(XdumpAttach, TwiceGivesFiveAndKeepsTheFirst)
{
    TempDir first, second;
    ASSERT_EQ(yarx_xdump_detach(), 5) << "nothing attached";
    ASSERT_EQ(yarx_xdump_attach(first.path().c_str(), remember), 0);
    EXPECT_EQ(yarx_xdump_attach(second.path().c_str(), nullptr), 5);
    // Dumping after the refused attach shows which folder is in force: the file must land in first
    // and none in second.
    ASSERT_EQ(xdump_dump_stack(XDUMP_STALL, (uint32_t)yarx_thread_self_id()), 0);
    EXPECT_EQ(md::dumps_in(first.path()).size(), 1u);
    EXPECT_EQ(md::dumps_in(second.path()).size(), 0u);
    EXPECT_EQ(yarx_xdump_detach(), 0);
    EXPECT_EQ(yarx_xdump_detach(), 5);
}

// The longest directory that still takes "/<36-character id>.dmp" in 259
// bytes, and one a byte longer, which writes nothing (a path is never cut).
TEST(XdumpAttach, NullOrTooLongDirectoryWritesAndReportsNothing)
{
    TempDir tmp;
    // The 41 bytes are "/", 36 for the id and 4 for ".dmp", which leaves 218 for the directory.
    const size_t fits = 259 - 41;
    std::string base = tmp.path();
    // Adds two bytes a turn and stops at 215 or 216, so after the final "/" there is room for two
    // or one 'x' and the last component is never empty. This relies on the temporary path starting
    // out no longer than that.
    while (base.size() + 3 < fits) {
        base += "/d";
        mkdir(base.c_str(), 0700);
    }
    base += "/";
    std::string longest = base + std::string(fits - base.size(), 'x');
    std::string too_long = base + std::string(fits + 1 - base.size(), 'x');
    ASSERT_EQ(longest.size(), fits);
    mkdir(longest.c_str(), 0700);
    mkdir(too_long.c_str(), 0700);
    {
        std::lock_guard<std::mutex> g(seen_lock);
        seen.clear();
    }
    for (const char *dir : {(const char *)nullptr, too_long.c_str()}) {
        // Attaching still succeeds for both directories; the failure shows only when a dump is
        // asked for.
        ASSERT_EQ(yarx_xdump_attach(dir, remember), 0);
        EXPECT_EQ(xdump_dump_stack(XDUMP_STALL, (uint32_t)yarx_thread_self_id()), -ENOENT);
        angel_stall_entry e = {(uint64_t)yarx_thread_self_id(), "self"};
        // The hook returns nothing, so the empty folder and record list checked below are the
        // evidence. Nine seconds lies inside its dumping window, so the silence comes from the
        // directory and not from the duration.
        __xdump_on_stall(9, 1, &e);
        EXPECT_EQ(yarx_xdump_detach(), 0);
    }
    EXPECT_TRUE(md::dumps_in(too_long).empty());
    EXPECT_TRUE(records().empty());
    ASSERT_EQ(yarx_xdump_attach(longest.c_str(), remember), 0);
    EXPECT_EQ(xdump_dump_stack(XDUMP_STALL, (uint32_t)yarx_thread_self_id()), 0);
    EXPECT_EQ(yarx_xdump_detach(), 0);
    ASSERT_EQ(md::dumps_in(longest).size(), 1u);
    // 218 + 41 = 259, the full length with nothing cut.
    EXPECT_EQ(md::dumps_in(longest)[0].size(), 259u);
}

// Exit while attached, with a queue and the dump thread still running: the
// exit handlers take the stall hook out and put the dispositions back, and
// the process ends with its own status.
TEST(XdumpAttachDeathTest, ExitWhileAttachedEndsWithTheProcessesOwnStatus)
{
    // This style runs the binary afresh for the child, rather than continuing in a fork of a
    // process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Setup failures leave through _exit with 1 or 2, which skips the exit handlers. Only exit(3)
    // runs them, so status 3 means that both setup steps worked and the handlers let the process
    // finish.
    EXPECT_EXIT(
        {
            TempDir tmp;
            if (yarx_xdump_attach(tmp.path().c_str(), remember) != 0)
                _exit(1);
            if (yarx_mpq_create(0, 10, "running", nullptr, nullptr, nullptr) < 0)
                _exit(2);
            exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST_F(Xdump, OnDemandDumpOfAnotherThreadIsReportedWithItsAddress)
{
    spinner s;
    ASSERT_EQ(xdump_dump_stack(XDUMP_STALL, s.tid), 0);
    std::vector<std::string> d = md::dumps_in(tmp.path());
    ASSERT_EQ(d.size(), 1u);
    expect_demand_dump(d[0], s.tid);
    std::vector<seen_record> r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 1);
    EXPECT_EQ(r[0].path, d[0]);
    // The module range is half open: the base belongs to it, the end does not.
    EXPECT_LE(r[0].base, r[0].fault);
    EXPECT_LT(r[0].fault, r[0].end);
    md::file f;
    ASSERT_TRUE(f.load(d[0]));
    md::exception e;
    ASSERT_TRUE(f.exception_record(&e));
    EXPECT_EQ(r[0].fault, e.address);
    // The file's name: the folder, "/", a lower-case UUID, ".dmp".
    std::string name = d[0].substr(tmp.path().size() + 1);
    // 36 characters of id plus 4 of extension. The dashes at 8, 13, 18 and 23 split the id into
    // groups of 8, 4, 4, 4 and 12.
    ASSERT_EQ(name.size(), 40u);
    for (size_t i = 0; i < 36; i++) {
        char c = name[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(c, '-');
        else
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << name;
    }
}

TEST_F(Xdump, OnDemandDumpOfTheCallerItself)
{
    uint32_t self = (uint32_t)yarx_thread_self_id();
    // The kind passed in decides only the reported type, 0 here against 1 for XDUMP_STALL; the
    // file passes the same checks.
    ASSERT_EQ(xdump_dump_stack(XDUMP_CRASH, self), 0);
    std::vector<std::string> d = md::dumps_in(tmp.path());
    ASSERT_EQ(d.size(), 1u);
    expect_demand_dump(d[0], self);
    std::vector<seen_record> r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 0);
}

TEST_F(Xdump, StallHookDumpsOnlyTheFirstReportOfAStall)
{
    spinner s;
    angel_stall_entry e = {s.tid, "spinner"};
    // The window is 9 to 17 seconds, both ends included, with 8 and 18 just outside it. 27 stands
    // for a later report of a stall that has already been dumped.
    struct {
        int max_seconds;
        bool dumped;
    } table[] = {{8, false}, {9, true}, {17, true}, {18, false}, {27, false}};
    size_t want = 0;
    for (auto &c : table) {
        __xdump_on_stall(c.max_seconds, 1, &e);
        // Files stay in the folder, so the running total is compared: 0, 1, 2, 2, 2.
        want += c.dumped;
        EXPECT_EQ(md::dumps_in(tmp.path()).size(), want) << "max_seconds " << c.max_seconds;
    }
    // Both dumps must show the thread named in the entry, not the test thread that called the
    // hook.
    for (const std::string &d : md::dumps_in(tmp.path()))
        expect_demand_dump(d, s.tid);
    std::vector<seen_record> r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type, 1);
    EXPECT_EQ(r[1].type, 1);
}

TEST_F(Xdump, StallHookWithoutEntriesDumpsTheCallingThread)
{
    // With a count of zero the entry pointer may be null, and the hook falls back to the thread it
    // runs on.
    __xdump_on_stall(9, 0, nullptr);
    std::vector<std::string> d = md::dumps_in(tmp.path());
    ASSERT_EQ(d.size(), 1u);
    expect_demand_dump(d[0], (uint32_t)yarx_thread_self_id());
}

// A queue stuck in one call: the watchdog reports it after about nine
// seconds, and its hook writes a stall dump of that queue's thread.
TEST_F(Xdump, StalledQueueGetsAStallDumpThroughTheWatchdog)
{
    int q = yarx_mpq_create(0, 10, "stuck", nullptr, nullptr, nullptr);
    ASSERT_GT(q, 0);
    // The lambda captures nothing, so it shares state with the test through statics. They are set
    // again below because they keep their values if the test is repeated in one process.
    static std::atomic<bool> release;
    static std::atomic<uint32_t> stuck_tid;
    release = false;
    stuck_tid = 0;
    auto stuck = [](const int64_t *, void *, uintptr_t, uintptr_t[]) {
        stuck_tid = (uint32_t)yarx_thread_self_id();
        for (int i = 0; i < 600000 && !release; i++) // at most a minute
            usleep(100);
    };
    ASSERT_EQ(yarx_mpq_queue(q, -1, -1, "stuck", stuck, 0), 0);
    bool dumped = false;
    // 600 turns of 100 ms. Polling ends at the first report, so a normal run takes far less.
    for (int i = 0; i < 600 && !dumped; i++) { // a minute at most
        dumped = !records().empty();
        if (!dumped)
            usleep(100000);
    }
    // The stuck call has to be let go before the queue is waited for, and dumped is asserted only
    // afterwards, so a failure does not leave the queue running.
    release = true;
    ASSERT_EQ(yarx_mpq_destroy_wait(q), 0);
    ASSERT_TRUE(dumped) << "no stall dump within a minute";
    std::vector<seen_record> r = records();
    EXPECT_EQ(r[0].type, 1);
    std::vector<std::string> d = md::dumps_in(tmp.path());
    ASSERT_GE(d.size(), 1u);
    // Uses the path from the first report, because the folder may hold more than one dump.
    expect_demand_dump(r[0].path, stuck_tid);
    // Names read on the watchdog by its own rule: the stuck queue and the watchdog.
    std::vector<std::string> names = names_in(r[0].path);
    EXPECT_NE(std::find(names.begin(), names.end(), "stuck"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "yarx_angel"), names.end());
}

TEST(XdumpStats, CpuFieldsCountIdleOnceAndKeepTheFormulas)
{
    uint8_t rec[160] = {};
    // The three machine times add up to 100, so the shares since boot can be read straight off: 30
    // kernel, 20 user and the remaining 50 idle.
    xdump_cpu_sample a = {true, true, 50.0, 30.0, 20.0, 1.0, 2.0};
    xdump_cpu_sample b = {true, true, 50.5, 30.25, 20.25, 1.125, 2.125};
    xdump_stats_cpu(rec, &a, &b);
    // Joins two bytes with the low one first, the record's byte order.
    auto u16 = [&](int at) { return rec[at] | rec[at + 1] << 8; };
    uint64_t v;
    EXPECT_EQ(u16(0x62), 30) << "kernel share since boot";
    EXPECT_EQ(u16(0x64), 20) << "user share since boot";
    // Between the samples idle grows by 0.5 and kernel and user by 0.25 each, 1 s in all, while
    // the last two times grow by 0.125 each. Counting idle twice would give 0.25 of 1.5, about 16.
    EXPECT_EQ(u16(0x08), 25) << "0.25 s of 1 s, idle counted once";
    memcpy(&v, rec + 0x20, 8);
    // Milliseconds from the first sample: 1.0 s gives 1000, where the second would give 1125.
    EXPECT_EQ(v, 1000u);
    memcpy(&v, rec + 0x18, 8);
    EXPECT_EQ(v, 2000u);
    uint8_t none[160] = {};
    xdump_cpu_sample failed = {false, false, 0, 0, 0, 0, 0};
    xdump_stats_cpu(none, &failed, &failed);
    for (uint8_t c : none)
        EXPECT_EQ(c, 0) << "a failed query leaves its fields";
}

TEST(XdumpStats, BatteryAndCollection)
{
    struct {
        int percent;
        // The field is the percentage times 10000. 255 is scaled like any other value, not
        // clamped, while -1 leaves 0, the same as an empty battery.
        uint32_t field;
    } table[] = {{255, 2550000}, {100, 1000000}, {0, 0}, {-1, 0}};
    for (auto &c : table) {
        uint8_t rec[160] = {};
        xdump_stats_battery(rec, c.percent);
        uint32_t v;
        memcpy(&v, rec + 4, 4);
        EXPECT_EQ(v, c.field) << c.percent;
    }
    EXPECT_FALSE(xdump_collect_stats(nullptr));
    uint8_t rec[160] = {};
    ASSERT_TRUE(xdump_collect_stats(rec));
    EXPECT_EQ(rec[0], 2);
    uint64_t ws, total_used;
    memcpy(&ws, rec + 0x28, 8);
    memcpy(&total_used, rec + 0x48, 8);
    EXPECT_GT(ws, 0u) << "working set";
    EXPECT_GT(total_used, 0u) << "used physical memory";
}

TEST(Minidump, CreateRefusesAPathThatWouldBeCut)
{
    TempDir tmp;
    char path[MD_PATH_MAX], id[37];
    std::string dir(300, 'x');
    EXPECT_EQ(minidump_create(dir.c_str(), path, id), -ENAMETOOLONG);
    // On success the caller owns the descriptor, and both buffers are filled: id holds 36
    // characters and a terminator, path the full file name.
    int fd = minidump_create(tmp.path().c_str(), path, id);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(std::string(path), tmp / (std::string(id) + ".dmp"));
}

} // namespace
