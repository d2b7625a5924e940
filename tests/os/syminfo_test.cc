/*
 * Checks the lookup that turns a code address into the name and start of the symbol holding it.
 * One-shot lookups go through look_up, which copies the returned string and frees it; a run of
 * lookups goes through __syminfo_begin, __syminfo_lookup and __syminfo_end. The module tests load
 * a private copy of a library from a temporary folder, so they decide when it appears and what its
 * file holds at the time of a lookup.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "os/linux/syminfo.h"
#include "tests/support/temp_dir.h"
#include "yarx.h"

// Probes: a global function, one with internal linkage (only in the full
// symbol table: this program exports no dynamic symbols of its own), and one
// whose name is longer than the lookup keeps.
#define N10 "nnnnnnnnnn"
#define N100 N10 N10 N10 N10 N10 N10 N10 N10 N10 N10
// 5 + 12 * 100 = 1205 characters, 181 more than the 1024 a lookup returns.
#define LONG_NAME "long_" N100 N100 N100 N100 N100 N100 N100 N100 N100 N100 N100 N100
extern "C" {
// The probes stay out of line so that each has an address of its own, and their bodies differ so
// that a toolchain which folds identical functions cannot give two of them the same one.
__attribute__((noinline)) int syminfo_probe(int x) { return x * 3 + 1; }
__attribute__((noinline)) static int syminfo_local_probe(int x) { return x * 5 + 2; }
// The assembler name needs a declaration of its own, because GCC does not accept it on a function
// definition.
__attribute__((noinline)) int syminfo_long_probe(int x) __asm__(LONG_NAME);
__attribute__((noinline)) int syminfo_long_probe(int x) { return x * 7 + 3; }
}

namespace {

// ok tells a null result from an empty name, since both leave name empty.
struct Found {
    std::string name;
    uintptr_t start;
    bool ok;
};

static Found look_up(uintptr_t addr, char *(*fn)(uintptr_t, uintptr_t *) = yarx_addr_syminfo)
{
    // A lookup that does not write the start leaves 0xdead to show it.
    uintptr_t start = 0xdead;
    char *name = fn(addr, &start);
    Found f{name ? name : "", start, name != nullptr};
    yarx_free(name);
    return f;
}

TEST(SymInfo, NamesTheSymbolThatHoldsAnAddressAndItsStart)
{
    struct {
        const char *name;
        uintptr_t fn;
    } probes[] = {
        {"syminfo_probe", (uintptr_t)&syminfo_probe},
        {"syminfo_local_probe", (uintptr_t)&syminfo_local_probe},
        {"uuid_generate_random", (uintptr_t)dlsym(RTLD_DEFAULT, "uuid_generate_random")},
    };
    for (auto &p : probes) {
        SCOPED_TRACE(p.name);
        ASSERT_NE(p.fn, 0u);
        // The second address lies inside the function, not at its entry, yet must give the same
        // name and the entry as start.
        for (uintptr_t at : {p.fn, p.fn + 1}) {
            Found f = look_up(at);
            EXPECT_TRUE(f.ok);
            EXPECT_EQ(f.name, p.name);
            EXPECT_EQ(f.start, p.fn);
            f = look_up(at, __addr_syminfo);
            EXPECT_EQ(f.name, p.name);
        }
    }
    // The start is optional: a null pointer for it still gives the name.
    char *name = yarx_addr_syminfo((uintptr_t)&syminfo_probe, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "syminfo_probe");
    yarx_free(name);
}

TEST(SymInfo, CutsALongNameAt1024Characters)
{
    ASSERT_GT(strlen(LONG_NAME), 1024u);
    Found f = look_up((uintptr_t)&syminfo_long_probe);
    ASSERT_TRUE(f.ok);
    // The kept part is "long_" and 1019 of the 1200 n's; the cut must not disturb the start
    // address.
    EXPECT_EQ(f.name, std::string(LONG_NAME, 1024));
    EXPECT_EQ(f.start, (uintptr_t)&syminfo_long_probe);
}

TEST(SymInfo, AnAddressOutsideEverySymbolGivesNull)
{
    // Heap memory is mapped but belongs to no symbol, so it must miss just as the two low
    // addresses do.
    std::vector<char> heap(64);
    for (uintptr_t addr : {(uintptr_t)0, (uintptr_t)16, (uintptr_t)heap.data()}) {
        *yarx_errno_ptr() = EDOM;
        uintptr_t start = 0xdead;
        EXPECT_EQ(yarx_addr_syminfo(addr, &start), nullptr) << addr;
        // A miss is not reported as an error: neither the caller's start nor the errno cell,
        // preset to EDOM, may change.
        EXPECT_EQ(start, 0xdeadu);
        EXPECT_EQ(*yarx_errno_ptr(), EDOM);
    }
}

// The session follows modules loaded after it was built.
TEST(SymInfo, FindsSymbolsOfAModuleLoadedLater)
{
    // This lookup comes first so that the session already exists when the copy is loaded below.
    EXPECT_TRUE(look_up((uintptr_t)&syminfo_probe).ok);
    Dl_info info;
    ASSERT_TRUE(dladdr(dlsym(RTLD_DEFAULT, "uuid_generate_random"), &info));
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string copy = dir / "libsymcopy.so";
    // The loader recognises a file it has already loaded, so only a separate copy gets a mapping
    // and addresses of its own.
    ASSERT_TRUE(copy_file(info.dli_fname, copy));
    void *h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    // Asking through the handle gives the function in the copy rather than the one in the library
    // loaded at start-up.
    uintptr_t fn = (uintptr_t)dlsym(h, "uuid_unparse_lower");
    ASSERT_NE(fn, 0u);
    Found f = look_up(fn);
    EXPECT_EQ(f.name, "uuid_unparse_lower");
    EXPECT_EQ(f.start, fn);
    // The session keeps the file open, but never for a child's exec.
    int kept = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // An entry that cannot be read gives an empty path, which differs from copy and is passed
        // over.
        if (std::filesystem::read_symlink(e.path(), ec) != copy)
            continue;
        kept++;
        int fd = std::stoi(e.path().filename().string());
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    }
    // Without this the loop could pass by finding no descriptor to check.
    EXPECT_GE(kept, 1);
    dlclose(h);
}

// A run of lookups sees the modules as they were when it began: one loaded
// meanwhile is found only by a later lookup.
TEST(SymInfo, ARunOfLookupsSeesOneStateOfTheModules)
{
    Dl_info info;
    ASSERT_TRUE(dladdr(dlsym(RTLD_DEFAULT, "uuid_generate_random"), &info));
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string copy = dir / "libsymrun.so";
    ASSERT_TRUE(copy_file(info.dli_fname, copy));

    __syminfo_begin();
    uintptr_t start = 0;
    // Names from a run are not freed here, unlike those of yarx_addr_syminfo.
    const char *name = __syminfo_lookup((uintptr_t)&syminfo_local_probe + 1, &start);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "syminfo_local_probe");
    EXPECT_EQ(start, (uintptr_t)&syminfo_local_probe);
    name = __syminfo_lookup((uintptr_t)&syminfo_long_probe, &start);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(strlen(name), 1024u);
    EXPECT_EQ(__syminfo_lookup(0x10, &start), nullptr);
    // The load falls between begin and end on purpose; the same fn must miss now and be found once
    // the run has ended.
    void *h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    uintptr_t fn = (uintptr_t)dlsym(h, "uuid_unparse_lower");
    EXPECT_EQ(__syminfo_lookup(fn, &start), nullptr) << "the run saw a module loaded after it began";
    __syminfo_end();

    Found f = look_up(fn);
    EXPECT_EQ(f.name, "uuid_unparse_lower");
    EXPECT_EQ(f.start, fn);
    dlclose(h);
}

// A library replaced on disk after loading: no name rather than a wrong one.
TEST(SymInfo, AModuleWhoseFileWasReplacedGivesNoName)
{
    Dl_info uuid_lib, elf_lib;
    ASSERT_TRUE(dladdr(dlsym(RTLD_DEFAULT, "uuid_generate_random"), &uuid_lib));
    ASSERT_TRUE(dladdr(dlsym(RTLD_DEFAULT, "elf_version"), &elf_lib));
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string copy = dir / "libreplaced.so";
    ASSERT_TRUE(copy_file(uuid_lib.dli_fname, copy));
    void *h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    uintptr_t fn = (uintptr_t)dlsym(h, "uuid_unparse_lower");
    ASSERT_NE(fn, 0u);
    // The new content is a valid library too, so reading it would succeed and could yield a name
    // that has nothing to do with the loaded code.
    ASSERT_TRUE(copy_file(elf_lib.dli_fname, copy));
    Found f = look_up(fn);
    EXPECT_FALSE(f.ok) << f.name;
    dlclose(h);
}

// Each thread counts only in its own element of good, so the counts need no lock; they are read
// after the joins. The i % 2 term alternates between the entry of the probe and the byte after it.
TEST(SymInfo, ThreadsLookUpAtTheSameTime)
{
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &good] {
            for (int i = 0; i < 50; i++)
                good[t] += look_up((uintptr_t)&syminfo_probe + (i % 2)).name == "syminfo_probe";
        });
    for (auto &th : threads)
        th.join();
    for (int g : good)
        EXPECT_EQ(g, 50);
}

} // namespace
