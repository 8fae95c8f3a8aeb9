#include "processes/slope_transport.hpp"

#include "model/horizon.hpp"
#include "processes/parallel.hpp"

namespace tellon {

SlopeTransport::SlopeTransport(GridShape shape)
    : slide_draws(2 * shape.cells(), 0.0),
      shape_(shape),
      heightmap2_(shape.cells(), 0.0),
      sends_(shape.cells(), 0),
      soil_flow_(shape.cells() * 9, EMPTY_SOIL)
{
}

void SlopeTransport::gather(Landscape& land, Grid<double>* vegetation) const
{
    // Each cell changes only its own column, so the cells are independent.
    parallel_xy(land, [&](uint32_t x, uint32_t y) {
        const size_t i = shape_.index(x, y);
        Horizon& horizon = land.terrain.cells[i];
        const double outflow = heightmap2_[i];
        remove_soil(horizon, outflow);
        land.heightmap[i] -= outflow;
        if (vegetation && outflow > 0.0) (*vegetation)[i] = 0.0;
        for (const NeighborOffset& n : EIGHT_NEIGHBORS) {
            // What the neighbour at (si, sj) sent towards this cell; most neighbours send nothing.
            const size_t from = shape_.neighbor(x, y, n.si, n.sj);
            if (!sends_[from]) {
                deposit_nothing(horizon);
                land.heightmap[i] += 0.0;
                continue;
            }
            const Soil& soil = soil_flow_[from * 9 + (8 - n.slot)];
            deposit_soil(horizon, soil);
            const double arrived = get_soil_height(soil);
            land.heightmap[i] += arrived;
            if (vegetation && arrived > 0.0) (*vegetation)[i] = 0.0;
        }
    });
}

}  // namespace tellon
