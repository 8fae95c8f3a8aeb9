#include <cmath>

#include "model/constants.hpp"
#include "output/textures.hpp"

namespace tellon {
namespace {

double clamp01(double v)
{
    if (v > 1.0) return 1.0;
    if (v < 0.0) return 0.0;
    return v;
}

void set_pixel(std::vector<double>& texture, size_t p, double grey)
{
    texture[p] = grey;
    texture[p + 1] = grey;
    texture[p + 2] = grey;
    texture[p + 3] = 1.0;
}

// The soil mix seen from above and, in `multiplier`, the share left for the bedrock beneath: each
// soil layer hides what lies below it in proportion to its thickness, fully from L on.
struct VisibleSoil {
    Soil soil;
    double multiplier;
};

VisibleSoil visible_soil(const Horizon& h)
{
    constexpr double L = LAYER_HEIGHT_TO_BECOME_ERODETHROUGH;
    Soil render_soil = EMPTY_SOIL;
    double multiplier = 1.0;
    const double t = get_soil_height(h.topsoil);
    if (t > 0.0) {
        render_soil.organic = h.topsoil.organic / t;
        for (int k = 0; k < 4; ++k) render_soil.rocks[k] = h.topsoil.rocks[k] / t;
        multiplier = 1.0 - t / L;
        if (!(multiplier > 0.0)) return {soil_fraction(normalized(render_soil), 1.0), 0.0};
    }
    const double height = get_soil_height(h.subsoil);
    if (height > 0.0) {
        render_soil.organic += h.subsoil.organic * multiplier / height;
        for (int k = 0; k < 4; ++k) render_soil.rocks[k] += h.subsoil.rocks[k] * multiplier / height;
        multiplier = multiplier * std::max(1.0 - height / L, 0.0);
    }
    render_soil = normalized(render_soil);
    return {soil_fraction(render_soil, 1.0 - multiplier), multiplier};
}

}  // namespace

Textures render_textures(const Landscape& land)
{
    const GridShape& shape = land.shape;
    const size_t length4 = 4 * shape.cells();
    Textures tex;
    for (std::vector<double>* texture :
         {&tex.type, &tex.organic, &tex.rock[0], &tex.rock[1], &tex.rock[2], &tex.rock[3], &tex.bedrock[0],
          &tex.bedrock[1], &tex.bedrock[2], &tex.vegetation, &tex.water, &tex.velocity})
        texture->assign(length4, 0.0);

    for (uint32_t x = 0; x < shape.size_x; ++x) {
        for (uint32_t y = 0; y < shape.size_y; ++y) {
            const size_t p = 4 * (size_t(y) * shape.size_x + x);
            const size_t i = shape.index(x, y);
            const Water& w = land.water[i];
            const Horizon& h = land.terrain.cells[i];

            const double speed = std::sqrt(w.velocity_x * w.velocity_x + w.velocity_y * w.velocity_y);
            tex.velocity[p] = clamp01(0.5 * speed);
            tex.velocity[p + 1] = clamp01(0.5 * w.velocity_y);
            tex.velocity[p + 2] = clamp01(-0.5 * w.velocity_y);
            tex.velocity[p + 3] = 1.0;

            tex.type[p + 1] = std::min(get_soil_height(h.topsoil), 1.0);
            tex.type[p] = std::min(get_soil_height(h.subsoil), 1.0);
            tex.type[p + 3] = 1.0;

            const VisibleSoil seen = visible_soil(h);
            set_pixel(tex.organic, p, seen.soil.organic);
            for (int k = 0; k < 4; ++k) set_pixel(tex.rock[k], p, seen.soil.rocks[k]);

            if (w.height > 0.0) {
                const double depth = std::min(w.height, 1.0);
                tex.water[p] = depth;
                tex.water[p + 1] = depth;
                tex.water[p + 2] = depth;
            }
            tex.water[p + 3] = 1.0;

            if (seen.multiplier > 0.0) {
                const int32_t layer = first_positive_layer(h);
                if (layer >= 0 && layer < 3) {
                    tex.bedrock[layer][p] = seen.multiplier;
                    tex.bedrock[layer][p + 1] = seen.multiplier;
                    tex.bedrock[layer][p + 2] = seen.multiplier;
                }
            }
            for (std::vector<double>& bedrock : tex.bedrock) bedrock[p + 3] = 1.0;

            set_pixel(tex.vegetation, p, land.vegetation[i]);
        }
    }
    return tex;
}

}  // namespace tellon
