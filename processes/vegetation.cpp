// Wetness accumulates water depth over time and decays while a cell is dry; plant cover grows on
// organic soil, spreads from the neighbours and dies where the ground stays waterlogged; and under
// the new cover the plants form soil.
#include <cmath>
#include <utility>

#include "model/constants.hpp"
#include "model/horizon.hpp"
#include "sweeps/parallel.hpp"
#include "processes/processes.hpp"
#include "sweeps/random_draws.hpp"
#include "processes/soil_formation.hpp"

namespace tellon {
namespace {

double updated_wetness(double wet, double water_height, double delta_t, double dry_decay)
{
    return water_height > 0.0 ? wet + water_height * delta_t : dry_decay * wet;
}

// Waterlogged ground and soil without organic matter carry no plants.
bool cover_dies(const Landscape& land, size_t i)
{
    const ConstHorizonRef horizon = land.terrain[i];
    return land.wet[i] > 1.0 || horizon.topsoil.organic + horizon.subsoil.organic == 0.0;
}

double rock_conditions(const Soil& sample)
{
    double rocks = 0.0;
    for (int k = 0; k < 4; ++k) rocks += ROCK_VEGETATION_MULIPLITER[k] * sample.rocks[k];
    return rocks;
}

// What the growth reads of a soil sample: its organic amount and its weighted rock amounts.
struct PlantSoil {
    double organic;
    double rocks;
};

// A soil sample amount by amount, so that it stays in registers.
struct Sample {
    double organic, rock0, rock1, rock2, rock3;

    double height() const { return organic + rock0 + rock1 + rock2 + rock3; }
    Soil soil() const { return new_soil(organic, rock0, rock1, rock2, rock3); }
};

// soil_fraction(layer, fraction) amount by amount.
Sample fraction_of(const Soil& layer, double fraction)
{
    if (fraction > 1.0) fraction = 1.0;
    return {layer.organic * fraction, layer.rocks[0] * fraction, layer.rocks[1] * fraction,
            layer.rocks[2] * fraction, layer.rocks[3] * fraction};
}

// The sample scaled down to proportions when it holds more than one unit, as the growth reads it.
// Where its height is finite every amount is finite too, and a rock class with multiplier 0 then adds a
// zero to a sum that starts at +0.0, which changes nothing: only rock class 0 is divided and added.
[[gnu::always_inline]] inline PlantSoil plant_soil(const Sample& sample)
{
    static_assert(ROCK_VEGETATION_MULIPLITER[1] == 0.0 && ROCK_VEGETATION_MULIPLITER[2] == 0.0 &&
                  ROCK_VEGETATION_MULIPLITER[3] == 0.0);
    const double height = sample.height();
    if (!std::isfinite(height)) {
        const Soil scaled = height > 1.0 ? normalized(sample.soil()) : sample.soil();
        return {scaled.organic, rock_conditions(scaled)};
    }
    if (height > 1.0) return {sample.organic / height, 0.0 + ROCK_VEGETATION_MULIPLITER[0] * (sample.rock0 / height)};
    return {sample.organic, 0.0 + ROCK_VEGETATION_MULIPLITER[0] * sample.rock0};
}

// get_soil_sample(horizon, depth) for the plants, given the heights of both layers.
[[gnu::always_inline]] inline PlantSoil plant_sample(const ConstHorizonRef& horizon, double topsoil_height, double subsoil_height, double depth)
{
    if (topsoil_height >= depth) return plant_soil(fraction_of(horizon.topsoil, depth / topsoil_height));
    const Soil top = horizon.topsoil;
    if (subsoil_height <= 0.0) return plant_soil({top.organic, top.rocks[0], top.rocks[1], top.rocks[2], top.rocks[3]});
    const double quotient = (depth - topsoil_height) / subsoil_height;
    const Sample sub = fraction_of(horizon.subsoil, quotient < 1.0 ? quotient : 1.0);
    return plant_soil({top.organic + sub.organic, top.rocks[0] + sub.rock0, top.rocks[1] + sub.rock1,
                       top.rocks[2] + sub.rock2, top.rocks[3] + sub.rock3});
}

// The sum of the cover over the 3 by 3 block around (x, y), wrapped at the edges: -x to +x rows, in
// each -y to +y, from 0.0. Away from the edges the block's rows lie size_y apart around cell i.
double neighbor_vegetation(const Landscape& land, uint32_t x, uint32_t y, size_t i)
{
    const GridShape& shape = land.shape;
    const double* const cover = land.vegetation.data();
    double sum = 0.0;
    if (x > 0 && x + 1 < shape.size_x && y > 0 && y + 1 < shape.size_y) {
        for (const double* row : {cover + i - shape.size_y, cover + i, cover + i + shape.size_y})
            for (int dy = -1; dy <= 1; ++dy) sum += row[dy];
        return sum;
    }
    const uint32_t columns[3] = {GridShape::wrap(int64_t(y) - 1, shape.size_y), y,
                                 GridShape::wrap(int64_t(y) + 1, shape.size_y)};
    for (int32_t si = -1; si <= 1; ++si) {
        const double* row = cover + shape.index(GridShape::wrap(int64_t(x) + si, shape.size_x), 0);
        for (const uint32_t column : columns) sum += row[column];
    }
    return sum;
}

// The new cover of a cell that can carry plants, for its random factor r.
double new_cover(const Landscape& land, const Rates& rates, uint32_t x, uint32_t y, size_t i, double r)
{
    const ConstHorizonRef horizon = land.terrain[i];
    const double v = land.vegetation[i];
    const double neighbors = neighbor_vegetation(land, x, y, i);
    const double topsoil_height = get_soil_height(horizon.topsoil);
    const double subsoil_height = get_soil_height(horizon.subsoil);
    const PlantSoil shallow = plant_sample(horizon, topsoil_height, subsoil_height, 0.25);
    const PlantSoil deep = plant_sample(horizon, topsoil_height, subsoil_height, 2.0);
    double soil_conditions = (shallow.organic * ORGANIC_VEGETATION_MULIPLITER + shallow.rocks) * (1.0 - v) +
                             (ORGANIC_VEGETATION_MULIPLITER * deep.organic + deep.rocks) * v - rates.vegetation_base;
    soil_conditions =
        (soil_conditions - 0.8 * v + neighbors * NEIGHBOR_VEGETATION_MULTIPLIER) *
            (r * rates.delta_t * rates.vegetation_spread_speed) +
        v;
    if (soil_conditions > 0.0) return soil_conditions > 1.0 ? 1.0 : soil_conditions;
    return 0.0;
}

}  // namespace

// One sweep updates a cell's wetness, then (where it can carry plants) draws its random factor in
// sweep order and computes its new cover, and forms soil in its column under that cover. Every cell
// reads the cover of before the update, and only its own wetness and column: cells are independent
// but for the order of the draws, and soil formation sees the new cover of the whole grid.
void wetness_and_vegetation(Landscape& land, const Rates& rates, Grid<double>& new_vegetation, DrawBuffers& draws,
                            Team& team)
{
    const double dry_decay = std::pow(0.5, rates.delta_t);
    const auto grows = [&](size_t i, int) {
        land.wet[i] = updated_wetness(land.wet[i], land.water[i].height, rates.delta_t, dry_decay);
        return !cover_dies(land, i);
    };
    const auto cover = [&](uint32_t x, uint32_t y, size_t i, uint8_t slots, const double* draws) {
        const double v = slots ? new_cover(land, rates, x, y, i, draws[0]) : 0.0;
        new_vegetation[i] = v;
        if (v > 0.0) {
            Horizon column = land.terrain[i];
            form_soil(column, v, rates);
            land.terrain[i] = column;
        }
    };
    sweep_with_draws<1>(land.shape, draws, team, 0.0, 1.0, grows, cover);
    std::swap(land.vegetation, new_vegetation);
}

}  // namespace tellon
