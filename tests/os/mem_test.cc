/*
 * Checks the yarx memory calls by what they hand back: aligned and zeroed blocks, null for an
 * overflowing request, string copies of their own, and the platform's page size.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "yarx.h"

TEST(Memory, AllocationsAreAlignedAndCallocZeroes)
{
    for (size_t n : {1, 7, 8, 100, 4096}) {
        void *p = yarx_malloc(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % 8, 0u);
        yarx_free(p);
        unsigned char *z = (unsigned char *)yarx_calloc(n, 3);
        ASSERT_NE(z, nullptr);
        for (size_t i = 0; i < n * 3; i++)
            ASSERT_EQ(z[i], 0);
        z = (unsigned char *)yarx_realloc(z, n * 6);
        ASSERT_NE(z, nullptr);
        yarx_free(z);
    }
    // Freeing null must do nothing, as with the C library's free.
    yarx_free(nullptr);
}

TEST(Memory, CallocRefusesAnOverflowingProduct)
{
    EXPECT_EQ(yarx_calloc(SIZE_MAX / 2, 3), nullptr);
    // The product is 2 to the power 64, which wraps to 0 in a 64-bit size_t, so an unchecked
    // multiplication would ask for no bytes and could succeed.
    EXPECT_EQ(yarx_calloc((size_t)1 << 33, (size_t)1 << 31), nullptr);
}

TEST(Memory, StrdupCopiesWithTerminator)
{
    EXPECT_EQ(yarx_strdup(nullptr), nullptr);
    char *e = yarx_strdup("");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], '\0');
    yarx_free(e);
    const char *s = "queue thread";
    char *c = yarx_strdup(s);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, s);
    EXPECT_STREQ(c, s);
    yarx_free(c);
}

TEST(Memory, PageSizeIsThePlatformsAfterStartUp)
{
    EXPECT_EQ(yarx_page_size(), (unsigned)sysconf(_SC_PAGESIZE));
}
