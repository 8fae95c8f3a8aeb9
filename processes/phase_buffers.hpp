// The work buffers of the phases that keep values from one sweep for the next, sized by the caller
// for the landscape's shape (driver/step_workspace.hpp makes them all).
#pragma once

#include <cstdint>
#include <vector>

#include "model/grid.hpp"
#include "model/records.hpp"
#include "model/water_grid.hpp"

namespace tellon {

// The water flow's split of every cell's water, and the rows of new water that wait in the sweep
// that gathers it while the old is still read (processes/water_flow.cpp).
struct FlowBuffers {
    static constexpr uint8_t DRY = 0;        // the cell had no water to send
    static constexpr uint8_t SENDS = 1;      // it sends at its rates
    static constexpr uint8_t SENDS_ALL = 2;  // its rates were cut back to send all it holds

    template <class Between>
    FlowBuffers(GridShape shape, Between between) : split(shape, FlowBuffers::DRY, between)
    {
    }

    // At least `rows` rows of the grid's length, kept for the next steps.
    WaterGrid& held_rows(const GridShape& shape, uint32_t rows)
    {
        if (held_.shape().size_x < rows || held_.shape().size_y != shape.size_y)
            held_ = WaterGrid(GridShape{rows, shape.size_y});
        return held_;
    }

    Grid<uint8_t> split;  // DRY, SENDS or SENDS_ALL, for every cell in this step's flow

private:
    WaterGrid held_;
};

// The parallel lateral erosion: a mark per cell, the walls its flux points at and whether it has
// run, told in the sweep numbered `sweep` (1 to 7, taken in turn; 0 in a new buffer, which no
// sweep takes).
struct LateralBuffers {
    Grid<uint8_t> marks;
    uint8_t sweep = 0;
};

}  // namespace tellon
