// The complete state one call of erode advances, and the rates of the call.
#pragma once

#include <cstdint>
#include <vector>

#include "model/grid.hpp"
#include "model/records.hpp"
#include "model/terrain.hpp"
#include "model/water_grid.hpp"

namespace tellon {

struct Rates {
    uint32_t steps = 0;
    double delta_t = 0;
    double erosion_constant = 0;
    double max_penetration_depth = 0;
    double inertial_erosion_constant = 0;
    double downhill_creep_constant = 0;
    double vegetation_spread_speed = 0;
    double vegetation_base = 0;
    double organification_speed = 0;
    double soilification_speed = 0;
    bool is_river = false;
    double source_height = 0;
};

// The state of the landscape: its grids, and nothing a step only works with.
struct Landscape {
    GridShape shape;
    WaterGrid water;
    Terrain terrain;
    Grid<double> heightmap;
    Grid<PerDirection<double>> flow;
    Grid<double> wet;
    Grid<double> vegetation;
};

}  // namespace tellon
