// Several grids' worth of doubles in one block: `count` arrays of one value per cell, each indexed
// like the other grids (x * size_y + y), one after another `stride` values apart. The grids held as
// arrays (the water, the soil layers) are blocks with their cells' proxies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "model/grid.hpp"
#include "model/huge_pages.hpp"

namespace tellon {

class ArrayBlock {
public:
    ArrayBlock() = default;
    // Every value 0.0, with between(count) after each stretch of values filled, count in cells' worth
    // of values, as Grid fills; an exception from between leaves no block behind.
    template <class Between>
    ArrayBlock(GridShape shape, int count, Between between) : shape_(shape), stride_(stride_for(shape.cells()))
    {
        constexpr size_t STRETCH = 4096;
        const size_t values = size_t(count) * stride_;
        values_.reserve(values);
        while (values_.size() < values) {
            const size_t filled = std::min(STRETCH, values - values_.size());
            values_.insert(values_.end(), filled, 0.0);
            between(filled / size_t(count));
        }
    }

    // The array at `position`, of size() values.
    double* array(int position) { return values_.data() + size_t(position) * stride_; }
    const double* array(int position) const { return values_.data() + size_t(position) * stride_; }
    // Values from one array to the next.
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
