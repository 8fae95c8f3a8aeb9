#include "driver/step_driver.hpp"

#include <pthread.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "driver/phase_clock.hpp"
#include "model/constants.hpp"
#include "processes/processes.hpp"
#include "sweeps/parallel.hpp"

namespace tellon {
namespace {

uint32_t outlet_start(const GridShape& shape) { return uint32_t((15u * uint64_t(shape.size_y)) / 16u); }

// Adds what the drain strip holds to `amounts`, cell by cell with x outer, y inner; the components of
// each cell in the order of the companion's arrays.
void count_drained(const Landscape& land, RiverAmounts& amounts)
{
    const GridShape& shape = land.shape;
    for (uint32_t x = 0; x < shape.size_x; ++x)
        for (uint32_t y = outlet_start(shape); y < shape.size_y; ++y) {
            const ConstWaterRef w = land.water(x, y);
            amounts.water += w.height;
            amounts.regolith += w.regolith.organic;
            amounts.regolith += w.regolith.rocks[0];
            for (int k = 0; k < 4; ++k) amounts.sediment += w.sediment.rocks[k];
            amounts.sediment += w.sediment.organic;
        }
}

// The river feeds its source cell and drains the strip of rows y >= 15 * size_y / 16; with `amounts`,
// what it adds and takes away is counted there.
void river_source_and_outlet(Landscape& land, const Rates& rates, const Team& team, RiverAmounts* amounts)
{
    const GridShape shape = land.shape;
    double& source = land.water(shape.size_x / 2, shape.size_y / 16).height;
    if (amounts) amounts->source += rates.source_height - source;
    source = rates.source_height;
    if (amounts) count_drained(land, *amounts);

    const uint32_t first_row = outlet_start(shape);
    const int64_t columns = shape.size_x;
    // A thread team only pays off when there is a real amount of work per step; it is the sweeps' team,
    // which the process is known to be able to have.
    const bool parallel = size_t(columns) * (shape.size_y - first_row) >= 65536 && team.threads > 1;
    const int threads = team.threads;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (parallel)
    for (int64_t x = 0; x < columns; ++x)
        for (uint32_t y = first_row; y < shape.size_y; ++y) land.water(uint32_t(x), y) = EMPTY_WATER;
}

// The phases of concurrent calls never overlap, so that each step takes its random numbers from
// the shared sequence in one piece. Only phases hold it, never Python code such as a print, which may
// itself wait for or call erode.
std::mutex phase_mutex;

// A fork waits for the phase in progress to end, so that no child starts with the turn held by a
// thread it does not have, or with a team half-way through a sweep.
void take_turn_for_fork() { phase_mutex.lock(); }
void give_back_turn_after_fork() { phase_mutex.unlock(); }
[[maybe_unused]] const bool fork_waits_for_phases =
    pthread_atfork(take_turn_for_fork, give_back_turn_after_fork, give_back_turn_after_fork) == 0;

// Runs the phases of one step without the interpreter lock and with the phase turn.
class StepTurn {
public:
    explicit StepTurn(Host& host) : host_(host)
    {
        host_.release_lock();
        phase_mutex.lock();
    }
    ~StepTurn()
    {
        phase_mutex.unlock();
        host_.acquire_lock();
    }
    StepTurn(const StepTurn&) = delete;
    StepTurn& operator=(const StepTurn&) = delete;

private:
    Host& host_;
};

void run_phases(Landscape& land, const Rates& rates, StepWorkspace& work, Team& team, PhaseClock& clock,
                RiverAmounts* amounts = nullptr)
{
    if (rates.is_river && land.shape.cells() > 0)
        clock.time(Phase::river, [&] { river_source_and_outlet(land, rates, team, amounts); });
    clock.time(Phase::creep, [&] { downhill_creep(land, rates, work.slopes, team); });
    clock.time(Phase::slides, [&] { gravitational_erosion(land, work.slopes, work.draws, team); });
    clock.time(Phase::water_flow, [&] { water_flow(land, rates, work.flow, team); });
    clock.time(Phase::hydraulic, [&] { hydraulic_erosion(land, rates, team); });
    clock.time(Phase::lateral, [&] { lateral_erosion(land, rates, work.lateral, team); });
    clock.time(Phase::regolith, [&] { regolith_and_sediment(land, rates, work.sediment_rows, team); });
    clock.time(Phase::vegetation, [&] { wetness_and_vegetation(land, rates, work.new_vegetation, work.draws, team); });
}

}  // namespace

uint32_t advance_steps(Landscape& land, const Rates& rates, StepWorkspace& work, Team& team, uint32_t steps,
                       int threads, StepHooks& hooks)
{
    PhaseClock clock;
    TeamSizing team_sizing = threads > 0 ? TeamSizing(threads) : TeamSizing();
    uint32_t done = 0;
    while (done < steps) {
        team_sizing.start_step(team, land.shape);
        hooks.before_river(land, team);
        run_phases(land, rates, work, team, clock, hooks.river_amounts());
        team_sizing.end_step(team);
        ++done;
        if (!hooks.go_on()) break;
    }
    clock.report(land.shape.size_x, land.shape.size_y, done, team.threads);
    return done;
}

bool run_steps(Landscape& land, const Rates& rates, Host& host)
{
    PhaseClock clock;
    // A call of no steps needs no workspace.
    std::optional<StepWorkspace> work;
    if (rates.steps > 0) clock.time_workspace([&] { work.emplace(land.shape); });
    Team team;
    TeamSizing team_sizing;
    const std::time_t time_start = std::time(nullptr);
    for (uint32_t step = 0; step < rates.steps; ++step) {
        if (!host.print("step no. " + std::to_string(step))) return false;
        // The phases touch no Python object: other threads may run meanwhile.
        const StepTurn turn(host);
        team_sizing.start_step(team, land.shape);
        run_phases(land, rates, *work, team, clock);
        team_sizing.end_step(team);
    }
    clock.report(land.shape.size_x, land.shape.size_y, rates.steps, team.threads);
    if (!host.print("done")) return false;
    const std::time_t time_end = std::time(nullptr);
    const int64_t elapsed = int64_t(time_end - time_start);
    return host.print_timing(elapsed, double(elapsed) / double(rates.steps));
}

}  // namespace tellon
