// Plants weather the rock fragments of both soil layers one class finer, and where the soil is thin
// the uppermost bedrock layer weathers into new subsoil.
#pragma once

#include <algorithm>

#include "model/constants.hpp"
#include "model/horizon.hpp"
#include "model/landscape.hpp"

namespace tellon {

inline constexpr double MAX_SOIL_DEPTH_FOR_WEATHERING = 4.0;

// Soil formation in one column under a plant cover v > 0; it reads and writes that column only.
inline void form_soil(Horizon& h, double v, const Rates& rates)
{
    h.topsoil = organification(h.topsoil, v, rates.organification_speed, rates.delta_t);
    h.subsoil = organification(h.subsoil, v, rates.organification_speed, rates.delta_t);
    const double bedrock_depth = get_soil_height(h.topsoil) + get_soil_height(h.subsoil);
    if (bedrock_depth > MAX_SOIL_DEPTH_FOR_WEATHERING) return;
    const int32_t index = first_positive_layer(h);
    if (index < 0) return;
    Bedrock& layer = h.bedrock[index];
    const double amount =
        std::min(layer.height, rates.delta_t * v * 0.01 * rates.soilification_speed * BEDROCK_CONVERSION_RATE[layer.type]);
    const Soil soil = soil_scaled(BEDROCK_CONVERT_TO[layer.type], amount);
    layer.height = layer.height - amount;
    add_to_soil(h.subsoil, soil);
}

}  // namespace tellon
