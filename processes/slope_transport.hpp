// Two-pass transport between a cell and its eight neighbours, shared by creep and slides: the first
// pass records, from the state at the start of the process, what leaves every cell and where it
// goes; the gather pass then takes it off each column and deposits what the neighbours sent.
#pragma once

#include <cstdint>
#include <vector>

#include "model/constants.hpp"
#include "model/grid.hpp"
#include "model/landscape.hpp"
#include "sweeps/parallel.hpp"

namespace tellon {

inline constexpr double SQRT_2 = 1.4142135623730951;  // the double nearest to the square root of 2

// Offsets (si, sj) of the eight neighbours in visiting order: si outer, sj inner, centre skipped.
struct NeighborOffset {
    int32_t si;
    int32_t sj;
    int slot;         // index into a 3x3 block: (si + 1) * 3 + (sj + 1)
    double distance;  // horizontal distance sqrt(si * si + sj * sj) * length
};
inline constexpr NeighborOffset EIGHT_NEIGHBORS[8] = {
    {-1, -1, 0, SQRT_2 * length}, {-1, 0, 1, length}, {-1, 1, 2, SQRT_2 * length}, {0, -1, 3, length},
    {0, 1, 5, length},  {1, -1, 6, SQRT_2 * length}, {1, 0, 7, length}, {1, 1, 8, SQRT_2 * length},
};

// The first cells of the rows x - 1, x and x + 1 of a grid, wrapped: the cells that a row's
// neighbours lie in, worked out once for the whole row.
struct NeighborRows {
    size_t start[3];
    uint32_t size_y;
    NeighborRows(const GridShape& shape, uint32_t x)
        : start{shape.neighbor(x, 0, -1, 0), shape.index(x, 0), shape.neighbor(x, 0, 1, 0)}, size_y(shape.size_y)
    {
    }
    size_t cell(uint32_t y) const { return start[1] + y; }
    // Neighbour n of the cells (x, y) .. (x, y + N - 1): N consecutive cells. Several cells go
    // together only where y + n.sj needs no wrapping; a single cell may lie on an edge.
    template <int N>
    size_t neighbor(const NeighborOffset& n, uint32_t y) const
    {
        if constexpr (N == 1) {
            return start[n.si + 1] + GridShape::wrap(int64_t(y) + n.sj, size_y);
        } else {
            return start[n.si + 1] + (y + n.sj);
        }
    }
};

// The opposite of neighbour k in EIGHT_NEIGHBORS: the offset from that neighbour back to the cell.
inline constexpr int opposite_neighbor(int k) { return 7 - k; }

// What a cell sends: nothing, shares of a soil layer, or rock broken off a bedrock layer.
enum Sending : uint8_t { SENDS_NOTHING = 0, SENDS_SOIL = 1, SENDS_ROCK = 2 };

// Per-cell values in runs of doubles, one run per quantity, so that the gather loads a quantity of
// four neighbouring cells of a row with one load.
struct SentStreams {
    const double* source[5];  // the source mixture: organic, then rock classes 0 to 3
    const double* part[8];    // the part sent to each neighbour k
};

// Where the first pass records, for kernels that record several cells at once: the height leaving
// each cell, what it sends (a Sending), its source mixture and its eight parts, as send_soil does.
struct OutflowRecorder {
    double* height;
    uint8_t* sending;
    double* source[5];
    double* part[8];
};

class SlopeTransport {
public:
    explicit SlopeTransport(GridShape shape);

    // Cell i sends nothing until told otherwise; called for every cell in the first pass.
    void clear(size_t i)
    {
        heightmap2_[i] = 0.0;
        sending_[i] = SENDS_NOTHING;
    }
    void set_outflow(size_t i, double height) { heightmap2_[i] = height; }
    // Neighbour n of cell i receives soil_fraction(soil, part_for(n)).
    template <class PartFor>
    void send_soil(size_t i, const Soil& soil, PartFor part_for)
    {
        send(i, SENDS_SOIL, soil, part_for);
    }
    // Neighbour n of cell i receives new_soil_from_bedrock_type(bedrock_type, part_for(n)).
    template <class PartFor>
    void send_rock(size_t i, int32_t bedrock_type, PartFor part_for)
    {
        // A type without a composition breaks into nothing, which is what sending nothing deposits.
        if (bedrock_type < 0 || bedrock_type >= BEDROCK_TYPE_COUNT) return;
        send(i, SENDS_ROCK, new_soil_from_bedrock_type(bedrock_type, 1.0), part_for);
    }

    OutflowRecorder recorder();

    // Applies every recorded outflow. With a vegetation grid, cover is lost wherever material
    // left or arrived.
    void gather(Landscape& land, Grid<double>* vegetation, Team& team) const;

    // Random factors of the slides, drawn in sweep order before the cells are visited.
    std::vector<double> slide_draws;

private:
    template <class PartFor>
    void send(size_t i, Sending sending, const Soil& source, PartFor part_for)
    {
        sending_[i] = sending;
        source_[0][i] = source.organic;
        for (int r = 0; r < 4; ++r) source_[1 + r][i] = source.rocks[r];
        for (int k = 0; k < 8; ++k) part_[k][i] = part_for(EIGHT_NEIGHBORS[k]);
    }
    SentStreams streams() const;

    GridShape shape_;
    std::vector<double> heightmap2_;
    std::vector<uint8_t> sending_;
    std::vector<double> values_;  // 5 source amounts and 8 parts per cell, one run each
    double* source_[5];
    double* part_[8];
};

}  // namespace tellon
