// Calls a queue's finish callback sends to its own queue: each is refused or
// runs; none is accepted and then dropped with its record.
#include "tests/support/helpers.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Shared by the test, the finish callback and the late call; it lives on the test's stack, which
// is why the test waits for the queue's end.
struct Probe {
    std::atomic<int> ran{0};
    // -2 means the finish callback has not run.
    int result = -2;
    int err = 0;
    int (*send)(Probe *p) = nullptr;
};

void count_run(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    Probe *p;
    // Every form delivers the pointer's own bytes at argv, as a word or as copied data, so one
    // function serves them all.
    memcpy(&p, argv, sizeof p);
    p->ran++;
}

// The queue's finish callback. It makes the send and records result and errno at once, leaving the
// verdict to the test.
void send_from_finish(void *arg)
{
    Probe *p = (Probe *)arg;
    *yarx_errno_ptr() = 0;
    p->result = p->send(p);
    p->err = *yarx_errno_ptr();
}

struct FinishSend {
    const char *name;
    int (*send)(Probe *p);
};

const FinishSend kSends[] = {
    {"run_minus_two", [](Probe *p) { return yarx_mpq_run(-2, -1, -1, "late", count_run, 1, p); }},
    {"run_argv_minus_two",
     [](Probe *p) {
         // The argv form takes an array, so the pointer is wrapped in one word.
         uintptr_t w[1] = {(uintptr_t)p};
         return yarx_mpq_run_argv(-2, -1, -1, "late", count_run, 1, w);
     }},
    {"run_data_minus_two", [](Probe *p) { return yarx_mpq_run_data(-2, -1, -1, "late", count_run, sizeof p, &p); }},
    {"run_own_id", [](Probe *p) { return yarx_mpq_run(yarx_mpq_this(), -1, -1, "late", count_run, 1, p); }},
    {"call_minus_two", [](Probe *p) { return yarx_mpq_call(-2, -1, "late", count_run, 1, p); }},
    {"queue_own_id", [](Probe *p) { return yarx_mpq_queue(yarx_mpq_this(), -1, -1, "late", count_run, 1, p); }},
};

class FinishCallback : public ::testing::TestWithParam<FinishSend> {};

TEST_P(FinishCallback, CallToItsOwnQueueIsRefusedOrRuns)
{
    Probe p;
    p.send = GetParam().send;
    int q = yarx_mpq_create(0, 10, "finishing", nullptr, send_from_finish, &p);
    ASSERT_GT(q, 0);
    // The results are read without a lock, so this wait must come first.
    ASSERT_EQ(yarx_mpq_destroy_wait(q), 0);
    ASSERT_NE(p.result, -2) << "finish did not run";
    // Both outcomes are allowed, but the count must agree: 0 needs one run, anything else none.
    if (p.result == 0)
        EXPECT_EQ(p.ran.load(), 1) << "accepted (0) from the finish callback, never ran";
    else
        EXPECT_EQ(p.ran.load(), 0) << "refused (errno " << p.err << "), yet it ran";
}

void PrintTo(const FinishSend &s, std::ostream *os) { *os << s.name; }

INSTANTIATE_TEST_SUITE_P(Sends, FinishCallback, ::testing::ValuesIn(kSends),
                         [](const ::testing::TestParamInfo<FinishSend> &i) { return std::string(i.param.name); });

} // namespace
