// Wet cells keep a layer of loosened material of depth-dependent thickness in their water; then the
// suspended sediment spreads over each cell and its edge neighbours in proportion to their depths.
#include <algorithm>

#include "model/constants.hpp"
#include "model/horizon.hpp"
#include "processes/processes.hpp"

namespace tellon {
namespace {

// Loosens about requested_amount of organic matter and class-0 rock, half each, from the soil.
Soil erode_regolith(Horizon& horizon, double requested_amount)
{
    if (requested_amount < 0.0) requested_amount = 0.0;
    double removed_org = 0.0;
    double removed_rock = 0.0;
    const double topsoil_height = get_soil_height(horizon.topsoil);
    if (topsoil_height > 0.0) {
        Soil& top = horizon.topsoil;
        const double o = top.organic;
        const double k = top.rocks[0];
        double amount_remove_org = std::min(0.5 * requested_amount, o);
        double amount_remove_rock = std::min(0.5 * requested_amount, k);
        requested_amount -= amount_remove_rock + amount_remove_org;
        amount_remove_org = amount_remove_org * std::max(o / topsoil_height, MIN_FRACTION_TO_ERODE);
        amount_remove_rock = amount_remove_rock * std::max(k / topsoil_height, MIN_FRACTION_TO_ERODE);
        top.organic -= amount_remove_org;
        top.rocks[0] -= amount_remove_rock;
        removed_org = amount_remove_org;
        removed_rock = amount_remove_rock;
        requested_amount =
            requested_amount * std::max(1.0 - get_soil_height(top) / LAYER_HEIGHT_TO_BECOME_ERODETHROUGH, 0.0);
    }
    const double subsoil_height = get_soil_height(horizon.subsoil);
    if (subsoil_height > 0.0 && requested_amount > 0.0) {
        Soil& sub = horizon.subsoil;
        requested_amount = 0.5 * requested_amount;
        const double o = sub.organic;
        const double k = sub.rocks[0];
        const double amount_remove_org =
            std::min(requested_amount, o) * std::max(o / subsoil_height, MIN_FRACTION_TO_ERODE);
        const double amount_remove_rock =
            std::min(requested_amount, k) * std::max(k / subsoil_height, MIN_FRACTION_TO_ERODE);
        sub.organic -= amount_remove_org;
        sub.rocks[0] -= amount_remove_rock;
        removed_org += amount_remove_org;
        removed_rock += amount_remove_rock;
    }
    return new_soil(removed_org, removed_rock, 0.0, 0.0, 0.0);
}

void keep_regolith(Landscape& land, const Rates& rates, size_t i)
{
    Water& w = land.water[i];
    Horizon& horizon = land.terrain.cells[i];
    const double r = get_soil_height(w.regolith);
    const double max_regolith_thickness = std::min(w.height, rates.max_penetration_depth);
    if (max_regolith_thickness > r) {
        const Soil amount = erode_regolith(horizon, max_regolith_thickness - r);
        land.heightmap[i] -= get_soil_height(amount);
        add_to_soil(w.regolith, amount);
    } else {
        const double amount = r - max_regolith_thickness;
        deposit_soil(horizon, soil_fraction(w.regolith, amount / r));
        land.heightmap[i] += amount;
        w.regolith = soil_fraction(w.regolith, 1.0 - amount / r);
    }
}

void spread_sediment(Landscape& land, uint32_t x, uint32_t y)
{
    const GridShape& shape = land.shape;
    const size_t i = shape.index(x, y);
    const Water& here = land.water[i];
    const double h = here.height;
    size_t neighbors[4];
    double base = h;
    for (int d = 0; d < 4; ++d) {
        neighbors[d] = shape.neighbor(x, y, delta_x[d], delta_y[d]);
        base += 0.5 * land.water[neighbors[d]].height;
    }
    if (base > 0.0) {
        add_to_soil(land.water2[i].sediment, soil_fraction(here.sediment, h / base));
        for (int d = 0; d < 4; ++d)
            add_to_soil(land.water2[neighbors[d]].sediment,
                        soil_fraction(here.sediment, 0.5 * land.water[neighbors[d]].height / base));
    } else {
        add_to_soil(land.water2[i].sediment, here.sediment);
    }
}

}  // namespace

void regolith_and_sediment(Landscape& land, const Rates& rates)
{
    const GridShape& shape = land.shape;
    const size_t cells = shape.cells();
    if (rates.max_penetration_depth > 0.0) {
        for (size_t i = 0; i < cells; ++i)
            if (land.water[i].height > 0.0) keep_regolith(land, rates, i);
    }

    for (size_t i = 0; i < cells; ++i) {
        land.water2[i] = land.water[i];
        land.water2[i].sediment = EMPTY_SOIL;
    }
    for (uint32_t x = 0; x < shape.size_x; ++x)
        for (uint32_t y = 0; y < shape.size_y; ++y) spread_sediment(land, x, y);
    for (size_t i = 0; i < cells; ++i) land.water[i] = land.water2[i];
}

}  // namespace tellon
