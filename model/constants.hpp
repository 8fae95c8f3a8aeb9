// Tuning constants of the simulation, fixed for the life of the process.
#pragma once

#include <cstdint>
#include <limits>

#include "model/records.hpp"

namespace tellon {

// This is the last of the five places, whereas a Soil record holds organic first, so an entry
// cannot be copied into a Soil as one block.
inline constexpr int32_t ORGANIC = 4;  // index of the organic amount in a five-number soil entry
inline constexpr double infinity = std::numeric_limits<double>::infinity();
// organize_horizon pushes the excess down: with 1.2 of topsoil and 0.5 to come, (1.2 + 0.5 - 1.5)
// / 1.2 = 1/6 of each amount, 0.2 in all, moves to the subsoil.
inline constexpr double MAX_TOPSOIL_HEIGHT = 1.5;
inline constexpr double LAYER_HEIGHT_TO_BECOME_ERODETHROUGH = 0.1;
inline constexpr double MIN_FRACTION_TO_ERODE = 0.1;
inline constexpr double K_EROSION = 0.1;
inline constexpr double K_IN_EROSION = 0.5;
inline constexpr double K_DEPOSITION = 0.25;
inline constexpr double MAX_WATER_SPEED = 20.0;
inline constexpr double WATER_MAX_DEPTH_EROSION = 0.45;
inline constexpr double g = 9.81;
inline constexpr double length = 1.0;
inline constexpr double organic_constant = 0.12;

// [source rock class][result rock class]
inline constexpr double rock_matrix_linear[4][4] = {
    {0.3, 0.0, 0.0, 0.0},
    {0.02, 0.08, 0.0, 0.0},
    {0.02, 0.01, 0.04, 0.0},
    {0.02, 0.01, 0.01, 0.02},
};
inline constexpr double rock_matrix_constant[4][4] = {
    {0.0, 0.0, 0.0, 0.0},
    {-0.01, -0.1, 0.0, 0.0},
    {-0.02, -0.2, -0.3, 0.0},
    {-0.03, -0.25, -0.4, -0.5},
};

// [bedrock type][result rock class]
inline constexpr double bedrock_erodability_linear[3][4] = {
    {0.05, 0.01, 0.004, 0.002},
    {0.02, 0.005, 0.001, 0.0001},
    {0.002, 0.0005, 0.0, 0.0},
};
inline constexpr double bedrock_erodability_constant[3][4] = {
    {0.0, -0.25, -0.4, -0.5},
    {0.0, -0.3, -0.5, -0.7},
    {0.0, -0.5, 0.0, 0.0},
};

inline constexpr double bedrock_taluses[3] = {4.0, 10000000.0, 10000000.0};
inline constexpr double critical_slope = 1.4;
inline constexpr double MAX_CREEP_DENOMINATOR = 0.1;
inline constexpr double ORGANIC_VEGETATION_MULIPLITER = 1.5;
inline constexpr double ROCK_VEGETATION_MULIPLITER[4] = {0.2, 0.0, 0.0, 0.0};
inline constexpr double NEIGHBOR_VEGETATION_MULTIPLIER = 0.25;
// Indexed by the class that weathers; organification caps each change at the amount present, so no
// class is driven below zero.
inline constexpr double ROCK_CONVERSION_RATE[4] = {1.0, 0.2, 0.3, 0.4};
inline constexpr double BEDROCK_CONVERSION_RATE[3] = {1.0, 0.3, 0.0};
// The first two mixtures each sum to 1, as in 0.2 + 0.1 + 0.7; the empty third one goes with the
// conversion rate 0.0 of type 2.
inline constexpr Soil BEDROCK_CONVERT_TO[3] = {
    {0.2, {0.0, 0.0, 0.1, 0.7}},
    {0.2, {0.0, 0.0, 0.0, 0.8}},
    EMPTY_SOIL,
};

inline constexpr int32_t BEDROCK_TYPE_COUNT = 3;

// Directions of the water processes: 0 = +x, 1 = +y, 2 = -x, 3 = -y.
inline constexpr int32_t delta_x[4] = {1, 0, -1, 0};
// Paired with delta_x by index. Opposite directions lie two apart, which water_velocity_vector
// relies on when it sets a neighbour's outflow 0 against this cell's outflow 2.
inline constexpr int32_t delta_y[4] = {0, 1, 0, -1};
inline constexpr double area = length * length;

}  // namespace tellon
