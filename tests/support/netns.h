// Tests that need a network of their own. NETNS_RUN() at the top of a test
// runs that test again in a child process with private network and mount
// namespaces (and a user namespace when not root), where the body goes on
// with:
//  - loopback up, and a veth pair v0/v1, both up, with 192.0.2.2/24 and
//    2001:db8::2/64 (no duplicate detection) on v0, so either family counts
//    as configured for AI_ADDRCONFIG; the links have settled (carrier up,
//    no tentative address) before the body starts;
//  - its own /etc/hosts (the test's text) and /etc/nsswitch.conf
//    ("hosts: files"): no lookup ever reaches a name server.
// Only documentation addresses are used, and nothing leaves the namespace.
// In the parent NETNS_RUN() waits for the child and returns: the child's
// failures (printed above) fail the test, and a system without namespaces,
// veth or bind mounts skips it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/helpers.h"
#include "tests/support/temp_dir.h"

extern char **environ;

namespace netns {

constexpr const char *kEnv = "YARX_TEST_NETNS";
constexpr int kUnavailable = 77;

inline bool in_child() { return getenv(kEnv) != nullptr; }

inline bool write_file(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (fd >= 0)
        close(fd);
    return ok;
}

// Runs one command of the set-up; false (with its output left on stderr) when it fails.
inline bool sh(const std::string &cmd)
{
    int rc = system((cmd + " >&2").c_str());
    if (rc != 0)
        fprintf(stderr, "netns: `%s` failed (%d)\n", cmd.c_str(), rc);
    return rc == 0;
}

// The parent's half: the child's exit status, kUnavailable when the
// namespaces cannot be had.
inline int run_child()
{
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    std::vector<std::string> env{std::string(kEnv) + "=1"};
    for (char **e = environ; *e; e++)
        env.emplace_back(*e);
    std::vector<char *> envp, argv{(char *)"/proc/self/exe", filter.data(), nullptr};
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    bool user = geteuid() != 0;
    std::string uid_map = "0 " + std::to_string(geteuid()) + " 1", gid_map = "0 " + std::to_string(getegid()) + " 1";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return kUnavailable;
    if (pid == 0) {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS | (user ? CLONE_NEWUSER : 0)) != 0)
            _exit(kUnavailable);
        if (user && (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", uid_map) ||
                     !write_file("/proc/self/gid_map", gid_map)))
            _exit(kUnavailable);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kUnavailable);
        execve(argv[0], argv.data(), envp.data());
        _exit(kUnavailable);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline bool bind_file(const TempDir &dir, const char *name, const std::string &text, const char *target)
{
    std::string path = dir / name;
    FILE *f = fopen(path.c_str(), "w");
    bool ok = f && fputs(text.c_str(), f) >= 0;
    if (f)
        ok = fclose(f) == 0 && ok;
    if (!ok || mount(path.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        perror(target);
        return false;
    }
    return true;
}

// The child's half: links, addresses and the files of name lookup. The
// files are unlinked once mounted, so nothing of them stays behind.
inline bool setup(const std::string &hosts)
{
    TempDir dir;
    if (!dir.ok() || !bind_file(dir, "hosts", hosts, "/etc/hosts") ||
        !bind_file(dir, "nsswitch.conf", "hosts: files\n", "/etc/nsswitch.conf"))
        return false;
    // Addresses usable at once: no duplicate detection to finish later (and report) on the links.
    netns::write_file("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
    if (!(sh("ip link set lo up") && sh("ip link add v0 type veth peer name v1") && sh("ip link set v0 up") &&
          sh("ip link set v1 up") && sh("ip addr add 192.0.2.2/24 dev v0") &&
          sh("ip -6 addr add 2001:db8::2/64 dev v0 nodad")))
        return false;
    // The kernel finishes bringing links up, and their addresses, on its own
    // workers: wait for that, so its reports come before the test starts.
    auto quiet = [](const char *cmd) { return system((std::string(cmd) + " >/dev/null 2>&1").c_str()) == 0; };
    bool settled = eventually([&] {
        return quiet("ip -o link show v0 | grep -q 'state UP'") && quiet("ip -o link show v1 | grep -q 'state UP'") &&
               quiet("test -z \"$(ip -6 addr show tentative)\"");
    });
    EXPECT_TRUE(settled) << "the namespace's links never settled";
    return true;
}

} // namespace netns

#define NETNS_RUN_WITH_HOSTS(hosts)                                                                         \
    do {                                                                                                     \
        if (!netns::in_child()) {                                                                            \
            int rc_ = netns::run_child();                                                                    \
            if (rc_ == netns::kUnavailable)                                                                  \
                GTEST_SKIP() << "no private network namespace with veth links here";                         \
            ASSERT_EQ(rc_, 0) << "the test failed in its namespace (its output is above)";                   \
            return;                                                                                          \
        }                                                                                                    \
        if (!netns::setup(hosts))                                                                            \
            _exit(netns::kUnavailable);                                                                      \
    } while (0)

#define NETNS_RUN() NETNS_RUN_WITH_HOSTS("127.0.0.1 localhost\n::1 localhost\n")
