#include <algorithm>

#include "output/textures.hpp"

namespace tellon {

void mark_dry_cells(Landscape& land)
{
    const GridShape& shape = land.shape;
    for (uint32_t x = 0; x < shape.size_x; ++x) {
        for (uint32_t y = 0; y < shape.size_y; ++y) {
            Water& water = land.water(x, y);
            if (!(water.height <= 0.0)) continue;
            int neighbors_count = 0;
            double height_sum = 0.0;
            for (int32_t si = -1; si <= 1; ++si) {
                for (int32_t sj = -1; sj <= 1; ++sj) {
                    const size_t n = shape.neighbor(x, y, si, sj);
                    if (land.water[n].height > 0.0) {
                        ++neighbors_count;
                        height_sum += land.water[n].height + land.heightmap[n];
                    }
                }
            }
            if (neighbors_count > 0)
                water.height = std::min(0.0, height_sum / neighbors_count - land.heightmap(x, y));
            if (neighbors_count == 0 || water.height == 0.0) water.height = -1.0;
        }
    }
}

}  // namespace tellon
