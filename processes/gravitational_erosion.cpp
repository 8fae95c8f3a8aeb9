// Material steeper than its angle of repose slides: soil to every too-steep neighbour, and on bare
// cells rock breaks off and falls as loose material. Sliding material buries the plant cover.
#include <algorithm>

#include "model/constants.hpp"
#include "model/horizon.hpp"
#include "sweeps/parallel.hpp"
#include "processes/processes.hpp"
#include "sweeps/random_draws.hpp"
#include "processes/slide_lanes.hpp"

namespace tellon {
namespace {

// The layer that slides: the topsoil, or the subsoil where the topsoil is empty.
const Soil& sliding_layer(const Horizon& horizon)
{
    return get_soil_height(horizon.topsoil) > 0.0 ? horizon.topsoil : horizon.subsoil;
}

bool soil_can_slide(const Horizon& horizon) { return get_soil_height(sliding_layer(horizon)) > 0.0; }

bool is_bare(const Horizon& horizon)
{
    return get_soil_height(horizon.topsoil) + get_soil_height(horizon.subsoil) <= 0.0;
}

// Each cell takes one random factor per branch it runs, in sweep order: slot 0 for the soil slide,
// slot 1 for the rock fall. Drawing them up front keeps that order while the cells are then
// visited in any order.
void draw_slide_factors(const Landscape& land, DrawBuffers& buffers, Team& team, std::vector<double>& draws)
{
    const auto takes = [&](size_t i, int slot) {
        const Horizon& horizon = land.terrain.cells[i];
        return slot == 0 ? soil_can_slide(horizon) : is_bare(horizon);
    };
    draw_in_sweep_order<2>(land.shape, buffers, team, 0.9, 1.0, takes, draws.data());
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

void slide_soil(const Landscape& land, SlopeTransport& transport, uint32_t x, uint32_t y, double draw)
{
    const size_t i = land.shape.index(x, y);
    const Horizon& horizon = land.terrain.cells[i];
    const double vegetation = land.vegetation[i];
    const double talus = std::min(get_soil_talus(horizon.topsoil, vegetation),
                                  1.25 * get_soil_talus(horizon.subsoil, vegetation));
    const Soil& soil = sliding_layer(horizon);
    const double soil_height = get_soil_height(soil);

    const SteepNeighbors steep = find_steep_neighbors(land, x, y, talus);
    const double to_distribute = std::min(steep.max_delta * 0.5 * draw, soil_height);
    transport.set_outflow(i, to_distribute);
    if (steep.delta_h_sum > 0.0) {
        const double fraction = to_distribute / soil_height;
        transport.send_soil(i, soil, [&](const NeighborOffset& n) {
            return steep.delta_height[n.slot] * fraction / steep.delta_h_sum;  // the height fraction
        });
    }
}

// The talus slope of bare rock: the smallest over every layer that has rock left.
double bedrock_talus(const Horizon& horizon)
{
    double talus = infinity;
    for (uint32_t k = 0; k < horizon.layer_count; ++k) {
        const Bedrock& layer = horizon.bedrock[k];
        if (layer.height > 0.0 && bedrock_taluses[layer.type] < talus) talus = bedrock_taluses[layer.type];
    }
    return talus;
}

void fall_rock(const Landscape& land, SlopeTransport& transport, uint32_t x, uint32_t y, double draw)
{
    const size_t i = land.shape.index(x, y);
    const Horizon& horizon = land.terrain.cells[i];
    const int32_t index = first_positive_layer(horizon);
    // A column with no rock left has nothing to break off.
    if (index < 0) return;
    const Bedrock& layer = horizon.bedrock[index];
    const SteepNeighbors steep = find_steep_neighbors(land, x, y, bedrock_talus(horizon));
    const double to_distribute = std::min(steep.max_delta * 0.5 * draw, layer.height);
    transport.set_outflow(i, to_distribute);
    if (steep.delta_h_sum > 0.0) {
        transport.send_rock(i, layer.type, [&](const NeighborOffset& n) {
            return steep.delta_height[n.slot] * to_distribute / steep.delta_h_sum;
        });
    }
}

void slide_from_cell(Landscape& land, SlopeTransport& transport, uint32_t x, uint32_t y)
{
    const size_t i = land.shape.index(x, y);
    const Horizon& horizon = land.terrain.cells[i];
    transport.clear(i);
    if (soil_can_slide(horizon)) slide_soil(land, transport, x, y, transport.slide_draws[2 * i]);
    if (is_bare(horizon)) fall_rock(land, transport, x, y, transport.slide_draws[2 * i + 1]);
}

}  // namespace

void gravitational_erosion(Landscape& land, SlopeTransport& transport, DrawBuffers& draws, Team& team)
{
    draw_slide_factors(land, draws, team, transport.slide_draws);
    const OutflowRecorder recorder = transport.recorder();
    parallel_rows(team, land.shape, [&](uint32_t x) {
        auto one_by_one = [&](uint32_t y) { slide_from_cell(land, transport, x, y); };
        const LaneSpan lanes = slide_row_in_lanes(land, recorder, transport.slide_draws.data(), x, one_by_one);
        for_cells_outside(lanes, land.shape.size_y, one_by_one);
    });
    transport.gather(land, &land.vegetation, team);
}

}  // namespace tellon
