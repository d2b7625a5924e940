// The allocation-failure sweep: a path (a create or send call of the
// library, with what it must bring about) is run once per N in a forked
// child, with the Nth allocation refused once or from then on, until a run
// meets no refusal. Each run must end in a clean refusal, in a success that
// took effect, or in an abort the library makes for an exhausted heap;
// never in a hang, a crash, an accepted call that does not take effect, a
// wrong count or a leak.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/reliability/failalloc.h"

namespace sweep {

// What one run works with; every member is the path's to use as it sees fit.
struct Ctx {
    int q = -1, dq = -1;         // target and done queue
    uint32_t q_tid = 0, dq_tid = 0;
    int fd = -1, peer = -1;      // the fd under test and its other end
    int listener = -1, filler = -1;
    sockaddr_in to = {};         // where a connect or sendto goes
    int timer = -1, ref = -1;
    int made = -1;               // the id a creation made
    std::atomic<int> ran{0}, done_ran{0}, init_runs{0}, finish_runs{0};
    std::atomic<int> events{0}, last_event{0};
    std::atomic<int> bytes{0};   // bytes an fd delivered or a peer received
    bool registered = false;     // the fd was still registered at teardown
};

struct Path {
    std::string name;
    std::function<void(Ctx &)> setup;      // not armed
    std::function<int64_t(Ctx &)> act;     // armed: -1 with the cell set is a refusal
    std::function<bool(Ctx &)> effect;     // an accepted act has taken effect
    std::function<void(Ctx &)> verify;     // not armed, after the effect: what was made works (may be null)
    std::function<void(Ctx &)> teardown;   // not armed
    // After teardown: "" when every count is right for an accepted or refused act.
    std::function<std::string(Ctx &, bool accepted)> check;
    bool thread_layer = false;             // EPERM is a clean refusal too
    int act_ms = 1000;                     // longest an act may take
};

struct Case {
    Path path;
    failalloc::Mode mode;
};

void PrintTo(const Case &c, std::ostream *os);
std::vector<Case> cases_of(const std::vector<Path> &paths);
std::string case_name(const ::testing::TestParamInfo<Case> &info);

class Sweep : public ::testing::TestWithParam<Case> {};

} // namespace sweep
