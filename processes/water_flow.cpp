// Surface water moves to the four edge neighbours through persistent outflow rates, accelerated by
// the difference of the water surfaces and cut back so a cell never sends more than it holds.
#include <algorithm>
#include <cmath>

#include "model/constants.hpp"
#include "sweeps/parallel.hpp"
#include "processes/processes.hpp"

namespace tellon {
namespace {

void slow_down(Water& water)
{
    const double velocity = std::sqrt(water.velocity_x * water.velocity_x + water.velocity_y * water.velocity_y);
    const double speed_ratio = velocity / MAX_WATER_SPEED;
    const double resistance = speed_ratio * speed_ratio * 0.25;
    const double scaling = 1.0 - resistance > 0.0 ? 1.0 - resistance : 0.0;
    water.velocity_x = scaling * water.velocity_x;
    water.velocity_y = scaling * water.velocity_y;
}

// The cells at the four edges of the cells of one row, in direction order, wrapped at the grid edges.
class RowNeighbors {
public:
    RowNeighbors(const GridShape& shape, uint32_t x)
        : row_(shape.index(x, 0)),
          row_before_(shape.index(GridShape::wrap(int64_t(x) - 1, shape.size_x), 0)),
          row_after_(shape.index(GridShape::wrap(int64_t(x) + 1, shape.size_x), 0)),
          size_y_(shape.size_y)
    {
    }

    // Neighbour d of cell y is at[d].
    struct Cells {
        size_t at[4];
    };
    Cells of(uint32_t y) const
    {
        const uint32_t y_before = y == 0 ? size_y_ - 1 : y - 1;
        const uint32_t y_after = y + 1 == size_y_ ? 0 : y + 1;
        return {{row_after_ + y, row_ + y_after, row_before_ + y, row_ + y_before}};
    }

private:
    size_t row_;
    size_t row_before_;
    size_t row_after_;
    uint32_t size_y_;
};

// Acceleration of the water of cell `from` towards its neighbour `to`, from the water surfaces.
double acceleration(const Landscape& land, size_t from, size_t to)
{
    const double height_here = land.water[from].height + land.heightmap[from];
    const double height_neighbor = land.water[to].height + land.heightmap[to];
    const double delta_height = height_here - height_neighbor;
    return delta_height * g / length;
}

// Updates the outflow rates of wet cell i, cut back so that it never sends more than it holds; its
// split of this step's flow (SENDS_ALL where they were cut back).
uint8_t update_outflow(Landscape& land, const Rates& rates, size_t i, const RowNeighbors::Cells& neighbors)
{
    PerDirection<double>& flow = land.flow[i];
    const double delta_t = rates.delta_t;

    double out_volume_sum = 0.0;
    for (int d = 0; d < 4; ++d) {
        const double a = acceleration(land, i, neighbors.at[d]);
        const double rate = flow[d] + delta_t * a * length * length;
        flow[d] = rate > 0.0 ? rate : 0.0;
        out_volume_sum += flow[d] * delta_t;
    }
    const double column_water = land.water[i].height * (length * length);
    if (!(out_volume_sum > column_water && out_volume_sum > 0.0)) return FlowBuffers::SENDS;
    const double scaling = column_water / out_volume_sum;
    for (int d = 0; d < 4; ++d) flow[d] = flow[d] * scaling;
    return FlowBuffers::SENDS_ALL;
}

// The share of its water that wet cell i keeps during the flow, from the rates it sends at.
double share_kept(const Landscape& land, const FlowBuffers& buffers, const Rates& rates, size_t i)
{
    const double column_water = land.water[i].height * (length * length);
    double out_volume_sum = column_water;
    if (buffers.split[i] != FlowBuffers::SENDS_ALL) {
        out_volume_sum = 0.0;
        for (int d = 0; d < 4; ++d) out_volume_sum += land.flow[i][d] * rates.delta_t;
    }
    return capped_fraction(1.0 - out_volume_sum / column_water);
}

// The share of its water wet cell `from` sends in direction d, to its neighbour `to`, and the speed
// that parcel gains: delta_t times the acceleration towards `to`.
struct Parcel {
    double share;
    double speed_gain;
};
Parcel parcel_sent(const Landscape& land, const Rates& rates, size_t from, size_t to, int d)
{
    const double column_water = land.water[from].height * (length * length);
    return {capped_fraction(rates.delta_t * land.flow[from][d] / column_water),
            rates.delta_t * acceleration(land, from, to)};
}

// The new water of cell i: what stayed, then the parcels arriving from the four directions, each
// sent by the neighbour on the opposite side. Reads the water of before the flow of i and of its
// four neighbours only.
Water arriving_water(const Landscape& land, const FlowBuffers& buffers, const Rates& rates, size_t i,
                     const RowNeighbors::Cells& neighbors)
{
    const ConstWaterRef here = land.water[i];
    Water incoming = EMPTY_WATER;
    if (buffers.split[i] != FlowBuffers::DRY)
        add_share_to_water(incoming, here, share_kept(land, buffers, rates, i), here.velocity_x, here.velocity_y);
    for (int d = 0; d < 4; ++d) {
        // Only a cell that had water sends parcels.
        const size_t from = neighbors.at[(d + 2) % 4];
        if (buffers.split[from] == FlowBuffers::DRY) continue;
        const ConstWaterRef sender = land.water[from];
        const Parcel parcel = parcel_sent(land, rates, from, i, d);
        add_share_to_water(incoming, sender, parcel.share, sender.velocity_x + parcel.speed_gain * double(delta_x[d]),
                           sender.velocity_y + parcel.speed_gain * double(delta_y[d]));
    }
    incoming.previous = here.height;
    slow_down(incoming);
    return incoming;
}

// A team gathers the new water in bands of consecutive rows, a few for each thread so that bands of
// wet cells even out, each with three rows of new water that wait.
constexpr uint32_t BANDS_PER_THREAD = 2;
constexpr uint32_t MIN_BAND_ROWS = 8;
constexpr uint32_t ROWS_HELD = 3;

struct BandSizes {
    uint32_t count;
    uint32_t rows;  // of each band but the last, which may have fewer
};

BandSizes gathering_bands(const GridShape& shape, int threads)
{
    const uint32_t most = std::max(1u, shape.size_x / MIN_BAND_ROWS);
    const uint32_t wanted = threads > 1 ? uint32_t(threads) * BANDS_PER_THREAD : 1u;
    const uint32_t count = std::min(wanted, most);
    const uint32_t rows = std::max(1u, (shape.size_x + count - 1) / count);
    return {(shape.size_x + rows - 1) / rows, rows};
}

void copy_row(const WaterRun<double>& from, const WaterRun<double>& to, uint32_t cells)
{
    for (int k = 0; k < WaterArrays::COUNT; ++k)
        std::copy_n(from.first + k * from.stride, cells, to.first + k * to.stride);
}

// The rows of one band of the gathering sweep, first to end - 1, and where their new water waits:
// the first row's in a row of its own, each later row's in one of two rows, in turn.
struct Band {
    uint32_t first;
    uint32_t end;
    WaterRun<double> first_row;
    WaterRun<double> later_rows[2];

    WaterRun<double> waiting(uint32_t x) const { return x == first ? first_row : later_rows[(x - first) % 2]; }
};

// Gathers the new water of a band's rows in order. A row's water is read by its own cells and the
// rows on either side, so once row x is gathered, row x - 1 takes its new water, except the band's
// first row, which the band before still reads. The first row and the last, which the band after
// reads, wait until every band is done.
void gather_band(Landscape& land, const FlowBuffers& buffers, const Rates& rates, const Band& band)
{
    const uint32_t size_y = land.shape.size_y;
    for (uint32_t x = band.first; x < band.end; ++x) {
        const RowNeighbors row(land.shape, x);
        const WaterRun<double> gathered = band.waiting(x);
        const size_t row_start = land.shape.index(x, 0);
        for (uint32_t y = 0; y < size_y; ++y) gathered[y] = arriving_water(land, buffers, rates, row_start + y, row.of(y));
        if (x > band.first + 1) copy_row(band.waiting(x - 1), land.water.row(x - 1), size_y);
    }
}

}  // namespace

void water_flow(Landscape& land, const Rates& rates, FlowBuffers& buffers, Team& team)
{
    // The rates of a cell depend on the water of before the phase only: the first sweep has
    // independent cells. The parcels are made from that water and those rates as they arrive, and
    // the new water is written over the old once nothing reads the old any more.
    parallel_rows(team, land.shape, [&](uint32_t x) {
        const RowNeighbors row(land.shape, x);
        for (uint32_t y = 0; y < land.shape.size_y; ++y) {
            const size_t i = land.shape.index(x, y);
            const bool wet = land.water[i].height > 0.0;
            buffers.split[i] = wet ? update_outflow(land, rates, i, row.of(y)) : FlowBuffers::DRY;
        }
    });
    const BandSizes sizes = gathering_bands(land.shape, team.threads);
    WaterGrid& held = buffers.held_rows(land.shape, ROWS_HELD * sizes.count);
    const auto band = [&](uint32_t b) {
        const uint32_t first = b * sizes.rows, row = ROWS_HELD * b;
        return Band{first, std::min(land.shape.size_x, first + sizes.rows), held.row(row),
                    {held.row(row + 1), held.row(row + 2)}};
    };
    parallel_bands(team, sizes.count, [&](uint32_t b) { gather_band(land, buffers, rates, band(b)); });
    parallel_bands(team, sizes.count, [&](uint32_t b) {
        const Band done = band(b);
        copy_row(done.first_row, land.water.row(done.first), land.shape.size_y);
        if (done.end - done.first > 1) copy_row(done.waiting(done.end - 1), land.water.row(done.end - 1), land.shape.size_y);
    });
}

}  // namespace tellon
