// Water running against a neighbour whose surface rises above the bottom of the water column
// scrapes that neighbour's topsoil and subsoil walls and is slowed by the part the wall blocks.
//
// On several threads the cells run in an order that gives the plain sweep's result exactly. A
// "column" is the surface height and the two soil layers of one cell. A wet cell touches its own
// column (it reads its surface) and the column of every neighbour its flux points at (one along x
// and one along y at most), and besides these only its own water record. Which columns those are
// depends on the outflow rates alone, which this phase does not write, so a cell tells them as soon
// as the sweep reaches it, before it runs; a cell not reached yet counts as touching every column it
// could. The cells that touch a column k are among k and its four edge neighbours; ranked by
// their position in the sweep they form the chain of k. A cell runs only once its predecessor in
// the chain of every column it touches has finished, so along every chain the cells run one after
// another in sweep order: each read of a column sees exactly the writes the plain sweep made
// before it and none after, and cells that share no column touch disjoint memory, so their order
// does not matter. Chains go by sweep position, not by grid position, so the wrapped edges (the
// last cell of row x - 1 and the first of row x share a wall across the y edge; the last rows
// share walls with the first) need no case of their own. The finished flags are the only
// synchronisation the result depends on; how tiles are handed to threads and when a cell that had
// to wait is tried again only decide the speed.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "model/constants.hpp"
#include "model/water_velocity.hpp"
#include "sweeps/parallel.hpp"
#include "sweeps/skewed_tiles.hpp"
#include "sweeps/tile_board.hpp"
#include "processes/processes.hpp"

namespace tellon {
namespace {

double erode_amount_only_from(double& material, double requested_amount)
{
    requested_amount = raised_to_zero(requested_amount);
    const double amount_remove = std::min(requested_amount, material);
    material -= amount_remove;
    return amount_remove;
}

double erode_organic_amount_only_from(Soil& soil, double requested_amount)
{
    return erode_amount_only_from(soil.organic, requested_amount);
}

double erode_rocks_amount_only_from(Soil& soil, double requested_amount, int index)
{
    return erode_amount_only_from(soil.rocks[index], requested_amount);
}

// The wetted height of a wall between height_bottom and height_top, times the cell side.
double contact_area(double height_top, double height_bottom, double water_top, double water_bottom)
{
    const double contact_top = std::min(height_top, water_top);
    const double contact_bottom = std::max(height_bottom, water_bottom);
    return raised_to_zero(contact_top - contact_bottom) * length;
}

// Scrapes one wall layer into the sediment with the given capacity and rate factor. The three
// records are worked on in local copies, written back once: they never overlap, and so the chain of
// takes runs in registers rather than through memory.
void scrape_wall(const SoilRef& wall, const SoilRef& sediment, double& neighbor_surface, double erosion_capacity,
                 double rate)
{
    Soil layer = wall;
    Soil gained = sediment;
    double surface = neighbor_surface;
    const double organic_amount = erode_organic_amount_only_from(layer, rate * (organic_constant * erosion_capacity));
    surface -= organic_amount;
    gained.organic += organic_amount;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            const double sediment_capacity =
                raised_to_zero(rock_matrix_linear[c][r] * erosion_capacity + rock_matrix_constant[c][r]);
            const double amount = erode_rocks_amount_only_from(layer, rate * sediment_capacity, c);
            surface -= amount;
            gained.rocks[r] += amount;
        }
    }
    wall = layer;
    sediment = gained;
    neighbor_surface = surface;
}

// The part of the flux that points at the neighbour in direction d, 0 when it points away.
double velocity_toward(const FluxVector& velocity, int d)
{
    const double toward = velocity.x * double(delta_x[d]) + velocity.y * double(delta_y[d]);
    return toward > 0.0 ? toward : 0.0;
}

// Bit d is set when `velocity` points at the neighbour in direction d. Only these directions can
// erode: with no speed towards the wall the erosion capacity is 0 (or NaN), never above 0, so the
// other directions are skipped before the neighbour is read.
uint8_t reached_walls(const FluxVector& velocity)
{
    uint8_t reach = 0;
    for (int d = 0; d < 4; ++d)
        if (velocity_toward(velocity, d) > 0.0) reach |= uint8_t(1u << d);
    return reach;
}

// The walls cell i reaches: none if it is dry.
uint8_t reached_walls(const Landscape& land, size_t i, const GridShape::EdgeNeighbors& edges)
{
    return land.water[i].height > 0.0 ? reached_walls(water_velocity_vector(land.flow, i, edges)) : 0;
}

// Scrapes the walls that the flux of wet cell (x, y) reaches.
void erode_walls_of_cell(Landscape& land, const Rates& rates, uint32_t x, uint32_t y)
{
    const GridShape& shape = land.shape;
    const size_t i = shape.index(x, y);
    const WaterRef w = land.water[i];
    const GridShape::EdgeNeighbors edges = shape.edge_neighbors(x, y);
    const size_t walls[4] = {edges.plus_x, edges.plus_y, edges.minus_x, edges.minus_y};  // in direction order
    const FluxVector velocity = water_velocity_vector(land.flow, i, edges);
    const double water_bottom = land.heightmap[i];
    const double water_top = land.heightmap[i] + w.height;

    for (int d = 0; d < 4; ++d) {
        const double velocity_in_direction = velocity_toward(velocity, d);
        if (!(velocity_in_direction > 0.0)) continue;
        const size_t n = walls[d];
        const SoilRef wall_topsoil = land.terrain[n].topsoil;
        const SoilRef wall_subsoil = land.terrain[n].subsoil;
        double& neighbor_surface = land.heightmap[n];

        const double topsoil_top = neighbor_surface;
        const double topsoil_bottom = topsoil_top - get_soil_height(wall_topsoil);
        const double topsoil_capacity = rates.inertial_erosion_constant * velocity_in_direction *
                                        contact_area(topsoil_top, topsoil_bottom, water_top, water_bottom);
        if (!(topsoil_capacity > 0.0)) continue;
        scrape_wall(wall_topsoil, w.sediment, neighbor_surface, topsoil_capacity, K_IN_EROSION);

        const double subsoil_top = topsoil_bottom;
        const double subsoil_bottom = subsoil_top - get_soil_height(wall_subsoil);
        const double subsoil_capacity = rates.inertial_erosion_constant * velocity_in_direction *
                                        contact_area(subsoil_top, subsoil_bottom, water_top, water_bottom) /
                                        MAX_WATER_SPEED;
        scrape_wall(wall_subsoil, w.sediment, neighbor_surface, subsoil_capacity, 0.5);

        const double total_contact_volume =
            raised_to_zero(std::min(w.height, neighbor_surface - land.heightmap[i]) * area);
        const double fraction = total_contact_volume / (area * w.height);
        w.velocity_x = double(std::abs(delta_x[d])) * (1.0 - fraction) * w.velocity_x;
        w.velocity_y = double(std::abs(delta_y[d])) * (1.0 - fraction) * w.velocity_y;
    }
}

struct Cell {
    uint32_t x;
    uint32_t y;
};

constexpr size_t NO_CELL = SIZE_MAX;

// What the sweep knows of a cell, one byte: the walls its flux reaches (bits 0-3), whether it has
// finished (bit 4), and in which sweep this was told (bits 5-7, a number from 1 to 7 that the
// sweeps take in turn, so that the marks need no clearing). A cell not yet passed in this sweep is
// not known to leave any column alone.
class Marks {
public:
    Marks(Grid<uint8_t>& marks, uint8_t sweep) : marks_(marks), sweep_(uint8_t(sweep << 5)) {}

    uint8_t reach(size_t i) const
    {
        const uint8_t mark = load(i);
        return (mark & SWEEP_BITS) == sweep_ ? mark & REACH_BITS : REACH_BITS;
    }
    bool finished(size_t i) const { return (load(i) & (SWEEP_BITS | FINISHED)) == (sweep_ | FINISHED); }
    // Told before the cell may have to wait: the cells after it in the sweep can then tell which
    // columns it touches.
    void tell_passed(size_t i, uint8_t reach) { store(i, uint8_t(sweep_ | reach)); }
    // Told once the cell's work is done (or it has none).
    void tell_finished(size_t i, uint8_t reach) { store(i, uint8_t(sweep_ | FINISHED | reach)); }
    // Told by another thread than the cell's own, ahead of its pass, unless it has been passed.
    void tell_ahead(size_t i, uint8_t reach)
    {
        const std::atomic_ref<uint8_t> mark(marks_[i]);
        uint8_t seen = mark.load(std::memory_order_relaxed);
        while ((seen & SWEEP_BITS) != sweep_ && !mark.compare_exchange_weak(seen, uint8_t(sweep_ | reach))) {}
    }

private:
    static constexpr uint8_t REACH_BITS = 0x0f;
    static constexpr uint8_t FINISHED = 0x10;
    static constexpr uint8_t SWEEP_BITS = 0xe0;

    uint8_t load(size_t i) const
    {
        return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(marks_[i])).load(std::memory_order_acquire);
    }
    void store(size_t i, uint8_t mark) { std::atomic_ref<uint8_t>(marks_[i]).store(mark, std::memory_order_release); }

    Grid<uint8_t>& marks_;
    const uint8_t sweep_;
};

// The cell before c in the chain of column k if it has not finished yet, else NO_CELL. The cells
// that can touch k are k itself and, for every direction d, the edge neighbour of k from which d
// points at k. Written without branches: which neighbours touch a column follows no pattern.
size_t chain_blocker(const GridShape& shape, const Marks& marks, size_t c, Cell k)
{
    const GridShape::EdgeNeighbors edges = shape.edge_neighbors(k.x, k.y);
    const size_t candidates[5] = {edges.minus_x, edges.minus_y, edges.plus_x, edges.plus_y, shape.index(k.x, k.y)};
    size_t before = c;  // none yet
    for (int code = 0; code < 5; ++code) {
        const size_t i = candidates[code];
        const bool earlier = i < c;
        const unsigned reach = earlier ? marks.reach(i) : 0u;
        const bool touches = code == 4 ? reach != 0 : ((reach >> code) & 1u) != 0;
        const bool closer = touches & earlier & ((before == c) | (i > before));
        before = closer ? i : before;
    }
    return before == c || marks.finished(before) ? NO_CELL : before;
}

// Every cell before c in the sweep that could share a column with it, those up to two edge steps
// away, has finished; then c can run whatever its chains. Asked only away from the edges, where
// none of them is across a wrapped edge and no cell after c wraps round to come before it; it
// answers most cells, so a cell seldom needs to ask its chains.
bool all_before_finished(const GridShape& shape, const Marks& marks, Cell c)
{
    if (c.x < 2 || c.x + 2 >= shape.size_x || c.y < 2 || c.y + 2 >= shape.size_y) return false;
    const size_t i = shape.index(c.x, c.y);
    const size_t row = shape.size_y;
    const size_t before[6] = {i - 2 * row, i - row - 1, i - row, i - row + 1, i - 2, i - 1};
    bool finished = true;
    for (const size_t b : before) finished &= marks.finished(b);
    return finished;
}

// A cell that c still waits for: its predecessor in the chain of a column c touches (its own or a
// reached wall) that has not finished yet; NO_CELL when c can run. On grids one or two cells wide
// a wall can be the cell itself or the same neighbour twice; asking twice does no harm.
size_t blocker_of(const GridShape& shape, const Marks& marks, Cell c, uint8_t reach)
{
    const size_t i = shape.index(c.x, c.y);
    size_t blocker = chain_blocker(shape, marks, i, c);
    for (int d = 0; d < 4 && blocker == NO_CELL; ++d) {
        if (!((reach >> d) & 1u)) continue;
        const Cell wall{GridShape::wrap(int64_t(c.x) + delta_x[d], shape.size_x),
                        GridShape::wrap(int64_t(c.y) + delta_y[d], shape.size_y)};
        blocker = chain_blocker(shape, marks, i, wall);
    }
    return blocker;
}

// The cells of the tiles one thread takes from the board. A cell is passed in the plain sweep's
// order within its tile: its flux tells which walls it reaches, and it runs at once unless the
// chain of a column it touches says a cell before it has yet to finish; then it waits, in the
// order passed, and is looked at again after every row and once the cell it waited for has
// finished. The tiles' order keeps such waits rare: they are left to the wrapped edges and to
// cells whose predecessor was itself kept waiting.
class TileSweep {
public:
    TileSweep(Landscape& land, const Rates& rates, const SkewedTiles& tiles, Marks& marks)
        : land_(land), rates_(rates), tiles_(tiles), marks_(marks)
    {
    }

    void sweep(Tile tile)
    {
        tiles_.for_each_cell(
            tile,
            [&](uint32_t x, uint32_t y) {
                if (y == 0 && x > 0) tell_last_of_row_before(x);
                pass(Cell{x, y});
            },
            [&] {
                if (!waiting_.empty()) run_waiting();
            });
    }

    // Runs the cells still waiting; each waits only for cells before it in the sweep, all of which
    // have been passed once the board has no tile left, so the first of them can always run.
    void finish()
    {
        for (int spins = 0; !waiting_.empty(); ++spins) {
            if (spins > 64) std::this_thread::yield();
            run_waiting();
        }
    }

private:
    struct Waiting {
        Cell cell;
        uint8_t reach;
        size_t blocker;
    };

    // The first cell of a row shares columns across the y edge with the last cell of the row
    // before, which comes in the last tile of that row's band; which walls that cell reaches is
    // told now, so that the first waits only if they do share a column.
    void tell_last_of_row_before(uint32_t x)
    {
        const GridShape& shape = land_.shape;
        const uint32_t y = shape.size_y - 1;
        const size_t i = shape.index(x - 1, y);
        marks_.tell_ahead(i, reached_walls(land_, i, shape.edge_neighbors(x - 1, y)));
    }

    void pass(Cell c)
    {
        const GridShape& shape = land_.shape;
        const size_t i = shape.index(c.x, c.y);
        const uint8_t reach = reached_walls(land_, i, shape.edge_neighbors(c.x, c.y));
        const size_t blocker =
            !reach || all_before_finished(shape, marks_, c) ? NO_CELL : blocker_of(shape, marks_, c, reach);
        if (blocker == NO_CELL) {
            if (reach) erode_walls_of_cell(land_, rates_, c.x, c.y);
            return marks_.tell_finished(i, reach);
        }
        marks_.tell_passed(i, reach);
        waiting_.push_back({c, reach, blocker});
    }

    void run_waiting()
    {
        size_t kept = 0;
        for (Waiting w : waiting_) {
            if (marks_.finished(w.blocker)) w.blocker = blocker_of(land_.shape, marks_, w.cell, w.reach);
            if (w.blocker == NO_CELL) {
                erode_walls_of_cell(land_, rates_, w.cell.x, w.cell.y);
                marks_.tell_finished(land_.shape.index(w.cell.x, w.cell.y), w.reach);
            } else {
                waiting_[kept++] = w;
            }
        }
        waiting_.resize(kept);
    }

    Landscape& land_;
    const Rates& rates_;
    const SkewedTiles& tiles_;
    Marks& marks_;
    std::vector<Waiting> waiting_;
};

// The wavefront's bands and chunks.
SkewedTiles lateral_tiles(const GridShape& shape, int threads)
{
    const WavefrontChunks chunks = wavefront_chunks(shape, threads);
    return {shape.size_x, shape.size_y, chunks.rows, chunks.width};
}

void lateral_erosion_in_parallel(Landscape& land, const Rates& rates, LateralBuffers& lateral, Team& team,
                                 const SkewedTiles& tiles)
{
    lateral.sweep = uint8_t(lateral.sweep % 7 + 1);
    Marks marks(lateral.marks, lateral.sweep);
    TileBoard board(tiles.bands(), tiles.chunks(), tiles.lead());
    const TeamTimer timer(team);
#pragma omp parallel num_threads(team.threads)
    {
        TileSweep sweep(land, rates, tiles, marks);
        for (Tile tile = board.first(); tile.band != TileBoard::NO_BAND; tile = board.next(tile)) sweep.sweep(tile);
        sweep.finish();
    }
}

}  // namespace

void lateral_erosion(Landscape& land, const Rates& rates, LateralBuffers& buffers, Team& team)
{
    // On two threads the bookkeeping of the order costs about what the second thread gains.
    const SkewedTiles tiles = lateral_tiles(land.shape, team.threads);
    if (team.threads > 2 && tiles.bands() > 1)
        return lateral_erosion_in_parallel(land, rates, buffers, team, tiles);
    for (uint32_t x = 0; x < land.shape.size_x; ++x)
        for (uint32_t y = 0; y < land.shape.size_y; ++y)
            if (land.water(x, y).height > 0.0) erode_walls_of_cell(land, rates, x, y);
}

}  // namespace tellon
