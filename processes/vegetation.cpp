// Wetness accumulates water depth over time and decays while a cell is dry; plant cover grows on
// organic soil, spreads from the neighbours and dies where the ground stays waterlogged.
#include <algorithm>
#include <cmath>
#include <utility>

#include "model/constants.hpp"
#include "model/horizon.hpp"
#include "processes/parallel.hpp"
#include "processes/processes.hpp"
#include "processes/random_draws.hpp"

namespace tellon {
namespace {

void update_wetness(Landscape& land, const Rates& rates)
{
    const double dry_decay = std::pow(0.5, rates.delta_t);
    parallel_cells(land, [&](size_t i) {
        const double h = land.water[i].height;
        if (h > 0.0)
            land.wet[i] = land.wet[i] + h * rates.delta_t;
        else
            land.wet[i] = dry_decay * land.wet[i];
    });
}

// Waterlogged ground and soil without organic matter carry no plants.
bool cover_dies(const Landscape& land, size_t i)
{
    const Horizon& horizon = land.terrain.cells[i];
    return land.wet[i] > 1.0 || horizon.topsoil.organic + horizon.subsoil.organic == 0.0;
}

// One random factor for every cell that can grow, drawn in sweep order before the cells are
// visited in any order.
void draw_growth_factors(Landscape& land)
{
    const auto takes = [&](size_t i, int) { return !cover_dies(land, i); };
    draw_in_sweep_order<1>(land, 0.0, 1.0, takes, land.vegetation_draws.data());
}

// A soil sample scaled down to proportions when it holds more than one unit.
Soil sample_for_plants(const Horizon& horizon, double depth)
{
    const Soil sample = get_soil_sample(horizon, depth);
    return get_soil_height(sample) > 1.0 ? normalized(sample) : sample;
}

double rock_conditions(const Soil& sample)
{
    double rocks = 0.0;
    for (int k = 0; k < 4; ++k) rocks += ROCK_VEGETATION_MULIPLITER[k] * sample.rocks[k];
    return rocks;
}

double neighbor_vegetation(const Landscape& land, uint32_t x, uint32_t y)
{
    double sum = 0.0;
    for (int32_t si = -1; si <= 1; ++si)
        for (int32_t sj = -1; sj <= 1; ++sj) sum += land.vegetation[land.shape.neighbor(x, y, si, sj)];
    return sum;
}

double new_cover(const Landscape& land, const Rates& rates, uint32_t x, uint32_t y)
{
    const size_t i = land.shape.index(x, y);
    const Horizon& horizon = land.terrain.cells[i];
    const double v = land.vegetation[i];
    if (cover_dies(land, i)) return 0.0;

    const double neighbors = neighbor_vegetation(land, x, y);
    const Soil average_soil_shallow = sample_for_plants(horizon, 0.25);
    const Soil average_soil_deep = sample_for_plants(horizon, 2.0);
    const double rocks_shallow = rock_conditions(average_soil_shallow);
    const double rocks_deep = rock_conditions(average_soil_deep);
    double soil_conditions =
        (average_soil_shallow.organic * ORGANIC_VEGETATION_MULIPLITER + rocks_shallow) * (1.0 - v) +
        (ORGANIC_VEGETATION_MULIPLITER * average_soil_deep.organic + rocks_deep) * v - rates.vegetation_base;
    const double r = land.vegetation_draws[i];
    soil_conditions =
        (soil_conditions - 0.8 * v + neighbors * NEIGHBOR_VEGETATION_MULTIPLIER) *
            (r * rates.delta_t * rates.vegetation_spread_speed) +
        v;
    if (soil_conditions > 0.0) return soil_conditions > 1.0 ? 1.0 : soil_conditions;
    return 0.0;
}

}  // namespace

void wetness_and_vegetation(Landscape& land, const Rates& rates)
{
    update_wetness(land, rates);
    draw_growth_factors(land);
    // Every cell reads the cover of before the update: cells are independent.
    parallel_xy(land, [&](uint32_t x, uint32_t y) { land.vegetation2(x, y) = new_cover(land, rates, x, y); });
    std::swap(land.vegetation, land.vegetation2);
}

}  // namespace tellon
