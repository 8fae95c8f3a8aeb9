// The work buffers of the phases of a step, apart from the landscape's state: made once for a grid
// shape and reused by every step on grids of that shape.
#pragma once

#include <cstdint>
#include <vector>

#include "model/grid.hpp"
#include "model/records.hpp"
#include "processes/slope_transport.hpp"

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
    Grid<Water> arrived;            // the new water, which then changes places with the state's
};

// The random factors of a sweep, in sweep order, and the generator they come from.
struct DrawBuffers {
    Grid<uint8_t> slots;                // which random factors each cell takes in a sweep, a bit each
    std::vector<int32_t> values;        // their values of rand, two per cell at most
    std::vector<size_t> row_starts;     // where each row's values start among them
    // The random generator's buffer the draws advance (the 32 words of a buffer of glibc's default
    // kind); null: the one installed in the C library.
    int32_t* random_state = nullptr;
};

// The parallel lateral erosion: the walls each wet cell's flux points at (a bit per direction), the
// cells that have run, and how far the thread of each block of rows has come.
struct LateralBuffers {
    Grid<uint8_t> reach;
    Grid<uint8_t> done;
    std::vector<uint32_t> blocks_passed;
};

struct StepWorkspace {
    // Every buffer for grids of `shape`; `between(cells)` is called after each stretch of a grid is
    // filled, so that a caller can look for an interrupt meanwhile.
    template <class Between>
    StepWorkspace(GridShape shape, Between between)
        : flow{Grid<uint8_t>(shape, 0, between), Grid<double>(shape, 0.0, between),
               Grid<OutgoingParcels>(shape, OutgoingParcels{}, between), Grid<Water>(shape, EMPTY_WATER, between)},
          new_vegetation(shape, 0.0, between),
          draws{Grid<uint8_t>(shape, 0, between), std::vector<int32_t>(2 * shape.cells(), 0),
                std::vector<size_t>(size_t(shape.size_x) + 1, 0)},
          lateral{Grid<uint8_t>(shape, 0, between), Grid<uint8_t>(shape, 0, between), {}},
          slopes(shape)
    {
    }
    explicit StepWorkspace(GridShape shape) : StepWorkspace(shape, [](size_t) {}) {}

    FlowBuffers flow;
    Grid<double> new_vegetation;  // the vegetation update's new cover, which then changes places with the state's
    DrawBuffers draws;
    LateralBuffers lateral;
    std::vector<double> sediment_rows;  // rows the sediment stage keeps as they were, sized by it
    SlopeTransport slopes;              // the two-pass transport of creep and slides
};

}  // namespace tellon
