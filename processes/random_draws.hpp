// Random factors for the cells of a sweep, taken from the C library's rand in sweep order. Which
// cells take one is found in parallel; only the generator itself runs on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/landscape.hpp"
#include "model/records.hpp"
#include "processes/parallel.hpp"

namespace tellon {

// Fills values[0..count) with what count calls of rand() would return and leaves the C library's
// generator where those calls would have left it, whatever state buffer is installed. With glibc's
// default kind of generator it reads and advances the installed buffer itself, without the lock of
// every call; with any other kind, or another C library, it calls rand().
void rand_values(int32_t* values, size_t count);

// draws[SLOTS * i + s] = random(low, high) for every slot s of every cell i for which takes(i, s)
// holds, drawn in sweep order: cell after cell, and within a cell slot after slot. The other
// entries are left as they are.
template <int SLOTS, class Takes>
void draw_in_sweep_order(Landscape& land, double low, double high, Takes takes, double* draws)
{
    const uint32_t size_y = land.shape.size_y;
    std::vector<size_t>& starts = land.row_draw_starts;  // size_x + 1 entries
    auto count_row = [&](uint32_t x) {
        size_t count = 0;
        for (uint32_t y = 0; y < size_y; ++y)
            for (int s = 0; s < SLOTS; ++s) count += takes(land.shape.index(x, y), s) ? 1 : 0;
        starts[x + 1] = count;
    };
    parallel_rows(land, count_row);
    starts[0] = 0;
    for (uint32_t x = 0; x < land.shape.size_x; ++x) starts[x + 1] += starts[x];
    rand_values(land.rand_values.data(), starts[land.shape.size_x]);
    parallel_rows(land, [&](uint32_t x) {
        size_t k = starts[x];
        for (uint32_t y = 0; y < size_y; ++y) {
            const size_t i = land.shape.index(x, y);
            for (int s = 0; s < SLOTS; ++s)
                if (takes(i, s)) draws[SLOTS * i + s] = random_from_draw(land.rand_values[k++], low, high);
        }
    });
}

}  // namespace tellon
