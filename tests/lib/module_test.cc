#include "lib/module.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/helpers.h"
#include "yarx.h"

extern char **environ;

namespace {

// The error cell's value while a call must leave it alone.
constexpr int kUntouched = EDOM;

// What the recording entry saw last.
struct Seen {
    int calls = 0;
    uintptr_t argc = 0;
    uintptr_t *argv = nullptr;
    std::vector<uintptr_t> words;
};
Seen seen;
int entry_result;

int record(uintptr_t argc, uintptr_t argv[])
{
    seen.calls++;
    seen.argc = argc;
    seen.argv = argv;
    seen.words.assign(argv, argv + argc);
    return entry_result;
}

int other_entry(uintptr_t, uintptr_t[]) { return 2; }

// A name registered for the length of a test; holders must have put.
struct Registered {
    const char *name;
    Registered(const char *n, yarx_module_fn fn) : name(n) { EXPECT_EQ(yarx_module_register(n, fn), 0); }
    ~Registered() { EXPECT_EQ(yarx_module_unregister(name), 0); }
};

// The folder of this binary, which holds the library's code: companions
// beside it are in the library's folder.
std::string own_dir()
{
    char path[PATH_MAX];
    if (!realpath("/proc/self/exe", path))
        return "";
    return std::string(path, strrchr(path, '/') + 1);
}

// The handle of a companion that is loaded already (to be closed), else null.
void *loaded(const std::string &file) { return dlopen((own_dir() + file).c_str(), RTLD_LAZY | RTLD_NOLOAD); }

bool is_loaded(const std::string &file)
{
    void *h = loaded(file);
    if (h)
        dlclose(h);
    return h != nullptr;
}

int companion_loads(void *handle) { return *(int *)dlsym(handle, "companion_loads"); }

int cmp_key(module *m, ...)
{
    va_list ap;
    va_start(ap, m);
    int r = __module_cmp(&m->node, nullptr, ap);
    va_end(ap);
    return r;
}

int sign(int v) { return (v > 0) - (v < 0); }

TEST(ModuleCmp, BytewiseUnsignedAndCaseSensitive)
{
    struct Case {
        const char *node, *key;
        int want;
    } cases[] = {
        {"a", "a", 0},        {"a", "b", -1},      {"b", "a", 1},      {"a", "ab", -1}, {"ab", "a", 1},
        {"A", "a", -1},       {"a", "A", 1},       {"\x80", "a", 1},   {"a", "\xff", -1},
        {"x\xe9", "x\x7f", 1}, {"", "a", -1},
    };
    for (const Case &c : cases) {
        module node = {}, other = {};
        node.name = c.node;
        other.name = c.key;
        EXPECT_EQ(sign(cmp_key(&node, c.key)), c.want) << c.node << " / " << c.key << " (key from the list)";
        va_list none{};
        EXPECT_EQ(sign(__module_cmp(&node.node, &other.node, none)), c.want) << c.node << " / " << c.key;
    }
}

/* ---- register, get, unregister ---- */

TEST(ModuleRegister, RefusesBadArguments)
{
    struct Case {
        const char *what;
        std::function<int64_t()> call;
        int err;
    } cases[] = {
        {"register NULL", [] { return yarx_module_register(nullptr, record); }, EINVAL},
        {"register empty", [] { return yarx_module_register("", record); }, EINVAL},
        {"register no fn", [] { return yarx_module_register("module_t_nofn", nullptr); }, EINVAL},
        {"unregister NULL", [] { return yarx_module_unregister(nullptr); }, EINVAL},
        {"unregister empty", [] { return yarx_module_unregister(""); }, EINVAL},
        {"unregister unknown", [] { return yarx_module_unregister("module_t_unknown"); }, ENOENT},
        {"get NULL", [] { return yarx_module_get(nullptr) ? (int64_t)0 : -1; }, EINVAL},
        {"get empty", [] { return yarx_module_get("") ? (int64_t)0 : -1; }, EINVAL},
    };
    for (const Case &c : cases) {
        *yarx_errno_ptr() = 0;
        EXPECT_EQ(errno_after(c.call()), c.err) << c.what;
    }
    EXPECT_EQ(errno_after(yarx_module_unregister("module_t_nofn")), ENOENT) << "refused, so not registered";
}

TEST(ModuleRegister, KeepsTheFirstRegistrationAndItsNamePointer)
{
    static const char name[] = "module_t_first";
    static const char same[] = "module_t_first";
    Registered reg(name, other_entry);
    EXPECT_EQ(errno_after(yarx_module_register(name, record)), EEXIST);
    EXPECT_EQ(errno_after(yarx_module_register(same, record)), EEXIST) << "another copy of the name";

    module *m = yarx_module_get(same);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, name) << "the registrant's string, not a copy";
    EXPECT_EQ(m->fn, other_entry);
    EXPECT_EQ(yarx_module_call(m, 0), 2);
    yarx_module_put(m);
}

TEST(ModuleRegister, NamesThatDifferInCaseOrHighBytesAreDistinct)
{
    static const char *const names[] = {"module_t_Case", "module_t_case", "module_t_case\xe9", "module_t_case\x7f"};
    std::vector<std::unique_ptr<Registered>> regs;
    for (const char *n : names)
        regs.push_back(std::make_unique<Registered>(n, record));
    for (const char *n : names) {
        module *m = yarx_module_get(n);
        ASSERT_NE(m, nullptr) << n;
        EXPECT_EQ(m->name, n);
        yarx_module_put(m);
    }
}

TEST(ModuleGet, EachGetHoldsAReference)
{
    Registered reg("module_t_counted", record);
    module *a = yarx_module_get("module_t_counted");
    module *b = yarx_module_get("module_t_counted");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcount, 3) << "the registry's and two holders'";
    yarx_module_put(b);
    EXPECT_EQ(a->refcount, 2);
    yarx_module_put(a);
    EXPECT_EQ(a->refcount, 1);
}

// The loader refuses these names; the registry takes them all the same.
TEST(ModuleGet, NamesTooLongOrWithASlashAreRegisteredAndGot)
{
    static const std::string long_name(200, 'q');
    for (const char *n : {long_name.c_str(), "module_t/registered"}) {
        Registered reg(n, other_entry);
        module *m = yarx_module_get(n);
        ASSERT_NE(m, nullptr) << n;
        EXPECT_EQ(yarx_module_call(m, 0), 2);
        yarx_module_put(m);
    }
}

/* ---- loading companions ---- */

// Every case ends NULL, or with the companion's module (argc plus the
// words); its file, in this binary's folder, may have to stay unloaded.
TEST(ModuleLoad, WhatAGetOfAnUnregisteredNameLoads)
{
    enum File { LOADED, NOT_LOADED, NONE };
    static const std::string n127(127, 'm'), n128(128, 'm');
    struct Case {
        std::string name;
        bool got;
        File file;
        const char *why;
    } cases[] = {
        {n127, true, LOADED, "127 bytes: the longest name that loads"},
        {n128, false, NOT_LOADED, "128 bytes: never loads, though its companion is there"},
        {"module_t_dir/x", false, NOT_LOADED, "a '/' would reach libmodule_t_dir/x.so"},
        {"module_t_silent", false, LOADED, "its companion registers nothing"},
        {"module_t_missing", false, NONE, "no companion"},
        {"module_t_lib", false, NONE, "beside the shared library, not in this binary's folder"},
    };
    for (const Case &c : cases) {
        *yarx_errno_ptr() = kUntouched;
        module *m = yarx_module_get(c.name.c_str());
        EXPECT_EQ(m != nullptr, c.got) << c.why;
        EXPECT_EQ(*yarx_errno_ptr(), kUntouched) << c.why;
        if (m) {
            EXPECT_EQ(yarx_module_call(m, 2, (uintptr_t)40, (uintptr_t)2), 44) << c.why;
            yarx_module_put(m);
        }
        std::string file = c.name.find('/') == std::string::npos ? "lib" + c.name + ".so" : "libmodule_t_dir/x.so";
        if (c.file != NONE) {
            EXPECT_EQ(is_loaded(file), c.file == LOADED) << c.why;
        }
    }
}

TEST(ModuleLoad, ACompanionRegistersWhileItLoadsAndStaysLoaded)
{
    *yarx_errno_ptr() = kUntouched;
    module *m = yarx_module_get("module_t_beside");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->refcount, 2) << "held by the get";
    EXPECT_EQ(yarx_module_call(m, 2, (uintptr_t)40, (uintptr_t)2), 44);
    void *h = loaded("libmodule_t_beside.so");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(companion_loads(h), 1);
    yarx_module_put(m);
    ASSERT_EQ(yarx_module_unregister("module_t_beside"), 0);

    // The get loads again: the library is there already and its constructor
    // does not run twice, so the name stays unregistered.
    EXPECT_EQ(yarx_module_get("module_t_beside"), nullptr);
    EXPECT_EQ(*yarx_errno_ptr(), kUntouched);
    EXPECT_EQ(companion_loads(h), 1);
    dlclose(h);
}

// The gated companion's constructor calls the gate while its load holds the
// loader; the gate waits (bounded) until the second getter sleeps, which has
// then missed the name and waits for the same load.
std::atomic<bool> gate_entered{false};
std::atomic<pid_t> second_getter{0};

bool thread_sleeps(pid_t tid)
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    return p && p[1] == ' ' && p[2] == 'S';
}

} // namespace

extern "C" __attribute__((visibility("default"))) void module_test_gate(void)
{
    gate_entered = true;
    eventually([] {
        pid_t t = second_getter.load();
        return t && thread_sleeps(t);
    });
}

namespace {

TEST(ModuleLoad, TwoGettersDuringOneLoadShareItsRegistration)
{
    module *second = nullptr;
    std::thread t([&] {
        eventually([] { return gate_entered.load(); });
        second_getter = gettid();
        second = yarx_module_get("module_t_gated");
    });
    module *first = yarx_module_get("module_t_gated");
    t.join();
    ASSERT_TRUE(gate_entered);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->refcount, 3);
    void *h = loaded("libmodule_t_gated.so");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(companion_loads(h), 1);
    dlclose(h);
    yarx_module_put(first);
    yarx_module_put(second);
}

// The probe's exit status, run in cwd with LD_LIBRARY_PATH set to path
// (unset when empty).
int run_probe(std::vector<std::string> args, const std::string &path, const char *cwd)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
            env.push_back(*e);
    if (!path.empty())
        env.push_back("LD_LIBRARY_PATH=" + path);
    args.insert(args.begin(), MODULE_TEST_PROBE);
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    for (std::string &e : env)
        envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd);
    pid_t pid;
    int r = posix_spawn(&pid, MODULE_TEST_PROBE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (r != 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A program linked against the shared library, as a host is: 0 got and
// called, 1 NULL with the error cell untouched.
TEST(ModuleLoad, AHostOfTheSharedLibrary)
{
    char tmp[] = "/tmp/yarx-module-XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    const char *here = MODULE_TEST_LIB_DIR;
    struct Case {
        const char *why;
        std::vector<std::string> args;
        std::string path;
        int want;
    } cases[] = {
        {"beside the shared library", {"get", "module_t_lib"}, "", 0},
        {"beside the program only", {"get", "module_t_beside"}, "", 1},
        {"through the search path", {"get", "module_t_path"}, MODULE_TEST_PATH_DIR, 0},
        {"not on the search path", {"get", "module_t_path"}, "", 1},
        {"appearing between two gets", {"late", "module_t_path", MODULE_TEST_PATH_LIB, tmp}, tmp, 0},
        // The library itself found as ./libyarx.so.1: its folder is fixed
        // before the host changes the working folder.
        {"after a change of folder", {"get", "module_t_lib", "/"}, ".", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run_probe(c.args, c.path, here), c.want) << c.why;
    unlink((std::string(tmp) + "/libmodule_t_path.so").c_str());
    rmdir(tmp);
}

/* ---- calls ---- */

enum Form { VARIADIC, ARGS, ARGV };
const char *form_name(Form f) { return f == VARIADIC ? "variadic" : f == ARGS ? "va_list" : "array"; }

int call_args(module *m, uintptr_t argc, ...)
{
    va_list ap;
    va_start(ap, argc);
    int r = yarx_module_call_args(m, argc, ap);
    va_end(ap);
    return r;
}

// The words 1..n through one form.
template <size_t... I> int call_words(Form f, module *m, std::index_sequence<I...>)
{
    uintptr_t words[] = {0, (uintptr_t)(I + 1)...};
    constexpr uintptr_t n = sizeof...(I);
    switch (f) {
    case VARIADIC:
        return yarx_module_call(m, n, (uintptr_t)(I + 1)...);
    case ARGS:
        return call_args(m, n, (uintptr_t)(I + 1)...);
    default:
        return yarx_module_call_argv(m, n, n ? words + 1 : nullptr);
    }
}

int call_n(Form f, module *m, size_t n)
{
    switch (n) {
    case 0:
        return call_words(f, m, std::make_index_sequence<0>());
    case 1:
        return call_words(f, m, std::make_index_sequence<1>());
    default:
        return call_words(f, m, std::make_index_sequence<64>());
    }
}

class ModuleCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(yarx_module_register("module_t_call", record), 0);
        m = yarx_module_get("module_t_call");
        ASSERT_NE(m, nullptr);
        seen = Seen();
        entry_result = 0;
    }
    void TearDown() override
    {
        yarx_module_put(m);
        EXPECT_EQ(yarx_module_unregister("module_t_call"), 0);
    }
    module *m = nullptr;
};

TEST_F(ModuleCall, EveryFormHandsOnTheWords)
{
    for (Form f : {VARIADIC, ARGS, ARGV})
        for (size_t n : {0, 1, 64}) {
            seen = Seen();
            call_n(f, m, n);
            ASSERT_EQ(seen.calls, 1) << form_name(f) << " " << n;
            EXPECT_EQ(seen.argc, n);
            std::vector<uintptr_t> want;
            for (size_t i = 1; i <= n; i++)
                want.push_back(i);
            EXPECT_EQ(seen.words, want) << form_name(f) << " " << n;
            if (n == 0) {
                EXPECT_EQ(seen.argv, nullptr) << form_name(f);
            }
        }
}

TEST_F(ModuleCall, OnlyTheArrayFormTakesMoreThan64Words)
{
    *yarx_errno_ptr() = 0;
    EXPECT_EQ(errno_after(yarx_module_call(m, 65)), E2BIG);
    EXPECT_EQ(errno_after(call_args(m, 65)), E2BIG);
    EXPECT_EQ(seen.calls, 0);

    uintptr_t words[65] = {};
    EXPECT_EQ(yarx_module_call_argv(m, 65, words), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.argc, 65u);
    EXPECT_EQ(seen.argv, words) << "the caller's array itself";
}

TEST_F(ModuleCall, TheEntrysResultComesBackUnchanged)
{
    for (int result : {7, 0, -1, -EINVAL, -20000, INT_MIN})
        for (Form f : {VARIADIC, ARGS, ARGV}) {
            entry_result = result;
            *yarx_errno_ptr() = kUntouched;
            EXPECT_EQ(call_n(f, m, 1), result) << form_name(f);
            EXPECT_EQ(*yarx_errno_ptr(), kUntouched) << form_name(f) << " " << result;
        }
}

TEST_F(ModuleCall, RefusesNoModuleAndCountedWordsWithoutAnArray)
{
    *yarx_errno_ptr() = 0;
    EXPECT_EQ(errno_after(yarx_module_call(nullptr, 0)), EINVAL);
    EXPECT_EQ(errno_after(call_args(nullptr, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_module_call_argv(nullptr, 0, nullptr)), EINVAL);
    EXPECT_EQ(errno_after(yarx_module_call_argv(m, 1, nullptr)), EINVAL);
    EXPECT_EQ(seen.calls, 0);
    yarx_module_put(nullptr); // does nothing
    EXPECT_EQ(m->refcount, 2);
}

/* ---- unregister ---- */

// Present without taking a reference that stays.
bool registered(const char *name)
{
    module *m = __module_find(name);
    if (m)
        yarx_module_put(m);
    return m != nullptr;
}

TEST(ModuleUnregister, ReturnsOnlyAfterTheLastHolderHasPut)
{
    ASSERT_EQ(yarx_module_register("module_t_held", record), 0);
    module *m = yarx_module_get("module_t_held");
    ASSERT_NE(m, nullptr);
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_EQ(yarx_module_unregister("module_t_held"), 0);
        done = true;
    });
    ASSERT_TRUE(eventually([] { return !registered("module_t_held"); }));
    yarx_msleep(30); // room for an unregister that would return too early
    EXPECT_FALSE(done);
    seen = Seen();
    EXPECT_EQ(yarx_module_call(m, 0), entry_result) << "still whole for its holder";
    EXPECT_EQ(seen.calls, 1);
    yarx_module_put(m);
    t.join();
    EXPECT_TRUE(done);
}

// argv[0] the name to unregister; the error number, or 0.
int unregister_named(uintptr_t, uintptr_t argv[])
{
    return yarx_module_unregister((const char *)argv[0]) == 0 ? 0 : *yarx_errno_ptr();
}

// argv[0] the module to call, argv[1] the name it is to unregister.
int call_inner(uintptr_t, uintptr_t argv[]) { return yarx_module_call((module *)argv[0], 1, argv[1]); }

// Its caller holds it for the call: waiting for the holders would wait for itself.
TEST(ModuleUnregister, FromInsideItsOwnEntryFailsWithEBUSY)
{
    static const char self[] = "module_t_self";
    Registered inner("module_t_inner", unregister_named);
    Registered outer("module_t_outer", call_inner);
    ASSERT_EQ(yarx_module_register(self, unregister_named), 0);
    module *m = yarx_module_get(self);
    ASSERT_NE(m, nullptr);
    uintptr_t words[] = {(uintptr_t)self};
    EXPECT_EQ(yarx_module_call(m, 1, (uintptr_t)self), EBUSY);
    EXPECT_EQ(call_args(m, 1, (uintptr_t)self), EBUSY);
    EXPECT_EQ(yarx_module_call_argv(m, 1, words), EBUSY);

    // Also from an entry it calls in turn.
    module *in = yarx_module_get("module_t_inner");
    module *out = yarx_module_get("module_t_outer");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    uintptr_t nested[] = {(uintptr_t)in, (uintptr_t)"module_t_outer"};
    EXPECT_EQ(yarx_module_call_argv(out, 2, nested), EBUSY);
    yarx_module_put(out);
    EXPECT_TRUE(registered("module_t_outer"));

    // Not marked once the calls have returned.
    EXPECT_TRUE(registered(self));
    yarx_module_put(m);
    EXPECT_EQ(yarx_module_call(in, 1, (uintptr_t)self), 0);
    EXPECT_FALSE(registered(self));
    yarx_module_put(in);
}

TEST(ModulePutDeathTest, APutThatWouldDropTheRegistrysReferenceAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Registered reg("module_t_overput", record);
    module *m = yarx_module_get("module_t_overput");
    ASSERT_NE(m, nullptr);
    yarx_module_put(m);
    EXPECT_DEATH(yarx_module_put(m), "");
    EXPECT_EQ(m->refcount, 1);
}

} // namespace
