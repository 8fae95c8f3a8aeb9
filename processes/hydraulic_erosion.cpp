// Flowing water takes up soil and bedrock where it can carry more than it holds and deposits its
// sediment where it carries too much. Carrying power grows with flux and slope, falls in shallow
// water and under plants.
#include <algorithm>
#include <cmath>

#include "model/constants.hpp"
#include "model/horizon.hpp"
#include "model/water_velocity.hpp"
#include "sweeps/parallel.hpp"
#include "processes/processes.hpp"

namespace tellon {
namespace {

// A slope measure in [0, 1) from the height differences across the cell (spanning two cells).
double get_steepness(const Grid<double>& heightmap, const GridShape::EdgeNeighbors& edges)
{
    const double dx = heightmap[edges.minus_x] - heightmap[edges.plus_x];
    const double dy = heightmap[edges.minus_y] - heightmap[edges.plus_y];
    const double q = dx * dx + dy * dy;
    return std::sqrt(q) / std::sqrt(q + 1.0);
}

double max_erosion_depth(double depth)
{
    if (depth >= WATER_MAX_DEPTH_EROSION) return 1.0;
    if (depth > 0.0 && depth < WATER_MAX_DEPTH_EROSION)
        return 1.0 - (WATER_MAX_DEPTH_EROSION - depth) / WATER_MAX_DEPTH_EROSION;
    return 0.0;
}

// The soil heights of a column's two layers (get_soil_height), kept up to date as the water takes
// material off them, so that each is summed once after every change rather than before and after.
struct LayerHeights {
    double topsoil;
    double subsoil;
};

LayerHeights layer_heights(const Horizon& horizon)
{
    return {get_soil_height(horizon.topsoil), get_soil_height(horizon.subsoil)};
}

// Takes part of the request from one soil layer of the given height, in proportion to the material's
// share of the layer; the rest of the request reaches the layer below only as far as this layer is
// thin. The height becomes the layer's new height.
[[gnu::always_inline]] inline double erode_from_layer(Soil& layer, double& height, double& material,
                                                      double& requested_amount)
{
    const double available = material;
    double amount_remove = std::min(requested_amount, available);
    requested_amount -= amount_remove;
    amount_remove = amount_remove * std::max(available / height, MIN_FRACTION_TO_ERODE);
    material -= amount_remove;
    height = get_soil_height(layer);
    requested_amount = requested_amount * std::max(1.0 - height / LAYER_HEIGHT_TO_BECOME_ERODETHROUGH, 0.0);
    return amount_remove;
}

// The subsoil gives what the topsoil lets through; what the subsoil would let through goes nowhere.
double erode_organic_amount(Horizon& horizon, LayerHeights& heights, double requested_amount)
{
    requested_amount = raised_to_zero(requested_amount);
    double removed = 0.0;
    if (heights.topsoil > 0.0)
        removed += erode_from_layer(horizon.topsoil, heights.topsoil, horizon.topsoil.organic, requested_amount);
    if (heights.subsoil > 0.0 && requested_amount > 0.0)
        removed += erode_from_layer(horizon.subsoil, heights.subsoil, horizon.subsoil.organic, requested_amount);
    return removed;
}

// The tables hold no negative rate and no positive threshold, and a source class never feeds a
// coarser result class: the shortcuts of erode_rocks_amount rely on it.
constexpr bool erosion_tables_have_their_shape()
{
    for (int result = 0; result < 4; ++result) {
        for (int i = 0; i < 4; ++i) {
            if (rock_matrix_linear[i][result] < 0.0 || rock_matrix_constant[i][result] > 0.0) return false;
            if (i < result && (rock_matrix_linear[i][result] != 0.0 || rock_matrix_constant[i][result] != 0.0))
                return false;
        }
        for (int type = 0; type < BEDROCK_TYPE_COUNT; ++type)
            if (bedrock_erodability_linear[type][result] < 0.0 || bedrock_erodability_constant[type][result] > 0.0)
                return false;
    }
    return true;
}
static_assert(erosion_tables_have_their_shape());

// What a residue of requests takes from the first bedrock layer that yields a positive amount of
// sediment of class type_result; a positive amount, or 0 where no layer yields one.
double erode_bedrock(Bedrock* layers, uint32_t layer_count, double requested_residue, int type_result)
{
    for (uint32_t k = 0; k < layer_count; ++k) {
        Bedrock& layer = layers[k];
        if (layer.height <= 0.0) continue;
        double a = bedrock_erodability_linear[layer.type][type_result] * requested_residue +
                   bedrock_erodability_constant[layer.type][type_result];
        if (!(a > 0.0)) continue;
        a = std::min(a, layer.height);
        layer.height -= a;
        return a;
    }
    return 0.0;
}

// Rock material that becomes sediment of class type_result: from every source class of both soil
// layers, and what the layers cannot give from the first bedrock layer that yields a positive amount.
// Source classes before first_source must have zero requests (finer than type_result, under a finite
// carrying power): they change nothing. Inlined where both classes are constants, so that the loop
// over the sources unrolls.
[[gnu::always_inline]] inline double erode_rocks_amount(Horizon& horizon, LayerHeights& heights, double water_info,
                                                        int type_result, int first_source)
{
    double removed = 0.0;
    double requested_residue = 0.0;
#pragma GCC unroll 4
    for (int i = first_source; i < 4; ++i) {
        double requested_amount =
            K_EROSION * raised_to_zero(water_info * rock_matrix_linear[i][type_result] +
                                       rock_matrix_constant[i][type_result]);
        if (horizon.topsoil.rocks[i] > 0.0 && requested_amount > 0.0)
            removed += erode_from_layer(horizon.topsoil, heights.topsoil, horizon.topsoil.rocks[i], requested_amount);
        if (horizon.subsoil.rocks[i] > 0.0 && requested_amount > 0.0)
            removed += erode_from_layer(horizon.subsoil, heights.subsoil, horizon.subsoil.rocks[i], requested_amount);
        requested_residue += requested_amount;
    }
    // Without a positive residue no layer yields a positive amount (no negative rate, no positive
    // threshold), whatever its type.
    if (requested_residue > 0.0) {
        const double taken = erode_bedrock(horizon.bedrock, horizon.layer_count, requested_residue, type_result);
        if (taken > 0.0) removed += taken;
    }
    return removed;
}

// The sediment a cell takes up of every rock class, finest first, and the height its surface loses.
// A finite carrying power (FinitePower) asks nothing of the classes finer than the result class; an
// infinite or NaN one asks NaN of them, which reaches the bedrock through the residue. Both loops
// unroll, so every class is a constant.
template <bool FinitePower>
void erode_rocks(Horizon& horizon, LayerHeights& heights, double water_info, Soil& sediment, double& surface)
{
#pragma GCC unroll 4
    for (int rock = 0; rock < 4; ++rock) {
        const double amount = erode_rocks_amount(horizon, heights, water_info, rock, FinitePower ? rock : 0);
        surface -= amount;
        sediment.rocks[rock] += amount;
    }
}

void erode_cell(Landscape& land, const Rates& rates, uint32_t x, uint32_t y)
{
    const size_t i = land.shape.index(x, y);
    const WaterRef w = land.water[i];
    // The column, the sediment and the surface are worked on as values and written back at the end.
    Horizon horizon = land.terrain[i];
    Soil sediment = w.sediment;
    double surface = land.heightmap[i];
    // The layer list lies apart from the column; it is read once the soil has given what it can.
    __builtin_prefetch(horizon.bedrock);

    const double depth = w.height;
    double average_height = (depth + w.previous) * 0.5;
    if (average_height < 0.05) average_height = 0.05;
    const GridShape::EdgeNeighbors edges = land.shape.edge_neighbors(x, y);
    const double flow_velocity = water_velocity(water_velocity_vector(land.flow, i, edges)) / (average_height * length);
    double steepness = get_steepness(land.heightmap, edges);
    if (steepness < 0.05) steepness = 0.05;
    const double water_info = (1.0 / (1.0 + 0.2 * land.vegetation[i])) *
                              (steepness * (flow_velocity * rates.erosion_constant) * max_erosion_depth(depth));

    LayerHeights heights = layer_heights(horizon);
    const double organic_capacity = water_info * organic_constant;
    if (sediment.organic <= organic_capacity) {
        const double amount =
            erode_organic_amount(horizon, heights, K_EROSION * (organic_capacity - sediment.organic));
        surface -= amount;
        sediment.organic += amount;
    } else {
        const double amount = K_DEPOSITION * (sediment.organic - organic_capacity);
        deposit_soil(horizon, new_soil(amount, 0.0, 0.0, 0.0, 0.0), heights.topsoil);
        heights.subsoil = get_soil_height(horizon.subsoil);
        surface += amount;
        sediment.organic -= amount;
    }

    // Unrolled, every amount of the column stays a value of its own rather than an element of an
    // array in memory.
    if (std::isfinite(water_info))
        erode_rocks<true>(horizon, heights, water_info, sediment, surface);
    else
        erode_rocks<false>(horizon, heights, water_info, sediment, surface);
#pragma GCC unroll 4
    for (int rock = 0; rock < 4; ++rock) {
        const double sediment_capacity =
            raised_to_zero(water_info * rock_matrix_linear[rock][rock] + rock_matrix_constant[rock][rock]);
        if (sediment.rocks[rock] > sediment_capacity) {
            const double amount = K_DEPOSITION * (sediment.rocks[rock] - sediment_capacity);
            deposit_soil(horizon, new_soil_rock(amount, rock), heights.topsoil);
            surface += amount;
            sediment.rocks[rock] -= amount;
        }
    }
    land.terrain[i] = horizon;
    w.sediment = sediment;
    land.heightmap[i] = surface;
}

}  // namespace

void hydraulic_erosion(Landscape& land, const Rates& rates, Team& team)
{
    // A cell reads its edge neighbours' heights (the slope) and changes only its own column.
    wavefront_xy(team, land.shape, [&](uint32_t x, uint32_t y) {
        if (land.water(x, y).height > 0.0) erode_cell(land, rates, x, y);
    });
}

}  // namespace tellon
