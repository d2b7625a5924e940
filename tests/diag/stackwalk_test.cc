/*
 * Unwinds the test's own stack, from a context saved by getcontext and from the one a signal
 * handler is given, and checks the frames found. walk takes a walker through its whole life:
 * create, load, begin, step until it returns false, end, release. The frames go to the global
 * seen, which is how the handler hands them to the test.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <ucontext.h>

#include <cstddef>

#include "diag/stackwalk.h"

namespace {

// The frames of one walk, in fixed room: a walk in a signal handler
// allocates nothing.
struct frames {
    stack_frame f[256];
    size_t n;
    bool empty() const { return n == 0; }
    size_t size() const { return n; }
    const stack_frame &operator[](size_t i) const { return f[i]; }
    const stack_frame &back() const { return f[n - 1]; }
    void clear() { n = 0; }
};

// The frames a walk from ctx yields, until the stack ends.
void walk(const ucontext_t *ctx, frames *out)
{
    stack_walker w;
    stack_walker_create(&w);
    bool loaded = stack_walker_load(&w);
    stack_frame f;
    stack_walker_begin(&w, ctx, &f);
    out->n = 0;
    // Each step overwrites f, so it is copied before the next one. If the load failed, no step is
    // made and n stays 0.
    while (loaded && out->n < 256 && stack_walker_step(&w))
        out->f[out->n++] = f;
    stack_walker_end(&w);
    stack_walker_release(&w);
}

// span is a generous guess at fn's length. The entry itself is excluded, as a return address
// always follows a call.
bool returns_into(const frames &fs, const void *fn, size_t span)
{
    for (size_t i = 0; i < fs.n; i++)
        if (fs.f[i].ret > (uintptr_t)fn && fs.f[i].ret < (uintptr_t)fn + span)
            return true;
    return false;
}

frames seen;

__attribute__((noinline)) void inner()
{
    ucontext_t uc;
    getcontext(&uc);
    walk(&uc, &seen);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void outer()
{
    // The asm below keeps this from becoming a tail call, which would leave no return address in
    // outer.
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

void on_usr2(int, siginfo_t *, void *uc) { walk((const ucontext_t *)uc, &seen); }

TEST(StackWalker, StartsAtASignalHandlersContext)
{
    struct sigaction sa = {}, old;
    sa.sa_sigaction = on_usr2;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR2, &sa, &old);
    // Otherwise frames of an earlier walk could pass for the handler's.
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
    // The release also unloads, so another load is needed before the idle step can be tested.
    EXPECT_FALSE(w.loaded);
    ASSERT_TRUE(stack_walker_load(&w));
    EXPECT_FALSE(stack_walker_step(&w)) << "no walk begun";
    ASSERT_TRUE(stack_walker_load(&w)) << "a second load";
    stack_walker_release(&w);
}

} // namespace
