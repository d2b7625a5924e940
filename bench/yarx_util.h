// The yarx benches' own set-up helpers: a queue that must exist, and a
// function run on a queue's thread. A failure ends the bench run.
#pragma once

#include <yarx.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace benchyarx {

inline int make_queue_or_exit(long max, const char *name)
{
    int q = yarx_mpq_create(0, (int)max, name, nullptr, nullptr, nullptr);
    if (q == -1) {
        std::fprintf(stderr, "yarx_mpq_create(max=%ld): errno %d\n", max, *yarx_errno_ptr());
        std::exit(1);
    }
    return q;
}

using Fn = std::function<void()>;
inline void run_fn(const int64_t *, void *, uintptr_t, uintptr_t argv[]) { (*(Fn *)argv[0])(); }

// Runs fn on the queue's thread and returns when it has run.
inline void on_queue(int qid, Fn fn)
{
    if (yarx_mpq_call(qid, -1, "bench-on-queue", run_fn, 1, (uintptr_t)&fn) != 0) {
        std::fprintf(stderr, "yarx_mpq_call: errno %d\n", *yarx_errno_ptr());
        std::exit(1);
    }
}

} // namespace benchyarx
