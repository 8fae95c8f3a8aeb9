// The gather pass of the slope transport for four cells of a row at once.
#pragma once

#include <cstdint>

#include "model/landscape.hpp"
#include "processes/lanes.hpp"
#include "processes/slope_transport.hpp"

namespace tellon {

// What the first pass recorded: the height leaving each cell, what it sends (a Sending), and the
// sources and parts of the mixtures.
struct RecordedOutflows {
    const double* height;
    const uint8_t* sending;
    SentStreams sent;
};

// Gathers cells of row x several at a time, exactly as the cell-by-cell gather does, and returns
// which: the cells outside the span are left to the caller. With a vegetation grid, cover is lost
// wherever material left or arrived.
LaneSpan gather_row_in_lanes(const RecordedOutflows& outflows, Landscape& land, double* vegetation, uint32_t x);

}  // namespace tellon
