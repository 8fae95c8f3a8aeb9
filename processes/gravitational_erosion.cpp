// Material steeper than its angle of repose slides: soil to every too-steep neighbour, and on bare
// cells rock breaks off and falls as loose material. Sliding material buries the plant cover.
#include <algorithm>

#include "model/constants.hpp"
#include "model/horizon.hpp"
#include "processes/lanes.hpp"
#include "processes/processes.hpp"
#include "sweeps/random_draws.hpp"

// Vector values pass only between functions that are always inlined (processes/lanes.hpp).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tellon {
namespace {

// The layers of the columns (x, y) .. (x, y + L::count - 1), one in each lane, and the layer that
// slides in each: the topsoil, or the subsoil where the topsoil is empty.
template <class L>
struct SlidingLayers {
    typename L::Soils topsoil;
    typename L::Soils subsoil;
    typename L::Soils soil;         // the sliding layer
    typename L::Values height;      // of the sliding layer: soil can slide where it is above 0
    typename L::Mask bare;          // no soil at all: rock can fall
};

template <class L>
TELLON_LANES_INLINE SlidingLayers<L> sliding_layers(const ConstHorizonRef& columns)
{
    const auto [topsoil, subsoil] = L::load_soil_layers(columns);
    const typename L::Values topsoil_height = L::heights(topsoil), subsoil_height = L::heights(subsoil);
    const typename L::Mask on_topsoil = topsoil_height > 0.0;
    return {topsoil, subsoil, L::select(on_topsoil, topsoil, subsoil),
            on_topsoil ? topsoil_height : subsoil_height, topsoil_height + subsoil_height <= 0.0};
}

// Each cell takes one random factor per branch it runs, in sweep order: slot 0 for the soil slide,
// slot 1 for the rock fall. Drawing them up front keeps that order while the cells are then
// visited in any order.
void draw_slide_factors(const Landscape& land, DrawBuffers& buffers, Team& team, double* draws)
{
    const auto takes = [&](size_t i, int slot) {
        const SlidingLayers<Lanes<1>> layers = sliding_layers<Lanes<1>>(land.terrain[i]);
        return slot == 0 ? layers.height > 0.0 : layers.bare;
    };
    draw_in_sweep_order<2>(land.shape, buffers, team, 0.9, 1.0, takes, draws);
}

// The talus slope of each mixture, as get_soil_talus takes it.
template <class L>
TELLON_LANES_INLINE typename L::Values soil_taluses(const typename L::Soils& soil, typename L::Values vegetation)
{
    using Values = typename L::Values;
    const Values height = L::heights(soil);
    const typename L::Mask empty = height == 0.0;
    const Values zero = L::splat(0.0);
    typename L::Soils share;
    share.organic = empty ? zero : soil.organic / height;
    for (int r = 0; r < 4; ++r) share.rocks[r] = empty ? zero : soil.rocks[r] / height;
    const Values talus = 1.25 * share.organic + 0.7 * share.rocks[0] + 0.8 * share.rocks[1] + share.rocks[2] +
                         share.rocks[3];
    return L::heights(share) <= 0.0 ? L::splat(infinity) : talus * (0.2 * vegetation + 1.0);
}

// Records the soil slides of the cells (x, y..) where `slides` is set, those with soil that can
// slide: from the sliding layer, half the largest drop to a neighbour steeper than the talus slope
// (not strictly) times the cell's random factor, at most the whole layer, shared out over those
// neighbours in proportion to their drops. The other cells send nothing (what their lanes compute
// is not kept).
template <class L>
TELLON_LANES_INLINE void slide_soil_cells(const Landscape& land, const RowRecord& record, const double* draws,
                                          const NeighborRows& rows, uint32_t y, const SlidingLayers<L>& layers,
                                          typename L::Mask slides)
{
    using Values = typename L::Values;
    using Mask = typename L::Mask;
    const size_t first = rows.cell(y);

    const Values vegetation = L::load(&land.vegetation[first]);
    const Values topsoil_talus = soil_taluses<L>(layers.topsoil, vegetation);
    const Values subsoil_talus = 1.25 * soil_taluses<L>(layers.subsoil, vegetation);
    const Values talus = subsoil_talus < topsoil_talus ? subsoil_talus : topsoil_talus;

    const Values here = L::load(&land.heightmap[first]);
    const Values zero = L::splat(0.0);
    Values delta_height[8];
    Values max_delta = zero, delta_h_sum = zero;
    for (int k = 0; k < 8; ++k) {
        const NeighborOffset& n = EIGHT_NEIGHBORS[k];
        const Values delta = here - L::load(&land.heightmap[rows.template neighbor<L::count>(n, y)]);
        const Mask steep = delta / n.distance >= talus;
        delta_height[k] = steep ? delta : zero;
        max_delta = steep & (max_delta < delta) ? delta : max_delta;
        // Adding +0.0 where the neighbour is not steep leaves the sum as it is (never -0.0).
        delta_h_sum += delta_height[k];
    }

    const Values draw = L::each([&](int l) { return draws[2 * (first + l)]; });
    Values to_distribute = max_delta * 0.5 * draw;
    to_distribute = layers.height < to_distribute ? layers.height : to_distribute;
    const Values fraction = to_distribute / layers.height;
    const Mask sends = slides & (delta_h_sum > 0.0);

    L::store(record.height + y, slides ? to_distribute : zero);
    L::store_bytes(record.sending + y, sends, SENDS_SOIL);  // SENDS_NOTHING elsewhere
    // No gather reads the source and the parts of a cell that sends nothing.
    if (!L::any(sends)) return;
    L::store_streams(record.source, y, layers.soil);
    for (int k = 0; k < 8; ++k) L::store(record.part[k] + y, delta_height[k] * fraction / delta_h_sum);
}

// Height differences to the neighbours whose slope reaches the talus slope (not strictly).
struct SteepNeighbors {
    double delta_height[9] = {};
    double max_delta = 0.0;
    double delta_h_sum = 0.0;
};

SteepNeighbors find_steep_neighbors(const Landscape& land, uint32_t x, uint32_t y, double talus)
{
    const GridShape& shape = land.shape;
    const double here = land.heightmap[shape.index(x, y)];
    SteepNeighbors steep;
    for (const NeighborOffset& n : EIGHT_NEIGHBORS) {
        const double delta = here - land.heightmap[shape.neighbor(x, y, n.si, n.sj)];
        if (delta / n.distance >= talus) {
            steep.delta_height[n.slot] = delta;
            steep.max_delta = std::max(steep.max_delta, delta);
            steep.delta_h_sum += delta;
        }
    }
    return steep;
}

// The talus slope of bare rock: the smallest over every layer that has rock left.
double bedrock_talus(const ConstHorizonRef& horizon)
{
    double talus = infinity;
    for (uint32_t k = 0; k < horizon.layer_count; ++k) {
        const Bedrock& layer = horizon.bedrock[k];
        if (layer.height > 0.0 && bedrock_taluses[layer.type] < talus) talus = bedrock_taluses[layer.type];
    }
    return talus;
}

void fall_rock(const Landscape& land, const RowRecord& record, uint32_t x, uint32_t y, double draw)
{
    const ConstHorizonRef horizon = land.terrain(x, y);
    const int32_t index = first_positive_layer(horizon);
    // A column with no rock left has nothing to break off.
    if (index < 0) return;
    const Bedrock& layer = horizon.bedrock[index];
    const SteepNeighbors steep = find_steep_neighbors(land, x, y, bedrock_talus(horizon));
    const double to_distribute = std::min(steep.max_delta * 0.5 * draw, layer.height);
    record.set_outflow(y, to_distribute);
    if (steep.delta_h_sum > 0.0) {
        record.send_rock(y, layer.type, [&](const NeighborOffset& n) {
            return steep.delta_height[n.slot] * to_distribute / steep.delta_h_sum;
        });
    }
}

// The slides of the cells (x, y..): the soil slides of those with soil that can slide, side by
// side, then the rock fall of each bare one.
template <class L>
TELLON_LANES_INLINE void slide_cells(const Landscape& land, const RowRecord& record, const double* draws,
                                     const NeighborRows& rows, uint32_t x, uint32_t y)
{
    const size_t first = rows.cell(y);
    const SlidingLayers<L> layers = sliding_layers<L>(land.terrain[first]);
    slide_soil_cells<L>(land, record, draws, rows, y, layers, layers.height > 0.0);
    if (!L::any(layers.bare)) return;
    for (int l = 0; l < L::count; ++l)
        if (L::set(layers.bare, l)) fall_rock(land, record, x, y + l, draws[2 * (first + l) + 1]);
}

struct SlideRow {
    template <class L>
    static TELLON_LANES_INLINE void row(const Landscape& land, const RowRecord& record, const double* const& draws,
                                        const uint32_t& x)
    {
        const NeighborRows rows(land.shape, x);
        for_row_groups<L>(land.shape.size_y, [&]<class G>(uint32_t y) __attribute__((always_inline)) {
            slide_cells<G>(land, record, draws, rows, x, y);
        });
    }
};

}  // namespace

void gravitational_erosion(Landscape& land, SlopeTransport& transport, DrawBuffers& draws, Team& team)
{
    draw_slide_factors(land, draws, team, transport.slide_draws.data());
    const double* const factors = transport.slide_draws.data();
    transport.run(land, &land.vegetation, team, [&](uint32_t x, const RowRecord& record) {
        row_in_lanes<SlideRow>(land, record, factors, x);
    });
}

}  // namespace tellon
