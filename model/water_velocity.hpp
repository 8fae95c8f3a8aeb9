// The net water flux through a cell, from the outflow rates of the cell and its edge neighbours.
#pragma once

#include <cmath>

#include "model/grid.hpp"

namespace tellon {

struct FluxVector {
    double x;
    double y;
};

// The net flux through the cell `here`, given its edge neighbours.
inline FluxVector water_velocity_vector(const Grid<PerDirection<double>>& flow, size_t here_cell,
                                        const GridShape::EdgeNeighbors& edges)
{
    const PerDirection<double>& here = flow[here_cell];
    const double left = flow[edges.minus_x][0] - here[2];
    const double right = here[0] - flow[edges.plus_x][2];
    const double bottom = flow[edges.minus_y][1] - here[3];
    const double top = here[1] - flow[edges.plus_y][3];
    return {(left + right) * 0.5, (bottom + top) * 0.5};
}

inline FluxVector water_velocity_vector(uint32_t x, uint32_t y, const Grid<PerDirection<double>>& flow)
{
    const GridShape& shape = flow.shape();
    return water_velocity_vector(flow, shape.index(x, y), shape.edge_neighbors(x, y));
}

inline double water_velocity(const FluxVector& v) { return std::sqrt(v.x * v.x + v.y * v.y); }

inline double water_velocity(uint32_t x, uint32_t y, const Grid<PerDirection<double>>& flow)
{
    return water_velocity(water_velocity_vector(x, y, flow));
}

}  // namespace tellon
