// The number of threads of this process, from /proc.
#pragma once

#include <dirent.h>

inline int thread_count()
{
    DIR *d = opendir("/proc/self/task");
    int n = 0;
    while (dirent *e = d ? readdir(d) : nullptr)
        n += e->d_name[0] != '.';
    if (d)
        closedir(d);
    return n;
}
