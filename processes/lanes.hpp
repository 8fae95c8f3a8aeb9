// N doubles handled as one value, for kernels that compute N neighbouring cells at once. Every
// operation is the IEEE operation of each lane on its own (addition, multiplication, division and
// square root are correctly rounded), so a cell computed in a lane gets the same bits as computed
// alone. Four lanes fill an AVX2 register, two an SSE2 register (processes/simd.hpp picks).
#pragma once

#include <cstdint>
#include <cstring>

#include "model/records.hpp"
#include "processes/simd.hpp"

#define TELLON_LANES_INLINE inline __attribute__((always_inline))

// Lanes are passed by value only between functions that are always inlined, so the calling
// convention of vector values never matters.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tellon {

template <int N>
struct LaneTypes;
template <>
struct LaneTypes<2> {
    typedef double Values __attribute__((vector_size(16)));
    typedef int64_t Mask __attribute__((vector_size(16)));
};
template <>
struct LaneTypes<4> {
    typedef double Values __attribute__((vector_size(32)));
    typedef int64_t Mask __attribute__((vector_size(32)));
};

// Whether any lane of a mask is set: every lane of a mask is all ones or all zeros, so its sign
// bits tell. Four lanes run in AVX2 code only (row_in_avx2_lanes), which has the instruction;
// the built-in cannot be named in the generic code that is inlined there.
TELLON_LANES_INLINE bool any_lane(LaneTypes<4>::Mask mask)
{
    int signs;
    asm("vmovmskpd %1, %0" : "=r"(signs) : "x"(mask));
    return signs != 0;
}
TELLON_LANES_INLINE bool any_lane(LaneTypes<2>::Mask mask)
{
    return __builtin_ia32_movmskpd(LaneTypes<2>::Values(mask)) != 0;
}

template <int N>
struct Lanes {
    static constexpr int count = N;
    using Values = typename LaneTypes<N>::Values;
    using Mask = typename LaneTypes<N>::Mask;

    // The mixtures of N cells, one amount per lane.
    struct Soils {
        Values organic;
        Values rocks[4];
    };

    static TELLON_LANES_INLINE Values splat(double value)
    {
        Values lanes;
        for (int l = 0; l < N; ++l) lanes[l] = value;
        return lanes;
    }

    static TELLON_LANES_INLINE bool any(Mask mask) { return any_lane(mask); }

    // N consecutive doubles.
    static TELLON_LANES_INLINE Values load(const double* values)
    {
        Values lanes;
        std::memcpy(&lanes, values, sizeof lanes);
        return lanes;
    }

    static TELLON_LANES_INLINE void store(double* values, Values lanes) { std::memcpy(values, &lanes, sizeof lanes); }

    // Lanes set where the byte of N consecutive cells equals value.
    static TELLON_LANES_INLINE Mask equal(const uint8_t* bytes, uint8_t value)
    {
        Mask lanes;
        for (int l = 0; l < N; ++l) lanes[l] = bytes[l];
        return lanes == value;
    }

    // Five runs of doubles (organic, rocks 0 to 3), N consecutive cells from position i.
    static TELLON_LANES_INLINE Soils load_streams(const double* const (&streams)[5], size_t i)
    {
        Soils lanes;
        lanes.organic = load(streams[0] + i);
        for (int r = 0; r < 4; ++r) lanes.rocks[r] = load(streams[1 + r] + i);
        return lanes;
    }

    template <class SoilPointer>
    static TELLON_LANES_INLINE Soils load_soils(SoilPointer const (&soils)[N])
    {
        Soils lanes;
        for (int l = 0; l < N; ++l) {
            lanes.organic[l] = soils[l]->organic;
            for (int r = 0; r < 4; ++r) lanes.rocks[r][l] = soils[l]->rocks[r];
        }
        return lanes;
    }

    // The topsoils and subsoils of the N columns from columns[0] on.
    struct SoilLayers {
        Soils topsoil;
        Soils subsoil;
    };
    static TELLON_LANES_INLINE SoilLayers load_soil_layers(const Horizon* columns)
    {
        const Soil* topsoils[N];
        const Soil* subsoils[N];
        for (int l = 0; l < N; ++l) {
            topsoils[l] = &columns[l].topsoil;
            subsoils[l] = &columns[l].subsoil;
        }
        return {load_soils(topsoils), load_soils(subsoils)};
    }

    static TELLON_LANES_INLINE void store_soils(Soil* const (&soils)[N], const Soils& lanes)
    {
        for (int l = 0; l < N; ++l) {
            soils[l]->organic = lanes.organic[l];
            for (int r = 0; r < 4; ++r) soils[l]->rocks[r] = lanes.rocks[r][l];
        }
    }

    // Stores N consecutive cells' mixtures into five runs of doubles.
    static TELLON_LANES_INLINE void store_streams(double* const (&streams)[5], size_t i, const Soils& lanes)
    {
        store(streams[0] + i, lanes.organic);
        for (int r = 0; r < 4; ++r) store(streams[1 + r] + i, lanes.rocks[r]);
    }

    // a where the mask is set, b elsewhere, amount by amount.
    static TELLON_LANES_INLINE Soils select(Mask mask, const Soils& a, const Soils& b)
    {
        Soils lanes;
        lanes.organic = mask ? a.organic : b.organic;
        for (int r = 0; r < 4; ++r) lanes.rocks[r] = mask ? a.rocks[r] : b.rocks[r];
        return lanes;
    }

    // get_soil_height lane by lane, in its order of additions.
    static TELLON_LANES_INLINE Values heights(const Soils& soil)
    {
        Values h = soil.organic;
        for (int r = 0; r < 4; ++r) h += soil.rocks[r];
        return h;
    }

    // add_to_soil lane by lane.
    static TELLON_LANES_INLINE void add(Soils& a, const Soils& b)
    {
        a.organic += b.organic;
        for (int r = 0; r < 4; ++r) a.rocks[r] += b.rocks[r];
    }
};

// The cells y = begin .. end - 1 of a row that go through N lanes at a time: those whose
// neighbours at y - 1 and y + 1 need no wrapping, so that the neighbours of N consecutive cells
// are N consecutive cells too. The others go cell by cell.
struct LaneSpan {
    uint32_t begin;
    uint32_t end;
};

inline LaneSpan lane_span(uint32_t size_y, int lanes)
{
    if (size_y < uint32_t(lanes) + 2) return {0, 0};
    return {1, 1 + lanes * ((size_y - 2) / lanes)};
}

// cell(y) for the cells of a row of size_y cells that are outside the span.
template <class Cell>
void for_cells_outside(LaneSpan span, uint32_t size_y, Cell cell)
{
    for (uint32_t y = 0; y < span.begin; ++y) cell(y);
    for (uint32_t y = span.end; y < size_y; ++y) cell(y);
}

// Kernel::row<Lanes<N>>(args...) computes the cells of a row N at a time and returns the span it
// did. The AVX2 instance is compiled for AVX2 (without FMA: products and sums stay separately
// rounded); which instance runs is decided at run time (processes/simd.hpp).
template <class Kernel, class... Args>
__attribute__((target("avx2"))) LaneSpan row_in_avx2_lanes(Args&... args)
{
    return Kernel::template row<Lanes<4>>(args...);
}

template <class Kernel, class... Args>
LaneSpan row_in_lanes(Args&... args)
{
    switch (simd_level()) {
    case SimdLevel::avx2: return row_in_avx2_lanes<Kernel>(args...);
    case SimdLevel::sse2: return Kernel::template row<Lanes<2>>(args...);
    case SimdLevel::none: break;
    }
    return {0, 0};
}

}  // namespace tellon

#pragma GCC diagnostic pop
