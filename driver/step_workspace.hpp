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
    // filled, so that a caller can look for an interrupt meanwhile. The buffers that every sweep writes
    // before it reads them are not filled here, so that their pages are first touched on the step's
    // thread team, by the threads that sweep them, and not all on the calling thread at every call:
    // - new_vegetation: the vegetation sweep sets every cell, then it changes places with the state's.
    // - draws: slots and values are written in the same sweep before they are read, values only as
    //   far as the sweep's count; the one-thread sweep uses neither.
    // - slopes: the slides' random factors, each read only where the same step drew it.
    // Lateral erosion's marks are read as the sweep before left them, so they start at 0, no sweep's
    // number; the flow's buffers are made as FlowBuffers makes them.
    template <class Between>
    StepWorkspace(GridShape shape, Between between)
        : flow(shape, between),
          new_vegetation(shape, Unfilled{}),
          draws{Grid<uint8_t>(shape, Unfilled{}), decltype(draws.values)(2 * shape.cells()),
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
