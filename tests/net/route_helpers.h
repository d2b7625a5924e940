// Helpers of the route tests: texts of routes as the library writes them,
// and the event recorder of a subscription.
#pragma once

#include <gtest/gtest.h>

#include <net/if.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/helpers.h"
#include "yarx.h"

inline std::string text_of(const def_rt &d)
{
    char buf[512];
    return yarx_def_rt_str(&d, buf, sizeof buf);
}

inline int index_of(const char *ifname) { return (int)if_nametoindex(ifname); }

// "IPv4: [(index,name,type,cellnet:0)->gw]" of a route through ifname, named
// as the interface table names it (named) or by its index (type -1).
inline std::string route_text(const char *family, const char *ifname, const char *gw, bool named, int type = 6)
{
    int i = index_of(ifname);
    return std::string(family) + ": [(" + std::to_string(i) + "," + (named ? ifname : std::to_string(i)) + "," +
           std::to_string(named ? type : -1) + ",cellnet:0)->" + gw + "]";
}

struct NetEvent {
    int event;
    std::string first, second;
    int qid; // the queue it ran on
};

// Collects the events of a subscription; the function runs on the
// subscriber queue, the test reads from its own thread.
class EventLog {
  public:
    static int record(int event, void *arg, const def_rt *first, const def_rt *second)
    {
        EventLog *log = (EventLog *)arg;
        std::lock_guard<std::mutex> g(log->mu_);
        log->events_.push_back({event, text_of(*first), text_of(*second), yarx_mpq_this()});
        return 0;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(mu_);
        return events_.size();
    }
    NetEvent at(size_t i)
    {
        std::lock_guard<std::mutex> g(mu_);
        return events_.at(i);
    }
    // The n-th event (from 0), once it came; fails the test when it never does.
    NetEvent wait(size_t n)
    {
        EXPECT_TRUE(eventually([&] { return size() > n; })) << "event #" << n << " never came";
        return size() > n ? at(n) : NetEvent{0, "", "", -1};
    }

  private:
    std::mutex mu_;
    std::vector<NetEvent> events_;
};

// Subscribes (fn null: ends) from queue qid: the result, and the error number when -1.
inline int subscribe_on(int qid, yarx_net_event_fn fn, void *arg, int *err = nullptr)
{
    int r = 0;
    on_queue(qid, [&] {
        r = yarx_subscribe_net_events(fn, arg);
        if (err)
            *err = r == -1 ? *yarx_errno_ptr() : 0;
    });
    return r;
}

struct Queue {
    int id;
    explicit Queue(const char *name = "net-q") { id = yarx_mpq_create(0, 10000, name, nullptr, nullptr, nullptr); }
    ~Queue()
    {
        if (id > 0)
            yarx_mpq_destroy_wait(id);
    }
};
