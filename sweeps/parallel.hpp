// Sweeps whose cells are independent of each other, spread over OpenMP threads. Every cell is
// computed exactly as in the sequential sweep, so the result does not depend on the thread count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "model/grid.hpp"
#include "sweeps/tile_board.hpp"

namespace tellon {

// A thread of a team must get at least this much of a sweep's work to earn its start-up and its
// share of the barrier; a step runs about this many sweeps.
inline constexpr double SECONDS_PER_THREAD_AND_SWEEP = 50e-6;
inline constexpr int SWEEPS_PER_STEP = 16;
// Before a step has been measured, a thread needs this many cells per sweep.
inline constexpr size_t CELLS_PER_THREAD = 16384;

// The thread team of one step: its size, and the wall time its sweeps have taken so far.
struct Team {
    int threads = 1;
    double seconds = 0.0;
};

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
    // Sizes the team for the step about to run on a grid of `shape`.
    void start_step(Team& team, const GridShape& shape);
    // Measures the step that has just run.
    void end_step(const Team& team);

private:
    int fixed_threads_ = 0;            // the team of every step; 0 where the steps size it
    double one_thread_seconds_ = 0.0;  // the last step's work, as one thread would have done it
    double step_start_ = 0.0;
};

// Adds the wall time of one sweep on a team to team.seconds.
class TeamTimer {
public:
    explicit TeamTimer(Team& team);
    ~TeamTimer();
    TeamTimer(const TeamTimer&) = delete;
    TeamTimer& operator=(const TeamTimer&) = delete;

private:
    Team& team_;
    double start_;
};

template <class Body>
void parallel_cells(Team& team, size_t cell_count, Body body)
{
    const int64_t cells = int64_t(cell_count);
    const int threads = team.threads;
    const TeamTimer timer(team);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
    for (int64_t i = 0; i < cells; ++i) body(size_t(i));
}

// Row sweeps hand out this many rows at a time to whichever thread is free: rows of wet cells take
// far longer than dry ones.
inline constexpr int ROWS_PER_TAKE = 2;

// body(x, y) for every cell; x rows are shared out among threads.
template <class Body>
void parallel_xy(Team& team, const GridShape& shape, Body body)
{
    const int64_t rows = shape.size_x;
    const uint32_t size_y = shape.size_y;
    const int threads = team.threads;
    const TeamTimer timer(team);
#pragma omp parallel for schedule(dynamic, ROWS_PER_TAKE) num_threads(threads) if (threads > 1)
    for (int64_t x = 0; x < rows; ++x)
        for (uint32_t y = 0; y < size_y; ++y) body(uint32_t(x), y);
}

// body(x) for every row x of a grid of `shape`; rows are shared out among threads.
template <class Body>
void parallel_rows(Team& team, const GridShape& shape, Body body)
{
    const int64_t rows = shape.size_x;
    const int threads = team.threads;
    const TeamTimer timer(team);
#pragma omp parallel for schedule(dynamic, ROWS_PER_TAKE) num_threads(threads) if (threads > 1)
    for (int64_t x = 0; x < rows; ++x) body(uint32_t(x));
}

// body(b) for b from 0 to count - 1, bands of work handed out one at a time to whichever thread is free.
template <class Body>
void parallel_bands(Team& team, uint32_t count, Body body)
{
    const int threads = team.threads;
    const TeamTimer timer(team);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
    for (int64_t b = 0; b < int64_t(count); ++b) body(uint32_t(b));
}

// An in-place sweep (x outer, y inner) in which a cell reads only its four edge neighbours and
// writes only itself. The grid is cut into bands of `rows` rows, and every band into chunks of
// `width` cells along y, each such tile swept like the whole grid. A tile runs once the tile before
// it in its band and the same chunk of the band before have finished (TileBoard). So every cell
// still sees its -x and -y neighbours updated and its +x and +y neighbours not yet, also across the
// wrapped edges (the last band's chunk comes after the first band's, the first band's after its
// last chunk is read by the first), exactly as in the plain sweep, whatever the sizes. The bands
// run as a pipeline, each a chunk or more behind the one before; a thread whose band has caught up
// with the one before takes a tile of another band instead of waiting.
template <class Body>
void wavefront_blocks(Team& team, const GridShape& shape, uint32_t rows, uint32_t width, Body body)
{
    const int threads = team.threads;
    const uint32_t bands = (shape.size_x + rows - 1) / rows;
    const uint32_t chunks = (shape.size_y + width - 1) / width;
    if (threads < 2 || bands < 2) {
        for (uint32_t x = 0; x < shape.size_x; ++x)
            for (uint32_t y = 0; y < shape.size_y; ++y) body(x, y);
        return;
    }
    TileBoard board(bands, chunks);
    const TeamTimer timer(team);
#pragma omp parallel num_threads(threads)
    for (Tile tile = board.first(); tile.band != TileBoard::NO_BAND; tile = board.next(tile)) {
        const uint32_t x_end = std::min(shape.size_x, (tile.band + 1) * rows);
        const uint32_t y_end = std::min(shape.size_y, (tile.chunk + 1) * width);
        for (uint32_t x = tile.band * rows; x < x_end; ++x)
            for (uint32_t y = tile.chunk * width; y < y_end; ++y) body(x, y);
    }
}

// Bands of 4 rows (2 on grids with few rows for the team), chunks of the largest of 32 and 16 cells
// that still gives a band two chunks for every thread, else 8: a band waits at its start until the
// band before is a chunk ahead, and a band of few chunks keeps the threads below it waiting.
struct WavefrontChunks {
    uint32_t rows;   // of a band
    uint32_t width;  // of a chunk, along y
};

inline WavefrontChunks wavefront_chunks(const GridShape& shape, int threads)
{
    const uint32_t team = uint32_t(threads);
    const uint32_t rows = shape.size_x / 4u >= 4u * team ? 4 : 2;
    for (const uint32_t width : {32u, 16u})
        if (shape.size_y / width >= 2u * team) return {rows, width};
    return {rows, 8};
}

template <class Body>
void wavefront_xy(Team& team, const GridShape& shape, Body body)
{
    const WavefrontChunks chunks = wavefront_chunks(shape, team.threads);
    wavefront_blocks(team, shape, chunks.rows, chunks.width, body);
}

}  // namespace tellon
