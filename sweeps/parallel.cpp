#include "sweeps/parallel.hpp"

#include "sweeps/teams.hpp"

#include <omp.h>

#include <cstdio>
#include <cstdlib>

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

// The thread count set for OpenMP, or 0 when the runtime runs on its default of one thread per
// processor. Tools such as threadpoolctl set it through omp_set_num_threads.
int set_thread_count()
{
    const char* variable = std::getenv("OMP_NUM_THREADS");
    const int count = omp_get_max_threads();
    return (variable && *variable) || count != omp_get_num_procs() ? count : 0;
}

}  // namespace

TeamSizing::TeamSizing() : fixed_threads_(set_thread_count()) {}

TeamSizing::TeamSizing(int threads) : fixed_threads_(std::max(threads, 1)) {}

TeamTimer::TeamTimer(Team& team) : team_(team), start_(team.threads > 1 ? omp_get_wtime() : 0.0) {}

TeamTimer::~TeamTimer()
{
    if (team_.threads > 1) team_.seconds += omp_get_wtime() - start_;
}

void TeamSizing::start_step(Team& team, const GridShape& shape)
{
    team.seconds = 0.0;
    step_start_ = omp_get_wtime();
    if (fixed_threads_) {
        team.threads = available_team(fixed_threads_);
        return;
    }
    const size_t by_work = one_thread_seconds_ > 0.0
                               ? size_t(one_thread_seconds_ / (SWEEPS_PER_STEP * SECONDS_PER_THREAD_AND_SWEEP))
                               : shape.cells() / CELLS_PER_THREAD;
    int threads = 1;
    if (by_work >= 2) {
        threads = std::min<size_t>(size_t(omp_get_max_threads()), by_work);
        threads = available_team(std::min(threads, idle_cores(team.threads)));
    }
    team.threads = threads;
}

void TeamSizing::end_step(const Team& team)
{
    // The sweeps on a team would have taken about team times as long on one thread; the rest of
    // the step ran on one thread anyway.
    const double step = omp_get_wtime() - step_start_;
    one_thread_seconds_ = step - team.seconds + team.seconds * team.threads;
}

}  // namespace tellon
