// Value records of the landscape and the arithmetic on soil mixtures and water parcels.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace tellon {

// A mixture of loose material: organic matter and four rock classes (3 coarsest, 0 finest).
struct Soil {
    double organic;
    double rocks[4];
};

// One layer of solid rock under the soil.
struct Bedrock {
    double height;
    int32_t type;
};

// The soil column of one cell as values. The layer list lives in the terrain's layer storage and
// never changes length after set-up; a worn-out layer stays with height 0 or below.
struct Horizon {
    Soil topsoil;
    Soil subsoil;
    Bedrock* bedrock;
    uint32_t layer_count;
};

// The water and loose material on top of one cell.
struct Water {
    double height;
    double previous;
    Soil regolith;
    Soil sediment;
    double velocity_x;
    double velocity_y;
};

inline constexpr Soil EMPTY_SOIL{0.0, {0.0, 0.0, 0.0, 0.0}};
inline constexpr Water EMPTY_WATER{0.0, 0.0, EMPTY_SOIL, EMPTY_SOIL, 0.0, 0.0};

// The value, or 0 where it is negative (NaN stays NaN).
inline double raised_to_zero(double value) { return value < 0.0 ? 0.0 : value; }

inline Soil new_soil(double organic, double rock0, double rock1, double rock2, double rock3)
{
    return Soil{organic, {rock0, rock1, rock2, rock3}};
}

inline double get_soil_height(const Soil& soil)
{
    double h = soil.organic;
    for (int i = 0; i < 4; ++i) h += soil.rocks[i];
    return h;
}

inline Soil normalized(Soil soil)
{
    const double soil_height = get_soil_height(soil);
    if (soil_height == 0.0) return EMPTY_SOIL;
    soil.organic /= soil_height;
    for (int i = 0; i < 4; ++i) soil.rocks[i] /= soil_height;
    return soil;
}

// The fraction, or 1 where it is above 1 (NaN stays NaN): the part of a whole that can be taken.
inline double capped_fraction(double fraction) { return fraction > 1.0 ? 1.0 : fraction; }

inline Soil soil_fraction(Soil soil, double fraction)
{
    fraction = capped_fraction(fraction);
    soil.organic *= fraction;
    for (int i = 0; i < 4; ++i) soil.rocks[i] *= fraction;
    return soil;
}

// The mixture scaled by any factor, also above 1.
inline Soil soil_scaled(Soil soil, double factor)
{
    soil.organic *= factor;
    for (int i = 0; i < 4; ++i) soil.rocks[i] *= factor;
    return soil;
}

// Adds b to a, a Soil or a mixture held in arrays (a SoilAt).
template <class S>
inline void add_to_soil(S&& a, const Soil& b)
{
    a.organic += b.organic;
    for (int i = 0; i < 4; ++i) a.rocks[i] += b.rocks[i];
}

inline Water water_fraction(Water water, double fraction)
{
    fraction = capped_fraction(fraction);
    water.height *= fraction;
    water.regolith = soil_fraction(water.regolith, fraction);
    water.sediment = soil_fraction(water.sediment, fraction);
    return water;
}

// Merges into a the parcel water_fraction(source, share) would make, moving with velocity
// (velocity_x, velocity_y), amount by amount as it is made: no parcel record is built. The share is
// taken as it is: the caller caps it (capped_fraction). The source is a Water or a cell of a WaterGrid.
template <class Source>
inline void add_share_to_water(Water& a, const Source& source, double share, double velocity_x, double velocity_y)
{
    const double height = source.height * share;
    if (height <= 0.0) return;
    const double velocity_multiplier = a.height / (a.height + height);
    a.height += height;
    a.regolith.organic += source.regolith.organic * share;
    for (int i = 0; i < 4; ++i) a.regolith.rocks[i] += source.regolith.rocks[i] * share;
    a.sediment.organic += source.sediment.organic * share;
    for (int i = 0; i < 4; ++i) a.sediment.rocks[i] += source.sediment.rocks[i] * share;
    a.velocity_x = velocity_multiplier * a.velocity_x + (1.0 - velocity_multiplier) * velocity_x;
    a.velocity_y = velocity_multiplier * a.velocity_y + (1.0 - velocity_multiplier) * velocity_y;
}

// Merges parcel b into a; the velocity becomes the depth-weighted mean.
inline void add_to_water(Water& a, const Water& b) { add_share_to_water(a, b, 1.0, b.velocity_x, b.velocity_y); }

inline Soil new_soil_rock(double rock, int32_t index)
{
    Soil soil = EMPTY_SOIL;
    soil.rocks[index] = rock;
    return soil;
}

// The loose material that `amount` of bedrock of a type breaks into when it falls.
inline Soil new_soil_from_bedrock_type(int32_t bedrock_type, double amount)
{
    switch (bedrock_type) {
    case 0: return new_soil(0.0, 0.0, 0.2 * amount, 0.3 * amount, 0.5 * amount);
    case 1: return new_soil(0.0, 0.0, 0.1 * amount, 0.2 * amount, 0.7 * amount);
    case 2: return new_soil(0.0, 0.0, 0.05 * amount, 0.15 * amount, 0.8 * amount);
    default: return EMPTY_SOIL;
    }
}

// Neighbour coordinate wrapped around the grid edge; a lies in -b..b.
inline uint32_t mod(int32_t a, int32_t b)
{
    return static_cast<uint32_t>((a + b) % b);
}

// Position of the uppermost layer with rock left, or -1 when every layer is worn out; of a Horizon or
// of a column held in arrays (a HorizonAt).
template <class Column>
inline int32_t first_positive_layer(const Column& horizon)
{
    for (uint32_t i = 0; i < horizon.layer_count; ++i)
        if (horizon.bedrock[i].height > 0.0) return static_cast<int32_t>(i);
    return -1;
}

inline constexpr double BETTER_RAND_MAX = 2147483647.0;

// random(low, high) for the draw r of the process-wide generator rand (never seeded here): a
// uniform double in [low, high].
inline double random_from_draw(int32_t r, double low, double high)
{
    return (static_cast<double>(r) / BETTER_RAND_MAX) * (high - low) + low;
}

}  // namespace tellon
