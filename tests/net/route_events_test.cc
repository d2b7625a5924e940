// Network events of the subscriber queue, in a namespace of the test's own.
#include <gtest/gtest.h>

#include <libmnl/libmnl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "net/route.h"
#include "net/route_watch.h"
#include "tests/net/route_helpers.h"
#include "tests/support/netns.h"

namespace {

using netns::sh;

// The text expected for a def_rt that holds no route. A down event carries it twice, and an up
// event carries it as its second route, because nothing preceded or replaced the one reported.
const std::string kEmpty = "<EMPTY DEF_RT>";

std::string v4(const char *gw, bool named = true) { return route_text("IPv4", "v0", gw, named); }

// The bytes waiting in the watch socket of the current subscription.
long watch_backlog()
{
    // The read lock keeps the subscription in place while its port id is read. It is dropped
    // before the proc file is opened, so slow file reading holds up no writer.
    __rwlock_rdlock(&routes.lock);
    unsigned portid = routes.sub ? mnl_socket_get_portid(routes.sub->watch.nl) : 0;
    __rwlock_rdunlock(&routes.lock);
    std::ifstream in("/proc/net/netlink");
    std::string line;
    // The first line holds the column headings and is dropped.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sk, groups;
        unsigned proto, pid;
        long rmem;
        // The fields are read in column order up to the receive memory. Protocol and port must
        // both match, since a netlink port id is unique only within its protocol.
        if (f >> sk >> proto >> pid >> groups >> rmem && proto == NETLINK_ROUTE && pid == portid)
            return rmem;
    }
    return -1;
}

// The threads of this process whose kernel name is name.
int threads_named(const std::string &name)
{
    int n = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // Adds 1 for a match and 0 otherwise. A thread that ended after the directory was listed
        // fails the read and counts as 0, so callers can poll this while threads come and go.
        n += std::getline(comm, line) && line == name;
    }
    return n;
}

// The watch thread waits in poll with nothing left to read: whatever it
// had to queue is queued.
bool watch_idle()
{
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm"), call(task.path() / "syscall");
        std::string name;
        // For a thread that is on the CPU the proc file holds a word in place of a number. Reading
        // into nr then fails and the answer is "not idle", which makes eventually() try again.
        long nr = -1;
        if (std::getline(comm, name) && name == "yarx_route")
            return call >> nr && (nr == SYS_poll || nr == SYS_ppoll) && watch_backlog() == 0;
    }
    return false;
}

// Holds a queue's thread in a call until released.
struct Blocker {
    // The queue's thread sets held and the test's thread sets go, hence atomics. Neither is reset,
    // so one Blocker serves for one hold.
    std::atomic<int> held{0}, go{0};
    static void fn(const int64_t *, void *, uintptr_t, uintptr_t argv[])
    {
        // The one variadic argument queued by hold() is the Blocker's own address. The object must
        // therefore outlive the call: release it and let the queue move on before it goes out of
        // scope.
        Blocker *b = (Blocker *)argv[0];
        b->held = 1;
        while (!b->go)
            yarx_usleep(200);
    }
    void hold(int qid)
    {
        // Returning only once fn is running matters to the callers: what they queue afterwards is
        // sure to wait behind it, and the running call still counts as one in
        // yarx_mpq_queued_count.
        ASSERT_EQ(yarx_mpq_queue(qid, -1, -1, "blocker", fn, 1, (uintptr_t)this), 0);
        ASSERT_TRUE(eventually([&] { return held.load() == 1; }));
    }
    void release() { go = 1; }
};

TEST(NetEvents, UnsubscribedTheNetworkIsDownWhateverTheRoutes)
{
    NETNS_RUN();
    ASSERT_TRUE(sh("ip route add default via 192.0.2.1"));
    ASSERT_TRUE(sh("ip -6 route add default via 2001:db8::1"));
    EXPECT_EQ(yarx_network_is_down(), 1);
    // Both members start as something other than -1, so the checks below prove that the failing
    // call wrote them.
    ip_sk sk = {5, 5};
    *yarx_errno_ptr() = 1234;
    EXPECT_EQ(yarx_ip_sk_create(&sk, SOCK_DGRAM, 0), -1);
    EXPECT_EQ(*yarx_errno_ptr(), 1234) << "no error number for no route";
    EXPECT_EQ(sk.ipv4, -1);
    EXPECT_EQ(sk.ipv6, -1);
    EXPECT_EQ(errno_after(yarx_is_mobile_net(AF_INET)), EINVAL);
    EXPECT_EQ(errno_after(yarx_net_route_changed(0, 0)), EINVAL);
    def_rt d;
    // Two routes, one for each family: the routing table is read at the call, while the state
    // behind yarx_network_is_down stays down without a subscription.
    EXPECT_EQ(yarx_get_default_rt(&d), 2) << "reading now needs no subscription";
}

// One IPv4 default route through its changes: each gives one event.
TEST(NetEvents, EventsFollowTheDefaultRoute)
{
    NETNS_RUN();
    ASSERT_TRUE(sh("ip route add default via 192.0.2.1"));
    Queue q;
    EventLog log;
    ASSERT_EQ(subscribe_on(q.id, EventLog::record, &log), 0);
    ASSERT_EQ(log.size(), 1u) << "the state is reported before subscribing returns";
    // Row i expects event number i. Up carries the route and an empty one, changed and up-other
    // carry the old route and the new one, down carries two empty ones. After a down the last
    // route is still remembered: .3 followed by .5 is up-other, but .5 followed by .5 is plain up.
    // The last row adds the route again because the kernel drops it with the link and does not
    // bring it back.
    struct Step {
        const char *what;
        std::vector<const char *> cmds;
        int event;
        std::string first, second;
    } steps[] = {
        {"subscribed", {}, YARX_NET_UP, v4("192.0.2.1"), kEmpty},
        {"gateway replaced", {"ip route replace default via 192.0.2.3"}, YARX_NET_CHANGED, v4("192.0.2.1"),
         v4("192.0.2.3")},
        {"route deleted", {"ip route del default"}, YARX_NET_DOWN, kEmpty, kEmpty},
        {"another route back", {"ip route add default via 192.0.2.5"}, YARX_NET_UP_OTHER, v4("192.0.2.3"),
         v4("192.0.2.5")},
        {"deleted again", {"ip route del default"}, YARX_NET_DOWN, kEmpty, kEmpty},
        {"the same back", {"ip route add default via 192.0.2.5"}, YARX_NET_UP, v4("192.0.2.5"), kEmpty},
        {"link down", {"ip link set v0 down"}, YARX_NET_DOWN, kEmpty, kEmpty},
        {"link up, route back", {"ip link set v0 up", "ip route add default via 192.0.2.5"}, YARX_NET_UP,
         v4("192.0.2.5"), kEmpty},
    };
    for (size_t i = 0; i < std::size(steps); i++) {
        const Step &s = steps[i];
        SCOPED_TRACE(s.what);
        for (const char *cmd : s.cmds)
            ASSERT_TRUE(sh(cmd));
        // Waiting by index works because each row yields exactly one event. A stray event would
        // shift the later rows, and the size check at the end catches one after the last row.
        NetEvent e = log.wait(i);
        EXPECT_EQ(e.event, s.event);
        EXPECT_EQ(e.first, s.first);
        EXPECT_EQ(e.second, s.second);
        EXPECT_EQ(e.qid, q.id);
        EXPECT_EQ(yarx_network_is_down(), s.event == YARX_NET_DOWN);
    }
    EXPECT_EQ(threads_named("yarx_route"), 1);
    EXPECT_EQ(subscribe_on(q.id, nullptr, nullptr), 0);
    EXPECT_TRUE(eventually([] { return threads_named("yarx_route") == 0; })) << "the watch thread goes with it";
    EXPECT_EQ(yarx_network_is_down(), 1);
    // An empty call used as a barrier: on_queue returns after its function has run, so whatever
    // was queued before it has run too and the size below is final.
    on_queue(q.id, [] {});
    EXPECT_EQ(log.size(), std::size(steps)) << "no event after unsubscribing";
}

TEST(NetEvents, ReadersSeeTheCurrentRoutes)
{
    NETNS_RUN();
    ASSERT_TRUE(sh("ip route add default via 192.0.2.1"));
    Queue q;
    EventLog log;
    ASSERT_EQ(subscribe_on(q.id, EventLog::record, &log), 0);
    EXPECT_EQ(yarx_network_is_down(), 0);
    EXPECT_EQ(yarx_is_mobile_net(AF_INET), 0);
    EXPECT_EQ(errno_after(yarx_is_mobile_net(AF_INET6)), EINVAL) << "no IPv6 gateway";
    EXPECT_EQ(errno_after(yarx_is_mobile_net(AF_UNIX)), EINVAL);

    // Asks the kernel for the socket's address family. When getsockopt fails, d keeps its -1,
    // which matches no family.
    auto domain = [](intptr_t s) {
        int d = -1;
        socklen_t len = sizeof d;
        getsockopt((int)s, SOL_SOCKET, SO_DOMAIN, &d, &len);
        return d;
    };
    ip_sk sk;
    // The result counts the sockets made, one for each family with a default route: 1 here with
    // IPv4 alone, and 2 below once IPv6 has a route as well.
    ASSERT_EQ(yarx_ip_sk_create(&sk, SOCK_DGRAM, 0), 1);
    EXPECT_EQ(domain(sk.ipv4), AF_INET);
    EXPECT_EQ(sk.ipv6, -1);
    yarx_ip_sk_close(&sk);

    ASSERT_TRUE(sh("ip -6 route add default via 2001:db8::1"));
    // Gaining a second family while the first is up is a change, not another up event.
    EXPECT_EQ(log.wait(1).event, YARX_NET_CHANGED);
    EXPECT_EQ(yarx_is_mobile_net(AF_INET6), 0);
    ASSERT_EQ(yarx_ip_sk_create(&sk, SOCK_STREAM, 0), 2);
    EXPECT_EQ(domain(sk.ipv4), AF_INET);
    EXPECT_EQ(domain(sk.ipv6), AF_INET6);
    yarx_ip_sk_close(&sk);
    EXPECT_EQ(subscribe_on(q.id, nullptr, nullptr), 0);
}

// Interfaces are named as the link dump at subscription knew them.
TEST(NetEvents, InterfacesAreNamedFromTheSubscriptionsTable)
{
    NETNS_RUN();
    ASSERT_TRUE(sh("ip route add default via 192.0.2.1"));
    Queue q;
    EventLog log;
    ASSERT_EQ(subscribe_on(q.id, EventLog::record, &log), 0);
    EXPECT_EQ(log.wait(0).first, v4("192.0.2.1"));
    def_rt d;
    ASSERT_EQ(yarx_get_default_rt(&d), 1);
    EXPECT_EQ(text_of(d), v4("192.0.2.1"));

    // lo existed at the subscription, so its name and its type 24 are known. A route without a
    // gateway shows the zero address.
    ASSERT_TRUE(sh("ip route replace default dev lo"));
    EXPECT_EQ(log.wait(1).second, route_text("IPv4", "lo", "0.0.0.0", true, 24));
    // A link that came after the subscription is known by its index only.
    ASSERT_TRUE(sh("ip link add v2 type veth peer name v3"));
    ASSERT_TRUE(sh("ip link set v2 up"));
    ASSERT_TRUE(sh("ip route replace default dev v2"));
    // With named false the expected text has the index where the name would be, and -1 as the
    // type.
    EXPECT_EQ(log.wait(2).second, route_text("IPv4", "v2", "0.0.0.0", false));

    EXPECT_EQ(subscribe_on(q.id, nullptr, nullptr), 0);
    // This comes after the unsubscription, so no event is expected. The same gateway that was
    // printed with the name v0 above is now printed with its index.
    ASSERT_TRUE(sh("ip route replace default via 192.0.2.1"));
    ASSERT_EQ(yarx_get_default_rt(&d), 1);
    EXPECT_EQ(text_of(d), v4("192.0.2.1", false)) << "the table is emptied with the subscription";
}

TEST(NetEvents, OneSubscriberQueue)
{
    NETNS_RUN();
    ASSERT_TRUE(sh("ip route add default via 192.0.2.1"));
    int err = 0;
    // These two calls are made on the test's own thread, which is not a queue. The others go
    // through subscribe_on so that they run on the queue named.
    EXPECT_EQ(errno_after(yarx_subscribe_net_events(EventLog::record, nullptr)), EPERM) << "no queue";
    EXPECT_EQ(errno_after(yarx_subscribe_net_events(nullptr, nullptr)), EPERM);
    Queue q1("net-q1"), q2("net-q2");
    EventLog log1, log2;
    ASSERT_EQ(subscribe_on(q1.id, EventLog::record, &log1), 0);
    EXPECT_EQ(subscribe_on(q2.id, EventLog::record, &log2, &err), -1);
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(subscribe_on(q1.id, EventLog::record, &log1, &err), -1);
    EXPECT_EQ(err, EEXIST) << "the subscriber itself";
    EXPECT_EQ(subscribe_on(q2.id, nullptr, nullptr, &err), -1);
    EXPECT_EQ(err, EPERM) << "ending from another queue";

    // The refused attempts must leave the first subscription as it was, so a route change still
    // has to reach log1.
    ASSERT_TRUE(sh("ip route replace default via 192.0.2.3"));
    EXPECT_EQ(log1.wait(1).event, YARX_NET_CHANGED) << "still subscribed";
    EXPECT_EQ(subscribe_on(q1.id, nullptr, nullptr), 0);
    EXPECT_EQ(subscribe_on(q1.id, nullptr, nullptr, &err), -1);
    EXPECT_EQ(err, EPERM) << "no subscription left";
    ASSERT_EQ(subscribe_on(q2.id, EventLog::record, &log2), 0);
    EXPECT_EQ(log2.wait(0).event, YARX_NET_UP) << "the last known routes went with the old subscription";
    EXPECT_EQ(log2.at(0).qid, q2.id);
    EXPECT_EQ(subscribe_on(q2.id, nullptr, nullptr), 0);
    EXPECT_EQ(log2.size(), 1u);
}

// Refresh calls queued for a subscription that has ended do nothing: not
// for the empty state, nor for a new subscription on another queue.
TEST(NetEvents, RefreshesOutlivingTheirSubscriptionDoNothing)
{
    NETNS_RUN();
    ASSERT_TRUE(sh("ip route add default via 192.0.2.1"));
    Queue q1("net-q1"), q2("net-q2");
    EventLog log1, log2;

    // The hint and the watch's refresh wait behind this call, which ends the subscription.
    auto queue_refreshes_then_end = [&](const char *cmd) {
        // This runs on q1 itself, so the refresh it queues cannot start until the lambda returns.
        EXPECT_EQ(yarx_net_route_changed(1, 2), 0);
        EXPECT_TRUE(sh(cmd));
        // The three are the running call, the hint's refresh and the watch's refresh. Ending the
        // subscription before all are queued would leave nothing stale to test.
        EXPECT_TRUE(eventually([&] { return yarx_mpq_queued_count(q1.id) >= 3; }));
        // Called directly, as the code is already on the subscriber queue. Both refreshes are
        // still waiting when the subscription ends.
        EXPECT_EQ(yarx_subscribe_net_events(nullptr, nullptr), 0);
    };
    ASSERT_EQ(subscribe_on(q1.id, EventLog::record, &log1), 0);
    on_queue(q1.id, [&] { queue_refreshes_then_end("ip route replace default via 192.0.2.3"); });
    // Lets the stale refreshes run before the log is looked at.
    on_queue(q1.id, [] {});
    EXPECT_EQ(log1.size(), 1u) << "the old function was called";
    EXPECT_EQ(yarx_network_is_down(), 1) << "the state was refreshed unsubscribed";

    // Again, and this time another queue subscribes before the stale calls
    // run, and its own refresh is held up until they have.
    ASSERT_EQ(subscribe_on(q1.id, EventLog::record, &log1), 0);
    Blocker b2;
    on_queue(q1.id, [&] {
        queue_refreshes_then_end("ip route replace default via 192.0.2.5");
        EXPECT_EQ(subscribe_on(q2.id, EventLog::record, &log2), 0);
        b2.hold(q2.id);
        EXPECT_TRUE(sh("ip route replace default via 192.0.2.7"));
    });
    // The stale refreshes run here, while q2 is still held. Releasing q2 first would let its own
    // refresh report the change and hide a wrong call.
    on_queue(q1.id, [] {});
    b2.release();
    NetEvent changed = log2.wait(1);
    EXPECT_EQ(changed.event, YARX_NET_CHANGED);
    EXPECT_EQ(changed.first, v4("192.0.2.5"));
    EXPECT_EQ(changed.second, v4("192.0.2.7"));
    // One event from each of q1's two subscriptions, both reported while subscribing.
    EXPECT_EQ(log1.size(), 2u);
    for (size_t i = 0; i < log2.size(); i++)
        EXPECT_EQ(log2.at(i).qid, q2.id) << "event #" << i << " ran on the old queue";
    EXPECT_EQ(subscribe_on(q2.id, nullptr, nullptr), 0);
}

// A subscriber queue destroyed without unsubscribing ends its subscription:
// found by the next unsubscription, or by the next subscription.
TEST(NetEvents, ASubscriberQueueThatIsGoneHasEnded)
{
    NETNS_RUN();
    ASSERT_TRUE(sh("ip route add default via 192.0.2.1"));
    EventLog log1, log2, log3;
    int err = 0;
    Queue q2("net-q2"), q3("net-q3");
    // A bare id and not a Queue, since the test destroys this one itself and the destructor would
    // do so again.
    int dead = yarx_mpq_create(0, 100, "net-dead", nullptr, nullptr, nullptr);
    ASSERT_EQ(subscribe_on(dead, EventLog::record, &log1), 0);
    ASSERT_EQ(yarx_mpq_destroy_wait(dead), 0);
    // The call is refused, yet it also notices that the subscriber is gone and clears up after it,
    // as the next two checks show.
    EXPECT_EQ(subscribe_on(q2.id, nullptr, nullptr, &err), -1);
    EXPECT_EQ(err, EPERM) << "q2 was never the subscriber";
    EXPECT_EQ(yarx_network_is_down(), 1) << "the ended subscription's state is gone";
    EXPECT_TRUE(eventually([] { return threads_named("yarx_route") == 0; }));

    ASSERT_EQ(subscribe_on(q2.id, EventLog::record, &log2, &err), 0) << err;
    EXPECT_EQ(log2.wait(0).event, YARX_NET_UP);
    ASSERT_TRUE(sh("ip route replace default via 192.0.2.3"));
    EXPECT_EQ(log2.wait(1).event, YARX_NET_CHANGED);
    EXPECT_EQ(log2.at(1).qid, q2.id);
    EXPECT_EQ(log1.size(), 1u);
    EXPECT_EQ(subscribe_on(q3.id, EventLog::record, &log3, &err), -1);
    EXPECT_EQ(err, EEXIST) << "q2 is alive";

    ASSERT_EQ(yarx_mpq_destroy_wait(q2.id), 0);
    // The destructor skips ids that are not positive, so the queue is not destroyed twice.
    q2.id = -1;
    ASSERT_EQ(subscribe_on(q3.id, EventLog::record, &log3, &err), 0) << err;
    EXPECT_EQ(log3.wait(0).event, YARX_NET_UP);
    EXPECT_EQ(subscribe_on(q3.id, nullptr, nullptr), 0);
}

// Whatever call comes first after the subscriber queue went finds the
// subscription ended: the state of no subscription, and no watch left.
TEST(NetEvents, TheFirstCallAfterTheSubscriberQueueWentFindsNoSubscription)
{
    NETNS_RUN();
    ASSERT_TRUE(sh("ip route add default via 192.0.2.1"));
    // Each row is the first library call after its queue went, so each entry point has to notice
    // the ended subscription by itself. The loop makes a new queue and subscription for each row,
    // because the first call uses up the situation.
    struct Case {
        const char *what;
        std::function<void()> call;
    } cases[] = {
        {"yarx_network_is_down", [] { EXPECT_EQ(yarx_network_is_down(), 1); }},
        {"yarx_is_mobile_net", [] { EXPECT_EQ(errno_after(yarx_is_mobile_net(AF_INET)), EINVAL); }},
        {"yarx_ip_sk_create",
         [] {
             ip_sk sk;
             EXPECT_EQ(yarx_ip_sk_create(&sk, SOCK_DGRAM, 0), -1);
             EXPECT_EQ(sk.ipv4, -1);
         }},
        {"yarx_net_route_changed", [] { EXPECT_EQ(errno_after(yarx_net_route_changed(0, 0)), EINVAL); }},
        {"yarx_get_default_rt",
         [] {
             def_rt d;
             ASSERT_EQ(yarx_get_default_rt(&d), 1);
             EXPECT_EQ(text_of(d), v4("192.0.2.1", false)) << "its interface table went with it";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EventLog log;
        int q = yarx_mpq_create(0, 100, "net-gone", nullptr, nullptr, nullptr);
        ASSERT_EQ(subscribe_on(q, EventLog::record, &log), 0);
        // The network must be up here, or the answer 1 after the queue has gone would prove
        // nothing.
        ASSERT_EQ(yarx_network_is_down(), 0);
        ASSERT_EQ(yarx_mpq_destroy_wait(q), 0);
        c.call();
        EXPECT_TRUE(eventually([] { return threads_named("yarx_route") == 0; })) << "the watch was ended";
        EXPECT_EQ(yarx_network_is_down(), 1);
    }
}

// Calls still queued when the subscriber queue goes run on its way out;
// refreshes among them find the subscription ended and call no one.
TEST(NetEvents, RefreshesRunByAQueueOnItsWayOutDoNothing)
{
    NETNS_RUN();
    ASSERT_TRUE(sh("ip route add default via 192.0.2.1"));
    EventLog log;
    int q = yarx_mpq_create(0, 100, "net-going", nullptr, nullptr, nullptr);
    ASSERT_EQ(subscribe_on(q, EventLog::record, &log), 0);
    Blocker b;
    b.hold(q);
    ASSERT_TRUE(sh("ip route replace default via 192.0.2.3"));
    ASSERT_EQ(yarx_net_route_changed(0, 0), 0);
    ASSERT_TRUE(eventually([&] { return yarx_mpq_queued_count(q) >= 3; })) << "the blocker, the hint, the watch's";
    // The form that does not wait is needed: the queue's thread is still in the blocker, which is
    // released only on the next line. The two refreshes behind it then run while the queue is
    // going away.
    ASSERT_EQ(yarx_mpq_destroy(q), 0);
    b.release();
    EXPECT_TRUE(eventually([] { return threads_named("yarx_route") == 0; })) << "ended by the first refresh";
    EXPECT_EQ(log.size(), 1u) << "a refresh on the queue on its way out called the function";
    EXPECT_EQ(yarx_network_is_down(), 1);
}

// Any number of changes while the subscriber is busy make one refresh.
TEST(NetEvents, ABurstOfChangesQueuesOneRefresh)
{
    NETNS_RUN();
    ASSERT_TRUE(sh("ip route add default via 192.0.2.1"));
    Queue q;
    EventLog log;
    ASSERT_EQ(subscribe_on(q.id, EventLog::record, &log), 0);
    Blocker b;
    b.hold(q.id);
    // One ip process applies 40 host routes and then the new default, so the watch gets a run of
    // messages. The doubled backslash leaves \n for the shell's printf to turn into line ends.
    std::string batch = "printf '";
    for (int i = 1; i <= 40; i++)
        batch += "route add 198.51.100." + std::to_string(i) + "/32 via 192.0.2.1\\n";
    ASSERT_TRUE(sh(batch + "route replace default via 192.0.2.3\\n' | ip -batch -"));
    // The count below is final only once the watch has read all its messages. Checked earlier, it
    // could pass before a second refresh had been queued.
    ASSERT_TRUE(eventually(watch_idle)) << "the watch never read its messages";
    EXPECT_EQ(yarx_mpq_queued_count(q.id), 2) << "the blocker and one refresh";
    b.release();
    NetEvent e = log.wait(1);
    EXPECT_EQ(e.event, YARX_NET_CHANGED);
    EXPECT_EQ(e.second, v4("192.0.2.3"));
    EXPECT_EQ(subscribe_on(q.id, nullptr, nullptr), 0);
}

// The host's hint refreshes on its own: here the watch's refresh is held
// back (one is marked pending), so only the hint brings the change.
TEST(NetEvents, TheHintRefreshes)
{
    NETNS_RUN();
    ASSERT_TRUE(sh("ip route add default via 192.0.2.1"));
    Queue q;
    EventLog log;
    ASSERT_EQ(subscribe_on(q.id, EventLog::record, &log), 0);
    // Marked; once the watch is idle whatever it queued before the mark is
    // queued, and the flush runs it: when that cleared the mark, again. From
    // then on the watch queues none.
    auto pending = [](int v) {
        // The read lock is enough even for the store: it keeps the subscription in place, and the
        // flag itself is atomic. A negative v only reads the flag. A subscription must exist, as
        // routes.sub is followed unchecked.
        __rwlock_rdlock(&routes.lock);
        if (v >= 0)
            __atomic_store_n(&routes.sub->pending, v, __ATOMIC_SEQ_CST);
        int now = __atomic_load_n(&routes.sub->pending, __ATOMIC_SEQ_CST);
        __rwlock_rdunlock(&routes.lock);
        return now;
    };
    do {
        pending(1);
        ASSERT_TRUE(eventually(watch_idle));
        on_queue(q.id, [] {});
    } while (pending(-1) != 1);
    ASSERT_TRUE(sh("ip route replace default via 192.0.2.3"));
    // The watch has taken in the change and the flush has run whatever was queued, yet the log
    // still holds one event. This shows that the mark works, so the event after the hint can only
    // be the hint's.
    ASSERT_TRUE(eventually(watch_idle));
    on_queue(q.id, [] {});
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(yarx_net_route_changed(7, 8), 0);
    NetEvent e = log.wait(1);
    EXPECT_EQ(e.event, YARX_NET_CHANGED);
    EXPECT_EQ(e.second, v4("192.0.2.3"));
    EXPECT_EQ(e.qid, q.id);
    EXPECT_EQ(subscribe_on(q.id, nullptr, nullptr), 0);
}

/* ---- without rtnetlink ---- */

// From here on the system call nr fails with err (socket only for
// AF_NETLINK); false when filters cannot be had.
bool refuse(int nr, int err)
{
    // For socket, entry 1 falls through on a match, entry 3 tests the first argument, and
    // AF_NETLINK reaches the error return at entry 4 while other families skip to the allow at
    // entry 5. Any other call number jumps 3 ahead from entry 1, also to entry 5.
    sock_filter any[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)nr, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)err & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {(unsigned short)std::size(any), any};
    // A match now jumps 2 ahead, from entry 1 to the error return at entry 4, and a mismatch still
    // jumps 3 to the allow.
    if (nr != SYS_socket) // every call: jump over the family test
        any[1] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)nr, 2, 3);
    // Without privileges the kernel takes a filter only after no_new_privs is set, so the order
    // counts. A filter cannot be removed again and is inherited by threads started later, so call
    // this only in a process that is about to end.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

bool filters_available()
{
    // The attempt is made in a child, because the filter would stay on the test process for good.
    // A failed fork, a failed refuse and a child killed by a signal all give false.
    pid_t pid = fork();
    if (pid == 0)
        _exit(refuse(SYS_bind, EPERM) ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(NetEventsDeathTest, SubscribingWithoutTheWatchFails)
{
    if (!filters_available())
        GTEST_SKIP() << "no seccomp filters here";
    // In this style the test program is started afresh for each death test, so the child does not
    // inherit a fork's copy of locks held by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The call nr fails with refused_with, and subscribing has to turn that into want: a missing
    // socket becomes ENOSYS, a refused bind EINVAL.
    struct Case {
        const char *what;
        int nr, refused_with, want;
    } cases[] = {
        {"no rtnetlink socket", SYS_socket, EAFNOSUPPORT, ENOSYS},
        {"its groups refused", SYS_bind, EPERM, EINVAL},
    };
    // The filter goes in before the queue and the subscription exist, so threads started later are
    // under it too. The exit code tells which stage failed: 2 the filter, 3 the subscription or
    // its error number, 4 the state left behind. _exit ends the child without running the
    // destructors.
    for (const Case &c : cases) {
        auto child = [&] {
            if (!refuse(c.nr, c.refused_with))
                _exit(2);
            Queue q;
            int err = 0;
            EventLog log;
            if (subscribe_on(q.id, EventLog::record, &log, &err) != -1 || err != c.want || log.size() != 0)
                _exit(3);
            if (yarx_network_is_down() != 1 || yarx_net_route_changed(0, 0) != -1)
                _exit(4);
            _exit(0);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << c.what;
    }
}

} // namespace
