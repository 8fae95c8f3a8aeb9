/*
 * Names an output file from the environment and appends one JSON line to it per report, built from
 * the seconds the header's templates add up.
 */
#include "driver/phase_clock.hpp"

#include <cstdio>
#include <cstdlib>

namespace tellon {
namespace {

// Indexed by the value of Phase, so the order here must follow the enum; a phase without a name
// would leave a null pointer for report to print.
constexpr const char* PHASE_NAMES[int(Phase::count)] = {
    "river", "creep", "slides", "water_flow", "hydraulic", "lateral", "regolith", "vegetation",
};

// Read once per process: the setting is for whole benchmark runs.
const char* phase_times_path()
{
    static const char* const path = std::getenv("TELLON_PHASE_TIMES");
    return path && *path ? path : nullptr;
}

}  // namespace

PhaseClock::PhaseClock() : path_(phase_times_path()) {}

void PhaseClock::report(uint32_t size_x, uint32_t size_y, uint32_t steps, int threads) const
{
    if (!path_) return;
    std::FILE* file = std::fopen(path_, "a");
    if (!file) return;
    std::fprintf(file, "{\"size_x\": %u, \"size_y\": %u, \"steps\": %u, \"threads\": %d, \"seconds\": {", size_x,
                 size_y, steps, threads);
    for (int k = 0; k < int(Phase::count); ++k)
        std::fprintf(file, "%s\"%s\": %.9g", k ? ", " : "", PHASE_NAMES[k], seconds_[k]);
    std::fprintf(file, "}, \"workspace\": %.9g}\n", workspace_seconds_);
    std::fclose(file);
}

}  // namespace tellon
