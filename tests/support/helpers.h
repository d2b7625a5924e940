// Small helpers shared by the test suites.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "yarx.h"

// For a call expected to fail: checks the -1 and returns the error number.
inline int errno_after(int64_t r)
{
    EXPECT_EQ(r, -1);
    return *yarx_errno_ptr();
}

// Bounded wait (about ten seconds) for a condition other threads bring about.
template <class P> bool eventually(P pred)
{
    for (int i = 0; i < 20000; i++) {
        if (pred())
            return true;
        if (i < 200)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return pred();
}

// Runs fn on the queue's thread and returns once it has run.
inline void on_queue(int qid, const std::function<void()> &fn)
{
    auto tramp = [](const int64_t *, void *, uintptr_t, uintptr_t argv[]) {
        (*(const std::function<void()> *)argv[0])();
    };
    ASSERT_EQ(yarx_mpq_call(qid, -1, "on-queue", tramp, 1, (uintptr_t)&fn), 0);
}
