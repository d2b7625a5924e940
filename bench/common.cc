/*
 * Holds the sizes the workloads read, writes the RESULT and FAIL lines that the parent parses back
 * from the child's stdout, and reduces timing samples to a mean and percentiles.
 */
#include "common.h"

#include <algorithm>
#include <numeric>

#include <unistd.h>

namespace bench {

Params P;

void emit(const char *metric, double value, const char *unit, bool higher_is_better)
{
    std::printf("RESULT metric=%s value=%.9g unit=%s better=%s\n", metric, value, unit,
                higher_is_better ? "higher" : "lower");
    std::fflush(stdout);
}

void emit_fail(const char *metric, const char *unit, bool higher_is_better, const char *why)
{
    std::printf("FAIL metric=%s unit=%s better=%s why=%s\n", metric, unit, higher_is_better ? "higher" : "lower", why);
    std::fflush(stdout);
}

long rss_now_kb()
{
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

Stats stats(std::vector<double> &v)
{
    if (v.empty())
        return {0, 0, 0};
    std::sort(v.begin(), v.end());
    double mean = std::accumulate(v.begin(), v.end(), 0.0) / (double)v.size();
    // The sort above makes percentiles plain indexes: of 200 samples the median is v[100], the
    // upper of the middle two, and the 99th percentile is v[198].
    return {mean, v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

} // namespace bench
