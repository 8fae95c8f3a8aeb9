// Sweeps whose cells are independent of each other, spread over OpenMP threads. Every cell is
// computed exactly as in the sequential sweep, so the result does not depend on the thread count.
#pragma once

#include <cstdint>

#include "model/grid.hpp"

namespace tellon {

// Below this many cells a thread team costs more than it saves.
inline constexpr size_t PARALLEL_MIN_CELLS = 4096;

template <class Body>
void parallel_cells(const GridShape& shape, Body body)
{
    const int64_t cells = int64_t(shape.cells());
#pragma omp parallel for schedule(static) if (cells >= int64_t(PARALLEL_MIN_CELLS))
    for (int64_t i = 0; i < cells; ++i) body(size_t(i));
}

// body(x, y) for every cell; x rows are shared out among threads.
template <class Body>
void parallel_xy(const GridShape& shape, Body body)
{
    const int64_t rows = shape.size_x;
    const uint32_t size_y = shape.size_y;
#pragma omp parallel for schedule(static) if (shape.cells() >= PARALLEL_MIN_CELLS)
    for (int64_t x = 0; x < rows; ++x)
        for (uint32_t y = 0; y < size_y; ++y) body(uint32_t(x), y);
}

}  // namespace tellon
