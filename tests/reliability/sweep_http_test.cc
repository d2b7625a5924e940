// The HTTP parser and the heap: create is its only allocation, and a refused
// one gives NULL with the error cell left alone; parsing allocates nothing.
#include <gtest/gtest.h>

#include <string>

#include "tests/reliability/failalloc.h"
#include "yarx.h"

namespace {

constexpr int kCellSentinel = 12345;

void count(yarx_http_parser *p, int code, uintptr_t, uintptr_t) { ++*(int *)yarx_http_parser_arg(p); }

TEST(SweepHttp, RefusedCreateGivesNullAndLeavesTheCell)
{
    *yarx_errno_ptr() = kCellSentinel; // the cell exists before the heap refuses
    failalloc::arm(1, failalloc::Mode::from_then_on);
    yarx_http_parser *p = yarx_http_parser_create(count, nullptr);
    uint64_t refused = failalloc::refused();
    failalloc::disarm();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(*yarx_errno_ptr(), kCellSentinel);
}

TEST(SweepHttp, ExecuteResetAndErrorsAllocateNothing)
{
    int events = 0;
    yarx_http_parser *p = yarx_http_parser_create(count, &events);
    ASSERT_NE(p, nullptr);
    std::string msg = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    failalloc::arm(1, failalloc::Mode::from_then_on);
    for (size_t i = 0; i < msg.size(); i++)
        yarx_http_parser_execute(p, msg.data() + i, 1);
    yarx_http_parser_reset(p);
    size_t bad = yarx_http_parser_execute(p, "GET /\x80", 6);
    uint64_t seen = failalloc::seen();
    failalloc::disarm();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(bad, (size_t)-1);
    EXPECT_GT(events, 10);
    yarx_http_parser_destroy(p);
}

} // namespace
