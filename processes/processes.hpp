// The phases of one time step, in the order the step driver runs them.
#pragma once

#include <vector>

#include "model/grid.hpp"
#include "model/landscape.hpp"
#include "processes/phase_buffers.hpp"
#include "processes/slope_transport.hpp"
#include "sweeps/parallel.hpp"
#include "sweeps/random_draws.hpp"

namespace tellon {

// Each phase runs its sweeps on `team` and works in the buffers it is given.
void downhill_creep(Landscape& land, const Rates& rates, SlopeTransport& transport, Team& team);
void gravitational_erosion(Landscape& land, SlopeTransport& transport, DrawBuffers& draws, Team& team);
void water_flow(Landscape& land, const Rates& rates, FlowBuffers& buffers, Team& team);
void hydraulic_erosion(Landscape& land, const Rates& rates, Team& team);
void lateral_erosion(Landscape& land, const Rates& rates, LateralBuffers& buffers, Team& team);
void regolith_and_sediment(Landscape& land, const Rates& rates, std::vector<double>& sediment_rows, Team& team);
// Also the soil formation under the new plant cover, cell by cell in the same sweep.
void wetness_and_vegetation(Landscape& land, const Rates& rates, Grid<double>& new_vegetation, DrawBuffers& draws,
                            Team& team);

}  // namespace tellon
