// Wet cells keep a layer of loosened material of depth-dependent thickness in their water; then the
// suspended sediment spreads over each cell and its edge neighbours in proportion to their depths.
#include <omp.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "model/constants.hpp"
#include "model/horizon.hpp"
#include "processes/lanes.hpp"
#include "sweeps/parallel.hpp"
#include "processes/processes.hpp"

// Vector values pass only between functions that are always inlined (processes/lanes.hpp).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tellon {
namespace {

// The regolith of wet cell i is thicker than its water allows: the excess settles on the soil.
void settle_regolith(Landscape& land, size_t i, double max_regolith_thickness)
{
    const WaterRef w = land.water[i];
    const double r = get_soil_height(w.regolith);
    const double amount = r - max_regolith_thickness;
    Horizon column = land.terrain[i];
    deposit_soil(column, soil_fraction(w.regolith, amount / r));
    land.terrain[i] = column;
    land.heightmap[i] += amount;
    w.regolith = soil_fraction(w.regolith, 1.0 - amount / r);
}

// The sediment stage reads the sediment of every cell as it was before the stage, while each row
// gets its new sediment in place. A team shares the rows out in blocks of consecutive rows; a block
// keeps the rows it still needs in rows of its own: the depth-weighted water totals ("bases") of the
// rows before, at and after the row it gathers, and those rows' sediment as it was. A row of
// sediment holds amount c of cell y at [c * size_y + y] (organic matter, then rock classes 0 to 3).
// The first and the last row of every block are kept before any block starts, for the blocks
// beside it.
constexpr size_t AMOUNTS = 5;

struct RowBlocks {
    uint32_t count;
    uint32_t size_x;
    uint32_t first_row(uint32_t block) const { return uint32_t(uint64_t(size_x) * block / count); }
};

void copy_sediment_row(const WaterRun<const double>& row, uint32_t size_y, double* out)
{
    for (uint32_t y = 0; y < size_y; ++y) {
        const Soil sediment = row[y].sediment;
        out[y] = sediment.organic;
        for (size_t r = 0; r < 4; ++r) out[(1 + r) * size_y + y] = sediment.rocks[r];
    }
}

// The bases of row x: each cell's water depth plus half the depth of each edge neighbour, added in
// the order of the directions (+x, +y, -x, -y).
void base_row(const Landscape& land, uint32_t x, double* out)
{
    const GridShape& shape = land.shape;
    const uint32_t size_y = shape.size_y;
    const WaterRun<const double> here = land.water.row(x);
    const WaterRun<const double> next = land.water.row(GridShape::wrap(int64_t(x) + 1, shape.size_x));
    const WaterRun<const double> previous = land.water.row(GridShape::wrap(int64_t(x) - 1, shape.size_x));
    auto base = [&](uint32_t y, uint32_t y_next, uint32_t y_previous) {
        double sum = here[y].height;
        sum += 0.5 * next[y].height;
        sum += 0.5 * here[y_next].height;
        sum += 0.5 * previous[y].height;
        sum += 0.5 * here[y_previous].height;
        return sum;
    };
    out[0] = base(0, GridShape::wrap(1, size_y), size_y - 1);
    for (uint32_t y = 1; y + 1 < size_y; ++y) out[y] = base(y, y + 1, y - 1);
    if (size_y > 1) out[size_y - 1] = base(size_y - 1, 0, size_y - 2);
}

// The rows around the row x being gathered, offset -1, 0 and +1 along x.
struct GatherRows {
    const double* sediment[3];
    const double* base[3];
};

// A share of sediment that a cell gathers: of the spreading cell in row `row` among the rows
// gathered from, at `y` in that row; the cell's own share or one sent across an edge.
struct Share {
    int row;
    uint32_t y;
    bool own;
};

// The shares that cell (x, y) gathers. Each cell spreads its sediment over itself and its edge
// neighbours; here a cell gathers those shares instead, adding them in the order in which a sweep
// over the spreading cells would have added them (by spreading cell, own share first, then by
// direction), so the sums are the same to the last bit.
struct CellShares {
    Share share[5];
};

// Away from the wrapped edges the spreading cells always come in this order: -x, -y, the cell, +y, +x.
inline CellShares inner_shares(uint32_t y)
{
    return {{{0, y, false}, {1, y - 1, false}, {1, y, true}, {1, y + 1, false}, {2, y, false}}};
}

CellShares cell_shares(const GridShape& shape, uint32_t x, uint32_t y)
{
    if (x > 0 && x + 1 < shape.size_x && y > 0 && y + 1 < shape.size_y) return inner_shares(y);
    struct Spreading {
        size_t from;  // the spreading cell
        int rank;     // 0: the cell's own share, 1 + d: the share sent in direction d
        Share share;
    };
    Spreading spreading[5];
    spreading[0] = {shape.index(x, y), 0, {1, y, true}};
    for (int d = 0; d < 4; ++d) {
        const uint32_t from_x = GridShape::wrap(int64_t(x) - delta_x[d], shape.size_x);
        const uint32_t from_y = GridShape::wrap(int64_t(y) - delta_y[d], shape.size_y);
        spreading[1 + d] = {shape.index(from_x, from_y), 1 + d, {1 - delta_x[d], from_y, false}};
    }
    std::sort(spreading, spreading + 5, [](const Spreading& a, const Spreading& b) {
        return a.from != b.from ? a.from < b.from : a.rank < b.rank;
    });
    CellShares shares;
    for (int k = 0; k < 5; ++k) shares.share[k] = spreading[k].share;
    return shares;
}

// Adds to `sediment` the shares that the cells at `at` of a row spread to the cells in the lanes:
// the part `depth` of their base, where the base is positive. The cells' own shares are the
// whole of their sediment where it is not.
template <class L>
TELLON_LANES_INLINE void add_shares(typename L::Soils& sediment, const double* sediment_row, uint32_t size_y,
                                    const double* bases, uint32_t at, typename L::Values depth, bool own)
{
    using Values = typename L::Values;
    const double* const streams[5] = {sediment_row, sediment_row + size_y, sediment_row + 2 * size_y,
                                      sediment_row + 3 * size_y, sediment_row + 4 * size_y};
    const typename L::Soils spread = L::load_streams(streams, at);
    const Values base = L::load(bases + at);
    const typename L::Mask positive = base > 0.0;
    Values fraction = depth / base;
    fraction = fraction > 1.0 ? L::splat(1.0) : fraction;
    if (own) {
        sediment.organic += positive ? spread.organic * fraction : spread.organic;
        for (int r = 0; r < 4; ++r) sediment.rocks[r] += positive ? spread.rocks[r] * fraction : spread.rocks[r];
    } else {
        sediment.organic = positive ? sediment.organic + spread.organic * fraction : sediment.organic;
        for (int r = 0; r < 4; ++r)
            sediment.rocks[r] = positive ? sediment.rocks[r] + spread.rocks[r] * fraction : sediment.rocks[r];
    }
}

// The sediment the cells (x, y..) end up with, a lane for each cell, from the shares of the first
// of them (the others' lie at the places after).
template <class L>
TELLON_LANES_INLINE void gather_sediment_cells(const GatherRows& rows, const WaterRun<double>& water, uint32_t size_y, uint32_t y,
                                               const CellShares& shares)
{
    using Values = typename L::Values;
    const WaterRef cells = water[y];
    const Values h = L::load(&cells.height);
    const Values half = 0.5 * h;
    const Values zero = L::splat(0.0);
    typename L::Soils sediment{zero, {zero, zero, zero, zero}};
    for (const Share& share : shares.share)
        add_shares<L>(sediment, rows.sediment[share.row], size_y, rows.base[share.row], share.y, share.own ? h : half,
                      share.own);
    L::store_soil(cells.sediment, sediment);
}

// The sediment of the cells of row x: several at a time away from the wrapped edges, one at a time
// on them (rows 0 and size_x - 1 go cell by cell).
struct SedimentGatherRow {
    template <class L>
    static TELLON_LANES_INLINE void row(const GatherRows& rows, const WaterRun<double>& water, const GridShape& shape,
                                        const uint32_t& x)
    {
        const uint32_t size_y = shape.size_y;
        if (x == 0 || x + 1 == shape.size_x) {
            for (uint32_t y = 0; y < size_y; ++y)
                gather_sediment_cells<Lanes<1>>(rows, water, size_y, y, cell_shares(shape, x, y));
            return;
        }
        for_row_groups<L>(size_y, [&]<class G>(uint32_t y) __attribute__((always_inline)) {
            const CellShares shares = G::count == 1 ? cell_shares(shape, x, y) : inner_shares(y);
            gather_sediment_cells<G>(rows, water, size_y, y, shares);
        });
    }
};

// The lower of a and b as std::min takes it (a where they are equal or either is NaN), lane by lane.
template <class L>
TELLON_LANES_INLINE typename L::Values lower(typename L::Values a, typename L::Values b)
{
    return b < a ? b : a;
}

// The higher of a and b as std::max takes it (a where they are equal or either is NaN), lane by lane.
template <class L>
TELLON_LANES_INLINE typename L::Values higher(typename L::Values a, typename L::Values b)
{
    return a < b ? b : a;
}

// What the regolith takes from one layer of the columns in the lanes, of organic matter and of
// class-0 rock, for up to `organic` and `rock` of them; the layer loses it where `takes` is set.
template <class L>
TELLON_LANES_INLINE void take_from_layer(typename L::Soils& layer, typename L::Values layer_height,
                                         typename L::Mask takes, typename L::Values& organic,
                                         typename L::Values& rock)
{
    organic = organic * higher<L>(layer.organic / layer_height, L::splat(MIN_FRACTION_TO_ERODE));
    rock = rock * higher<L>(layer.rocks[0] / layer_height, L::splat(MIN_FRACTION_TO_ERODE));
    layer.organic = takes ? layer.organic - organic : layer.organic;
    layer.rocks[0] = takes ? layer.rocks[0] - rock : layer.rocks[0];
}

// Stores what take_from_layer changed of a layer: its organic matter and its class-0 rock.
template <class L>
TELLON_LANES_INLINE void store_taken(const SoilRef& layer, const typename L::Soils& lanes)
{
    L::store(&layer.organic, lanes.organic);
    L::store(&layer.rocks[0], lanes.rocks[0]);
}

// The regolith stage of the cells (x, y..), one in each lane, where their water stands: a layer
// thinner than the water allows (up to the penetration depth) is topped up with about the missing
// thickness of organic matter and class-0 rock, half each, from the topsoil and then the subsoil; a
// thicker one settles its excess on the soil. Lanes top up together where every wet cell among them
// does; a group with a cell that settles goes cell by cell. Dry cells keep everything.
template <class L>
TELLON_LANES_INLINE void keep_regolith_cells(Landscape& land, const Rates& rates, size_t first)
{
    using Values = typename L::Values;
    using Mask = typename L::Mask;
    using Soils = typename L::Soils;
    const WaterRef cells = land.water[first];
    const Values depth = L::load(&cells.height);
    const Mask wet = depth > 0.0;
    if (!L::any(wet)) return;
    const Soils regolith = L::load_soil(cells.regolith);
    const Values max_regolith_thickness = lower<L>(depth, L::splat(rates.max_penetration_depth));
    const Values r = L::heights(regolith);
    if (L::any(wet & !(max_regolith_thickness > r))) {
        if constexpr (L::count == 1) {
            settle_regolith(land, first, max_regolith_thickness);
        } else {
            for (int l = 0; l < L::count; ++l) keep_regolith_cells<Lanes<1>>(land, rates, first + l);
        }
        return;
    }
    const Values zero = L::splat(0.0);
    Values requested = max_regolith_thickness - r;
    requested = requested < 0.0 ? zero : requested;

    const HorizonRef columns = land.terrain[first];
    auto [topsoil, subsoil] = L::load_soil_layers(columns);
    const Values topsoil_height = L::heights(topsoil);
    const Mask has_topsoil = wet & (topsoil_height > 0.0);
    const Values half_request = 0.5 * requested;
    Values organic = lower<L>(half_request, topsoil.organic);
    Values rock = lower<L>(half_request, topsoil.rocks[0]);
    const Values left = requested - (rock + organic);
    take_from_layer<L>(topsoil, topsoil_height, has_topsoil, organic, rock);
    const Values thickness = higher<L>(1.0 - L::heights(topsoil) / LAYER_HEIGHT_TO_BECOME_ERODETHROUGH, zero);
    requested = has_topsoil ? left * thickness : requested;
    Values removed_organic = has_topsoil ? organic : zero;
    Values removed_rock = has_topsoil ? rock : zero;

    const Values subsoil_height = L::heights(subsoil);
    const Mask has_subsoil = wet & (subsoil_height > 0.0) & (requested > 0.0);
    requested = 0.5 * requested;
    organic = lower<L>(requested, subsoil.organic);
    rock = lower<L>(requested, subsoil.rocks[0]);
    take_from_layer<L>(subsoil, subsoil_height, has_subsoil, organic, rock);
    removed_organic = has_subsoil ? removed_organic + organic : removed_organic;
    removed_rock = has_subsoil ? removed_rock + rock : removed_rock;

    // The height and the regolith take the mixture with its three empty rock classes.
    Values removed = removed_organic + removed_rock;
    for (int k = 0; k < 3; ++k) removed += zero;
    const Values height = L::load(&land.heightmap[first]);
    L::store(&land.heightmap[first], wet ? height - removed : height);
    Soils added = regolith;
    added.organic += removed_organic;
    added.rocks[0] += removed_rock;
    for (int k = 1; k < 4; ++k) added.rocks[k] += zero;
    added = L::select(wet, added, regolith);
    L::store_soil(cells.regolith, added);
    store_taken<L>(columns.topsoil, topsoil);
    store_taken<L>(columns.subsoil, subsoil);
}

// The regolith stage of row x: groups of L::count consecutive cells, the last few alone.
struct RegolithRow {
    template <class L>
    static TELLON_LANES_INLINE void row(Landscape& land, const Rates& rates, const uint32_t& x)
    {
        const size_t row = land.shape.index(x, 0);
        const uint32_t size_y = land.shape.size_y;
        uint32_t y = 0;
        if constexpr (L::count > 1)
            for (; y + L::count <= size_y; y += L::count) keep_regolith_cells<L>(land, rates, row + y);
        for (; y < size_y; ++y) keep_regolith_cells<Lanes<1>>(land, rates, row + y);
    }
};

// The rows of one block: its own three rows of bases and of sediment, and the kept edge rows of all
// blocks (the first and the last row of block k at 2k and 2k + 1).
class BlockSweep {
public:
    BlockSweep(Landscape& land, const Rates& rates, RowBlocks blocks, const double* edge_rows, double* own_rows)
        : land_(land), rates_(rates), blocks_(blocks), edge_rows_(edge_rows), own_rows_(own_rows)
    {
    }

    void sweep(uint32_t block)
    {
        const GridShape& shape = land_.shape;
        first_ = blocks_.first_row(block);
        const uint32_t end = blocks_.first_row(block + 1);
        const uint32_t before = (block + blocks_.count - 1) % blocks_.count;
        const uint32_t after = (block + 1) % blocks_.count;
        const bool loosens = rates_.max_penetration_depth > 0.0;
        base_row(land_, GridShape::wrap(int64_t(first_) - 1, shape.size_x), base_slot(first_ - 1));
        base_row(land_, first_, base_slot(first_));
        copy_sediment_row(std::as_const(land_.water).row(first_), shape.size_y, sediment_slot(first_));
        for (uint32_t x = first_; x < end; ++x) {
            if (loosens) row_in_lanes<RegolithRow>(land_, rates_, x);
            base_row(land_, GridShape::wrap(int64_t(x) + 1, shape.size_x), base_slot(x + 1));
            if (x + 1 < end) copy_sediment_row(std::as_const(land_.water).row(x + 1), shape.size_y, sediment_slot(x + 1));
            GatherRows rows;
            rows.sediment[0] = x == first_ ? edge_row(2 * before + 1) : sediment_slot(x - 1);
            rows.sediment[1] = sediment_slot(x);
            rows.sediment[2] = x + 1 == end ? edge_row(2 * after) : sediment_slot(x + 1);
            for (uint32_t k = 0; k < 3; ++k) rows.base[k] = base_slot(x - 1 + k);
            const WaterRun<double> water = land_.water.row(x);
            row_in_lanes<SedimentGatherRow>(rows, water, shape, x);
        }
    }

private:
    size_t row_size() const { return AMOUNTS * land_.shape.size_y; }
    const double* edge_row(uint32_t k) const { return edge_rows_ + k * row_size(); }
    // The rows from first_ - 1 on take the three slots of each kind in turn: the rows a block
    // needs at once are three consecutive rows. (first_ - 1 may wrap below 0; the slot does not.)
    uint32_t slot(uint32_t x) const { return (x + 1 - first_) % 3; }
    double* sediment_slot(uint32_t x) { return own_rows_ + slot(x) * row_size(); }
    double* base_slot(uint32_t x) { return own_rows_ + 3 * row_size() + slot(x) * land_.shape.size_y; }

    Landscape& land_;
    const Rates& rates_;
    RowBlocks blocks_;
    const double* edge_rows_;
    double* own_rows_;
    uint32_t first_ = 0;  // of the block being swept
};

}  // namespace

void regolith_and_sediment(Landscape& land, const Rates& rates, std::vector<double>& rows, Team& team)
{
    // The regolith stage touches only each cell's own regolith, soil and height, the sediment stage
    // only the sediment, and both read the water depths, which neither changes: one sweep does both.
    const GridShape shape = land.shape;
    if (shape.cells() == 0) return;
    const int threads = team.threads;
    // More blocks than threads: rows of wet cells take longer, and a thread that is done early takes
    // the next block.
    const RowBlocks blocks{threads > 1 ? std::min<uint32_t>(shape.size_x, 4u * uint32_t(threads)) : 1u, shape.size_x};
    const size_t row_size = AMOUNTS * shape.size_y;
    const size_t own_size = 3 * row_size + 3 * size_t(shape.size_y);
    rows.resize(2 * blocks.count * row_size + size_t(threads) * own_size);
    double* const edge_rows = rows.data();
    double* const own_rows = edge_rows + 2 * blocks.count * row_size;
    const TeamTimer timer(team);
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
#pragma omp for schedule(static)
        for (uint32_t block = 0; block < blocks.count; ++block) {
            const uint32_t first = blocks.first_row(block), last = blocks.first_row(block + 1) - 1;
            copy_sediment_row(std::as_const(land.water).row(first), shape.size_y, edge_rows + 2 * block * row_size);
            copy_sediment_row(std::as_const(land.water).row(last), shape.size_y, edge_rows + (2 * block + 1) * row_size);
        }
        BlockSweep sweep(land, rates, blocks, edge_rows, own_rows + size_t(omp_get_thread_num()) * own_size);
#pragma omp for schedule(dynamic, 1)
        for (uint32_t block = 0; block < blocks.count; ++block) sweep.sweep(block);
    }
}

}  // namespace tellon
