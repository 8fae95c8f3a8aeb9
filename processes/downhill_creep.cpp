// Soil creeps towards lower neighbours with a flux that rises steeply near the critical slope and
// grows with the organic share of the creeping layer.
#include "model/constants.hpp"
#include "processes/lanes.hpp"
#include "processes/processes.hpp"

// Vector values pass only between functions that are always inlined (processes/lanes.hpp).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tellon {
namespace {

// Records the creep of the cells (x, y) .. (x, y + L::count - 1), one in each lane: what leaves
// each, and the part of it that goes to each lower neighbour.
template <class L>
TELLON_LANES_INLINE void creep_cells(const Landscape& land, const Rates& rates, const RowRecord& record,
                                     const NeighborRows& rows, uint32_t y)
{
    using Values = typename L::Values;
    using Mask = typename L::Mask;
    const size_t first = rows.cell(y);

    // The creeping layer: the topsoil, or the subsoil where the topsoil is empty, or none.
    const auto [topsoil, subsoil] = L::load_soil_layers(land.terrain[first]);
    const Values topsoil_height = L::heights(topsoil), subsoil_height = L::heights(subsoil);
    const Mask on_topsoil = topsoil_height > 0.0;
    const Mask has_soil = on_topsoil | (subsoil_height > 0.0);
    const typename L::Soils soil = L::select(on_topsoil, topsoil, subsoil);
    const Values h = on_topsoil ? topsoil_height : subsoil_height;

    const Values here = L::load(&land.heightmap[first]);
    const Values zero = L::splat(0.0);
    Values total_quantity = zero;
    Values neighbors_quantity[8];
    for (int k = 0; k < 8; ++k) {
        const NeighborOffset& n = EIGHT_NEIGHBORS[k];
        Values slope = here - L::load(&land.heightmap[rows.template neighbor<L::count>(n, y)]);
        const Mask downhill = slope > 0.0;
        slope = slope / n.distance;
        const Values ratio = slope / critical_slope;
        Values denominator = 1.0 - ratio * ratio;
        denominator = denominator < MAX_CREEP_DENOMINATOR ? L::splat(MAX_CREEP_DENOMINATOR) : denominator;
        const Values q = slope * rates.downhill_creep_constant / denominator;
        // Adding +0.0 where nothing flows leaves the sum as it is: it starts at +0.0 and is never -0.0.
        neighbors_quantity[k] = downhill ? q : zero;
        total_quantity += neighbors_quantity[k];
    }

    Values to_distribute = rates.delta_t * 0.5 * total_quantity * soil.organic / h;
    to_distribute = h < to_distribute ? h : to_distribute;
    const Values fraction = to_distribute / h;
    const Mask sends = has_soil & (to_distribute > 0.0);

    L::store(record.height + y, has_soil ? to_distribute : zero);
    L::store_bytes(record.sending + y, sends, SENDS_SOIL);  // SENDS_NOTHING elsewhere
    // No gather reads the source and the parts of a cell that sends nothing.
    if (!L::any(sends)) return;
    L::store_streams(record.source, y, soil);
    for (int k = 0; k < 8; ++k) L::store(record.part[k] + y, neighbors_quantity[k] * fraction / total_quantity);
}

struct CreepRow {
    template <class L>
    static TELLON_LANES_INLINE void row(const Landscape& land, const Rates& rates, const RowRecord& record,
                                        const uint32_t& x)
    {
        const NeighborRows rows(land.shape, x);
        for_row_groups<L>(land.shape.size_y, [&]<class G>(uint32_t y) __attribute__((always_inline)) {
            creep_cells<G>(land, rates, record, rows, y);
        });
    }
};

}  // namespace

void downhill_creep(Landscape& land, const Rates& rates, SlopeTransport& transport, Team& team)
{
    // The first pass reads the state at the start of the process only: cells are independent.
    transport.run(land, nullptr, team, [&](uint32_t x, const RowRecord& record) {
        row_in_lanes<CreepRow>(land, rates, record, x);
    });
}

}  // namespace tellon
