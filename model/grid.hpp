// Flat per-cell storage indexed x * size_y + y, with wrapped neighbour lookup.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/huge_pages.hpp"
#include "model/records.hpp"

namespace tellon {

struct GridShape {
    uint32_t size_x = 0;
    uint32_t size_y = 0;

    size_t cells() const { return size_t(size_x) * size_y; }
    size_t index(uint32_t x, uint32_t y) const { return size_t(x) * size_y + y; }
    // The cell at offset (dx, dy), each -1, 0 or 1, from (x, y), wrapping at all four edges: the same
    // coordinates as mod(x + dx, size_x) and mod(y + dy, size_y), without an integer division.
    size_t neighbor(uint32_t x, uint32_t y, int32_t dx, int32_t dy) const
    {
        return index(wrap(int64_t(x) + dx, size_x), wrap(int64_t(y) + dy, size_y));
    }
    // The four cells across the edges of (x, y), wrapped: the cells neighbor gives for (-1, 0), (1, 0),
    // (0, -1) and (0, 1).
    struct EdgeNeighbors {
        size_t minus_x;
        size_t plus_x;
        size_t minus_y;
        size_t plus_y;
    };
    EdgeNeighbors edge_neighbors(uint32_t x, uint32_t y) const
    {
        const size_t row = index(x, 0);
        // Away from the edges nothing wraps: the rows beside lie size_y cells away.
        if (x > 0 && x + 1 < size_x && y > 0 && y + 1 < size_y)
            return {row - size_y + y, row + size_y + y, row + y - 1, row + y + 1};
        return {index(wrap(int64_t(x) - 1, size_x), y), index(wrap(int64_t(x) + 1, size_x), y),
                row + wrap(int64_t(y) - 1, size_y), row + wrap(int64_t(y) + 1, size_y)};
    }
    // A coordinate a in -1..b wrapped into 0..b-1.
    static uint32_t wrap(int64_t a, uint32_t b)
    {
        if (a < 0) return uint32_t(a + b);
        if (a >= int64_t(b)) return uint32_t(a - b);
        return uint32_t(a);
    }
};

// Asks for storage whose values are left as the memory holds them, for a buffer that every sweep
// writes before it reads: no thread writes it until then.
struct Unfilled {};

template <class T>
class Grid {
public:
    Grid() = default;
    Grid(GridShape shape, Unfilled) : shape_(shape) { cells_.resize(shape.cells()); }
    Grid(GridShape shape, const T& fill) : shape_(shape), cells_(shape.cells(), fill) {}
    // Filled a stretch of cells at a time, with between(count) after each stretch: a caller may look for
    // an interrupt while a large grid fills. An exception from between leaves no grid behind.
    template <class Between>
    Grid(GridShape shape, const T& fill, Between between) : shape_(shape)
    {
        constexpr size_t STRETCH = 4096;
        const size_t cells = shape.cells();
        cells_.reserve(cells);
        while (cells_.size() < cells) {
            const size_t count = std::min(STRETCH, cells - cells_.size());
            cells_.insert(cells_.end(), count, fill);
            between(count);
        }
    }

    T& operator()(uint32_t x, uint32_t y) { return cells_[shape_.index(x, y)]; }
    const T& operator()(uint32_t x, uint32_t y) const { return cells_[shape_.index(x, y)]; }
    T& operator[](size_t i) { return cells_[i]; }
    const T& operator[](size_t i) const { return cells_[i]; }

    T* data() { return cells_.data(); }
    const T* data() const { return cells_.data(); }
    size_t size() const { return cells_.size(); }
    const GridShape& shape() const { return shape_; }

private:
    GridShape shape_;
    std::vector<T, HugePageAllocator<T>> cells_;
};

// Four per-direction values of one cell (outflow rates or outgoing parcels).
template <class T>
struct PerDirection {
    T d[4];
    T& operator[](int i) { return d[i]; }
    const T& operator[](int i) const { return d[i]; }
};

// The values of a per-direction grid as one run of four doubles per cell; null for a grid without
// cells, which has no first cell to take them from.
inline double* direction_values(Grid<PerDirection<double>>& grid) { return grid.size() ? grid[0].d : nullptr; }
inline const double* direction_values(const Grid<PerDirection<double>>& grid)
{
    return grid.size() ? grid[0].d : nullptr;
}

}  // namespace tellon
