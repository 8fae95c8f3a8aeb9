// Surface water moves to the four edge neighbours through persistent outflow rates, accelerated by
// the difference of the water surfaces and cut back so a cell never sends more than it holds.
#include <cmath>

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

void send_outflow(Landscape& land, const Rates& rates, uint32_t x, uint32_t y)
{
    const GridShape& shape = land.shape;
    const size_t i = shape.index(x, y);
    const Water& water = land.water[i];
    PerDirection<double>& flow = land.flow[i];
    PerDirection<Water>& parcels = land.water_flow[i];
    const double delta_t = rates.delta_t;

    const double height_here = water.height + land.heightmap[i];
    double out_volume_sum = 0.0;
    double acceleration[4];
    for (int d = 0; d < 4; ++d) {
        const size_t n = shape.neighbor(x, y, delta_x[d], delta_y[d]);
        const double height_neighbor = land.water[n].height + land.heightmap[n];
        const double delta_height = height_here - height_neighbor;
        acceleration[d] = delta_height * g / length;
        const double rate = flow[d] + delta_t * acceleration[d] * length * length;
        flow[d] = rate > 0.0 ? rate : 0.0;
        out_volume_sum += flow[d] * delta_t;
    }

    double scaling = 1.0;
    const double column_water = water.height * (length * length);
    if (out_volume_sum > column_water && out_volume_sum > 0.0) {
        scaling = column_water / out_volume_sum;
        out_volume_sum = column_water;
    }
    for (int d = 0; d < 4; ++d) {
        flow[d] = flow[d] * scaling;
        const double delta_v_x = delta_t * acceleration[d] * double(delta_x[d]);
        const double delta_v_y = delta_t * acceleration[d] * double(delta_y[d]);
        const double fraction = delta_t * flow[d] / column_water;
        parcels[d] = speedup(water_fraction(water, fraction), delta_v_x, delta_v_y);
    }
    land.water2[i] = EMPTY_WATER;
    add_to_water(land.water2[i], water_fraction(water, 1.0 - out_volume_sum / column_water));
}

void receive_inflow(Landscape& land, uint32_t x, uint32_t y)
{
    const GridShape& shape = land.shape;
    const size_t i = shape.index(x, y);
    Water& incoming = land.water2[i];
    for (int d = 0; d < 4; ++d) {
        // Only a cell that had water sent parcels; the others' parcels are empty.
        const size_t from = shape.neighbor(x, y, -delta_x[d], -delta_y[d]);
        if (land.sends_water[from]) add_to_water(incoming, land.water_flow[from][d]);
    }
    const double previous = land.water[i].height;
    land.water[i] = incoming;
    land.water[i].previous = previous;
    slow_down(land.water[i]);
}

}  // namespace

void water_flow(Landscape& land, const Rates& rates)
{
    // Outflow reads the water of before the phase and writes only the cell's own rates and parcels;
    // arrival reads only parcels: both sweeps have independent cells.
    parallel_xy(land.shape, [&](uint32_t x, uint32_t y) {
        const size_t i = land.shape.index(x, y);
        land.sends_water[i] = land.water[i].height > 0.0;
        if (land.sends_water[i])
            send_outflow(land, rates, x, y);
        else
            land.water2[i] = EMPTY_WATER;
    });
    parallel_xy(land.shape, [&](uint32_t x, uint32_t y) { receive_inflow(land, x, y); });
}

}  // namespace tellon
