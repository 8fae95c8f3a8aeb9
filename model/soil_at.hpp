// A mixture of loose material held in arrays, one array per amount, read and written like a Soil.
#pragma once

#include <cstddef>

#include "model/records.hpp"

namespace tellon {

// The arrays of a mixture, in the order of the companion's soil arrays: rock classes 0 to 3, then
// organic matter.
struct MixtureArrays {
    static constexpr int ORGANIC = 4;
    static constexpr int COUNT = 5;
};

// The mixture of one cell whose amounts lie in five arrays `stride` apart, from its rock class 0 on:
// it reads and writes like a Soil. D is double, or const double for one that is only read.
template <class D>
struct SoilAt {
    struct Rocks {
        D* first;
        size_t stride;
        D& operator[](int k) const { return first[size_t(k) * stride]; }
    };

    SoilAt(D* rock0, size_t stride) : organic(rock0[MixtureArrays::ORGANIC * stride]), rocks{rock0, stride} {}
    SoilAt(const SoilAt&) = default;
    template <class Other>
    SoilAt(const SoilAt<Other>& other) : organic(other.organic), rocks{other.rocks.first, other.rocks.stride}
    {
    }

    operator Soil() const { return new_soil(organic, rocks[0], rocks[1], rocks[2], rocks[3]); }
    const SoilAt& operator=(const Soil& soil) const
    {
        organic = soil.organic;
        for (int k = 0; k < 4; ++k) rocks[k] = soil.rocks[k];
        return *this;
    }
    const SoilAt& operator=(const SoilAt& other) const { return *this = Soil(other); }

    D& organic;
    Rocks rocks;
};

using SoilRef = SoilAt<double>;
using ConstSoilRef = SoilAt<const double>;

}  // namespace tellon
