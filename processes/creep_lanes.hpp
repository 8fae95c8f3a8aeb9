// The first pass of downhill creep for several cells of a row at once.
#pragma once

#include <cstdint>

#include "model/landscape.hpp"
#include "processes/lanes.hpp"
#include "processes/slope_transport.hpp"

namespace tellon {

// Records the creep of cells of row x several at a time, exactly as creep_from_cell does, and
// returns which: the cells outside the span are left to the caller.
LaneSpan creep_row_in_lanes(const Landscape& land, const Rates& rates, const OutflowRecorder& recorder, uint32_t x);

}  // namespace tellon
