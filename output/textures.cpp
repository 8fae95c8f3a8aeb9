/*
 * Turns the state of one grid cell into its pixel in each render texture. render_cell reads water,
 * terrain and vegetation and returns the pixels by value, leaving the landscape unchanged. The
 * soil mix from visible_soil fills the organic and rock textures, and its leftover multiplier then
 * decides whether and how brightly bedrock shows.
 */
#include <cmath>

#include "model/constants.hpp"
#include "output/textures.hpp"

namespace tellon {
namespace {

// NaN fails both comparisons and comes back unchanged.
double clamp01(double v)
{
    if (v > 1.0) return 1.0;
    if (v < 0.0) return 0.0;
    return v;
}

void set_pixel(double* pixel, double grey)
{
    pixel[0] = grey;
    pixel[1] = grey;
    pixel[2] = grey;
    pixel[3] = 1.0;
}

// The soil mix seen from above and, in `multiplier`, the share left for the bedrock beneath: each
// soil layer hides what lies below it in proportion to its thickness, fully from L on.
struct VisibleSoil {
    Soil soil;
    double multiplier;
};

// With a topsoil of L/4 and a subsoil of L/2, the multiplier goes from 0.75 to 0.375, so soil gets
// the fraction 0.625.
VisibleSoil visible_soil(const ConstHorizonRef& h)
{
    constexpr double L = LAYER_HEIGHT_TO_BECOME_ERODETHROUGH;
    Soil render_soil = EMPTY_SOIL;
    double multiplier = 1.0;
    const double t = get_soil_height(h.topsoil);
    if (t > 0.0) {
        render_soil.organic = h.topsoil.organic / t;
        for (int k = 0; k < 4; ++k) render_soil.rocks[k] = h.topsoil.rocks[k] / t;
        multiplier = 1.0 - t / L;
        // Topsoil at least L thick hides everything, so the subsoil is skipped; the negated test
        // also catches NaN.
        if (!(multiplier > 0.0)) return {soil_fraction(normalized(render_soil), 1.0), 0.0};
    }
    const double height = get_soil_height(h.subsoil);
    if (height > 0.0) {
        render_soil.organic += h.subsoil.organic * multiplier / height;
        for (int k = 0; k < 4; ++k) render_soil.rocks[k] += h.subsoil.rocks[k] * multiplier / height;
        // Without the clamp, a subsoil thicker than L would make the multiplier negative.
        multiplier = multiplier * std::max(1.0 - height / L, 0.0);
    }
    render_soil = normalized(render_soil);
    return {soil_fraction(render_soil, 1.0 - multiplier), multiplier};
}

}  // namespace

CellPixels render_cell(const Landscape& land, size_t i)
{
    CellPixels px{};
    const ConstWaterRef w = land.water[i];
    const ConstHorizonRef h = land.terrain[i];

    const double speed = std::sqrt(w.velocity_x * w.velocity_x + w.velocity_y * w.velocity_y);
    double* velocity = px.channels[VELOCITY_TEXTURE];
    velocity[0] = clamp01(0.5 * speed);
    // Green and blue split the sign: velocity_y of -1 gives green 0 and blue 0.5.
    velocity[1] = clamp01(0.5 * w.velocity_y);
    velocity[2] = clamp01(-0.5 * w.velocity_y);
    velocity[3] = 1.0;

    double* type = px.channels[TYPE_TEXTURE];
    type[1] = std::min(get_soil_height(h.topsoil), 1.0);
    type[0] = std::min(get_soil_height(h.subsoil), 1.0);
    type[3] = 1.0;

    const VisibleSoil seen = visible_soil(h);
    set_pixel(px.channels[ORGANIC_TEXTURE], seen.soil.organic);
    for (int k = 0; k < 4; ++k) set_pixel(px.channels[ROCK_TEXTURE + k], seen.soil.rocks[k]);

    double* water = px.channels[WATER_TEXTURE];
    // Marked dry cells hold negative depths and keep the zero colour from px{}.
    if (w.height > 0.0) {
        const double depth = std::min(w.height, 1.0);
        water[0] = depth;
        water[1] = depth;
        water[2] = depth;
    }
    water[3] = 1.0;

    if (seen.multiplier > 0.0) {
        const int32_t layer = first_positive_layer(h);
        // The index is negative when no rock is left; the bounds keep writes inside the three
        // bedrock textures.
        if (layer >= 0 && layer < 3) {
            double* bedrock = px.channels[BEDROCK_TEXTURE + layer];
            bedrock[0] = seen.multiplier;
            bedrock[1] = seen.multiplier;
            bedrock[2] = seen.multiplier;
        }
    }
    // Alpha is set even where no bedrock shows, leaving those pixels opaque black.
    for (int k = 0; k < 3; ++k) px.channels[BEDROCK_TEXTURE + k][3] = 1.0;

    set_pixel(px.channels[VEGETATION_TEXTURE], land.vegetation[i]);
    return px;
}

}  // namespace tellon
