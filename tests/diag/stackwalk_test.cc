#include <gtest/gtest.h>

#include <signal.h>
#include <ucontext.h>

#include <vector>

#include "diag/stackwalk.h"

namespace {

// The return addresses a walk from ctx yields, until the stack ends.
std::vector<stack_frame> walk(const ucontext_t *ctx)
{
    stack_walker w;
    stack_walker_create(&w);
    EXPECT_TRUE(stack_walker_load(&w));
    stack_frame f;
    stack_walker_begin(&w, ctx, &f);
    std::vector<stack_frame> out;
    while (out.size() < 256 && stack_walker_step(&w))
        out.push_back(f);
    stack_walker_end(&w);
    stack_walker_release(&w);
    return out;
}

bool returns_into(const std::vector<stack_frame> &fs, const void *fn, size_t span)
{
    for (const stack_frame &f : fs)
        if (f.ret > (uintptr_t)fn && f.ret < (uintptr_t)fn + span)
            return true;
    return false;
}

std::vector<stack_frame> seen;

__attribute__((noinline)) void inner()
{
    ucontext_t uc;
    getcontext(&uc);
    seen = walk(&uc);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void outer()
{
    inner();
    asm volatile("" ::: "memory");
}

TEST(StackWalker, WalksFromASavedContextThroughItsCallers)
{
    outer();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_GT(seen[0].pc, (uintptr_t)&inner);
    EXPECT_LT(seen[0].pc, (uintptr_t)&inner + 256);
    for (size_t i = 0; i + 1 < seen.size(); i++)
        EXPECT_EQ(seen[i].ret, seen[i + 1].pc) << "a frame's return address is its caller's pc";
    EXPECT_TRUE(returns_into(seen, (const void *)&outer, 256));
    EXPECT_EQ(seen.back().ret, 0u) << "the last frame has no caller";
}

__attribute__((noinline)) void raises()
{
    raise(SIGUSR2);
    asm volatile("" ::: "memory");
}

void on_usr2(int, siginfo_t *, void *uc) { seen = walk((const ucontext_t *)uc); }

TEST(StackWalker, StartsAtASignalHandlersContext)
{
    struct sigaction sa = {}, old;
    sa.sa_sigaction = on_usr2;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR2, &sa, &old);
    seen.clear();
    raises();
    sigaction(SIGUSR2, &old, nullptr);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(returns_into(seen, (const void *)&raises, 128)) << "the interrupted code's caller chain";
}

TEST(StackWalker, UnloadedOrIdleWalkerGivesNoFrames)
{
    stack_walker w;
    stack_walker_create(&w);
    ucontext_t uc;
    getcontext(&uc);
    stack_frame f;
    stack_walker_begin(&w, &uc, &f);
    EXPECT_FALSE(stack_walker_step(&w)) << "not loaded";
    stack_walker_end(&w);
    stack_walker_release(&w);
    EXPECT_FALSE(w.loaded);
    ASSERT_TRUE(stack_walker_load(&w));
    EXPECT_FALSE(stack_walker_step(&w)) << "no walk begun";
    ASSERT_TRUE(stack_walker_load(&w)) << "a second load";
    stack_walker_release(&w);
}

} // namespace
