// The result lines and row selection of the small yarx-only bench programs
// (one translation unit each), in the line format of yarx_bench.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

inline bool quick = false;            // --quick: shorter runs
inline std::vector<std::string> only; // --only=NAME,...: these rows alone

inline void emit(const char *name, double value, const char *unit, bool higher = false)
{
    std::printf("workload=%s system=yarx value=%.3f unit=%s better=%s\n", name, value, unit,
                higher ? "higher" : "lower");
    std::fflush(stdout);
}

inline bool wanted(const char *group)
{
    if (only.empty())
        return true;
    for (auto &o : only)
        if (o == group)
            return true;
    return false;
}

inline double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
