// Random factors for the cells of a sweep, taken from the C library's rand in sweep order. Which
// cells take one is found in parallel; only the generator itself runs on one thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <vector>

#include "model/grid.hpp"
#include "model/huge_pages.hpp"
#include "model/records.hpp"
#include "sweeps/parallel.hpp"

namespace tellon {

// The random factors of a sweep, in sweep order, and the generator they come from.
struct DrawBuffers {
    Grid<uint8_t> slots;             // which random factors each cell takes in a sweep, a bit each
    std::vector<int32_t, HugePageAllocator<int32_t>> values;  // their values of rand, two per cell at most
    std::vector<size_t> row_starts;  // where each row's values start among them
    // The random generator's buffer the draws advance (the 32 words of a buffer of glibc's default
    // kind); null: the one installed in the C library.
    int32_t* random_state = nullptr;
};

// The values of rand(), and the C library's generator left where those calls of rand() would have
// left it, whatever state buffer is installed. With glibc's default kind of generator the buffer is
// taken out of the C library for the lifetime of this object and advanced here, without the lock
// of every call; with any other kind, or another C library, every value is a call of rand().
// Given a buffer of its own (STATE_WORDS words of the default kind, as initstate makes them), the
// sequence runs on that buffer alone and leaves the C library's alone.
class RandSequence {
public:
    RandSequence();
    explicit RandSequence(int32_t* own_buffer);
    ~RandSequence();
    RandSequence(const RandSequence&) = delete;
    RandSequence& operator=(const RandSequence&) = delete;

    int32_t next()
    {
        if (!table_) return std::rand();
        // The sum of the words at the front and the rear pointer replaces the front one; its
        // lowest bit is dropped. Both pointers step on, wrapping at the end of the table.
        const uint32_t sum = table_[front_] + table_[rear_];
        table_[front_] = sum;
        front_ = front_ + 1 == DEGREE ? 0 : front_ + 1;
        rear_ = rear_ + 1 == DEGREE ? 0 : rear_ + 1;
        return int32_t(sum >> 1);
    }

    // values[k] = next() for every k < count, and the sequence left where those calls would leave
    // it. Long runs of the generator's own kind are cut into one piece per thread of a team of
    // `threads`: each starts from the table as it will be at its first value, worked out ahead.
    void fill(int32_t* values, size_t count, int threads);

    static constexpr uint32_t DEGREE = 31;
    static constexpr uint32_t STATE_WORDS = DEGREE + 1;

private:
    void start_on(int32_t* buffer);

    int32_t* buffer_ = nullptr;  // the buffer advanced here, else null
    bool installed_ = false;     // buffer_ was taken out of the C library and goes back to it
    uint32_t* table_ = nullptr;  // its DEGREE words after the first
    uint32_t front_ = 0;
    uint32_t rear_ = 0;
};

// The sequence the draws come from: their own buffer, or the C library's.
inline RandSequence sequence_of(const DrawBuffers& draws)
{
    return draws.random_state ? RandSequence(draws.random_state) : RandSequence();
}

// A sweep over every cell of a grid of `shape` that hands each one its random factors, drawn in sweep order: cell after
// cell, and within a cell slot after slot. For every cell i, takes(i, s) is called exactly once for
// every slot s, in slot order; then use(x, y, i, slots, values) with bit s of slots set where takes
// held and values[s] = random(low, high) for those slots (the others are unspecified). The cells of a
// row are visited in y order, the rows in any order and on the sweeps' team; takes of one cell may run
// before or after use of another, so use must not read what takes writes in other cells.
template <int SLOTS, class Takes, class Use>
void sweep_with_draws(const GridShape& shape, DrawBuffers& draws, Team& team, double low, double high, Takes takes,
                      Use use)
{
    static_assert(SLOTS <= 8, "one bit per slot");
    const uint32_t size_y = shape.size_y;
    if (team.threads < 2) {
        RandSequence rand = sequence_of(draws);
        double values[SLOTS] = {};
        for (uint32_t x = 0; x < shape.size_x; ++x)
            for (uint32_t y = 0; y < size_y; ++y) {
                const size_t i = shape.index(x, y);
                uint8_t slots = 0;
                for (int s = 0; s < SLOTS; ++s)
                    if (takes(i, s)) {
                        slots |= uint8_t(1u << s);
                        values[s] = random_from_draw(rand.next(), low, high);
                    }
                use(x, y, i, slots, values);
            }
        return;
    }
    // Count the factors of every row in parallel, draw them all, hand them out in parallel.
    std::vector<size_t>& starts = draws.row_starts;  // size_x + 1 entries
    parallel_rows(team, shape, [&](uint32_t x) {
        size_t count = 0;
        for (uint32_t y = 0; y < size_y; ++y) {
            const size_t i = shape.index(x, y);
            uint8_t slots = 0;
            for (int s = 0; s < SLOTS; ++s) slots |= uint8_t(takes(i, s) ? 1u << s : 0u);
            draws.slots[i] = slots;
            count += size_t(std::popcount(slots));
        }
        starts[x + 1] = count;
    });
    starts[0] = 0;
    for (uint32_t x = 0; x < shape.size_x; ++x) starts[x + 1] += starts[x];
    {
        RandSequence rand = sequence_of(draws);
        const TeamTimer timer(team);
        rand.fill(draws.values.data(), starts[shape.size_x], team.threads);
    }
    parallel_rows(team, shape, [&](uint32_t x) {
        double row_values[SLOTS] = {};
        size_t k = starts[x];
        for (uint32_t y = 0; y < size_y; ++y) {
            const size_t i = shape.index(x, y);
            const uint8_t slots = draws.slots[i];
            for (int s = 0; s < SLOTS; ++s)
                if (slots & (1u << s)) row_values[s] = random_from_draw(draws.values[k++], low, high);
            use(x, y, i, slots, row_values);
        }
    });
}

// draws[SLOTS * i + s] = random(low, high) for every slot s of every cell i for which takes(i, s)
// holds, drawn in sweep order. The other entries are left as they are.
template <int SLOTS, class Takes>
void draw_in_sweep_order(const GridShape& shape, DrawBuffers& buffers, Team& team, double low, double high,
                         Takes takes, double* draws)
{
    sweep_with_draws<SLOTS>(shape, buffers, team, low, high, takes,
                            [draws](uint32_t, uint32_t, size_t i, uint8_t slots, const double* values) {
                                for (int s = 0; s < SLOTS; ++s)
                                    if (slots & (1u << s)) draws[SLOTS * i + s] = values[s];
                            });
}

}  // namespace tellon
