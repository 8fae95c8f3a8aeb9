// The work buffers of the phases that keep values from one sweep for the next, sized by the caller
// for the landscape's shape (driver/step_workspace.hpp makes them all).
#pragma once

#include <cstdint>
#include <vector>

#include "model/grid.hpp"
#include "model/records.hpp"
#include "model/water_grid.hpp"

namespace tellon {

// What a wet cell sends towards each of its four neighbours in this step's flow, per direction: the
// share of its water (capped at 1) and the speed the parcel gains, delta_t times the acceleration.
struct OutgoingParcels {
    double share[4];
    double speed_gain[4];
};

// The water flow's split of every cell's water, and the new water it gathers.
struct FlowBuffers {
    Grid<uint8_t> sends_water;      // the cell had water to split into parcels in this step's flow
    Grid<double> water_kept;        // the share of a cell's water that stays in it during the flow
    Grid<OutgoingParcels> parcels;  // the parcels a cell that sends water splits off during the flow
    WaterGrid arrived;              // the new water, which then changes places with the state's
};

// The parallel lateral erosion: a mark per cell, the walls its flux points at and whether it has
// run, told in the sweep numbered `sweep` (1 to 7, taken in turn; 0 in a new buffer, which no
// sweep takes).
struct LateralBuffers {
    Grid<uint8_t> marks;
    uint8_t sweep = 0;
};

}  // namespace tellon
