// Churn: senders in every family and form, with and without done queues,
// against queues that other threads destroy and replace. Each call carries
// its own token: at the end every accepted call ran exactly once (its done
// run too), and no refused call ran.
#include "tests/support/helpers.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/reliability/threads.h"

namespace {

// More senders than the queues keep counts of brief references for, so some
// senders share the last count.
constexpr int kSlots = 6, kSenders = 10, kReplacers = 2;
constexpr uint64_t kTokens = 1 << 22;
constexpr auto kChurnTime = std::chrono::milliseconds(2500);

struct Tokens {
    std::vector<std::atomic<uint8_t>> runs, done_runs, accepted, with_done;
    explicit Tokens(size_t n) : runs(n), done_runs(n), accepted(n), with_done(n) {}
};
Tokens *tokens;

// The second run of a call with a done queue is the one without a done id.
void note_run(uint64_t k, bool with_done)
{
    bool second = with_done && yarx_mpq_run_func_done_qid() == -1;
    (second ? tokens->done_runs : tokens->runs)[k].fetch_add(1);
}

void on_words(const int64_t *, void *, uintptr_t, uintptr_t argv[]) { note_run(argv[0], argv[1]); }

void on_bytes(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    uint64_t w[2];
    memcpy(w, argv, sizeof w);
    note_run(w[0], w[1]);
}

enum Family { CALL, QUEUE, RUN };
enum Form { VARIADIC, ARGV, DATA };

int send_token(int family, int form, int q, int dq, uint64_t k)
{
    uintptr_t w[2] = {(uintptr_t)k, dq > 0};
    const char *n = "churn";
    switch (family * 3 + form) {
    case CALL * 3 + VARIADIC: return yarx_mpq_call(q, -1, n, on_words, 2, w[0], w[1]);
    case CALL * 3 + ARGV: return yarx_mpq_call_argv(q, -1, n, on_words, 2, w);
    case CALL * 3 + DATA: return yarx_mpq_call_data(q, -1, n, on_bytes, sizeof w, w);
    case QUEUE * 3 + VARIADIC: return yarx_mpq_queue(q, dq, -1, n, on_words, 2, w[0], w[1]);
    case QUEUE * 3 + ARGV: return yarx_mpq_queue_argv(q, dq, -1, n, on_words, 2, w);
    case QUEUE * 3 + DATA: return yarx_mpq_queue_data(q, dq, -1, n, on_bytes, sizeof w, w);
    case RUN * 3 + VARIADIC: return yarx_mpq_run(q, dq, -1, n, on_words, 2, w[0], w[1]);
    case RUN * 3 + ARGV: return yarx_mpq_run_argv(q, dq, -1, n, on_words, 2, w);
    default: return yarx_mpq_run_data(q, dq, -1, n, on_bytes, sizeof w, w);
    }
}

struct Churn {
    std::atomic<int> slots[kSlots];
    std::atomic<int> gone[kSlots]; // queues destroyed and waited for, to send to now and then
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> refused{0}, odd_errors{0}, replaced{0}, failed_creations{0};
};

int fresh_queue(std::mt19937 &rng)
{
    return yarx_mpq_create_flags(rng() & 1 ? YARX_MPQ_IOCP : 0, 0, 10000, "churn", nullptr, nullptr, nullptr);
}

// A live queue mostly; one in eight sends goes to a queue known to be gone.
int pick(Churn &ch, std::mt19937 &rng)
{
    auto &from = rng() % 8 ? ch.slots : ch.gone;
    return from[rng() % kSlots];
}

void send_loop(Churn &ch, unsigned seed)
{
    std::mt19937 rng(seed);
    while (!ch.stop) {
        uint64_t k = ch.next.fetch_add(1);
        if (k >= kTokens)
            break;
        int family = (int)(rng() % 3), form = (int)(rng() % 3);
        bool done = family != CALL && (rng() & 1);
        int q = pick(ch, rng);
        int dq = done ? pick(ch, rng) : -1;
        tokens->with_done[k] = dq > 0;
        if (send_token(family, form, q, dq, k) == 0) {
            tokens->accepted[k] = 1;
            continue;
        }
        int e = *yarx_errno_ptr();
        ch.refused++;
        // A queue gone meanwhile is the only reason to refuse.
        if (e != EINVAL && e != ESRCH)
            ch.odd_errors++;
    }
}

// Destroys a queue and puts a new one in its place; half the time without waiting.
void replace_loop(Churn &ch, unsigned seed)
{
    std::mt19937 rng(seed);
    while (!ch.stop) {
        int fresh = fresh_queue(rng);
        if (fresh < 0) {
            ch.failed_creations++;
            continue;
        }
        int i = (int)(rng() % kSlots);
        int old = ch.slots[i].exchange(fresh);
        if (rng() & 1) {
            yarx_mpq_destroy_wait(old);
            ch.gone[i] = old;
        } else {
            yarx_mpq_destroy(old);
        }
        ch.replaced++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Ends the process with a report when the guarded work outlasts its time.
class Watchdog {
  public:
    Watchdog(int seconds, const char *what)
        : t_([this, seconds, what] {
              std::unique_lock<std::mutex> l(mu_);
              if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) {
                  fprintf(stderr, "%s: still running after %d s, a hang\n", what, seconds);
                  fflush(stderr);
                  std::_Exit(1);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

struct Figures {
    uint64_t issued = 0, accepted = 0, ran = 0, lost = 0, twice = 0, done_expected = 0, done_ran = 0,
             done_lost = 0, refused_ran = 0;
};

Figures count(uint64_t issued)
{
    Figures f;
    f.issued = issued;
    for (uint64_t k = 0; k < issued; k++) {
        int runs = tokens->runs[k], dones = tokens->done_runs[k];
        if (!tokens->accepted[k]) {
            f.refused_ran += runs + dones != 0;
            continue;
        }
        f.accepted++;
        f.ran += runs == 1;
        f.lost += runs == 0;
        f.twice += runs > 1 || dones > 1;
        if (tokens->with_done[k]) {
            f.done_expected++;
            f.done_ran += dones == 1;
            f.done_lost += dones == 0;
        }
    }
    return f;
}

TEST(Churn, AcceptedCallsRunOnceAndRefusedOnesNever)
{
    auto owned = std::make_unique<Tokens>(kTokens);
    tokens = owned.get();
    Churn ch;
    Watchdog dog(60, "churn");
    int threads_before = thread_count();
    std::mt19937 rng(12345);
    for (int i = 0; i < kSlots; i++) {
        ch.slots[i] = fresh_queue(rng);
        ch.gone[i] = -1;
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < kSenders; i++)
        workers.emplace_back(send_loop, std::ref(ch), 100u + i);
    for (int i = 0; i < kReplacers; i++)
        workers.emplace_back(replace_loop, std::ref(ch), 200u + i);
    std::this_thread::sleep_for(kChurnTime);
    ch.stop = true;
    for (auto &w : workers)
        w.join();
    for (auto &s : ch.slots)
        yarx_mpq_destroy_wait(s);
    // Queues destroyed without a wait finish draining on their own threads.
    if (!eventually([&] { return thread_count() <= threads_before; })) {
        owned.release(); // still in use by the threads left
        FAIL() << "queue threads left running";
    }

    Figures f = count(std::min<uint64_t>(ch.next, kTokens));
    printf("[churn] issued=%llu accepted=%llu ran-once=%llu lost=%llu ran-twice=%llu done-expected=%llu "
           "done-ran=%llu done-lost=%llu refused=%llu refused-ran=%llu replacements=%llu\n",
           (unsigned long long)f.issued, (unsigned long long)f.accepted, (unsigned long long)f.ran,
           (unsigned long long)f.lost, (unsigned long long)f.twice, (unsigned long long)f.done_expected,
           (unsigned long long)f.done_ran, (unsigned long long)f.done_lost, (unsigned long long)ch.refused.load(),
           (unsigned long long)f.refused_ran, (unsigned long long)ch.replaced.load());
    EXPECT_GT(ch.replaced.load(), 10u) << "too little churn to tell";
    EXPECT_GT(ch.refused.load(), 0u) << "no send met a gone queue";
    EXPECT_EQ(ch.failed_creations.load(), 0u);
    EXPECT_EQ(ch.odd_errors.load(), 0u) << "refusals for another reason than a gone queue";
    EXPECT_EQ(f.lost, 0u);
    EXPECT_EQ(f.twice, 0u);
    EXPECT_EQ(f.done_lost, 0u);
    EXPECT_EQ(f.refused_ran, 0u);
}

} // namespace
