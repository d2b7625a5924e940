// yarx_bench: runs each workload of each system in a child process of its own
// (this program re-executed with --child), reads the child's peak RSS from
// wait4, and prints one key=value line per workload and system, then a
// summary table with the ratio yarx/peer.
//
//   yarx_bench [--only=GROUP,...] [--systems=SYS,...] [--quick] [--repeat=N] [--SIZE=N ...]
//   yarx_bench --child GROUP SYSTEM [--SIZE=N ...]     one run, results on stdout
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "common.h"

// The program has to declare environ itself; run_child hands it to posix_spawn, so a child runs
// with the parent's environment.
extern char **environ;

namespace bench {
namespace {

// Ties a command-line name, written without its leading dashes, to the field of P it sets. The
// pointer serves both ways: main stores a parsed value through it, and run_child, usage and the
// header line read the current value back.
struct Size {
    const char *name;
    long *v;
    const char *help;
};

// The one table behind parsing, help text, the header line and the arguments passed to children,
// so a row added here reaches all four. The vector is built anew on each call, but its pointers
// refer to the global P, so a write through one lasts.
std::vector<Size> sizes()
{
    return {
        {"calls", &P.calls, "posted calls per calls_* and fanout run"},
        {"yarx-max", &P.yarx_max, "yarx queue bound of the unbounded rows (at least --calls)"},
        {"bound", &P.bound, "queue bound of the calls_*_max10k rows, every system"},
        {"rt", &P.rt, "synchronous round trips"},
        {"timers", &P.timers, "one-shot timers armed and fired"},
        {"timer-spread-ms", &P.timer_spread_ms, "spread of their due times"},
        {"timer-ops", &P.timer_ops, "timer arm+cancel pairs"},
        {"timer-background", &P.timer_background, "far-off timers kept armed meanwhile"},
        {"pingpong", &P.pingpong, "TCP 64-byte round trips"},
        {"bulk-mib", &P.bulk_mib, "TCP bulk transfer in MiB"},
        {"udp", &P.udp, "UDP 64-byte echo round trips"},
        {"lock-ops", &P.lock_ops, "uncontended lock/unlock pairs"},
        {"module-ops", &P.module_ops, "get+put pairs of a registered module"},
        {"rw-threads", &P.rw_threads, "reader-writer threads"},
        {"rw-ops", &P.rw_ops, "operations per reader-writer thread"},
        {"write-pct", &P.write_pct, "percentage of writes in the reader-writer run"},
        {"max-secs", &P.max_secs, "time bound of each network run"},
        {"barriers", &P.barriers, "pool barriers over 8 threads"},
        {"http-msgs", &P.http_msgs, "HTTP messages parsed per run"},
        {"pin", &P.pin, "1: loop and producer threads pinned to fixed processors"},
        {"low-secs", &P.low_secs, "length of the low-rate run"},
        {"low-hz", &P.low_hz, "its calls per second"},
        {"wake", &P.wake, "calls to a sleeping queue timed"},
        {"wake-gap-us", &P.wake_gap_us, "sleep before each"},
        {"idle", &P.idle, "idle queues and idle connections measured"},
        {"conns", &P.conns, "concurrent connections of tcp_echo_4000"},
        {"conn-rounds", &P.conn_rounds, "messages each echoes"},
        {"conn-max", &P.conn_max, "largest message (random sizes from 1)"},
        {"psb-mib", &P.psb_mib, "1 MiB packet-buffer chains written per run"},
        {"resolves", &P.resolves, "resolutions of \"localhost\""},
        {"refreshes", &P.refreshes, "route refreshes"},
        {"task-ops", &P.task_ops, "task operations per task_ops run"},
        {"task-batch", &P.task_batch, "operations submitted at once in those runs"},
        {"task-rt", &P.task_rt, "exec-to-done latency samples of one task operation"},
        {"file-reads", &P.file_reads, "4 KiB file reads per run"},
    };
}

// The workload groups, each run once per system in its own child.
struct Group {
    // Also the word after --child, by whose prefix or full text main picks the runner:
    // http_request under another prefix would no longer reach run_http.
    const char *name;
    // Run in this order within each round. The name yarx is special: ratios are taken against it,
    // and the other systems of a metric count as its peers.
    std::vector<const char *> systems;
    bool yarx_sockets; // the yarx column waits for the socket layer
};

const std::vector<Group> &groups()
{
    static const std::vector<Group> g = {
        {"calls_1p", {"yarx", "libuv", "asio"}, false},
        {"calls_1p_max10k", {"yarx", "libuv", "asio"}, false},
        {"calls_4p", {"yarx", "libuv", "asio"}, false},
        {"calls_4p_max10k", {"yarx", "libuv", "asio"}, false},
        {"fanout", {"yarx", "libuv", "asio"}, false},
        {"low_rate", {"yarx", "libuv", "asio"}, false},
        {"wake", {"yarx", "libuv", "asio"}, false},
        {"idle_queue", {"yarx", "libuv", "asio"}, false},
        {"calls_1p_genp", {"yarx"}, false},
        {"calls_4p_genp", {"yarx"}, false},
        {"pool_barrier", {"yarx"}, false},
        {"resolve", {"yarx"}, false},
        {"route_refresh", {"yarx"}, false},
        {"roundtrip", {"yarx", "libuv", "asio"}, false},
        {"timer_fire", {"yarx", "libuv", "asio"}, false},
        {"timer_cancel", {"yarx", "libuv", "asio"}, false},
        {"tcp_pingpong", {"yarx", "libuv", "asio"}, true},
        {"tcp_bulk", {"yarx", "libuv", "asio"}, true},
        {"udp_echo", {"yarx", "libuv", "asio"}, true},
        {"tcp_echo_4000", {"yarx", "libuv", "asio"}, true},
        {"idle_conn", {"yarx", "libuv", "asio"}, true},
        {"lock", {"yarx", "std_mutex"}, false},
        {"lock_mt", {"yarx", "std_mutex"}, false},
        {"rwlock", {"yarx", "pthread_rwlock", "std_shared_mutex"}, false},
        {"module_get", {"yarx"}, false},
        {"http_request", {"yarx", "http_parser"}, false},
        {"http_request_16b", {"yarx", "http_parser"}, false},
        {"http_response_16k", {"yarx", "http_parser"}, false},
        {"psb_write", {"yarx"}, false},
        {"task_ops", {"yarx"}, false},
        {"task_latency", {"yarx"}, false},
        {"input_4p", {"yarx"}, false},
        {"input_4p_genp", {"yarx"}, false},
        {"queue_add_4p", {"yarx"}, false},
        {"queue_add_4p_genp", {"yarx"}, false},
        {"file_read_4k", {"yarx"}, false},
    };
    return g;
}

// What a socket group's yarx column says instead of a figure.
const char *yarx_socket_note() { return "no-socket-exports-in-yarx.h"; }

// Metrics each socket group reports (for the n/a lines).
std::vector<std::pair<const char *, const char *>> socket_metrics(const std::string &g)
{
    // A metric name, not a group name, since summary matches yarx with its peers by metric. For
    // idle_conn the two differ, and the entry is called idle_conn_mem.
    if (g == "tcp_pingpong")
        return {{"tcp_pingpong", "rt/s"}};
    if (g == "tcp_bulk")
        return {{"tcp_bulk", "MiB/s"}};
    if (g == "tcp_echo_4000")
        return {{"tcp_echo_4000", "MiB/s"}};
    if (g == "idle_conn")
        return {{"idle_conn_mem", "KiB"}};
    // Reached for udp_echo, the one remaining group that sets yarx_sockets; a further socket group
    // needs a branch above, or it would be reported under this name.
    return {{"udp_echo", "rt/s"}};
}

// One metric of one system over the rounds: a value per round, NaN where
// that round failed.
struct Result {
    std::string metric, system, unit;
    bool higher = true;
    // Indexed by round, so that vals[i] of two systems come from the same round and can be divided
    // by one another.
    std::vector<double> vals;
    // The highest peak over the rounds, in KiB; -1 means no run was measured and prints as n/a.
    long rss_kb = -1;
    // Non-empty marks the result as unusable, whatever vals holds. A text starting with "failed"
    // prints as fail, another one as n/a.
    std::string note;
    bool ok() const
    {
        // One bad round spoils the whole result: with values 5, NaN and 6 no median is given. An
        // empty vals is refused as well, which lets median_of, min_of and max_of go without a
        // check of their own.
        if (vals.empty() || !note.empty())
            return false;
        for (double v : vals)
            if (std::isnan(v))
                return false;
        return true;
    }
};

// Entries are appended and never removed or reordered, so run_rounds can take those past a
// remembered index as its own. An append may move the entries, which ends the life of pointers got
// from find.
std::vector<Result> results;

std::string fmt(double v)
{
    char b[64];
    // The magnitude picks the digits, so a negative value is treated like its positive twin:
    // 1234.56 gives 1235, 12.3 gives 12.30 and 0.5 gives 0.500.
    double a = std::fabs(v);
    if (a >= 1000)
        std::snprintf(b, sizeof b, "%.0f", v);
    else if (a >= 10)
        std::snprintf(b, sizeof b, "%.2f", v);
    else
        std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

// Takes a copy, because sorting the caller's vector would destroy the round order that ratio
// relies on. An even count averages the middle two: 4, 1, 3, 2 gives 2.5. The vector must not be
// empty.
double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double min_of(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

// The metric whose peers a yarx-only metric is compared with.
std::string peer_metric(const std::string &m)
{
    // Cuts the suffix, so calls_4p_genp is set against the peers of calls_4p. The strict size test
    // leaves a name that is nothing but the suffix whole.
    for (const std::string suffix : {"_genp"})
        if (m.size() > suffix.size() && m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0)
            return m.substr(0, m.size() - suffix.size());
    return m;
}

// Returns null when the system has no entry for the metric; ratio, value_str and range_str accept
// that null.
Result *find(const std::string &metric, const std::string &system)
{
    for (Result &r : results)
        if (r.metric == metric && r.system == system)
            return &r;
    return nullptr;
}

// yarx / peer: the median of the per-round ratios when both ran in the same
// alternating rounds, else the ratio of the medians.
double ratio(const Result *y, const Result *p)
{
    if (!y || !p || !y->ok() || !p->ok())
        return NAN;
    // Pairing by round cancels drift that hits both systems alike. With yarx at 100 and 200 and a
    // peer at 50 and 200, the ratios 2 and 1 give 1.5, where the medians 150 and 125 would give
    // 1.2. A yarx-only variant has another metric name than its peer and ran in other rounds, so
    // it takes the path below.
    if (y->metric == p->metric && y->vals.size() == p->vals.size()) {
        std::vector<double> r;
        for (size_t i = 0; i < y->vals.size(); i++)
            if (p->vals[i] != 0)
                r.push_back(y->vals[i] / p->vals[i]);
        // A zero among the peer's values was skipped above, which leaves r short; one such round
        // makes the ratio NaN rather than a median over fewer rounds.
        return r.size() == y->vals.size() ? median_of(r) : NAN;
    }
    double pm = median_of(p->vals);
    return pm == 0 ? NAN : median_of(y->vals) / pm;
}

std::string ratio_str(const Result *y, const Result *p)
{
    double r = ratio(y, p);
    if (std::isnan(r))
        return "n/a";
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", r);
    return b;
}

void print_line(const Result &r)
{
    std::string ratio = "-";
    // Only a peer's line carries a ratio; yarx's own has a dash. The lookup needs yarx's rounds to
    // be in the results already, which is why run_rounds prints after its last round.
    if (r.system != "yarx")
        ratio = ratio_str(find(r.metric, "yarx"), &r);
    std::string v = "n/a", range;
    if (r.ok()) {
        v = fmt(median_of(r.vals));
        range = " min=" + fmt(min_of(r.vals)) + " max=" + fmt(max_of(r.vals));
    } else if (r.note.rfind("failed", 0) == 0) {
        v = "fail";
    }
    std::printf("workload=%s system=%s value=%s%s rounds=%zu unit=%s better=%s rss_kb=%s ratio_yarx_over_peer=%s%s%s\n",
                r.metric.c_str(), r.system.c_str(), v.c_str(), range.c_str(), r.vals.size(), r.unit.c_str(),
                r.higher ? "higher" : "lower", r.rss_kb >= 0 ? std::to_string(r.rss_kb).c_str() : "n/a",
                ratio.c_str(), r.note.empty() ? "" : " note=", r.note.c_str());
    std::fflush(stdout);
}

// One child's result line.
struct Line {
    std::string metric, unit, note;
    bool higher = true, ok = false;
    double value = 0;
    long rss_kb = -1;
};

// Runs one group for one system in a child and returns its results.
std::vector<Line> run_child(const char *self, const std::string &group, const std::string &system)
{
    std::vector<Line> out_results;
    std::vector<std::string> args = {self, "--child", group, system};
    // Each size is passed in full, so the child works with the values left after --quick has
    // divided them. The option itself is not passed on, and nothing is divided twice.
    for (const Size &s : sizes())
        args.push_back(std::string("--") + s.name + "=" + std::to_string(*s.v));
    // posix_spawn wants a null-terminated array of char pointers. They point into the strings of
    // args, so args must neither grow nor go away until the spawn has returned.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
        perror("pipe");
        std::exit(1);
    }
    // In the child the pipe's write end becomes descriptor 1 and both original descriptors are
    // closed. Standard error stays shared with the parent, so messages there bypass the pipe.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    pid_t pid;
    // The link /proc/self/exe names the running binary whatever argv[0] or the current directory
    // says. posix_spawn returns its error as a number and does not promise to set errno, hence
    // strerror(e) below.
    int e = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copy of the write end: read reports end of file only once no writer
    // is left, so the loop below would otherwise wait for ever.
    close(fds[1]);
    if (e != 0) {
        std::fprintf(stderr, "posix_spawn: %s\n", std::strerror(e));
        std::exit(1);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    // Drained to the end before the child is waited for. Waiting first could deadlock, as a child
    // with more output than the pipe holds blocks in write and does not exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    rusage ru{};
    // A signal may interrupt the wait before the child has ended, so EINTR tries again; status and
    // ru are filled only by a wait that succeeds.
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;

    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind, kv;
        ls >> kind;
        // Anything else the child prints on stdout is passed over.
        if (kind != "RESULT" && kind != "FAIL")
            continue;
        Line r;
        r.rss_kb = ru.ru_maxrss;
        // Fields are split at blanks and then at the first equals sign, so a value may hold an
        // equals sign but no space. Unknown keys are ignored.
        while (ls >> kv) {
            auto eq = kv.find('=');
            if (eq == std::string::npos)
                continue;
            std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
            if (k == "metric")
                r.metric = v;
            else if (k == "value")
                r.value = std::stod(v);
            else if (k == "unit")
                r.unit = v;
            else if (k == "better")
                r.higher = v == "higher";
            else if (k == "why")
                r.note = v;
        }
        // A child that printed a value and then crashed or returned non-zero does not count: its
        // exit status is known before the lines are parsed, and it overrides a RESULT.
        r.ok = kind == "RESULT" && clean;
        // A death by signal is shown as 128 plus its number: SIGALRM, 14, yields child-exit-142,
        // while a plain exit code 2 yields child-exit-2.
        if (!r.ok && r.note.empty())
            r.note = "child-exit-" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (!r.ok)
            r.note = "failed:" + r.note;
        out_results.push_back(r);
    }
    // A child that ended before reporting still needs an entry, or its failure would vanish from
    // the output. The metric it would have emitted is unknown here, so the group's name stands in.
    // The number is the raw wait status: exit code 2 shows as 512 on Linux.
    if (out_results.empty()) {
        Line r;
        r.metric = group;
        r.unit = "-";
        r.rss_kb = ru.ru_maxrss;
        r.note = "failed:child-status-" + std::to_string(status);
        out_results.push_back(r);
    }
    return out_results;
}

// Set by --repeat, which main keeps at 1 or more.
long repeat = 3;

// Adds one round's lines of one system to the results.
void record(const std::string &system, const std::vector<Line> &lines, size_t round)
{
    for (const Line &l : lines) {
        Result *r = find(l.metric, system);
        if (!r) {
            results.push_back(Result{});
            r = &results.back();
            r->metric = l.metric;
            r->system = system;
            r->unit = l.unit;
            r->higher = l.higher;
        }
        // Fills rounds the metric missed with NaN: one first seen in round 2, counting from 0,
        // gets NaN, NaN and then its value. Rounds must be recorded in rising order, because
        // resize would cut later ones off.
        r->vals.resize(round + 1, NAN);
        r->vals[round] = l.ok ? l.value : NAN;
        r->rss_kb = std::max(r->rss_kb, l.rss_kb);
        // Keeps the reason of the first failed round; later ones do not replace it.
        if (!l.ok && r->note.empty())
            r->note = l.note;
    }
}

// Runs the group `repeat` rounds, each round every system once in turn, so
// the machine's drifts fall on all systems alike.
void run_rounds(const char *self, const std::string &group, const std::vector<std::string> &systems)
{
    size_t first = results.size();
    for (long i = 0; i < repeat; i++)
        for (const std::string &s : systems)
            record(s, run_child(self, group, s), (size_t)i);
    // record pads only up to the round it is given, so a metric absent from the last rounds ends
    // up short. One reported in rounds 0 and 1 but not in round 2 has two values of three and is
    // marked here.
    for (size_t k = first; k < results.size(); k++) {
        Result &r = results[k];
        if (r.vals.size() != (size_t)repeat && r.note.empty())
            r.note = "failed:missing-in-some-rounds";
    }
    // A separate loop, since a peer's ratio depends on whether yarx's entry was marked as failed
    // above.
    for (size_t k = first; k < results.size(); k++)
        print_line(results[k]);
}

std::string cpu_model()
{
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    // The first processor's entry stands for the whole machine; without such a line the answer is
    // "unknown".
    while (std::getline(f, line))
        if (line.rfind("model name", 0) == 0) {
            auto c = line.find(':');
            std::string m = c == std::string::npos ? line : line.substr(c + 1);
            while (!m.empty() && m.front() == ' ')
                m.erase(m.begin());
            return m;
        }
    return "unknown";
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string x;
    // Empty pieces are dropped: "a,,b" gives a and b, and an empty string gives an empty list.
    while (std::getline(in, x, ','))
        if (!x.empty())
            v.push_back(x);
    return v;
}

bool listed(const std::vector<std::string> &v, const std::string &x)
{
    // An option that was not given leaves its list empty, which must mean no restriction rather
    // than no match.
    return v.empty() || std::find(v.begin(), v.end(), x) != v.end();
}

// yarx against the best peer, by the ratio with it.
const char *verdict(const Result *y, const Result *p)
{
    // A null y or p comes back from ratio as NaN, so the early return also guards y->higher below.
    // Zero leaves with it because the inversion would divide by it.
    double r = ratio(y, p);
    if (std::isnan(r) || r == 0)
        return "n/a";
    // Turned round so that above 1 means yarx is ahead in either case: 2 us against a peer's 4 us
    // is a ratio of 0.5 and becomes 2. After that, results strictly between 0.95 and 1.05 count as
    // equal.
    if (!y->higher)
        r = 1 / r;
    return r >= 1.05 ? "yarx faster" : r <= 0.95 ? "yarx slower" : "about equal";
}

std::string value_str(const Result *r)
{
    return r && r->ok() ? fmt(median_of(r->vals)) : "n/a";
}

std::string range_str(const Result *r)
{
    return r && r->ok() ? "[" + fmt(min_of(r->vals)) + ".." + fmt(max_of(r->vals)) + "]" : "";
}

void summary()
{
    // Distinct metrics in order of first appearance, which follows the group table.
    std::vector<std::string> metrics;
    for (const Result &r : results)
        if (std::find(metrics.begin(), metrics.end(), r.metric) == metrics.end())
            metrics.push_back(r.metric);

    std::printf("# summary: medians of the rounds [min..max]; ratio = yarx / peer, the median of the per-round "
                "ratios (better=higher: above 1 is yarx faster; better=lower: below 1 is yarx faster)\n");
    std::printf("# %-24s %-9s %-6s %24s  %-16s %24s %8s  %-16s %24s %8s  %s\n", "workload", "unit", "better", "yarx",
                "peer", "value", "ratio", "peer", "value", "ratio", "verdict vs best peer");
    for (const std::string &m : metrics) {
        const Result *y = find(m, "yarx");
        std::string pm = peer_metric(m);
        std::vector<const Result *> peers;
        for (const Result &r : results)
            if (r.metric == pm && r.system != "yarx")
                peers.push_back(&r);
        // With yarx left out by --systems, the first peer supplies the unit and direction instead.
        const Result *any = y ? y : peers.empty() ? nullptr : peers[0];
        if (!any)
            continue;
        // Two forms are built side by side: this key=value line for programs, and the padded
        // columns in pc for the table.
        std::string line = "summary workload=" + m + " unit=" + any->unit + " better=" +
                           (any->higher ? "higher" : "lower") + " yarx=" + value_str(y);
        const Result *best = nullptr;
        char cols[512];
        std::string pc;
        for (const Result *p : peers) {
            line += " " + p->system + "=" + value_str(p) + " ratio_yarx_over_" + p->system + "=" + ratio_str(y, p);
            std::snprintf(cols, sizeof cols, "  %-16s %24s %8s", p->system.c_str(),
                          (value_str(p) + " " + range_str(p)).c_str(), ratio_str(y, p).c_str());
            pc += cols;
            // A failed peer is never the best. The comparison is strict, so of two equal peers the
            // first stays. With no usable peer best remains null and the verdict is n/a.
            if (p->ok() && (!best || (any->higher ? median_of(p->vals) > median_of(best->vals)
                                                   : median_of(p->vals) < median_of(best->vals))))
                best = p;
        }
        // The table head has room for two peers, so a row with fewer gets blank columns to keep
        // the verdict under its heading.
        for (size_t i = peers.size(); i < 2; i++) {
            std::snprintf(cols, sizeof cols, "  %-16s %24s %8s", "", "", "");
            pc += cols;
        }
        // When yarx's entry carries a note, because it failed or was not run, the note takes the
        // verdict's place.
        std::printf("# %-24s %-9s %-6s %24s%s  %s\n", m.c_str(), any->unit.c_str(), any->higher ? "higher" : "lower",
                    (value_str(y) + " " + range_str(y)).c_str(), pc.c_str(),
                    y && !y->ok() && !y->note.empty() ? y->note.c_str() : verdict(y, best));
        std::printf("%s\n", line.c_str());
    }
}

void usage()
{
    std::printf("usage: yarx_bench [--only=GROUP,...] [--systems=SYSTEM,...] [--quick] [--repeat=N] [--SIZE=N ...]\n"
                "       yarx_bench --child GROUP SYSTEM [--SIZE=N ...]\n\ngroups and systems:\n");
    for (const Group &g : groups()) {
        std::printf("  %-18s", g.name);
        for (const char *s : g.systems)
            std::printf(" %s", s);
        std::printf("\n");
    }
    std::printf("\nsizes (defaults):\n");
    for (const Size &s : sizes())
        std::printf("  --%-18s %10ld  %s\n", (std::string(s.name) + "=N").c_str(), *s.v, s.help);
    std::printf("  --quick                            divide the counts by 10\n"
                "  --repeat=N                         rounds, each running every system once in turn (default 3)\n");
}

} // namespace
} // namespace bench

// The same binary plays both parts. As parent it runs the chosen groups and prints; after --child
// it runs a single workload and returns that runner's status, which run_child checks. Both parse
// the sizes first, so P is filled before a runner starts.
int main(int argc, char **argv)
{
    using namespace bench;
    std::vector<std::string> only, systems;
    std::string child_group, child_system;
    bool quick = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // With fewer than two words after it, --child falls through and is refused as unknown.
        if (a == "--child" && i + 2 < argc) {
            child_group = argv[++i];
            child_system = argv[++i];
            continue;
        }
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        }
        if (a == "--quick") {
            quick = true;
            continue;
        }
        // Without an equals sign k is the whole argument and v is empty; sizes and --repeat then
        // match nothing and end as unknown arguments.
        auto eq = a.find('=');
        std::string k = a.substr(0, eq), v = eq == std::string::npos ? "" : a.substr(eq + 1);
        if (k == "--only") {
            only = split(v);
            continue;
        }
        if (k == "--repeat" && !v.empty()) {
            repeat = std::max(1L, std::stol(v));
            continue;
        }
        if (k == "--systems") {
            systems = split(v);
            continue;
        }
        bool found = false;
        // The table's names lack the dashes, so they are added for the comparison: --calls=500
        // stores 500 in P.calls.
        for (const Size &s : sizes())
            if (k == std::string("--") + s.name && !v.empty()) {
                *s.v = std::stol(v);
                found = true;
            }
        if (!found) {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            usage();
            return 2;
        }
    }

    // The limit is the larger of 120 s and three times max-secs plus 60: the default 20 gives 120,
    // while 100 gives 360. Set in the child and not in the parent, it bounds one run rather than
    // the whole series.
    if (!child_group.empty()) {
        // Bounded: a run that hangs is ended and reported as failed.
        alarm((unsigned)std::max(120L, 3 * P.max_secs + 60));
        // The order of these tests matters. The special runners claim their yarx groups first,
        // because run_yarx takes whatever yarx group is left, and run_locks at the end takes the
        // remaining system names.
        if (child_group.rfind("http_", 0) == 0)
            return run_http(child_group, child_system);
        if (child_group == "psb_write" && child_system == "yarx")
            return run_psb(child_group);
        if (child_group.rfind("task_", 0) == 0 && child_system == "yarx")
            return run_task(child_group);
        if (child_system == "yarx" && (child_group.rfind("input_", 0) == 0 || child_group.rfind("queue_add", 0) == 0 ||
                                       child_group == "file_read_4k"))
            return run_objects(child_group);
        if (child_system == "yarx" && (child_group == "lock" || child_group == "lock_mt" || child_group == "rwlock"))
            return run_locks(child_group, child_system);
        if (child_system == "yarx")
            return run_yarx(child_group);
        if (child_system == "libuv")
            return run_uv(child_group);
        if (child_system == "asio")
            return run_asio(child_group);
        return run_locks(child_group, child_system);
    }

    // Applied after parsing, so the position of --quick does not matter and explicit sizes are
    // divided too: --calls=50 gives 5, and --calls=5 gives 1 rather than 0. Sizes not listed, such
    // as conns or wake, keep their value.
    if (quick)
        for (long *v : {&P.calls, &P.rt, &P.timers, &P.timer_ops, &P.pingpong, &P.bulk_mib, &P.udp, &P.lock_ops,
                        &P.rw_ops, &P.barriers, &P.module_ops, &P.http_msgs, &P.psb_mib, &P.resolves, &P.refreshes,
                        &P.task_ops, &P.task_rt, &P.file_reads})
            *v = std::max(1L, *v / 10);

    std::printf("# yarx_bench nproc=%ld cpu=\"%s\"\n", sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str());
    std::printf("# sizes:");
    for (const Size &s : sizes())
        std::printf(" %s=%ld", s.name, *s.v);
    std::printf(" repeat=%ld\n# each line: one system's run in a child process of its own; rss_kb = its peak RSS "
                "(ru_maxrss from wait4); the rounds alternate the systems; value = the median of the rounds\n",
                repeat);
    std::fflush(stdout);

    for (const Group &g : groups()) {
        if (!listed(only, g.name))
            continue;
        std::vector<std::string> run;
        for (const char *s : g.systems) {
            if (!listed(systems, s))
                continue;
            // Without socket support in the header yarx starts no child here. An entry with NaN is
            // still stored, so the summary has a yarx value to show as n/a, with the note as the
            // reason.
            if (g.yarx_sockets && std::string(s) == "yarx" && !YARX_BENCH_HEADER_HAS_SOCKETS) {
                for (auto &m : socket_metrics(g.name)) {
                    Result r;
                    r.metric = m.first;
                    r.system = "yarx";
                    r.unit = m.second;
                    r.note = yarx_socket_note();
                    r.vals.push_back(NAN);
                    results.push_back(r);
                    print_line(r);
                }
                continue;
            }
            run.push_back(s);
        }
        // argv[0] serves only as the child's own argv[0]; the binary is found through /proc.
        if (!run.empty())
            run_rounds(argv[0], g.name, run);
    }
    summary();
    // Failed runs show in the lines and the summary, not in this status.
    return 0;
}
