/*
 * Replaces the zero or negative depth of dry cells with a strictly negative mark, worked out from
 * the water surface around them.
 */
#include <algorithm>

#include "output/textures.hpp"

namespace tellon {

double marked_depth(const Landscape& land, uint32_t x, uint32_t y)
{
    const GridShape& shape = land.shape;
    const double depth = land.water(x, y).height;
    // The negated test also returns a NaN depth unchanged.
    if (!(depth <= 0.0)) return depth;
    int neighbors_count = 0;
    double height_sum = 0.0;
    for (int32_t si = -1; si <= 1; ++si) {
        for (int32_t sj = -1; sj <= 1; ++sj) {
            // The offset (0, 0) is visited too, but the cell itself is dry here and so adds
            // nothing.
            const size_t n = shape.neighbor(x, y, si, sj);
            if (land.water[n].height > 0.0) {
                ++neighbors_count;
                height_sum += land.water[n].height + land.heightmap[n];
            }
        }
    }
    if (neighbors_count == 0) return -1.0;
    // With wet neighbours at levels 5 and 6, ground at 7 gives 5.5 - 7 = -1.5; ground at 5 gives
    // 0, which becomes -1.
    const double mark = std::min(0.0, height_sum / neighbors_count - land.heightmap(x, y));
    return mark == 0.0 ? -1.0 : mark;
}

void mark_dry_cells(Landscape& land)
{
    // A mark depends on the wet neighbours alone, and marking leaves every wet cell wet.
    for (uint32_t x = 0; x < land.shape.size_x; ++x)
        for (uint32_t y = 0; y < land.shape.size_y; ++y) land.water(x, y).height = marked_depth(land, x, y);
}

}  // namespace tellon
