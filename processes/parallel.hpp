// Sweeps whose cells are independent of each other, spread over OpenMP threads. Every cell is
// computed exactly as in the sequential sweep, so the result does not depend on the thread count.
#pragma once

#include <algorithm>
#include <cstdint>

#include "model/grid.hpp"
#include "model/landscape.hpp"

namespace tellon {

// A thread of a team needs this many cells per sweep to earn its start-up and its share of the
// barrier; smaller grids run on the calling thread alone.
inline constexpr size_t CELLS_PER_THREAD = 16384;

// The team size for sweeps over a grid: the OpenMP thread limit, cut down to the work there is and
// to the cores that are idle right now besides the current team. Results do not depend on it.
int sweep_threads(const GridShape& shape, int team);

template <class Body>
void parallel_cells(const Landscape& land, Body body)
{
    const int64_t cells = int64_t(land.shape.cells());
    const int threads = land.threads;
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
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
    for (int64_t x = 0; x < rows; ++x) body(uint32_t(x));
}

// An in-place sweep (x outer, y inner) in which a cell reads only its four edge neighbours and
// writes only itself. The grid is cut into blocks, each swept like the whole grid; blocks run in
// wavefronts of block diagonals, so every cell still sees its -x and -y neighbours updated and its
// +x and +y neighbours not yet, also across the wrapped edges, exactly as in the plain sweep.
template <class Body>
void wavefront_xy(const Landscape& land, Body body)
{
    const GridShape& shape = land.shape;
    const int threads = land.threads;
    constexpr uint32_t BLOCK = 32;
    const uint32_t blocks_x = (shape.size_x + BLOCK - 1) / BLOCK;
    const uint32_t blocks_y = (shape.size_y + BLOCK - 1) / BLOCK;
    auto sweep_block = [&](uint32_t bx, uint32_t by) {
        const uint32_t x_end = std::min(shape.size_x, (bx + 1) * BLOCK);
        const uint32_t y_end = std::min(shape.size_y, (by + 1) * BLOCK);
        for (uint32_t x = bx * BLOCK; x < x_end; ++x)
            for (uint32_t y = by * BLOCK; y < y_end; ++y) body(x, y);
    };
    if (threads < 2 || blocks_x < 2 || blocks_y < 2) {
        for (uint32_t x = 0; x < shape.size_x; ++x)
            for (uint32_t y = 0; y < shape.size_y; ++y) body(x, y);
        return;
    }
    const int64_t diagonals = int64_t(blocks_x) + blocks_y - 1;
#pragma omp parallel num_threads(threads)
    for (int64_t d = 0; d < diagonals; ++d) {
        const int64_t first = std::max<int64_t>(0, d - (blocks_y - 1));
        const int64_t last = std::min<int64_t>(d, blocks_x - 1);
#pragma omp for schedule(dynamic, 1)
        for (int64_t bx = first; bx <= last; ++bx) sweep_block(uint32_t(bx), uint32_t(d - bx));
    }
}

}  // namespace tellon
