#include "processes/parallel.hpp"

#include "processes/teams.hpp"

#include <omp.h>

#include <cstdio>

namespace tellon {
namespace {

// Cores not taken by other work at this moment: the processors less the tasks the kernel counts as
// runnable besides this call's own team (the calling thread and the workers of the last sweeps, which
// may still be spinning). A team larger than that waits at every barrier for threads without a core.
int idle_cores(int team)
{
    const int processors = omp_get_num_procs();
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (!file) return processors;
    double averages[3];
    int runnable = 0, tasks = 0;
    const int read = std::fscanf(file, "%lf %lf %lf %d/%d", &averages[0], &averages[1], &averages[2], &runnable, &tasks);
    std::fclose(file);
    if (read != 5 || runnable < 1) return processors;
    return processors - std::max(0, runnable - team);
}

}  // namespace

int sweep_threads(const GridShape& shape, int team)
{
    const size_t by_work = shape.cells() / CELLS_PER_THREAD;
    if (by_work < 2) return 1;
    int threads = omp_get_max_threads();
    if (size_t(threads) > by_work) threads = int(by_work);
    return available_team(std::min(threads, idle_cores(team)));
}

}  // namespace tellon
