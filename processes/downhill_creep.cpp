// Soil creeps towards lower neighbours with a flux that rises steeply near the critical slope and
// grows with the organic share of the creeping layer.
#include <algorithm>

#include "model/constants.hpp"
#include "model/horizon.hpp"
#include "processes/creep_lanes.hpp"
#include "sweeps/parallel.hpp"
#include "processes/processes.hpp"

namespace tellon {
namespace {

void creep_from_cell(Landscape& land, const Rates& rates, SlopeTransport& transport, uint32_t x, uint32_t y)
{
    const GridShape& shape = land.shape;
    const size_t i = shape.index(x, y);
    transport.clear(i);

    const Horizon& horizon = land.terrain.cells[i];
    Soil soil;
    if (get_soil_height(horizon.topsoil) > 0.0)
        soil = horizon.topsoil;
    else if (get_soil_height(horizon.subsoil) > 0.0)
        soil = horizon.subsoil;
    else
        return;
    const double h = get_soil_height(soil);

    double total_quantity = 0.0;
    double neighbors_quantity[9] = {};
    for (const NeighborOffset& n : EIGHT_NEIGHBORS) {
        double slope = land.heightmap[i] - land.heightmap[shape.neighbor(x, y, n.si, n.sj)];
        if (slope > 0.0) {
            slope = slope / n.distance;
            const double ratio = slope / critical_slope;
            const double denominator = std::max(1.0 - ratio * ratio, MAX_CREEP_DENOMINATOR);
            const double q = slope * rates.downhill_creep_constant / denominator;
            neighbors_quantity[n.slot] = q;
            total_quantity += q;
        }
    }

    const double to_distribute = std::min(rates.delta_t * 0.5 * total_quantity * soil.organic / h, h);
    const double fraction = to_distribute / h;
    transport.set_outflow(i, to_distribute);
    if (to_distribute > 0.0) {
        transport.send_soil(i, soil, [&](const NeighborOffset& n) {
            return neighbors_quantity[n.slot] * fraction / total_quantity;  // the height fraction
        });
    }
}

}  // namespace

void downhill_creep(Landscape& land, const Rates& rates, SlopeTransport& transport, Team& team)
{
    // The first pass reads the state at the start of the process only: cells are independent.
    const OutflowRecorder recorder = transport.recorder();
    parallel_rows(team, land.shape, [&](uint32_t x) {
        const LaneSpan lanes = creep_row_in_lanes(land, rates, recorder, x);
        for_cells_outside(lanes, land.shape.size_y, [&](uint32_t y) { creep_from_cell(land, rates, transport, x, y); });
    });
    transport.gather(land, nullptr, team);
}

}  // namespace tellon
