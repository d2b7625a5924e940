/*
 * Checks yarx_uri_encode with chosen strings at exact buffer sizes, with a sweep over the nonzero
 * bytes, and with calls that have no room or no buffer. The fixture wraps each of these tests, so
 * its marker check covers failing calls as well as good ones. The size passed in counts the
 * terminating zero, while the result does not.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "yarx.h"

namespace {

struct EncodeCase {
    const char *src;
    size_t size;
    const char *want;
    int result;
};

// Every case runs with the error cell holding a marker, which must stay.
class UriEncode : public ::testing::Test {
  protected:
    void SetUp() override { *yarx_errno_ptr() = EDOM; }
    void TearDown() override { EXPECT_EQ(*yarx_errno_ptr(), EDOM); }
};

TEST_F(UriEncode, CopiesUnreservedEscapesTheRestAndCutsWhereTheNextByteDoesNotFit)
{
    // "a b" needs 5 characters and a terminator, so 6 is the smallest size that succeeds. Size 5
    // loses only the b. At size 4 the escape and its terminator no longer fit after the a, so it
    // is left out whole, never cut in half.
    const EncodeCase cases[] = {
        {"a b", 6, "a%20b", 5},
        {"a b", 5, "a%20", -1},
        {"a b", 4, "a", -1},
        {"a b", 3, "a", -1},
        {"~", 2, "~", 1},
        {"\xC3", 4, "%C3", 3},
        {"\xC3", 3, "", -1},
        {"\n", 4, "%0A", 3},
        {"AZaz09-._~", 11, "AZaz09-._~", 10},
        {"/?#[]@!$&'()*+,;=%", 64, "%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25", 54},
        {"", 1, "", 0},
        {"a", 1, "", -1},
        {nullptr, 4, "", 0},
        {nullptr, 1, "", 0},
    };
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE(std::string(c.src ? c.src : "(null)") + " into " + std::to_string(c.size));
        char dst[64];
        // The fill leaves no zero byte in dst, so the terminator found below is the encoder's.
        memset(dst, 'x', sizeof dst);
        EXPECT_EQ(yarx_uri_encode(dst, c.src, c.size), c.result);
        EXPECT_STREQ(dst, c.want);
    }
}

TEST_F(UriEncode, EveryByteIsCopiedOrEscapedWithUpperCaseDigits)
{
    // Zero is left out because it would end the source string.
    for (int b = 1; b < 256; b++) {
        char src[2] = {(char)b, 0};
        char dst[4];
        bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                     b == '.' || b == '_' || b == '~';
        if (plain) {
            ASSERT_EQ(yarx_uri_encode(dst, src, sizeof dst), 1) << b;
            EXPECT_EQ(dst[0], (char)b);
        } else {
            char want[4];
            snprintf(want, sizeof want, "%%%02X", b);
            ASSERT_EQ(yarx_uri_encode(dst, src, sizeof dst), 3) << b;
            EXPECT_STREQ(dst, want);
        }
    }
}

TEST_F(UriEncode, NoRoomOrNoBufferWritesNothing)
{
    char dst[4] = {'x', 'x', 'x', 0};
    EXPECT_EQ(yarx_uri_encode(dst, "a", 0), -1);
    EXPECT_STREQ(dst, "xxx");
    EXPECT_EQ(yarx_uri_encode(dst, nullptr, 0), -1);
    EXPECT_STREQ(dst, "xxx");
    EXPECT_EQ(yarx_uri_encode(nullptr, "a", 4), -1);
}

} // namespace
