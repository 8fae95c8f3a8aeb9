// Surface water moves to the four edge neighbours through persistent outflow rates, accelerated by
// the difference of the water surfaces and cut back so a cell never sends more than it holds.
#include <cmath>
#include <utility>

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

// Updates the outflow rates of wet cell i and splits its water: the share that stays and, per
// direction, the share of the parcel it sends and the speed that parcel gains.
void update_outflow(Landscape& land, FlowBuffers& buffers, const Rates& rates, size_t i,
                    const RowNeighbors::Cells& neighbors)
{
    PerDirection<double>& flow = land.flow[i];
    OutgoingParcels& parcels = buffers.parcels[i];
    const double delta_t = rates.delta_t;

    double out_volume_sum = 0.0;
    for (int d = 0; d < 4; ++d) {
        const double a = acceleration(land, i, neighbors.at[d]);
        parcels.speed_gain[d] = delta_t * a;
        const double rate = flow[d] + delta_t * a * length * length;
        flow[d] = rate > 0.0 ? rate : 0.0;
        out_volume_sum += flow[d] * delta_t;
    }
    double scaling = 1.0;
    const double column_water = land.water[i].height * (length * length);
    if (out_volume_sum > column_water && out_volume_sum > 0.0) {
        scaling = column_water / out_volume_sum;
        out_volume_sum = column_water;
    }
    for (int d = 0; d < 4; ++d) {
        flow[d] = flow[d] * scaling;
        parcels.share[d] = capped_fraction(delta_t * flow[d] / column_water);
    }
    buffers.water_kept[i] = capped_fraction(1.0 - out_volume_sum / column_water);
}

// The new water of cell i: what stayed, then the parcels arriving from the four directions, each
// sent by the neighbour on the opposite side.
Water arriving_water(const Landscape& land, const FlowBuffers& buffers, size_t i, const RowNeighbors::Cells& neighbors)
{
    const ConstWaterRef here = land.water[i];
    Water incoming = EMPTY_WATER;
    if (buffers.sends_water[i])
        add_share_to_water(incoming, here, buffers.water_kept[i], here.velocity_x, here.velocity_y);
    for (int d = 0; d < 4; ++d) {
        // Only a cell that had water sends parcels.
        const size_t from = neighbors.at[(d + 2) % 4];
        if (!buffers.sends_water[from]) continue;
        const ConstWaterRef sender = land.water[from];
        const OutgoingParcels& parcels = buffers.parcels[from];
        const double gain = parcels.speed_gain[d];
        add_share_to_water(incoming, sender, parcels.share[d], sender.velocity_x + gain * double(delta_x[d]),
                           sender.velocity_y + gain * double(delta_y[d]));
    }
    incoming.previous = here.height;
    slow_down(incoming);
    return incoming;
}

}  // namespace

void water_flow(Landscape& land, const Rates& rates, FlowBuffers& buffers, Team& team)
{
    // The rates of a cell depend on the water of before the phase only, and the parcels are made
    // from that water too: both sweeps have independent cells. The new water is gathered apart,
    // and then becomes the water grid.
    parallel_rows(team, land.shape, [&](uint32_t x) {
        const RowNeighbors row(land.shape, x);
        for (uint32_t y = 0; y < land.shape.size_y; ++y) {
            const size_t i = land.shape.index(x, y);
            buffers.sends_water[i] = land.water[i].height > 0.0;
            if (buffers.sends_water[i]) update_outflow(land, buffers, rates, i, row.of(y));
        }
    });
    parallel_rows(team, land.shape, [&](uint32_t x) {
        const RowNeighbors row(land.shape, x);
        for (uint32_t y = 0; y < land.shape.size_y; ++y) {
            const size_t i = land.shape.index(x, y);
            buffers.arrived[i] = arriving_water(land, buffers, i, row.of(y));
        }
    });
    std::swap(land.water, buffers.arrived);
}

}  // namespace tellon
