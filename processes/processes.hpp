// The phases of one time step, in the order the step driver runs them.
#pragma once

#include "model/landscape.hpp"
#include "processes/slope_transport.hpp"

namespace tellon {

void downhill_creep(Landscape& land, const Rates& rates, SlopeTransport& transport);
void gravitational_erosion(Landscape& land, SlopeTransport& transport);
void water_flow(Landscape& land, const Rates& rates);
void hydraulic_erosion(Landscape& land, const Rates& rates);
void lateral_erosion(Landscape& land, const Rates& rates);
void regolith_and_sediment(Landscape& land, const Rates& rates);
// Also the soil formation under the new plant cover, cell by cell in the same sweep.
void wetness_and_vegetation(Landscape& land, const Rates& rates);

}  // namespace tellon
