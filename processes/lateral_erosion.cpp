// Water running against a neighbour whose surface rises above the bottom of the water column
// scrapes that neighbour's topsoil and subsoil walls and is slowed by the part the wall blocks.
#include <algorithm>
#include <cstdlib>

#include "model/constants.hpp"
#include "model/water_velocity.hpp"
#include "processes/processes.hpp"

namespace tellon {
namespace {

double erode_amount_only_from(double& material, double requested_amount)
{
    requested_amount = raised_to_zero(requested_amount);
    const double amount_remove = std::min(requested_amount, material);
    material -= amount_remove;
    return amount_remove;
}

double erode_organic_amount_only_from(Soil& soil, double requested_amount)
{
    return erode_amount_only_from(soil.organic, requested_amount);
}

double erode_rocks_amount_only_from(Soil& soil, double requested_amount, int index)
{
    return erode_amount_only_from(soil.rocks[index], requested_amount);
}

// The wetted height of a wall between height_bottom and height_top, times the cell side.
double contact_area(double height_top, double height_bottom, double water_top, double water_bottom)
{
    const double contact_top = std::min(height_top, water_top);
    const double contact_bottom = std::max(height_bottom, water_bottom);
    return raised_to_zero(contact_top - contact_bottom) * length;
}

// Scrapes one wall layer into the sediment with the given capacity and rate factor.
void scrape_wall(Soil& wall, Soil& sediment, double& neighbor_surface, double erosion_capacity, double rate)
{
    const double organic_amount = erode_organic_amount_only_from(wall, rate * (organic_constant * erosion_capacity));
    neighbor_surface -= organic_amount;
    sediment.organic += organic_amount;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            const double sediment_capacity =
                raised_to_zero(rock_matrix_linear[c][r] * erosion_capacity + rock_matrix_constant[c][r]);
            const double amount = erode_rocks_amount_only_from(wall, rate * sediment_capacity, c);
            neighbor_surface -= amount;
            sediment.rocks[r] += amount;
        }
    }
}

void erode_walls_of_cell(Landscape& land, const Rates& rates, uint32_t x, uint32_t y)
{
    const GridShape& shape = land.shape;
    const size_t i = shape.index(x, y);
    Water& w = land.water[i];
    const FluxVector velocity = water_velocity_vector(x, y, land.flow);
    const double water_bottom = land.heightmap[i];
    const double water_top = land.heightmap[i] + w.height;

    for (int d = 0; d < 4; ++d) {
        const size_t n = shape.neighbor(x, y, delta_x[d], delta_y[d]);
        Horizon& wall = land.terrain.cells[n];
        double& neighbor_surface = land.heightmap[n];
        const double toward = velocity.x * double(delta_x[d]) + velocity.y * double(delta_y[d]);
        const double velocity_in_direction = toward > 0.0 ? toward : 0.0;

        const double topsoil_top = neighbor_surface;
        const double topsoil_bottom = topsoil_top - get_soil_height(wall.topsoil);
        const double topsoil_capacity = rates.inertial_erosion_constant * velocity_in_direction *
                                        contact_area(topsoil_top, topsoil_bottom, water_top, water_bottom);
        if (!(topsoil_capacity > 0.0)) continue;
        scrape_wall(wall.topsoil, w.sediment, neighbor_surface, topsoil_capacity, K_IN_EROSION);

        const double subsoil_top = topsoil_bottom;
        const double subsoil_bottom = subsoil_top - get_soil_height(wall.subsoil);
        const double subsoil_capacity = rates.inertial_erosion_constant * velocity_in_direction *
                                        contact_area(subsoil_top, subsoil_bottom, water_top, water_bottom) /
                                        MAX_WATER_SPEED;
        scrape_wall(wall.subsoil, w.sediment, neighbor_surface, subsoil_capacity, 0.5);

        const double total_contact_volume =
            raised_to_zero(std::min(w.height, neighbor_surface - land.heightmap[i]) * area);
        const double fraction = total_contact_volume / (area * w.height);
        w.velocity_x = double(std::abs(delta_x[d])) * (1.0 - fraction) * w.velocity_x;
        w.velocity_y = double(std::abs(delta_y[d])) * (1.0 - fraction) * w.velocity_y;
    }
}

}  // namespace

void lateral_erosion(Landscape& land, const Rates& rates)
{
    for (uint32_t x = 0; x < land.shape.size_x; ++x)
        for (uint32_t y = 0; y < land.shape.size_y; ++y)
            if (land.water(x, y).height > 0.0) erode_walls_of_cell(land, rates, x, y);
}

}  // namespace tellon
