// The first pass of soil slides for several cells of a row at once. Included by the slides alone:
// the kernel calls back into their cell-by-cell code.
#pragma once

#include <cstdint>

#include "model/constants.hpp"
#include "model/landscape.hpp"
#include "processes/lanes.hpp"
#include "processes/slope_transport.hpp"

// Vector values pass only between functions that are always inlined (processes/lanes.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tellon {
namespace slide_lanes {

// get_soil_talus lane by lane.
template <class L>
TELLON_LANES_INLINE typename L::Values soil_taluses(const typename L::Soils& soil, typename L::Values vegetation)
{
    using Values = typename L::Values;
    const Values height = L::heights(soil);
    const typename L::Mask empty = height == 0.0;
    const Values zero = L::splat(0.0);
    typename L::Soils share;
    share.organic = empty ? zero : soil.organic / height;
    for (int r = 0; r < 4; ++r) share.rocks[r] = empty ? zero : soil.rocks[r] / height;
    const Values talus = 1.25 * share.organic + 0.7 * share.rocks[0] + 0.8 * share.rocks[1] + share.rocks[2] +
                         share.rocks[3];
    return L::heights(share) <= 0.0 ? L::splat(infinity) : talus * (0.2 * vegetation + 1.0);
}

// The soil slides of the cells (x, y..y+N-1); false, with nothing recorded, unless every one of
// them has soil that can slide and none is bare.
template <class L>
TELLON_LANES_INLINE bool slide_cells(const Landscape& land, const OutflowRecorder& recorder, const double* draws,
                                     const NeighborRows& rows, uint32_t y)
{
    using Values = typename L::Values;
    using Mask = typename L::Mask;
    constexpr int N = L::count;
    const size_t first = rows.cell(y);

    const auto [topsoil, subsoil] = L::load_soil_layers(&land.terrain.cells[first]);
    const Values topsoil_height = L::heights(topsoil), subsoil_height = L::heights(subsoil);
    const Mask on_topsoil = topsoil_height > 0.0;
    const Values soil_height = on_topsoil ? topsoil_height : subsoil_height;
    const Mask bare = topsoil_height + subsoil_height <= 0.0;
    if (L::any(~(soil_height > 0.0) | bare)) return false;
    const typename L::Soils soil = L::select(on_topsoil, topsoil, subsoil);

    const Values vegetation = L::load(&land.vegetation[first]);
    const Values topsoil_talus = soil_taluses<L>(topsoil, vegetation);
    const Values subsoil_talus = 1.25 * soil_taluses<L>(subsoil, vegetation);
    const Values talus = subsoil_talus < topsoil_talus ? subsoil_talus : topsoil_talus;

    const Values here = L::load(&land.heightmap[first]);
    const Values zero = L::splat(0.0);
    Values delta_height[8];
    Values max_delta = zero, delta_h_sum = zero;
    for (int k = 0; k < 8; ++k) {
        const NeighborOffset& n = EIGHT_NEIGHBORS[k];
        const Values delta = here - L::load(&land.heightmap[rows.neighbor(n, y)]);
        const Mask steep = delta / n.distance >= talus;
        delta_height[k] = steep ? delta : zero;
        max_delta = steep & (max_delta < delta) ? delta : max_delta;
        // Adding +0.0 where the neighbour is not steep leaves the sum as it is (never -0.0).
        delta_h_sum += delta_height[k];
    }

    Values draw;
    for (int l = 0; l < N; ++l) draw[l] = draws[2 * (first + l)];
    Values to_distribute = max_delta * 0.5 * draw;
    to_distribute = soil_height < to_distribute ? soil_height : to_distribute;
    const Values fraction = to_distribute / soil_height;
    const Mask sends = delta_h_sum > 0.0;

    L::store(recorder.height + first, to_distribute);
    L::store_bytes(recorder.sending + first, sends, SENDS_SOIL);  // SENDS_NOTHING elsewhere
    L::store_streams(recorder.source, first, soil);
    for (int k = 0; k < 8; ++k) L::store(recorder.part[k] + first, delta_height[k] * fraction / delta_h_sum);
    return true;
}

struct SlideRow {
    template <class L, class OneByOne>
    static TELLON_LANES_INLINE LaneSpan row(const Landscape& land, const OutflowRecorder& recorder,
                                            const double* const& draws, const uint32_t& x, OneByOne& one_by_one)
    {
        const NeighborRows rows(land.shape, x);
        return for_lane_groups<L>(land.shape.size_y, [&]<class G>(uint32_t y) __attribute__((always_inline)) {
            if (!slide_cells<G>(land, recorder, draws, rows, y))
                for (int l = 0; l < G::count; ++l) one_by_one(y + l);
        });
    }
};

}  // namespace slide_lanes

template <class OneByOne>
LaneSpan slide_row_in_lanes(const Landscape& land, const OutflowRecorder& recorder, const double* draws, uint32_t x,
                            OneByOne one_by_one)
{
    return row_in_lanes<slide_lanes::SlideRow>(land, recorder, draws, x, one_by_one);
}

}  // namespace tellon

#pragma GCC diagnostic pop
