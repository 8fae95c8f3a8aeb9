// The work buffers of the phases of a step, apart from the landscape's state: made once for a grid
// shape and reused by every step on grids of that shape.
#pragma once

#include <cstdint>
#include <vector>

#include "model/grid.hpp"
#include "model/records.hpp"
#include "processes/phase_buffers.hpp"
#include "processes/slope_transport.hpp"
#include "sweeps/random_draws.hpp"

namespace tellon {

struct StepWorkspace {
    // Every buffer for grids of `shape`; `between(cells)` is called after each stretch of a grid is
    // filled, so that a caller can look for an interrupt meanwhile.
    template <class Between>
    StepWorkspace(GridShape shape, Between between)
        : flow(shape, between),
          new_vegetation(shape, 0.0, between),
          draws{Grid<uint8_t>(shape, 0, between), std::vector<int32_t>(2 * shape.cells(), 0),
                std::vector<size_t>(size_t(shape.size_x) + 1, 0)},
          lateral{Grid<uint8_t>(shape, 0, between)},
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
