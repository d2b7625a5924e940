// A gate that holds every thread passing it until released, and a queue
// held busy in one call at such a gate.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/helpers.h"
#include "yarx.h"

namespace testsupport {

struct Gate {
    std::atomic<int> open{0}, entered{0}, inside{0};
    void release()
    {
        open.store(1);
        open.notify_all();
    }
    void pass()
    {
        inside++;
        entered++;
        while (!open.load())
            open.wait(0);
        inside--;
    }
    ~Gate()
    {
        release();
        while (inside.load())
            std::this_thread::yield();
    }
};

// Holds the queue's thread in a call until the gate opens, so what is sent
// meanwhile is taken by the next call step together.
inline void block_queue(int qid, Gate &g)
{
    auto hold = [](const int64_t *, void *, uintptr_t, uintptr_t argv[]) { ((Gate *)argv[0])->pass(); };
    ASSERT_EQ(yarx_mpq_queue(qid, -1, -1, "hold", hold, 1, (uintptr_t)&g), 0);
    ASSERT_TRUE(eventually([&] { return g.entered.load() == 1; }));
}

} // namespace testsupport
