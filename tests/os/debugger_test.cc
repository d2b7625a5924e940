/*
 * Attaches a tracer to the test process and checks that the debugger query notices it come and go.
 */
#include <gtest/gtest.h>

#include "os/linux/debugger.h"
#include "tests/support/helpers.h"
#include "tests/support/tracer.h"

namespace {

TEST(Debugger, PresentWhileATracerIsAttached)
{
    if (os_debugger_present())
        GTEST_SKIP() << "already run under a debugger";
    {
        Tracer t;
        if (t.error() != 0)
            GTEST_SKIP() << "ptrace refused here: errno " << t.error();
        EXPECT_NE(os_debugger_present(), 0);
    }
    // The tracer went away with its block; polling allows for a delay before that shows.
    EXPECT_TRUE(eventually([] { return os_debugger_present() == 0; }));
}

} // namespace
