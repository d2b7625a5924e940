// A record of the runs a test's functions make, from any thread, with the
// most that were ever inside at once (entries that must run one at a time).
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

template <class Ran> struct RunLog {
    std::mutex mu;
    std::vector<Ran> runs;
    std::atomic<int> inside{0}, most_inside{0};

    void enter()
    {
        int now = ++inside;
        int seen = most_inside.load();
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --inside; }
    void add(const Ran &r)
    {
        std::lock_guard<std::mutex> g(mu);
        runs.push_back(r);
    }
    std::vector<Ran> all()
    {
        std::lock_guard<std::mutex> g(mu);
        return runs;
    }
    size_t size() { return all().size(); }
};
