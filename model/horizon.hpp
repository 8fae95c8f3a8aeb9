// Operations on the soil column of one cell: moving soil between its layers, taking material
// off the top, putting a mixture on top, sampling, angle of repose and weathering.
#pragma once

#include <algorithm>
#include <cmath>

#include "model/constants.hpp"
#include "model/records.hpp"

namespace tellon {

// Makes room for needed_height of new material: the lower part of the topsoil moves into the
// subsoil so that topsoil plus the new material fit under MAX_TOPSOIL_HEIGHT. topsoil_height is the
// topsoil's height (get_soil_height) before and becomes it after.
inline void organize_horizon(Horizon& horizon, double& topsoil_height, double needed_height)
{
    if (!(topsoil_height + needed_height > MAX_TOPSOIL_HEIGHT && topsoil_height > 0.0)) return;
    double fraction_remove = (topsoil_height + needed_height - MAX_TOPSOIL_HEIGHT) / topsoil_height;
    if (fraction_remove > 1.0)
        fraction_remove = 1.0;
    else if (fraction_remove < 0.0)
        fraction_remove = 0.0;

    auto move_down = [fraction_remove](double& top, double& sub) {
        const double amount = top * fraction_remove;
        sub += amount;
        top -= amount;
    };
    move_down(horizon.topsoil.organic, horizon.subsoil.organic);
    for (int i = 0; i < 4; ++i) move_down(horizon.topsoil.rocks[i], horizon.subsoil.rocks[i]);
    topsoil_height = get_soil_height(horizon.topsoil);
}

inline void organize_horizon(Horizon& horizon, double needed_height)
{
    double topsoil_height = get_soil_height(horizon.topsoil);
    organize_horizon(horizon, topsoil_height, needed_height);
}

// Puts the mixture on top of the column, the topsoil_height (get_soil_height of the topsoil) known
// before and kept up to date: a caller depositing several times sums the topsoil once per deposit.
inline void deposit_soil(Horizon& destination, const Soil& soil, double& topsoil_height)
{
    organize_horizon(destination, topsoil_height, get_soil_height(soil));
    add_to_soil(destination.topsoil, soil);
    topsoil_height = get_soil_height(destination.topsoil);
    organize_horizon(destination, topsoil_height, 0.0);
}

inline void deposit_soil(Horizon& destination, const Soil& soil)
{
    double topsoil_height = get_soil_height(destination.topsoil);
    deposit_soil(destination, soil, topsoil_height);
}

// Takes `amount` of height off the top of the column: topsoil, then subsoil, then rock.
inline void remove_soil(Horizon& horizon, double amount)
{
    const double topsoil_height = get_soil_height(horizon.topsoil);
    // Taking nothing from a column with a finite, non-negative topsoil changes nothing at all.
    if (amount == 0.0 && topsoil_height >= 0.0 && topsoil_height < infinity) return;
    double removed = 0.0;
    if (topsoil_height > 0.0) {
        double fraction_remove = amount / topsoil_height;
        if (fraction_remove > 1.0) fraction_remove = 1.0;
        horizon.topsoil = soil_fraction(horizon.topsoil, 1.0 - fraction_remove);
        removed += fraction_remove * topsoil_height;
    }
    if (amount > topsoil_height) {
        const double subsoil_height = get_soil_height(horizon.subsoil);
        if (subsoil_height > 0.0) {
            double fraction_remove = (amount - topsoil_height) / subsoil_height;
            if (fraction_remove > 1.0) fraction_remove = 1.0;
            horizon.subsoil = soil_fraction(horizon.subsoil, 1.0 - fraction_remove);
            removed += fraction_remove * subsoil_height;
        }
    }
    const int32_t index = first_positive_layer(horizon);
    if (index >= 0) horizon.bedrock[index].height -= amount - removed;
}

// The mixture in the uppermost `depth` of soil (an amount, not a proportion); rock never counts.
inline Soil get_soil_sample(const Horizon& horizon, double depth)
{
    Soil result = horizon.topsoil;
    const double topsoil_height = get_soil_height(horizon.topsoil);
    if (topsoil_height >= depth) return soil_fraction(horizon.topsoil, depth / topsoil_height);
    depth -= topsoil_height;
    const double subsoil_height = get_soil_height(horizon.subsoil);
    if (subsoil_height <= 0.0) return result;
    const double quotient = depth / subsoil_height;
    const double fraction = quotient < 1.0 ? quotient : 1.0;
    add_to_soil(result, soil_fraction(horizon.subsoil, fraction));
    return result;
}

// The steepest slope at which the mixture stays in place; empty soil never slides.
inline double get_soil_talus(Soil soil, double vegetation)
{
    soil = normalized(soil);
    if (get_soil_height(soil) <= 0.0) return infinity;
    const double talus = 1.25 * soil.organic + 0.7 * soil.rocks[0] + 0.8 * soil.rocks[1] + soil.rocks[2] +
                         soil.rocks[3];
    return talus * (0.2 * vegetation + 1.0);
}

// Weathering under plants: part of each rock class moves one class down the chain, part of class 0
// becomes organic matter; the height of the mixture is unchanged.
inline Soil organification(const Soil& soil, double vegetation, double organification_speed, double delta_t)
{
    const double k = vegetation * delta_t * 0.01 * organification_speed;
    const double change_0_org = std::min(k * ROCK_CONVERSION_RATE[0], soil.rocks[0]);
    const double change_1_0 = std::min(k * ROCK_CONVERSION_RATE[1], soil.rocks[1]);
    const double change_2_1 = std::min(k * ROCK_CONVERSION_RATE[2], soil.rocks[2]);
    const double change_3_2 = std::min(k * ROCK_CONVERSION_RATE[3], soil.rocks[3]);
    Soil result;
    result.organic = soil.organic + change_0_org;
    result.rocks[0] = soil.rocks[0] + change_1_0 - change_0_org;
    result.rocks[1] = soil.rocks[1] + change_2_1 - change_1_0;
    result.rocks[2] = soil.rocks[2] + change_3_2 - change_2_1;
    result.rocks[3] = soil.rocks[3] - change_3_2;
    return result;
}

}  // namespace tellon
