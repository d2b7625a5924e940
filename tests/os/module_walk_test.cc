/*
 * Tests the walk over the text sections of loaded modules by comparing what os_enum_module_text
 * reports with what the dynamic loader says is mapped. Callbacks record or search the reported
 * sections through the untyped arg pointer, and their return value steers the walk.
 * loaded_modules, program_file and file_of give independent answers to compare against. Later
 * tests change the set of modules, before or during a walk, with temporary copies of a shared
 * library, so the libraries the program itself uses stay loaded.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "os/linux/module_walk.h"
#include "tests/support/temp_dir.h"

namespace {

struct Section {
    std::string file;
    uintptr_t start, end;
};

// Records every section; returns `result` for each.
struct Recorder {
    std::vector<Section> seen;
    // Returning 0 lets the walk go on and 1 stops it; the tests also use 7 and -5, which do not
    // stop it.
    int result = 0;
    static int fn(const char *file, uintptr_t start, uintptr_t end, void *arg)
    {
        Recorder *r = (Recorder *)arg;
        r->seen.push_back({file, start, end});
        return r->result;
    }
};

// Stops at the first section that holds addr.
struct Finder {
    uintptr_t addr;
    Section found{};
    int calls = 0;
    static int fn(const char *file, uintptr_t start, uintptr_t end, void *arg)
    {
        Finder *f = (Finder *)arg;
        f->calls++;
        // Sections are half-open: end is the first address after the text, so an address equal to
        // end belongs to no section here.
        if (start <= f->addr && f->addr < end) {
            f->found = {file, start, end};
            return 1;
        }
        return 0;
    }
};

struct Module {
    std::string name;
    std::vector<std::pair<uintptr_t, uintptr_t>> code; // executable segments
};

// What the loader maps, for checking the walk against.
static std::vector<Module> loaded_modules()
{
    std::vector<Module> mods;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *arg) {
            Module m{info->dlpi_name ? info->dlpi_name : "", {}};
            for (int i = 0; i < info->dlpi_phnum; i++) {
                // Keeps just the loaded segments that may be executed. Their addresses are
                // relative to the module, so dlpi_addr, the load base, is added to get the mapped
                // range.
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
                    m.code.push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
            }
            ((std::vector<Module> *)arg)->push_back(m);
            // A non-zero return would end dl_iterate_phdr early and leave modules out of the list.
            return 0;
        },
        &mods);
    return mods;
}

static std::string program_file()
{
    char buf[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length; a failure
    // gives an empty string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

static std::string file_of(const void *addr)
{
    Dl_info info;
    return dladdr(addr, &info) && info.dli_fname ? info.dli_fname : "";
}

// A function's own address in the shared library that defines it.
static void *lib_fn(const char *name)
{
    void *fn = dlsym(RTLD_DEFAULT, name);
    EXPECT_NE(fn, nullptr) << name;
    return fn;
}

// True when the whole section lies within one executable segment. An empty or reversed range is
// refused by the middle comparison.
static bool inside_code(const std::vector<Module> &mods, const Section &s)
{
    for (const Module &m : mods)
        for (auto [lo, hi] : m.code)
            if (lo <= s.start && s.start < s.end && s.end <= hi)
                return true;
    return false;
}

static Finder find(uintptr_t addr)
{
    Finder f{addr};
    // A result of 1 means Finder stopped the walk at a match; 0 would mean that no section held
    // addr and that found is still empty.
    EXPECT_EQ(os_enum_module_text(Finder::fn, &f), 1);
    return f;
}

TEST(ModuleWalk, FindsTheLibrarysOwnTextByAnAddressInIt)
{
    // The library's code is linked into this program.
    Finder f = find((uintptr_t)&os_enum_module_text);
    EXPECT_EQ(f.found.file, program_file());
    EXPECT_TRUE(inside_code(loaded_modules(), f.found));
}

TEST(ModuleWalk, FindsASharedLibrarysText)
{
    void *fn = lib_fn("uuid_generate_random");
    Finder f = find((uintptr_t)fn);
    EXPECT_EQ(f.found.file, file_of(fn));
    EXPECT_TRUE(inside_code(loaded_modules(), f.found));
}

// The vDSO has no file: its section headers come from its image in memory.
TEST(ModuleWalk, VisitsOneTextOfEveryModuleTheVdsoToo)
{
    std::vector<Module> mods = loaded_modules();
    Recorder r;
    EXPECT_EQ(os_enum_module_text(Recorder::fn, &r), 0);
    // One section for each module the loader lists: a module skipped or reported twice shows up as
    // a different count.
    EXPECT_EQ(r.seen.size(), mods.size());
    for (const Section &s : r.seen) {
        EXPECT_TRUE(inside_code(mods, s)) << s.file;
        EXPECT_FALSE(s.file.empty());
    }
    ASSERT_FALSE(r.seen.empty());
    EXPECT_EQ(r.seen[0].file, program_file());
    EXPECT_TRUE(std::any_of(r.seen.begin(), r.seen.end(), [](const Section &s) {
        return s.file == file_of(lib_fn("elf_version"));
    }));
    // Its one loaded segment starts with its ELF header.
    uintptr_t image = getauxval(AT_SYSINFO_EHDR);
    // Identifies the vDSO by address and not by name: the kernel passes the address of its ELF
    // header in the auxiliary vector, and the module whose first code segment holds it is the one.
    auto vdso = std::find_if(mods.begin(), mods.end(), [&](const Module &m) {
        return !m.code.empty() && m.code[0].first <= image && image < m.code[0].second;
    });
    ASSERT_NE(vdso, mods.end()) << "no vDSO mapped";
    EXPECT_EQ(vdso->name, "linux-vdso.so.1");
    EXPECT_TRUE(std::any_of(r.seen.begin(), r.seen.end(), [&](const Section &s) {
        return s.file == vdso->name && vdso->code[0].first <= s.start && s.end <= vdso->code[0].second;
    }));
}

TEST(ModuleWalk, ResultIsTheLastCallbacksOrOneWhenStopped)
{
    Recorder all;
    all.result = 7;
    EXPECT_EQ(os_enum_module_text(Recorder::fn, &all), 7);
    Recorder first;
    first.result = 1;
    EXPECT_EQ(os_enum_module_text(Recorder::fn, &first), 1);
    EXPECT_EQ(first.seen.size(), 1u);
    Recorder negative;
    negative.result = -5;
    EXPECT_EQ(os_enum_module_text(Recorder::fn, &negative), -5);
    // A negative result does not stop the walk: this recorder sees as many sections as the one
    // returning 7.
    EXPECT_EQ(negative.seen.size(), all.seen.size());
}

// A library whose file is replaced after loading is passed over: its file's
// section headers no longer describe what is mapped.
TEST(ModuleWalk, AbandonsAModuleWhoseFileWasReplaced)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string copy = dir / "libcopy.so";
    ASSERT_TRUE(copy_file(file_of(lib_fn("uuid_generate_random")), copy));
    // RTLD_LOCAL keeps the copy's symbols out of the global scope, so lib_fn goes on finding the
    // original library.
    void *h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    uintptr_t fn = (uintptr_t)dlsym(h, "uuid_generate_random");
    ASSERT_NE(fn, 0u);
    // Shows that the walk does report the copy while its file is intact; without this, its absence
    // below would prove nothing.
    EXPECT_EQ(find(fn).found.file, copy);

    ASSERT_TRUE(copy_file(file_of(lib_fn("elf_version")), copy));
    Recorder r;
    EXPECT_EQ(os_enum_module_text(Recorder::fn, &r), 0);
    for (const Section &s : r.seen)
        EXPECT_NE(s.file, copy);
    // Passing over one module must not end the walk or hide the others.
    EXPECT_EQ(find((uintptr_t)&os_enum_module_text).found.file, program_file());
    dlclose(h);
}

// The first callback unloads a library that the snapshot listed.
TEST(ModuleWalk, PassesOverAModuleUnloadedDuringTheWalk)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string copy = dir / "libgone.so";
    ASSERT_TRUE(copy_file(file_of(lib_fn("uuid_generate_random")), copy));
    struct Unloader : Recorder {
        void *handle;
        static int fn(const char *file, uintptr_t start, uintptr_t end, void *arg)
        {
            Unloader *u = (Unloader *)arg;
            // Unloads once, at the first section; the cleared handle makes later calls just
            // record.
            if (u->handle) {
                EXPECT_EQ(dlclose(u->handle), 0);
                u->handle = nullptr;
            }
            return Recorder::fn(file, start, end, arg);
        }
    } u;
    u.handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(u.handle, nullptr) << dlerror();
    // This walk shows that the copy is listed while loaded, and its count is the base for the
    // comparison after the unload.
    Recorder before;
    os_enum_module_text(Recorder::fn, &before);
    ASSERT_TRUE(std::any_of(before.seen.begin(), before.seen.end(), [&](const Section &s) { return s.file == copy; }));

    os_enum_module_text(Unloader::fn, &u);
    // RTLD_NOLOAD loads nothing and gives null when the library is not resident, which proves that
    // the dlclose in the callback really unmapped it.
    ASSERT_EQ(dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    EXPECT_EQ(u.seen.size(), before.seen.size() - 1);
    for (const Section &s : u.seen)
        EXPECT_NE(s.file, copy);
}

TEST(ModuleWalk, GenerationChangesWhenAModuleIsLoaded)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string copy = dir / "libgen.so";
    ASSERT_TRUE(copy_file(file_of(lib_fn("uuid_generate_random")), copy));
    uint64_t before = os_module_generation();
    // Two reads with no load between them must agree, so the value follows changes of the module
    // set and not the number of calls.
    EXPECT_EQ(os_module_generation(), before);
    void *h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    uint64_t loaded = os_module_generation();
    EXPECT_NE(loaded, before);
    dlclose(h);
    // An unload must change the value too, not just a load.
    EXPECT_NE(os_module_generation(), loaded);
}

} // namespace
