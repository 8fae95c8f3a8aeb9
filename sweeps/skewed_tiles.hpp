// Tiles for an in-place sweep (x outer, y inner) in which a cell's work reaches the cells up to two
// edge steps away (two along x or y, or one along each). The grid is cut into bands of `rows` rows
// and every band into chunks along y, as for TileBoard, but each row of a tile starts and ends one
// cell before the row above it: so the cell one row down and one step back along y, which comes
// after a cell in the plain sweep, is in the same tile or a later one of the band, and runs after
// it. A tile may run once the tile before it in its band and the chunks of the band before that
// hold the cells it reaches have finished: `lead()` chunks further along than its own.
//
// Only the wrapped y edge goes against this order: the first cell of a row reaches the last cell of
// the row before, which comes before it in the plain sweep but in the last tile of its band. A
// sweep whose cells do reach each other across that edge must ask which did, cell by cell.
#pragma once

#include <algorithm>
#include <cstdint>

#include "sweeps/tile_board.hpp"

namespace tellon {

struct SkewedTiles {
    uint32_t size_x;
    uint32_t size_y;
    uint32_t rows;   // of a band, at least 1
    uint32_t width;  // of a chunk, at least 1

    uint32_t bands() const { return (size_x + rows - 1) / rows; }
    // The last row of a band ends rows - 1 cells after the first: its chunks reach that much further.
    uint32_t chunks() const { return size_y == 0 ? 0 : (size_y + rows - 1 + width - 1) / width; }
    // The first row of a tile reaches the cell one step along y past its end in the last row of the
    // band before, which lies rows - 1 cells further on in that row's chunks.
    uint32_t lead() const { return 1 + (rows - 1) / width; }

    // body(x, y) for every cell of `tile` in the plain sweep's order; after_row() after each row.
    template <class Body, class AfterRow>
    void for_each_cell(Tile tile, Body body, AfterRow after_row) const
    {
        const uint32_t x_begin = tile.band * rows;
        const uint32_t x_end = std::min(size_x, x_begin + rows);
        for (uint32_t x = x_begin; x < x_end; ++x) {
            const int64_t start = int64_t(tile.chunk) * width - (x - x_begin);
            const uint32_t y_begin = uint32_t(std::clamp<int64_t>(start, 0, size_y));
            const uint32_t y_end = uint32_t(std::clamp<int64_t>(start + width, 0, size_y));
            for (uint32_t y = y_begin; y < y_end; ++y) body(x, y);
            after_row();
        }
    }
};

}  // namespace tellon
