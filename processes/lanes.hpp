// N doubles handled as one value, for kernels that compute N neighbouring cells at once. Every
// operation is the IEEE operation of each lane on its own (addition, multiplication, division and
// square root are correctly rounded), so a cell computed in a lane gets the same bits as computed
// alone. Four lanes fill an AVX2 register, two an SSE2 register (processes/simd.hpp picks); one
// lane is a plain double, so the same kernel computes a single cell: the cells on the wrapped
// edges, and every cell where TELLON_SIMD=none.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "model/records.hpp"
#include "model/soil_at.hpp"
#include "model/terrain.hpp"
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
struct LaneTypes<1> {
    typedef double Values;
    typedef bool Mask;
};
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

// The sign bits of a mask's lanes, lane l at bit l: every lane of a mask is all ones or all zeros.
// Four lanes run in AVX2 code only (row_in_avx2_lanes), which has the instruction; the built-in
// cannot be named in the generic code that is inlined there.
TELLON_LANES_INLINE uint32_t lane_signs(LaneTypes<4>::Mask mask)
{
    uint32_t signs;
    asm("vmovmskpd %1, %0" : "=r"(signs) : "x"(mask));
    return signs;
}
TELLON_LANES_INLINE uint32_t lane_signs(LaneTypes<2>::Mask mask)
{
    return uint32_t(__builtin_ia32_movmskpd(LaneTypes<2>::Values(mask)));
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
        if constexpr (N == 1) {
            return value;
        } else {
            Values lanes;
            for (int l = 0; l < N; ++l) lanes[l] = value;
            return lanes;
        }
    }

    // The lanes made of value(l) for each lane l.
    template <class Value>
    static TELLON_LANES_INLINE Values each(Value value)
    {
        if constexpr (N == 1) {
            return value(0);
        } else {
            Values lanes;
            for (int l = 0; l < N; ++l) lanes[l] = value(l);
            return lanes;
        }
    }

    // Lane l of the values and of a mask.
    static TELLON_LANES_INLINE double at(Values lanes, int l)
    {
        if constexpr (N == 1) {
            return lanes;
        } else {
            return lanes[l];
        }
    }
    static TELLON_LANES_INLINE bool set(Mask mask, int l)
    {
        if constexpr (N == 1) {
            return mask;
        } else {
            return mask[l] != 0;
        }
    }

    static TELLON_LANES_INLINE bool any(Mask mask)
    {
        if constexpr (N == 1) {
            return mask;
        } else {
            return lane_signs(mask) != 0;
        }
    }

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
        if constexpr (N == 1) {
            return bytes[0] == value;
        } else {
            Mask lanes;
            for (int l = 0; l < N; ++l) lanes[l] = bytes[l];
            return lanes == value;
        }
    }

    // The bytes of N consecutive cells: value where the mask is set, 0 elsewhere. Multiplying the
    // sign bits by 1 + 2^7 + 2^14 + 2^21 puts bit l at bit 8 l, with nothing carried.
    static TELLON_LANES_INLINE void store_bytes(uint8_t* bytes, Mask mask, uint8_t value)
    {
        if constexpr (N == 1) {
            bytes[0] = mask ? value : 0;
        } else {
            using Bytes = std::conditional_t<N == 4, uint32_t, uint16_t>;
            const Bytes ones = Bytes((lane_signs(mask) * 0x204081u) & (N == 4 ? 0x01010101u : 0x0101u));
            const Bytes set = Bytes(ones * value);
            std::memcpy(bytes, &set, sizeof set);
        }
    }

    // Five runs of doubles (organic, rocks 0 to 3), N consecutive cells from position i.
    template <class Pointer>
    static TELLON_LANES_INLINE Soils load_streams(const Pointer (&streams)[5], size_t i)
    {
        Soils lanes;
        lanes.organic = load(streams[0] + i);
        for (int r = 0; r < 4; ++r) lanes.rocks[r] = load(streams[1 + r] + i);
        return lanes;
    }

    // The mixtures of the N cells from the one `soil` is of, one amount per lane.
    template <class D>
    static TELLON_LANES_INLINE Soils load_soil(const SoilAt<D>& soil)
    {
        Soils lanes;
        lanes.organic = load(&soil.organic);
        for (int r = 0; r < 4; ++r) lanes.rocks[r] = load(&soil.rocks[r]);
        return lanes;
    }
    static TELLON_LANES_INLINE void store_soil(const SoilRef& soil, const Soils& lanes)
    {
        store(&soil.organic, lanes.organic);
        for (int r = 0; r < 4; ++r) store(&soil.rocks[r], lanes.rocks[r]);
    }

    // The topsoils and subsoils of the N columns from the one `column` is of.
    struct SoilLayers {
        Soils topsoil;
        Soils subsoil;
    };
    template <class D>
    static TELLON_LANES_INLINE SoilLayers load_soil_layers(const HorizonAt<D>& column)
    {
        return {load_soil(column.topsoil), load_soil(column.subsoil)};
    }
    static TELLON_LANES_INLINE void store_soil_layers(const HorizonRef& column, const Soils& topsoil,
                                                      const Soils& subsoil)
    {
        store_soil(column.topsoil, topsoil);
        store_soil(column.subsoil, subsoil);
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

    // Lanes where the value keeps its bits when +0.0 is added to it: it is not -0.0 (which becomes
    // +0.0) nor a signalling NaN (which becomes quiet).
    static TELLON_LANES_INLINE Mask unchanged_by_adding_zero(Values value)
    {
        const Values sum = value + 0.0;
        if constexpr (N == 1) {
            return std::bit_cast<uint64_t>(value) == std::bit_cast<uint64_t>(sum);
        } else {
            return Mask(value) == Mask(sum);
        }
    }
    // Lanes where every amount of the mixture does.
    static TELLON_LANES_INLINE Mask unchanged_by_adding_zero(const Soils& soil)
    {
        Mask unchanged = unchanged_by_adding_zero(soil.organic);
        for (int r = 0; r < 4; ++r) unchanged = unchanged & unchanged_by_adding_zero(soil.rocks[r]);
        return unchanged;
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
// are N consecutive cells too. The others go one at a time.
struct LaneSpan {
    uint32_t begin;
    uint32_t end;
};

inline LaneSpan lane_span(uint32_t size_y, int lanes)
{
    if (size_y < uint32_t(lanes) + 2) return {0, 0};
    return {1, 1 + lanes * ((size_y - 2) / lanes)};
}

// group.template operator()<G>(y) for every cell of a row of size_y cells, G::count cells from y
// on: with L of several lanes, groups of L across lane_span(size_y, L::count), then with four lanes
// one group of two where two cells before the last are left, and one cell at a time (Lanes<1>)
// for the cells outside; with L of one lane, every cell alone.
template <class L, class Group>
TELLON_LANES_INLINE void for_row_groups(uint32_t size_y, Group group)
{
    LaneSpan span{0, 0};
    if constexpr (L::count > 1) {
        span = lane_span(size_y, L::count);
        for (uint32_t y = span.begin; y < span.end; y += L::count) group.template operator()<L>(y);
    }
    if constexpr (L::count == 4) {
        const uint32_t y = span.end > 0 ? span.end : 1;
        if (y + 2 < size_y) {
            group.template operator()<Lanes<2>>(y);
            span = {1, y + 2};
        }
    }
    for (uint32_t y = 0; y < span.begin; ++y) group.template operator()<Lanes<1>>(y);
    for (uint32_t y = span.end; y < size_y; ++y) group.template operator()<Lanes<1>>(y);
}

// Kernel::row<L>(args...) computes the cells of a row, L::count at a time where it can. The AVX2
// instance is compiled for AVX2 (without FMA: products and sums stay separately rounded); which
// instance runs is decided at run time (processes/simd.hpp), one lane at a time where
// TELLON_SIMD=none.
template <class Kernel, class... Args>
__attribute__((target("avx2"))) void row_in_avx2_lanes(Args&... args)
{
    Kernel::template row<Lanes<4>>(args...);
}

template <class Kernel, class... Args>
void row_in_lanes(Args&... args)
{
    switch (simd_level()) {
    case SimdLevel::avx2: row_in_avx2_lanes<Kernel>(args...); return;
    case SimdLevel::sse2: Kernel::template row<Lanes<2>>(args...); return;
    case SimdLevel::none: Kernel::template row<Lanes<1>>(args...); return;
    }
}

}  // namespace tellon

#pragma GCC diagnostic pop
