#include "processes/slope_transport.hpp"

#include <algorithm>

#include "model/horizon.hpp"
#include "processes/lanes.hpp"
#include "sweeps/parallel.hpp"

// Vector values pass only between functions that are always inlined (processes/lanes.hpp).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tellon {
namespace {

// The soil layers of N columns and the heights of their topsoils, which every deposit needs twice
// and which change only where a deposit changes the topsoil.
template <class L>
struct Columns {
    typename L::Soils topsoil;
    typename L::Soils subsoil;
    typename L::Values topsoil_height;
};

// The lower part of the topsoil moves into the subsoil where `moves` is set, so that what stands
// at `reach` comes down to MAX_TOPSOIL_HEIGHT.
template <class L>
TELLON_LANES_INLINE void move_down_lanes(Columns<L>& c, typename L::Mask moves, typename L::Values reach)
{
    using Values = typename L::Values;
    Values fraction_remove = (reach - MAX_TOPSOIL_HEIGHT) / c.topsoil_height;
    fraction_remove = fraction_remove > 1.0 ? L::splat(1.0) : fraction_remove;
    fraction_remove = fraction_remove < 0.0 ? L::splat(0.0) : fraction_remove;
    auto move_down = [&](Values& top, Values& sub) {
        const Values amount = top * fraction_remove;
        sub = moves ? sub + amount : sub;
        top = moves ? top - amount : top;
    };
    move_down(c.topsoil.organic, c.subsoil.organic);
    for (int r = 0; r < 4; ++r) move_down(c.topsoil.rocks[r], c.subsoil.rocks[r]);
    c.topsoil_height = L::heights(c.topsoil);
}

// organize_horizon lane by lane: where the topsoil and what comes would stand above
// MAX_TOPSOIL_HEIGHT, its lower part moves into the subsoil.
template <class L>
TELLON_LANES_INLINE void organize_lanes(Columns<L>& c, typename L::Values needed_height)
{
    const typename L::Values reach = c.topsoil_height + needed_height;
    const typename L::Mask moves = (reach > MAX_TOPSOIL_HEIGHT) & (c.topsoil_height > 0.0);
    if (L::any(moves)) move_down_lanes(c, moves, reach);
}

// organize_lanes for nothing to come: the topsoil height plus +0.0 is the height itself wherever
// it stands above MAX_TOPSOIL_HEIGHT (and so above 0), in the test and in the fraction alike.
template <class L>
TELLON_LANES_INLINE void organize_lanes(Columns<L>& c)
{
    const typename L::Mask moves = c.topsoil_height > MAX_TOPSOIL_HEIGHT;
    if (L::any(moves)) move_down_lanes(c, moves, c.topsoil_height);
}

// deposit_soil lane by lane; soil_height is the height of the mixture.
template <class L>
TELLON_LANES_INLINE void deposit_lanes(Columns<L>& c, const typename L::Soils& soil, typename L::Values soil_height)
{
    organize_lanes(c, soil_height);
    L::add(c.topsoil, soil);
    c.topsoil_height = L::heights(c.topsoil);
    organize_lanes(c);
}

// The part `fraction_remove` of each amount leaves where `takes` is set: soil_fraction(soil,
// 1 - fraction_remove) lane by lane.
template <class L>
TELLON_LANES_INLINE void take_part(typename L::Soils& soil, typename L::Mask takes, typename L::Values fraction_remove)
{
    using Values = typename L::Values;
    Values keep = 1.0 - fraction_remove;
    keep = keep > 1.0 ? L::splat(1.0) : keep;
    soil.organic = takes ? soil.organic * keep : soil.organic;
    for (int r = 0; r < 4; ++r) soil.rocks[r] = takes ? soil.rocks[r] * keep : soil.rocks[r];
}

// remove_soil lane by lane on the columns from cell `first` on: `amount` comes off the topsoil, then
// the subsoil, and what they do not cover (to the last rounding) off the uppermost layer with rock left.
template <class L>
TELLON_LANES_INLINE void remove_lanes(Columns<L>& c, Terrain& terrain, size_t first, typename L::Values amount)
{
    using Values = typename L::Values;
    using Mask = typename L::Mask;
    const Values topsoil_height = c.topsoil_height;
    // Taking nothing from a column with a finite, non-negative topsoil changes nothing at all.
    const Mask takes = !((amount == 0.0) & (topsoil_height >= 0.0) & (topsoil_height < infinity));
    if (!L::any(takes)) return;
    const Values one = L::splat(1.0);
    Values removed = L::splat(0.0);

    Values fraction_remove = amount / topsoil_height;
    fraction_remove = fraction_remove > 1.0 ? one : fraction_remove;
    const Mask from_topsoil = takes & (topsoil_height > 0.0);
    take_part<L>(c.topsoil, from_topsoil, fraction_remove);
    removed = from_topsoil ? removed + fraction_remove * topsoil_height : removed;

    const Mask below = takes & (amount > topsoil_height);
    if (L::any(below)) {
        const Values subsoil_height = L::heights(c.subsoil);
        fraction_remove = (amount - topsoil_height) / subsoil_height;
        fraction_remove = fraction_remove > 1.0 ? one : fraction_remove;
        const Mask from_subsoil = below & (subsoil_height > 0.0);
        take_part<L>(c.subsoil, from_subsoil, fraction_remove);
        removed = from_subsoil ? removed + fraction_remove * subsoil_height : removed;
    }
    c.topsoil_height = L::heights(c.topsoil);

    // Rock less 0 (of either sign) stays as it is: every layer that first_positive_layer finds is above 0.
    const Values rock = amount - removed;
    const Mask from_rock = takes & (rock != 0.0);
    for (int l = 0; l < L::count; ++l) {
        if (!L::set(from_rock, l)) continue;
        const HorizonRef column = terrain[first + l];
        const int32_t index = first_positive_layer(column);
        if (index >= 0) column.bedrock[index].height -= L::at(rock, l);
    }
}

// What neighbour k sends to the N cells (x, y..): soil, rock or nothing, lane by lane.
template <class L>
struct Arrival {
    typename L::Mask soil;
    typename L::Mask rock;
    uint32_t from;  // the place of the sending cells in their row
};

template <class L>
TELLON_LANES_INLINE Arrival<L> arrival(const RecordRows& records, const NeighborRows& rows, int k, uint32_t y)
{
    const NeighborOffset& n = EIGHT_NEIGHBORS[k];
    const RowRecord& sent = records.row[n.si + 1];
    const uint32_t from = rows.template neighbor_y<L::count>(n, y);
    return {L::equal(&sent.sending[from], SENDS_SOIL), L::equal(&sent.sending[from], SENDS_ROCK), from};
}

// What neighbour k sent to each of the N cells (x, y..): the mixture that its part makes of its
// source, soil_fraction(source, part) for soil, and for rock new_soil_from_bedrock_type(type, part)
// (the source being that mixture for a part of 1). A neighbour that sends nothing contributes +0.0
// amounts: depositing them only trims a topsoil thicker than MAX_TOPSOIL_HEIGHT and turns -0.0
// amounts of the topsoil into +0.0 (and signalling NaNs into quiet ones).
template <class L>
TELLON_LANES_INLINE typename L::Soils arriving_mixtures(const RecordRows& records, const Arrival<L>& arrives, int k)
{
    using Values = typename L::Values;
    const RowRecord& sent = records.row[EIGHT_NEIGHBORS[k].si + 1];
    const Values part = L::load(sent.part[opposite_neighbor(k)] + arrives.from);
    const Values factor = arrives.soil ? (part > 1.0 ? L::splat(1.0) : part) : part;
    const typename L::Soils source = L::load_streams(sent.source, arrives.from);
    const Values zero = L::splat(0.0);
    typename L::Soils mixture;
    mixture.organic = arrives.soil ? source.organic * factor : zero;
    mixture.rocks[0] = arrives.soil ? source.rocks[0] * factor : zero;
    for (int r = 1; r < 4; ++r) mixture.rocks[r] = (arrives.soil | arrives.rock) ? source.rocks[r] * factor : zero;
    return mixture;
}

// Whether depositing nothing (+0.0 amounts) leaves the columns as they are: where no topsoil
// stands above MAX_TOPSOIL_HEIGHT (or is NaN high) and adding +0.0 keeps every amount's bits.
template <class L>
TELLON_LANES_INLINE bool unchanged_by_nothing(const Columns<L>& c)
{
    return !L::any(c.topsoil_height > MAX_TOPSOIL_HEIGHT) && !L::any(!L::unchanged_by_adding_zero(c.topsoil));
}

// With COVER, the cover in `vegetation` is lost wherever material left or arrived. With
// SKIPS_SILENT, a neighbour that sends nothing to any of the cells deposits nothing where that
// changes nothing.
template <class L, bool COVER, bool SKIPS_SILENT>
TELLON_LANES_INLINE void gather_cells(const RecordRows& records, Landscape& land, double* vegetation,
                                      const NeighborRows& rows, uint32_t y)
{
    using Values = typename L::Values;
    constexpr int N = L::count;
    const size_t first = rows.cell(y);
    const HorizonRef column = land.terrain[first];
    const auto [topsoil, subsoil] = L::load_soil_layers(column);
    Columns<L> columns{topsoil, subsoil, L::heights(topsoil)};
    const Values outflow = L::load(records.row[1].height + y);
    remove_lanes(columns, land.terrain, first, outflow);
    Values surface = L::load(&land.heightmap[first]) - outflow;
    typename L::Mask buried = outflow > 0.0;
    // A neighbour that sends nothing to any of the cells deposits only +0.0 amounts, which most
    // columns take without a change: for those the deposit is left out (the surface still adds
    // the +0.0). Whether the columns are such is found out once, and holds until a deposit
    // changes them.
    bool known_unchanged = false;
    // Unrolled, every neighbour's row and offset are constants.
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        const Arrival<L> arrives = arrival<L>(records, rows, k, y);
        if (SKIPS_SILENT && !L::any(arrives.soil | arrives.rock)) {
            known_unchanged = known_unchanged || unchanged_by_nothing(columns);
            if (known_unchanged) {
                surface += L::splat(0.0);
                continue;
            }
        }
        const typename L::Soils arrived = arriving_mixtures<L>(records, arrives, k);
        const Values arrived_height = L::heights(arrived);
        deposit_lanes(columns, arrived, arrived_height);
        known_unchanged = false;
        surface += arrived_height;
        if constexpr (COVER) buried |= arrived_height > 0.0;
    }
    L::store_soil_layers(column, columns.topsoil, columns.subsoil);
    L::store(&land.heightmap[first], surface);
    if constexpr (COVER)
        for (int l = 0; l < N; ++l)
            if (L::set(buried, l)) vegetation[first + l] = 0.0;
}

struct GatherRow {
    template <class L>
    static TELLON_LANES_INLINE void row(const RecordRows& records, Landscape& land, double* const& vegetation,
                                        const uint32_t& x)
    {
        const NeighborRows rows(land.shape, x);
        // The slides, which bury the cover, send from the few cells steeper than their angle of
        // repose: their gather leaves out the neighbours that send nothing. Creep sends from nearly
        // every cell with soil, where looking for such neighbours would cost more than it saves.
        if (vegetation)
            groups<L, true, true>(records, land, vegetation, rows);
        else
            groups<L, false, false>(records, land, vegetation, rows);
    }

private:
    template <class L, bool COVER, bool SKIPS_SILENT>
    static TELLON_LANES_INLINE void groups(const RecordRows& records, Landscape& land, double* vegetation,
                                           const NeighborRows& rows)
    {
        for_row_groups<L>(land.shape.size_y, [&]<class G>(uint32_t y) __attribute__((always_inline)) {
            gather_cells<G, COVER, SKIPS_SILENT>(records, land, vegetation, rows, y);
        });
    }
};

}  // namespace

SlopeTransport::SlopeTransport(GridShape shape) : shape_(shape) { slide_draws.resize(2 * shape.cells()); }

void SlopeTransport::plan_bands(int threads)
{
    // Two bands for every thread, of four rows or more where the grid has them: a thread that is
    // done early takes the next band, and most rows of a band are gathered inside it.
    const uint32_t team = uint32_t(std::max(threads, 1));
    bands_ = team > 1 ? std::max(1u, std::min(2 * team, shape_.size_x / 4)) : 1;
    kept_slot_.assign(shape_.size_x, NOT_KEPT);
    kept_rows_ = 0;
    for (uint32_t band = 0; band < bands_; ++band) {
        const uint32_t begin = first_row(band), end = first_row(band + 1);
        for (const uint32_t x : {begin, begin + 1, end - 2, end - 1})
            if (x >= begin && x < end && kept_slot_[x] == NOT_KEPT) kept_slot_[x] = kept_rows_++;
    }
    const size_t slots = kept_rows_ + 3 * size_t(team);
    values_.resize(slots * 14 * shape_.size_y);
    sending_.resize(slots * shape_.size_y);
}

RowRecord SlopeTransport::record(uint32_t x, int thread)
{
    const size_t slot = kept_slot_[x] != NOT_KEPT ? kept_slot_[x] : kept_rows_ + 3 * size_t(thread) + x % 3;
    const size_t size_y = shape_.size_y;
    double* const values = values_.data() + slot * 14 * size_y;
    RowRecord record{values, sending_.data() + slot * size_y, {}, {}};
    for (int c = 0; c < 5; ++c) record.source[c] = values + (1 + c) * size_y;
    for (int k = 0; k < 8; ++k) record.part[k] = values + (6 + k) * size_y;
    return record;
}

void SlopeTransport::gather_row(Landscape& land, double* cover, uint32_t x, int thread)
{
    // Each cell changes only its own column; within a row several cells at a time go to the lanes
    // of the vector registers.
    const RecordRows records{{record(GridShape::wrap(int64_t(x) - 1, shape_.size_x), thread), record(x, thread),
                              record(GridShape::wrap(int64_t(x) + 1, shape_.size_x), thread)}};
    row_in_lanes<GatherRow>(records, land, cover, x);
}

}  // namespace tellon
