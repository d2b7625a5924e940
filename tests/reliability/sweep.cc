// The sweep's runner: one forked child per N, a supervisor in the child that
// turns an overlong stage into a reported hang, and the tally of outcomes.
#include "tests/reliability/sweep.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <thread>

#include "tests/reliability/sweep_support.h"
#include "tests/reliability/threads.h"
#include "tests/support/log_capture.h"
#include "yarx.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace sweep {
namespace {

// A path that meets this many allocations without running through is broken.
constexpr uint64_t kMaxN = 64;
constexpr int kFaultExit = 3;

enum Fault : unsigned {
    NEVER_RAN = 1,   // accepted, no effect within kEffectMs
    HANG = 2,        // a stage overran its time
    BAD_ERRNO = 4,   // refused with another number than ENOMEM (or EPERM)
    BAD_COUNT = 8,   // ran twice, ran though refused, a count off
    LEAK = 16,
    THREAD_LEFT = 32 // a thread of the run still alive after teardown
};

enum Stage { SETUP, ACT, AWAIT, VERIFY, TEARDOWN, SETTLE, DONE };
const char *const kStageNames[] = {"setup", "act", "await", "verify", "teardown", "settle", "done"};

// Written by the child, read by the parent after the child ended.
struct Record {
    std::atomic<int> stage;
    std::atomic<int64_t> since_ms;
    std::atomic<unsigned> faults;
    std::atomic<int> accepted;
    char note[240];
};

Record *record()
{
    static Record *r = [] {
        void *p = mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            abort();
        return new (p) Record();
    }();
    return r;
}

void reset_record()
{
    Record *r = record();
    r->stage = SETUP;
    r->since_ms = now_ms();
    r->faults = 0;
    r->accepted = 0;
    r->note[0] = 0;
}

void enter(Stage s)
{
    record()->since_ms = now_ms();
    record()->stage = s;
}

void fault(unsigned f, const std::string &why)
{
    Record *r = record();
    r->faults |= f;
    size_t used = strlen(r->note);
    snprintf(r->note + used, sizeof r->note - used, "%s%s", used ? "; " : "", why.c_str());
}

int budget_ms(int stage, const Path &p)
{
    switch (stage) {
    case ACT:
        return p.act_ms;
    case AWAIT:
        return kEffectMs + 1000;
    case SETUP:
    case SETTLE:
        return 5000;
    default:
        return 2000;
    }
}

bool clean_refusal(const Path &p, int err) { return err == ENOMEM || (p.thread_layer && err == EPERM); }

void act_and_await(const Path &p, Ctx &c, uint64_t n, failalloc::Mode m)
{
    enter(ACT);
    failalloc::arm(n, m);
    int64_t res = p.act(c);
    int err = *yarx_errno_ptr();
    record()->accepted = res != -1;
    if (res == -1 && !clean_refusal(p, err))
        fault(BAD_ERRNO, "refused with " + std::to_string(err));
    enter(AWAIT);
    if (res != -1 && !within(kEffectMs, [&] { return p.effect(c); }))
        fault(NEVER_RAN, "accepted (" + std::to_string(res) + "), no effect in " + std::to_string(kEffectMs) + " ms");
    failalloc::disarm();
}

void settle(int threads_before)
{
    enter(SETTLE);
    if (!within(kEffectMs, [&] { return thread_count() <= threads_before; }))
        fault(THREAD_LEFT, std::to_string(thread_count() - threads_before) + " thread(s) left");
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check())
        fault(LEAK, "leak report above");
#endif
}

void body(const Path &p, uint64_t n, failalloc::Mode m)
{
    int threads_before = thread_count();
    Ctx c;
    p.setup(c);
    *yarx_errno_ptr() = 0; // the cell exists before anything is refused
    act_and_await(p, c, n, m);
    bool accepted = record()->accepted;
    if (accepted && p.verify && !(record()->faults & NEVER_RAN)) {
        enter(VERIFY);
        p.verify(c);
    }
    enter(TEARDOWN);
    p.teardown(c);
    if (std::string bad = p.check(c, accepted); !bad.empty())
        fault(BAD_COUNT, bad);
    settle(threads_before);
    enter(DONE);
}

// Returns when the body is done or a stage overran its budget.
void supervise(const Path &p)
{
    Record *r = record();
    for (;;) {
        int s = r->stage;
        if (s == DONE)
            return;
        if (now_ms() - r->since_ms > budget_ms(s, p)) {
            fault(HANG, std::string("hang in ") + kStageNames[s]);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

[[noreturn]] void child(const Path &p, uint64_t n, failalloc::Mode m)
{
    yarx_set_vlog_func(stderr_sink);
    std::thread([&] { body(p, n, m); }).detach();
    supervise(p);
    fflush(stderr);
    _exit(record()->faults ? kFaultExit : 0);
}

enum class Kind { clean, absorbed, ran_through, aborted, crashed, faulty };

struct Outcome {
    Kind kind;
    unsigned faults;
    uint64_t seen, refused;
    std::string detail;
};

Outcome classify(int status)
{
    const Record *r = record();
    Outcome o{Kind::crashed, r->faults, failalloc::seen(), failalloc::refused(), r->note};
    if (WIFSIGNALED(status)) {
        o.kind = WTERMSIG(status) == SIGABRT && o.refused ? Kind::aborted : Kind::crashed;
        if (o.kind == Kind::crashed)
            o.detail = "signal " + std::to_string(WTERMSIG(status)) + " in " + kStageNames[r->stage];
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        o.kind = !r->accepted ? Kind::clean : o.refused ? Kind::absorbed : Kind::ran_through;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kFaultExit) {
        o.kind = Kind::faulty;
    } else if (WIFEXITED(status)) {
        o.detail = "exit " + std::to_string(WEXITSTATUS(status)) + " in " + kStageNames[r->stage];
    }
    return o;
}

// The death test's verdict: only what the child's output explains is shown.
bool quiet_outcome(int status)
{
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGABRT && failalloc::refused();
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 ||
                                 (WEXITSTATUS(status) == kFaultExit && !(record()->faults & LEAK)));
}

Outcome run_one(const Path &p, uint64_t n, failalloc::Mode m)
{
    failalloc::reset();
    reset_record();
    int status = 0;
    auto verdict = [&status](int s) {
        status = s;
        return quiet_outcome(s);
    };
    EXPECT_EXIT(child(p, n, m), verdict, "") << p.name << " N=" << n << " " << failalloc::mode_name(m);
    return classify(status);
}

// c clean refusal, s success despite a refusal, r ran through, a abort, x crash,
// n accepted without effect, h hang, l leak, e another fault.
char letter(const Outcome &o)
{
    switch (o.kind) {
    case Kind::clean: return 'c';
    case Kind::absorbed: return 's';
    case Kind::ran_through: return 'r';
    case Kind::aborted: return 'a';
    case Kind::crashed: return 'x';
    default: break;
    }
    return o.faults & HANG ? 'h' : o.faults & NEVER_RAN ? 'n' : o.faults & LEAK ? 'l' : 'e';
}

struct Tally {
    uint64_t tried = 0, clean = 0, absorbed = 0, aborts = 0, hangs = 0, crashes = 0, leaks = 0, never_ran = 0,
             other = 0;
    bool ran_through = false;
    std::string letters; // one per N: what the run ended in
    std::ostringstream faults;

    void add(uint64_t n, const Outcome &o)
    {
        tried++;
        clean += o.kind == Kind::clean;
        absorbed += o.kind == Kind::absorbed;
        aborts += o.kind == Kind::aborted;
        crashes += o.kind == Kind::crashed;
        hangs += (o.faults & HANG) != 0;
        leaks += (o.faults & LEAK) != 0;
        never_ran += (o.faults & NEVER_RAN) != 0;
        other += (o.faults & (BAD_ERRNO | BAD_COUNT | THREAD_LEFT)) != 0;
        letters += letter(o);
        if (o.kind == Kind::crashed || o.kind == Kind::faulty)
            faults << "\n  N=" << n << " (" << o.refused << " of " << o.seen << " refused): " << o.detail;
    }
};

void print_row(const Case &c, const Tally &t)
{
    printf("[sweep] %-34s %-12s N=%-3llu clean=%llu absorbed=%llu aborts=%llu hangs=%llu crashes=%llu leaks=%llu "
           "never-run=%llu other=%llu  %s\n",
           c.path.name.c_str(), failalloc::mode_name(c.mode), (unsigned long long)t.tried,
           (unsigned long long)t.clean, (unsigned long long)t.absorbed, (unsigned long long)t.aborts,
           (unsigned long long)t.hangs, (unsigned long long)t.crashes, (unsigned long long)t.leaks,
           (unsigned long long)t.never_ran, (unsigned long long)t.other, t.letters.c_str());
    fflush(stdout);
}

} // namespace

std::vector<Case> cases_of(const std::vector<Path> &paths)
{
    std::vector<Case> out;
    for (const Path &p : paths)
        for (auto m : {failalloc::Mode::once, failalloc::Mode::from_then_on})
            out.push_back({p, m});
    return out;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.path.name << " " << failalloc::mode_name(c.mode); }

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    std::string s = info.param.path.name + (info.param.mode == failalloc::Mode::once ? "_once" : "_from_then_on");
    for (char &ch : s)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return s;
}

TEST_P(Sweep, EveryRefusedAllocationEndsCleanly)
{
    GTEST_FLAG_SET(death_test_style, "fast"); // fork is safe: only the children start threads
    const Case &c = GetParam();
    Tally t;
    for (uint64_t n = 1; n <= kMaxN && !t.ran_through; n++) {
        Outcome o = run_one(c.path, n, c.mode);
        t.add(n, o);
        // No refusal met: the path ran through (or failed on its own, which is reported).
        t.ran_through = o.refused == 0;
    }
    print_row(c, t);
    EXPECT_TRUE(t.ran_through) << "still refusing at N=" << kMaxN;
    EXPECT_EQ(t.faults.str(), "") << "runs that did not end cleanly";
}

} // namespace sweep
