// Sweeps whose cells are independent of each other, spread over OpenMP threads. Every cell is
// computed exactly as in the sequential sweep, so the result does not depend on the thread count.
#pragma once

#include <algorithm>
#include <cstdint>

#include "model/grid.hpp"
#include "model/landscape.hpp"

namespace tellon {

// A thread of a team must get at least this much of a sweep's work to earn its start-up and its
// share of the barrier; a step runs about this many sweeps.
inline constexpr double SECONDS_PER_THREAD_AND_SWEEP = 50e-6;
inline constexpr int SWEEPS_PER_STEP = 16;
// Before a step has been measured, a thread needs this many cells per sweep.
inline constexpr size_t CELLS_PER_THREAD = 16384;

// Sizes the thread team of every step. A count set for OpenMP (OMP_NUM_THREADS, or
// omp_set_num_threads with anything but the runtime's default of one thread per processor) is used as
// it is; without one, the team follows the work the step before took, cut down to the cores that are
// idle right now besides the current team. Results do not depend on it.
class TeamSizing {
public:
    // Teams by OpenMP's setting at the time of the call, or sized from the work and the load.
    TeamSizing();
    // Teams of `threads` threads at every step (as many as the process can have), whatever OpenMP's
    // setting and the machine's load.
    explicit TeamSizing(int threads);
    // Sets land.threads for the step about to run.
    void start_step(Landscape& land);
    // Measures the step that has just run.
    void end_step(const Landscape& land);

private:
    int fixed_threads_ = 0;            // the team of every step; 0 where the steps size it
    double one_thread_seconds_ = 0.0;  // the last step's work, as one thread would have done it
    double step_start_ = 0.0;
};

// Adds the wall time of one sweep on a team to land.team_seconds.
class TeamTimer {
public:
    explicit TeamTimer(const Landscape& land);
    ~TeamTimer();
    TeamTimer(const TeamTimer&) = delete;
    TeamTimer& operator=(const TeamTimer&) = delete;

private:
    const Landscape& land_;
    double start_;
};

template <class Body>
void parallel_cells(const Landscape& land, Body body)
{
    const int64_t cells = int64_t(land.shape.cells());
    const int threads = land.threads;
    const TeamTimer timer(land);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
    for (int64_t i = 0; i < cells; ++i) body(size_t(i));
}

// body(x, y) for every cell; x rows are shared out among threads.
template <class Body>
void parallel_xy(const Landscape& land, Body body)
{
    const int64_t rows = land.shape.size_x;
    const uint32_t size_y = land.shape.size_y;
    const int threads = land.threads;
    const TeamTimer timer(land);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
    for (int64_t x = 0; x < rows; ++x)
        for (uint32_t y = 0; y < size_y; ++y) body(uint32_t(x), y);
}

// body(x) for every row x; rows are shared out among threads.
template <class Body>
void parallel_rows(const Landscape& land, Body body)
{
    const int64_t rows = land.shape.size_x;
    const int threads = land.threads;
    const TeamTimer timer(land);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
    for (int64_t x = 0; x < rows; ++x) body(uint32_t(x));
}

// An in-place sweep (x outer, y inner) in which a cell reads only its four edge neighbours and
// writes only itself. The grid is cut into blocks of block x block cells, each swept like the whole
// grid; blocks run in wavefronts of block diagonals, so every cell still sees its -x and -y
// neighbours updated and its +x and +y neighbours not yet, also across the wrapped edges, exactly as
// in the plain sweep, whatever the block size.
template <class Body>
void wavefront_blocks(const Landscape& land, uint32_t block, Body body)
{
    const GridShape& shape = land.shape;
    const int threads = land.threads;
    const uint32_t blocks_x = (shape.size_x + block - 1) / block;
    const uint32_t blocks_y = (shape.size_y + block - 1) / block;
    auto sweep_block = [&](uint32_t bx, uint32_t by) {
        const uint32_t x_end = std::min(shape.size_x, (bx + 1) * block);
        const uint32_t y_end = std::min(shape.size_y, (by + 1) * block);
        for (uint32_t x = bx * block; x < x_end; ++x)
            for (uint32_t y = by * block; y < y_end; ++y) body(x, y);
    };
    if (threads < 2 || blocks_x < 2 || blocks_y < 2) {
        for (uint32_t x = 0; x < shape.size_x; ++x)
            for (uint32_t y = 0; y < shape.size_y; ++y) body(x, y);
        return;
    }
    const int64_t diagonals = int64_t(blocks_x) + blocks_y - 1;
    const TeamTimer timer(land);
#pragma omp parallel num_threads(threads)
    for (int64_t d = 0; d < diagonals; ++d) {
        const int64_t first = std::max<int64_t>(0, d - (blocks_y - 1));
        const int64_t last = std::min<int64_t>(d, blocks_x - 1);
#pragma omp for schedule(dynamic, 1)
        for (int64_t bx = first; bx <= last; ++bx) sweep_block(uint32_t(bx), uint32_t(d - bx));
    }
}

// The block side for a team: the largest of 32 and 16 cells that still puts two blocks per thread
// on the longest diagonals, else 8. Smaller blocks keep more threads busy on the short diagonals
// near the corners, at the price of more diagonals, each ending with a barrier.
inline uint32_t wavefront_block(const GridShape& shape, int threads)
{
    const uint32_t side = std::min(shape.size_x, shape.size_y);
    for (const uint32_t block : {32u, 16u})
        if (side / block >= 2u * uint32_t(threads)) return block;
    return 8;
}

template <class Body>
void wavefront_xy(const Landscape& land, Body body)
{
    wavefront_blocks(land, wavefront_block(land.shape, land.threads), body);
}

}  // namespace tellon
