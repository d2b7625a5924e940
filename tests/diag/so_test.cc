/*
 * Checks the registry that ties a module's code range to a tag. yarx_so_register takes any address
 * in a module's code and adds one record for that module; so_find_by_addr leads from an address
 * back to the record. The tests use two functions of this executable as one module and strlen's as
 * another, with data_word as an address that belongs to no code.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>

#include "diag/so.h"
#include "tests/support/helpers.h"

namespace {

// Each test runs in a process of its own, so each starts with an empty registry.

int code_here(int x) { return x + 1; }
int code_too(int x) { return x * 2; }
int data_word = 7;

uintptr_t addr_of(const void *p) { return (uintptr_t)p; }

TEST(SoRegistry, EmptyRegistryFindsNothing)
{
    EXPECT_EQ(so_find_by_addr(addr_of((const void *)&code_here)), nullptr);
    EXPECT_EQ(so_find_by_addr(0), nullptr);
}

TEST(SoRegistry, OneRecordPerModuleCoveringItsCodeOnly)
{
    // Never given a value: only its address serves, as a tag to recognise.
    int tag;
    ASSERT_EQ(yarx_so_register(&tag, (const void *)&code_here), 0);
    // Another function but the same module, so it is a duplicate.
    EXPECT_EQ(errno_after(yarx_so_register(nullptr, (const void *)&code_too)), EEXIST);
    so_rec *r = so_find_by_addr(addr_of((const void *)&code_too));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->tag, &tag);
    EXPECT_EQ(r->next, nullptr) << "the second registration added nothing";
    EXPECT_LE(r->code_start, addr_of((const void *)&code_here));
    EXPECT_GT(r->code_end, addr_of((const void *)&code_here));
    EXPECT_EQ(so_find_by_addr(r->code_start), r);
    EXPECT_EQ(so_find_by_addr(r->code_end - 1), r);
    // The end is exclusive: code_end - 1 is still found, code_end is not.
    EXPECT_EQ(so_find_by_addr(r->code_end), nullptr);
    EXPECT_EQ(so_find_by_addr(addr_of(&data_word)), nullptr);
}

TEST(SoRegistry, NullTagIsKeptAndRecordsKeepTheirOrder)
{
    void *in_libc = dlsym(RTLD_DEFAULT, "strlen");
    ASSERT_NE(in_libc, nullptr);
    int tag;
    ASSERT_EQ(yarx_so_register(&tag, (const void *)&code_here), 0);
    ASSERT_EQ(yarx_so_register(nullptr, in_libc), 0);
    so_rec *first = so_find_by_addr(addr_of((const void *)&code_here));
    so_rec *second = so_find_by_addr(addr_of(in_libc));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // A later registration goes behind the earlier one in the list.
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->tag, nullptr);
}

TEST(SoRegistry, AddressOutsideEveryTextIsRefused)
{
    EXPECT_EQ(errno_after(yarx_so_register(nullptr, nullptr)), EINVAL);
    EXPECT_EQ(errno_after(yarx_so_register(nullptr, &data_word)), EINVAL);
    EXPECT_EQ(so_find_by_addr(addr_of(&data_word)), nullptr);
    EXPECT_EQ(so_find_by_addr(addr_of((const void *)&code_here)), nullptr) << "nothing was added";
}

} // namespace
