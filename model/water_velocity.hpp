// The net water flux through a cell, from the outflow rates of the cell and its edge neighbours.
#pragma once

#include <cmath>

#include "model/grid.hpp"

namespace tellon {

struct FluxVector {
    double x;
    double y;
};

inline FluxVector water_velocity_vector(uint32_t x, uint32_t y, const Grid<PerDirection<double>>& flow)
{
    const GridShape& shape = flow.shape();
    const PerDirection<double>& here = flow[shape.index(x, y)];
    const double left = flow[shape.neighbor(x, y, -1, 0)][0] - here[2];
    const double right = here[0] - flow[shape.neighbor(x, y, 1, 0)][2];
    const double bottom = flow[shape.neighbor(x, y, 0, -1)][1] - here[3];
    const double top = here[1] - flow[shape.neighbor(x, y, 0, 1)][3];
    return {(left + right) * 0.5, (bottom + top) * 0.5};
}

inline double water_velocity(uint32_t x, uint32_t y, const Grid<PerDirection<double>>& flow)
{
    const FluxVector v = water_velocity_vector(x, y, flow);
    return std::sqrt(v.x * v.x + v.y * v.y);
}

}  // namespace tellon
