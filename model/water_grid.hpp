// The water of every cell held as one array per amount (structure of arrays), each indexed like the
// other grids (x * size_y + y): the depth, the depth before the last flow, the sediment's rock
// classes 0 to 3 and its organic matter, the regolith's likewise, and the two velocities. The arrays
// lie one after another in one block, `stride` values apart, in that order; a mixture's five arrays
// are in the order of the companion's soil arrays. A cell's water is read and written through
// WaterAt, which has the members of a Water record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/array_block.hpp"
#include "model/grid.hpp"
#include "model/records.hpp"
#include "model/soil_at.hpp"

namespace tellon {

// Where each amount's array starts in the block, in arrays.
struct WaterArrays {
    static constexpr int HEIGHT = 0;
    static constexpr int PREVIOUS = 1;
    static constexpr int SEDIMENT = 2;  // rock classes 0 to 3, then organic matter
    static constexpr int REGOLITH = 7;  // likewise
    static constexpr int VELOCITY_X = 12;
    static constexpr int VELOCITY_Y = 13;
    static constexpr int COUNT = 14;
};

// The water of one cell, with the members of a Water record.
template <class D>
struct WaterAt {
    WaterAt(D* cell, size_t stride)
        : height(cell[WaterArrays::HEIGHT * stride]),
          previous(cell[WaterArrays::PREVIOUS * stride]),
          regolith(cell + WaterArrays::REGOLITH * stride, stride),
          sediment(cell + WaterArrays::SEDIMENT * stride, stride),
          velocity_x(cell[WaterArrays::VELOCITY_X * stride]),
          velocity_y(cell[WaterArrays::VELOCITY_Y * stride])
    {
    }
    WaterAt(const WaterAt&) = default;
    template <class Other>
    WaterAt(const WaterAt<Other>& other)
        : height(other.height),
          previous(other.previous),
          regolith(other.regolith),
          sediment(other.sediment),
          velocity_x(other.velocity_x),
          velocity_y(other.velocity_y)
    {
    }

    operator Water() const { return Water{height, previous, regolith, sediment, velocity_x, velocity_y}; }
    const WaterAt& operator=(const Water& water) const
    {
        height = water.height;
        previous = water.previous;
        regolith = water.regolith;
        sediment = water.sediment;
        velocity_x = water.velocity_x;
        velocity_y = water.velocity_y;
        return *this;
    }
    const WaterAt& operator=(const WaterAt& other) const { return *this = Water(other); }

    D& height;
    D& previous;
    SoilAt<D> regolith;
    SoilAt<D> sediment;
    D& velocity_x;
    D& velocity_y;
};

using WaterRef = WaterAt<double>;
using ConstWaterRef = WaterAt<const double>;

// Consecutive cells from one on, cell k of them at [k]: a row, or a group of cells of a row.
template <class D>
struct WaterRun {
    D* first;
    size_t stride;
    WaterAt<D> operator[](size_t k) const { return WaterAt<D>(first + k, stride); }
};

// The arrays of the amounts, at their WaterArrays positions, are the block's.
class WaterGrid : public ArrayBlock {
public:
    WaterGrid() = default;
    // All cells without water (EMPTY_WATER), with between(count) after each stretch of values filled,
    // as Grid fills; an exception from between leaves no grid behind.
    template <class Between>
    WaterGrid(GridShape shape, Between between) : ArrayBlock(shape, WaterArrays::COUNT, between)
    {
    }
    explicit WaterGrid(GridShape shape) : WaterGrid(shape, [](size_t) {}) {}

    WaterRef operator[](size_t i) { return WaterRef(array(0) + i, stride()); }
    ConstWaterRef operator[](size_t i) const { return ConstWaterRef(array(0) + i, stride()); }
    WaterRef operator()(uint32_t x, uint32_t y) { return (*this)[shape().index(x, y)]; }
    ConstWaterRef operator()(uint32_t x, uint32_t y) const { return (*this)[shape().index(x, y)]; }
    // The cells from cell i on, and the cells of row x.
    WaterRun<double> from(size_t i) { return {array(0) + i, stride()}; }
    WaterRun<const double> from(size_t i) const { return {array(0) + i, stride()}; }
    WaterRun<double> row(uint32_t x) { return from(shape().index(x, 0)); }
    WaterRun<const double> row(uint32_t x) const { return from(shape().index(x, 0)); }
};

}  // namespace tellon
