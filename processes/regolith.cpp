// Wet cells keep a layer of loosened material of depth-dependent thickness in their water; then the
// suspended sediment spreads over each cell and its edge neighbours in proportion to their depths.
#include <algorithm>

#include "model/constants.hpp"
#include "model/horizon.hpp"
#include "processes/parallel.hpp"
#include "processes/processes.hpp"

namespace tellon {
namespace {

// Loosens about requested_amount of organic matter and class-0 rock, half each, from the soil.
Soil erode_regolith(Horizon& horizon, double requested_amount)
{
    requested_amount = raised_to_zero(requested_amount);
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

// Depth-weighted water total of a cell and its edge neighbours, which shares out its sediment.
double sediment_base(const Landscape& land, uint32_t x, uint32_t y)
{
    const GridShape& shape = land.shape;
    double base = land.water(x, y).height;
    for (int d = 0; d < 4; ++d) base += 0.5 * land.water[shape.neighbor(x, y, delta_x[d], delta_y[d])].height;
    return base;
}

// The sediment a cell ends up with. Each cell spreads its sediment over itself and its edge
// neighbours; here a cell gathers those shares instead, adding them in the order in which a sweep
// over the spreading cells would have added them (by spreading cell, own share first, then by
// direction), so the sums are the same to the last bit. The sediment spread is that of before the
// gathering, kept in water2.
Soil gathered_sediment(const Landscape& land, uint32_t x, uint32_t y)
{
    const GridShape& shape = land.shape;
    const size_t i = shape.index(x, y);
    struct Share {
        size_t from;
        int rank;  // 0: the cell's own share, 1 + d: the share sent in direction d
    };
    Share shares[5] = {{i, 0}};
    if (x > 0 && x + 1 < shape.size_x && y > 0 && y + 1 < shape.size_y) {
        // Away from the wrapped edges the spreading cells always come in this order: -x, -y, the
        // cell, +y, +x (ranks 1 to 4 go with the directions +x, +y, -x, -y they send in).
        const size_t row = shape.size_y;
        shares[0] = {i - row, 1};
        shares[1] = {i - 1, 2};
        shares[2] = {i, 0};
        shares[3] = {i + 1, 4};
        shares[4] = {i + row, 3};
    } else {
        for (int d = 0; d < 4; ++d) shares[1 + d] = {shape.neighbor(x, y, -delta_x[d], -delta_y[d]), 1 + d};
        std::sort(shares, shares + 5, [](const Share& a, const Share& b) {
            return a.from != b.from ? a.from < b.from : a.rank < b.rank;
        });
    }

    const double h = land.water[i].height;
    Soil sediment = EMPTY_SOIL;
    for (const Share& share : shares) {
        const Soil& spread = land.water2[share.from].sediment;
        const double base = land.sediment_base[share.from];
        if (share.rank == 0)
            add_to_soil(sediment, base > 0.0 ? soil_fraction(spread, h / base) : spread);
        else if (base > 0.0)
            add_to_soil(sediment, soil_fraction(spread, 0.5 * h / base));
    }
    return sediment;
}

}  // namespace

void regolith_and_sediment(Landscape& land, const Rates& rates)
{
    // The regolith stage touches only each cell's own regolith, soil and height, and neither the
    // water depths that the sediment bases add up nor the sediment: one sweep does both, and keeps
    // the sediment as it was in water2, from which every cell then gathers its new sediment.
    const bool loosens = rates.max_penetration_depth > 0.0;
    parallel_xy(land, [&](uint32_t x, uint32_t y) {
        const size_t i = land.shape.index(x, y);
        if (loosens && land.water[i].height > 0.0) keep_regolith(land, rates, i);
        land.sediment_base[i] = sediment_base(land, x, y);
        land.water2[i].sediment = land.water[i].sediment;
    });
    parallel_xy(land, [&](uint32_t x, uint32_t y) { land.water(x, y).sediment = gathered_sediment(land, x, y); });
}

}  // namespace tellon
