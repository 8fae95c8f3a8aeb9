// Two-pass transport between a cell and its eight neighbours, shared by creep and slides: the first
// pass records, from the state at the start of the process, what leaves every cell and where it
// goes; the gather pass then takes it off each column and deposits what the neighbours sent.
#pragma once

#include <omp.h>

#include <cstdint>
#include <vector>

#include "model/constants.hpp"
#include "model/grid.hpp"
#include "model/huge_pages.hpp"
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
    // The place in its row of neighbour n of the cells (x, y) .. (x, y + N - 1): N consecutive
    // places. Several cells go together only where y + n.sj needs no wrapping; a single cell may
    // lie on an edge.
    template <int N>
    uint32_t neighbor_y(const NeighborOffset& n, uint32_t y) const
    {
        if constexpr (N == 1) {
            return GridShape::wrap(int64_t(y) + n.sj, size_y);
        } else {
            return y + n.sj;
        }
    }
    // Neighbour n of the cells (x, y) .. (x, y + N - 1), as a cell of the grid.
    template <int N>
    size_t neighbor(const NeighborOffset& n, uint32_t y) const
    {
        return start[n.si + 1] + neighbor_y<N>(n, y);
    }
};

// The opposite of neighbour k in EIGHT_NEIGHBORS: the offset from that neighbour back to the cell.
inline constexpr int opposite_neighbor(int k) { return 7 - k; }

// What a cell sends: nothing, shares of a soil layer, or rock broken off a bedrock layer.
enum Sending : uint8_t { SENDS_NOTHING = 0, SENDS_SOIL = 1, SENDS_ROCK = 2 };

// What the first pass records for the cells of one row, cell y at [y] of each run: the height
// leaving it, what it sends (a Sending), the mixture it sends from (organic, then rock classes 0 to
// 3) and the part of it that goes to each neighbour k. Runs of one quantity let the gather load it
// for several neighbouring cells at once.
struct RowRecord {
    double* height;
    uint8_t* sending;
    double* source[5];
    double* part[8];

    void set_outflow(uint32_t y, double outflow) const { height[y] = outflow; }
    // Neighbour n of cell y receives new_soil_from_bedrock_type(bedrock_type, part_for(n)).
    template <class PartFor>
    void send_rock(uint32_t y, int32_t bedrock_type, PartFor part_for) const
    {
        // A type without a composition breaks into nothing, which is what sending nothing deposits.
        if (bedrock_type < 0 || bedrock_type >= BEDROCK_TYPE_COUNT) return;
        const Soil rock = new_soil_from_bedrock_type(bedrock_type, 1.0);
        sending[y] = SENDS_ROCK;
        source[0][y] = rock.organic;
        for (int r = 0; r < 4; ++r) source[1 + r][y] = rock.rocks[r];
        for (int k = 0; k < 8; ++k) part[k][y] = part_for(EIGHT_NEIGHBORS[k]);
    }
};

// The records of the rows x - 1, x and x + 1 that the gather of row x reads.
struct RecordRows {
    RowRecord row[3];
};

class SlopeTransport {
public:
    explicit SlopeTransport(GridShape shape);

    // Records every row x with record_row(x, record) from the state at the start of the process,
    // and applies what was recorded: each cell loses what left it and gains what its neighbours
    // sent. With a vegetation grid, cover is lost wherever material left or arrived.
    //
    // The gather of a row reads the records of the rows beside it, and changes the row that the
    // first pass of the rows beside it reads; so a row is gathered as soon as the rows beside it
    // are recorded, while its record is still in the cache. Each thread takes bands of rows: it
    // records the rows of a band one after another and gathers each row inside the band a row
    // later, keeping the records of those rows in three rows of its own; the first two and the last
    // two rows of every band are kept until all bands are recorded, and then the first and the
    // last row of every band are gathered.
    template <class RecordRow>
    void run(Landscape& land, Grid<double>* vegetation, Team& team, RecordRow record_row);

    // Random factors of the slides, drawn in sweep order before the cells are visited: two a cell, each
    // drawn where the cell takes it and read only there in the same step, so they start unfilled.
    std::vector<double, HugePageAllocator<double>> slide_draws;

private:
    static constexpr uint32_t NOT_KEPT = UINT32_MAX;

    void plan_bands(int threads);
    uint32_t first_row(uint32_t band) const { return uint32_t(uint64_t(shape_.size_x) * band / bands_); }
    RowRecord record(uint32_t x, int thread);
    void gather_row(Landscape& land, double* cover, uint32_t x, int thread);

    GridShape shape_;
    uint32_t bands_ = 0;
    uint32_t kept_rows_ = 0;
    std::vector<uint32_t> kept_slot_;  // of each row kept until every band is recorded, else NOT_KEPT
    std::vector<double> values_;       // slots of 14 runs of size_y doubles: height, source, parts
    std::vector<uint8_t> sending_;     // slots of size_y bytes
};

template <class RecordRow>
void SlopeTransport::run(Landscape& land, Grid<double>* vegetation, Team& team, RecordRow record_row)
{
    if (shape_.cells() == 0) return;
    const int threads = team.threads;
    plan_bands(threads);
    double* const cover = vegetation ? vegetation->data() : nullptr;
    const TeamTimer timer(team);
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        const int thread = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1)
        for (uint32_t band = 0; band < bands_; ++band) {
            const uint32_t begin = first_row(band), end = first_row(band + 1);
            for (uint32_t x = begin; x < end; ++x) {
                record_row(x, record(x, thread));
                if (x >= begin + 2) gather_row(land, cover, x - 1, thread);
            }
        }
#pragma omp for schedule(dynamic, 1)
        for (uint32_t band = 0; band < bands_; ++band) {
            const uint32_t begin = first_row(band), end = first_row(band + 1);
            gather_row(land, cover, begin, thread);
            if (end - 1 != begin) gather_row(land, cover, end - 1, thread);
        }
    }
}

}  // namespace tellon
