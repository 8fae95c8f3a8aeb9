// Surface water moves to the four edge neighbours through persistent outflow rates, accelerated by
// the difference of the water surfaces and cut back so a cell never sends more than it holds.
#include <cmath>
#include <utility>

#include "model/constants.hpp"
#include "processes/parallel.hpp"
#include "processes/processes.hpp"

namespace tellon {
namespace {

Water speedup(Water water, double x, double y)
{
    water.velocity_x += x;
    water.velocity_y += y;
    return water;
}

void slow_down(Water& water)
{
    const double velocity = std::sqrt(water.velocity_x * water.velocity_x + water.velocity_y * water.velocity_y);
    const double speed_ratio = velocity / MAX_WATER_SPEED;
    const double resistance = speed_ratio * speed_ratio * 0.25;
    const double scaling = 1.0 - resistance > 0.0 ? 1.0 - resistance : 0.0;
    water.velocity_x = scaling * water.velocity_x;
    water.velocity_y = scaling * water.velocity_y;
}

// Acceleration of the water of cell `from` towards its neighbour `to`, from the water surfaces.
double acceleration(const Landscape& land, size_t from, size_t to)
{
    const double height_here = land.water[from].height + land.heightmap[from];
    const double height_neighbor = land.water[to].height + land.heightmap[to];
    const double delta_height = height_here - height_neighbor;
    return delta_height * g / length;
}

// Updates the outflow rates of a wet cell and keeps the share of its water that stays.
void update_outflow(Landscape& land, const Rates& rates, uint32_t x, uint32_t y)
{
    const GridShape& shape = land.shape;
    const size_t i = shape.index(x, y);
    PerDirection<double>& flow = land.flow[i];
    const double delta_t = rates.delta_t;

    double out_volume_sum = 0.0;
    for (int d = 0; d < 4; ++d) {
        const double rate =
            flow[d] + delta_t * acceleration(land, i, shape.neighbor(x, y, delta_x[d], delta_y[d])) * length * length;
        flow[d] = rate > 0.0 ? rate : 0.0;
        out_volume_sum += flow[d] * delta_t;
    }
    double scaling = 1.0;
    const double column_water = land.water[i].height * (length * length);
    if (out_volume_sum > column_water && out_volume_sum > 0.0) {
        scaling = column_water / out_volume_sum;
        out_volume_sum = column_water;
    }
    for (int d = 0; d < 4; ++d) flow[d] = flow[d] * scaling;
    land.water_kept[i] = 1.0 - out_volume_sum / column_water;
}

// The parcel that wet cell `from` sends in direction d, to its neighbour `to`: its share of the
// cell's depth, regolith and sediment, moving with the cell's velocity plus the acceleration.
Water parcel(const Landscape& land, const Rates& rates, size_t from, size_t to, int d)
{
    const Water& water = land.water[from];
    const double delta_t = rates.delta_t;
    const double a = acceleration(land, from, to);
    const double delta_v_x = delta_t * a * double(delta_x[d]);
    const double delta_v_y = delta_t * a * double(delta_y[d]);
    const double column_water = water.height * (length * length);
    const double fraction = delta_t * land.flow[from][d] / column_water;
    return speedup(water_fraction(water, fraction), delta_v_x, delta_v_y);
}

// The new water of a cell: what stayed, then the parcels arriving from the four directions.
Water arriving_water(const Landscape& land, const Rates& rates, uint32_t x, uint32_t y)
{
    const GridShape& shape = land.shape;
    const size_t i = shape.index(x, y);
    Water incoming = EMPTY_WATER;
    if (land.sends_water[i]) add_to_water(incoming, water_fraction(land.water[i], land.water_kept[i]));
    for (int d = 0; d < 4; ++d) {
        // Only a cell that had water sends parcels.
        const size_t from = shape.neighbor(x, y, -delta_x[d], -delta_y[d]);
        if (land.sends_water[from]) add_to_water(incoming, parcel(land, rates, from, i, d));
    }
    incoming.previous = land.water[i].height;
    slow_down(incoming);
    return incoming;
}

}  // namespace

void water_flow(Landscape& land, const Rates& rates)
{
    // The rates of a cell depend on the water of before the phase only, and the parcels are made
    // from that water too: both sweeps have independent cells. The new water goes to water2,
    // which then becomes the water grid.
    parallel_xy(land, [&](uint32_t x, uint32_t y) {
        const size_t i = land.shape.index(x, y);
        land.sends_water[i] = land.water[i].height > 0.0;
        if (land.sends_water[i]) update_outflow(land, rates, x, y);
    });
    parallel_xy(land, [&](uint32_t x, uint32_t y) { land.water2(x, y) = arriving_water(land, rates, x, y); });
    std::swap(land.water, land.water2);
}

}  // namespace tellon
