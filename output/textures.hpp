// Display preparation after the last step: dry-cell marks and the twelve render textures.
#pragma once

#include <vector>

#include "model/landscape.hpp"

namespace tellon {

// Marks every dry cell with minus its rise above the mean water level of its wet neighbours, or -1.
void mark_dry_cells(Landscape& land);

// Four channels (red, green, blue, alpha) per cell, pixel of cell (x, y) at 4 * (y * size_x + x).
struct Textures {
    std::vector<double> type, organic, rock[4], bedrock[3], vegetation, water, velocity;
};

Textures render_textures(const Landscape& land);

}  // namespace tellon
