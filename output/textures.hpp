// Display preparation after the last step: dry-cell marks and the twelve render textures.
#pragma once

#include "model/landscape.hpp"

namespace tellon {

// The depth of cell (x, y) as mark_dry_cells leaves it, the landscape itself unchanged.
double marked_depth(const Landscape& land, uint32_t x, uint32_t y);

// Marks every dry cell with minus its rise above the mean water level of its wet neighbours, or -1.
void mark_dry_cells(Landscape& land);

// The twelve render textures, in the order of the result. Each is a flat list of four channels (red,
// green, blue, alpha) per cell, the pixel of cell (x, y) at 4 * (y * size_x + x).
enum TextureIndex {
    TYPE_TEXTURE,
    VELOCITY_TEXTURE,
    ORGANIC_TEXTURE,
    ROCK_TEXTURE,                         // four: rock classes 0 to 3
    BEDROCK_TEXTURE = ROCK_TEXTURE + 4,   // three: bedrock types 0 to 2
    WATER_TEXTURE = BEDROCK_TEXTURE + 3,
    VEGETATION_TEXTURE,
    TEXTURE_COUNT
};

// The pixel of one cell in every texture.
struct CellPixels {
    double channels[TEXTURE_COUNT][4];
};

// The pixels of cell i (grid index), after the dry cells are marked.
CellPixels render_cell(const Landscape& land, size_t i);

}  // namespace tellon
