// The water of every cell held as one array per amount (structure of arrays), each indexed like the
// other grids (x * size_y + y): the depth, the depth before the last flow, the sediment's rock
// classes 0 to 3 and its organic matter, the regolith's likewise, and the two velocities. The arrays
// lie one after another in one block, `stride` values apart, in that order; a mixture's five arrays
// are in the order of the companion's soil arrays. A cell's water is read and written through
// WaterAt, which has the members of a Water record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/grid.hpp"
#include "model/huge_pages.hpp"
#include "model/records.hpp"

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
    static constexpr int ORGANIC = 4;  // of a mixture, after its rock classes
};

// The mixture of one cell whose amounts lie in five arrays `stride` apart, from its rock class 0 on:
// it reads and writes like a Soil. D is double, or const double for one that is only read.
template <class D>
struct SoilAt {
    struct Rocks {
        D* first;
        size_t stride;
        D& operator[](int k) const { return first[size_t(k) * stride]; }
    };

    SoilAt(D* rock0, size_t stride) : organic(rock0[WaterArrays::ORGANIC * stride]), rocks{rock0, stride} {}
    template <class Other>
    SoilAt(const SoilAt<Other>& other) : organic(other.organic), rocks{other.rocks.first, other.rocks.stride}
    {
    }

    operator Soil() const { return new_soil(organic, rocks[0], rocks[1], rocks[2], rocks[3]); }
    const SoilAt& operator=(const Soil& soil) const
    {
        organic = soil.organic;
        for (int k = 0; k < 4; ++k) rocks[k] = soil.rocks[k];
        return *this;
    }
    const SoilAt& operator=(const SoilAt& other) const { return *this = Soil(other); }

    D& organic;
    Rocks rocks;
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

using SoilRef = SoilAt<double>;
using WaterRef = WaterAt<double>;
using ConstWaterRef = WaterAt<const double>;

// Consecutive cells from one on, cell k of them at [k]: a row, or a group of cells of a row.
template <class D>
struct WaterRun {
    D* first;
    size_t stride;
    WaterAt<D> operator[](size_t k) const { return WaterAt<D>(first + k, stride); }
};

class WaterGrid {
public:
    WaterGrid() = default;
    // All cells without water (EMPTY_WATER), with between(count) after each stretch of values filled,
    // as Grid fills; an exception from between leaves no grid behind.
    template <class Between>
    WaterGrid(GridShape shape, Between between) : shape_(shape), stride_(stride_for(shape.cells()))
    {
        constexpr size_t STRETCH = 4096;
        const size_t values = WaterArrays::COUNT * stride_;
        values_.reserve(values);
        while (values_.size() < values) {
            const size_t count = std::min(STRETCH, values - values_.size());
            values_.insert(values_.end(), count, 0.0);
            between(count / WaterArrays::COUNT);
        }
    }
    explicit WaterGrid(GridShape shape) : WaterGrid(shape, [](size_t) {}) {}

    WaterRef operator[](size_t i) { return WaterRef(values_.data() + i, stride_); }
    ConstWaterRef operator[](size_t i) const { return ConstWaterRef(values_.data() + i, stride_); }
    WaterRef operator()(uint32_t x, uint32_t y) { return (*this)[shape_.index(x, y)]; }
    ConstWaterRef operator()(uint32_t x, uint32_t y) const { return (*this)[shape_.index(x, y)]; }
    // The cells from cell i on, and the cells of row x.
    WaterRun<double> from(size_t i) { return {values_.data() + i, stride_}; }
    WaterRun<const double> from(size_t i) const { return {values_.data() + i, stride_}; }
    WaterRun<double> row(uint32_t x) { return from(shape_.index(x, 0)); }
    WaterRun<const double> row(uint32_t x) const { return from(shape_.index(x, 0)); }

    // The array of one amount (a WaterArrays position), of size() values.
    double* array(int position) { return values_.data() + size_t(position) * stride_; }
    const double* array(int position) const { return values_.data() + size_t(position) * stride_; }
    // Values from one amount's array to the next.
    size_t stride() const { return stride_; }
    size_t size() const { return shape_.cells(); }
    const GridShape& shape() const { return shape_; }

private:
    // Whole cache lines per array, and one more: arrays a multiple of 4 KiB apart would compete for the
    // same cache sets cell by cell.
    static size_t stride_for(size_t cells) { return cells == 0 ? 0 : (cells + 7) / 8 * 8 + 8; }

    GridShape shape_;
    size_t stride_ = 0;
    std::vector<double, HugePageAllocator<double>> values_;
};

}  // namespace tellon
