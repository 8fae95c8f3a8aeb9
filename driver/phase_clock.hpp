// Optional wall-clock totals per phase of the step loop, for the benchmark. Set the environment
// variable TELLON_PHASE_TIMES to a file name and every call of erode appends one line to it: a JSON
// object with the grid size, steps, team size, the seconds each phase took in all and the seconds the
// work buffers took to make. Unset, a phase costs one test of a flag; timing never changes what a phase
// computes.
#pragma once

#include <chrono>
#include <cstdint>

namespace tellon {

enum class Phase { river, creep, slides, water_flow, hydraulic, lateral, regolith, vegetation, count };

class PhaseClock {
public:
    PhaseClock();

    template <class Work>
    void time(Phase phase, Work work)
    {
        add_time(seconds_[int(phase)], work);
    }
    // Times the making of the steps' work buffers.
    template <class Work>
    void time_workspace(Work work)
    {
        add_time(workspace_seconds_, work);
    }

    // Appends the totals of the call; does nothing when timing is off or the file cannot be opened.
    void report(uint32_t size_x, uint32_t size_y, uint32_t steps, int threads) const;

private:
    template <class Work>
    void add_time(double& total, Work work)
    {
        if (!path_) {
            work();
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        work();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    const char* path_;
    double seconds_[int(Phase::count)] = {};
    double workspace_seconds_ = 0.0;
};

}  // namespace tellon
