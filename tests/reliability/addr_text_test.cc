// Address text of another family into a buffer too small for it: the header
// promises an empty text, as for the families it knows.
#include "tests/support/helpers.h"

#include <sys/socket.h>

#include <cstring>
#include <string>

namespace {

TEST(AddrText, UnknownFamilyThatDoesNotFitIsEmpty)
{
    const struct {
        int family;
        size_t size;
        const char *expect;
    } cases[] = {
        {7, 1, ""},  {7, 6, ""},  {7, 14, ""}, // "<Unknown af 7>" needs 15 bytes
        {7, 15, "<Unknown af 7>"}, {0, 8, ""}, {-3, 15, ""}, {-3, 16, "<Unknown af -3>"},
        {AF_INET, 7, ""}, // the known families, for comparison
    };
    const unsigned char raw[16] = {127, 0, 0, 1};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + " into " + std::to_string(c.size));
        char buf[32];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(yarx_inet_addr_str(c.family, raw, buf, c.size), buf);
        EXPECT_STREQ(buf, c.expect);
    }
}

} // namespace
