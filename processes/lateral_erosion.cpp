// Water running against a neighbour whose surface rises above the bottom of the water column
// scrapes that neighbour's topsoil and subsoil walls and is slowed by the part the wall blocks.
//
// On several threads the cells run in an order that gives the plain sweep's result exactly. A
// "column" is the surface height and the two soil layers of one cell. A wet cell touches its own
// column (it reads its surface) and the column of every neighbour its flux points at (one along x
// and one along y at most), and besides these only its own water record. Which columns those are
// depends on the outflow rates alone, which this phase does not write, so it is known before any
// cell runs. The cells that touch a column k are among k and its four edge neighbours; ranked by
// their position in the sweep they form the chain of k. A cell runs only once its predecessor in
// the chain of every column it touches has finished, so along every chain the cells run one after
// another in sweep order: each read of a column sees exactly the writes the plain sweep made
// before it and none after, and cells that share no column touch disjoint memory, so their order
// does not matter. Chains go by sweep position, not by grid position, so the wrapped edges (the
// last cell of row x - 1 and the first of row x share a wall across the y edge; the last rows
// share walls with the first) need no case of their own. The finished flags are the only
// synchronisation the result depends on; how rows are handed to threads and when a cell that had
// to wait is tried again only decide the speed.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "model/constants.hpp"
#include "model/water_velocity.hpp"
#include "sweeps/parallel.hpp"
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

// Bit d is set when the flux of cell (x, y) points at its neighbour in direction d. Only these
// directions can erode: with no speed towards the wall the erosion capacity is 0 (or NaN), never
// above 0, so the other directions are skipped before the neighbour is read.
uint8_t reached_walls(const Landscape& land, uint32_t x, uint32_t y)
{
    if (!(land.water(x, y).height > 0.0)) return 0;
    const FluxVector velocity = water_velocity_vector(x, y, land.flow);
    uint8_t reach = 0;
    for (int d = 0; d < 4; ++d)
        if (velocity_toward(velocity, d) > 0.0) reach |= uint8_t(1u << d);
    return reach;
}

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

bool is_done(const LateralBuffers& lateral, size_t i)
{
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(lateral.done[i])).load(std::memory_order_acquire) != 0;
}

constexpr size_t NO_CELL = SIZE_MAX;

// The cell before c in the chain of column k if it has not finished yet, else NO_CELL. The cells
// that can touch k are k itself and, for every direction d, the edge neighbour of k from which d
// points at k. Written without branches: which neighbours touch a column follows no pattern.
size_t chain_blocker(const GridShape& shape, const LateralBuffers& lateral, size_t c, Cell k)
{
    const size_t candidates[5] = {shape.neighbor(k.x, k.y, -1, 0), shape.neighbor(k.x, k.y, 0, -1),
                                  shape.neighbor(k.x, k.y, 1, 0), shape.neighbor(k.x, k.y, 0, 1),
                                  shape.index(k.x, k.y)};
    size_t before = c;  // none yet
    for (int code = 0; code < 5; ++code) {
        const size_t i = candidates[code];
        const unsigned reach = lateral.reach[i];
        const bool touches = code == 4 ? reach != 0 : ((reach >> code) & 1u) != 0;
        const bool closer = touches & (i < c) & ((before == c) | (i > before));
        before = closer ? i : before;
    }
    return before == c || is_done(lateral, before) ? NO_CELL : before;
}

// A cell that c still waits for: its predecessor in the chain of a column c touches (its own or a
// reached wall) that has not finished yet; NO_CELL when c can run. On grids one or two cells wide
// a wall can be the cell itself or the same neighbour twice; asking twice does no harm.
size_t blocker_of(const GridShape& shape, const LateralBuffers& lateral, Cell c)
{
    const size_t i = shape.index(c.x, c.y);
    const uint8_t reach = lateral.reach[i];
    size_t blocker = chain_blocker(shape, lateral, i, c);
    for (int d = 0; d < 4 && blocker == NO_CELL; ++d) {
        if (!((reach >> d) & 1u)) continue;
        const Cell wall{GridShape::wrap(int64_t(c.x) + delta_x[d], shape.size_x),
                        GridShape::wrap(int64_t(c.y) + delta_y[d], shape.size_y)};
        blocker = chain_blocker(shape, lateral, i, wall);
    }
    return blocker;
}

// Threads take blocks of rows; a block's thread sweeps its rows together, each row a few cells
// behind the one before, so that a cell's chain predecessors in its own block have been passed
// before it, except across the wrapped y edge, and a row's grid lines stay with one thread.
constexpr uint32_t BLOCK_ROWS = 2;
constexpr uint32_t ROW_LEAD = 2;
static_assert(BLOCK_ROWS >= 2 && ROW_LEAD >= 2, "the two rows before a cell are in its block or the one before");
// A block's thread tells how far it has come every so many cells of its last row: each telling
// moves the counter's cache line to the thread below, which, told at every cell, would wait for the
// line at every cell.
constexpr uint32_t CELLS_PER_TELLING = 32;
// One cache line per block: the cells of its last row that its thread has passed, and the cells up
// to which all it has passed has finished (told only when none of them waits).
constexpr size_t STRIDE = 64 / sizeof(uint32_t);
constexpr size_t PASSED = 0;
constexpr size_t FINISHED = 1;

std::atomic_ref<uint32_t> block_count(std::vector<uint32_t>& counts, uint32_t block, size_t which)
{
    return std::atomic_ref<uint32_t>(counts[block * STRIDE + which]);
}

uint32_t wait_for_block(std::vector<uint32_t>& counts, uint32_t block, uint32_t cells)
{
    const std::atomic_ref<uint32_t> progress = block_count(counts, block, PASSED);
    uint32_t seen = progress.load(std::memory_order_acquire);
    for (int spins = 0; seen < cells; ++spins) {
        // Give the core away when the thread of the block before may be waiting for one.
        if (spins > 64) std::this_thread::yield();
        seen = progress.load(std::memory_order_acquire);
    }
    return seen;
}

class BlockSweep {
public:
    BlockSweep(Landscape& land, const Rates& rates, LateralBuffers& lateral)
        : land_(land), rates_(rates), lateral_(lateral)
    {
    }

    void sweep(uint32_t block)
    {
        const GridShape& shape = land_.shape;
        const uint32_t first = block * BLOCK_ROWS;
        const uint32_t rows = std::min(BLOCK_ROWS, shape.size_x - first);
        const uint32_t last = (rows - 1) * ROW_LEAD;
        std::vector<uint32_t>& counts = lateral_.blocks_passed;
        uint32_t before = block > 0 ? 0 : shape.size_y;
        finished_before_ = before;
        for (uint32_t t = 0; t < shape.size_y + last; ++t) {
            // The first row keeps a few cells behind the last row of the block before.
            const uint32_t lead = std::min(t + ROW_LEAD, shape.size_y);
            if (t < shape.size_y && before < lead) {
                before = wait_for_block(counts, block - 1, lead);
                finished_before_ = block_count(counts, block - 1, FINISHED).load(std::memory_order_acquire);
            }
            for (uint32_t r = 0; r < rows && r * ROW_LEAD <= t; ++r)
                if (t - r * ROW_LEAD < shape.size_y) pass(Cell{first + r, t - r * ROW_LEAD});
            if (!waiting_.empty()) run_waiting();
            if (t < last) continue;
            const uint32_t passed_cells = std::min(t - last + 1, shape.size_y);
            if (passed_cells % CELLS_PER_TELLING == 0 || passed_cells == shape.size_y) tell(block, passed_cells);
        }
        for (int spins = 0; !waiting_.empty(); ++spins) {
            if (spins > 64) std::this_thread::yield();
            run_waiting();
        }
        block_count(counts, block, FINISHED).store(shape.size_y, std::memory_order_release);
    }

private:
    void run(Cell c)
    {
        erode_walls_of_cell(land_, rates_, c.x, c.y);
        std::atomic_ref<uint8_t>(lateral_.done[land_.shape.index(c.x, c.y)]).store(1, std::memory_order_release);
    }

    void tell(uint32_t block, uint32_t passed_cells)
    {
        std::vector<uint32_t>& counts = lateral_.blocks_passed;
        if (waiting_.empty()) block_count(counts, block, FINISHED).store(passed_cells, std::memory_order_release);
        block_count(counts, block, PASSED).store(passed_cells, std::memory_order_release);
    }

    // Every cell before c in the sweep that could share a column with it has finished. Those are at
    // most two edge steps away: up to y + 1 in the row before, up to y two rows before, and the
    // cells before c in its own row. This thread has passed its own (the row before in the block a
    // ROW_LEAD ahead) and none of them waits; the block before has finished up to its diagonal.
    // Not so certain, and so asked of the chains, are the first cell of a row (the last of the row
    // before, across the wrapped y edge, is yet to come) and the last two rows (the first two come
    // before them across the x edge).
    bool before_all_finished(Cell c) const
    {
        const GridShape& shape = land_.shape;
        return waiting_.empty() && c.y > 0 && c.x + 2 < shape.size_x &&
               finished_before_ >= std::min(c.y + 2, shape.size_y);
    }

    // A cell runs as soon as it is passed if it can; otherwise it waits, in the order passed, and
    // is looked at again once the cell it waited for has finished.
    void pass(Cell c)
    {
        if (!lateral_.reach[land_.shape.index(c.x, c.y)]) return;
        const size_t blocker = before_all_finished(c) ? NO_CELL : blocker_of(land_.shape, lateral_, c);
        if (blocker == NO_CELL)
            run(c);
        else
            waiting_.push_back({c, blocker});
    }

    void run_waiting()
    {
        size_t kept = 0;
        for (Waiting w : waiting_) {
            if (is_done(lateral_, w.blocker)) w.blocker = blocker_of(land_.shape, lateral_, w.cell);
            if (w.blocker == NO_CELL)
                run(w.cell);
            else
                waiting_[kept++] = w;
        }
        waiting_.resize(kept);
    }

    struct Waiting {
        Cell cell;
        size_t blocker;
    };
    Landscape& land_;
    const Rates& rates_;
    LateralBuffers& lateral_;
    std::vector<Waiting> waiting_;
    uint32_t finished_before_ = 0;  // told by the block before: its cells up to here have finished
};

void lateral_erosion_in_parallel(Landscape& land, const Rates& rates, LateralBuffers& lateral, Team& team)
{
    const GridShape shape = land.shape;
    parallel_xy(team, shape, [&](uint32_t x, uint32_t y) {
        lateral.reach(x, y) = reached_walls(land, x, y);
        lateral.done(x, y) = 0;
    });
    const uint32_t blocks = (shape.size_x + BLOCK_ROWS - 1) / BLOCK_ROWS;
    lateral.blocks_passed.assign(blocks * STRIDE, 0u);
    std::atomic<uint32_t> next_block{0};
    const TeamTimer timer(team);
#pragma omp parallel num_threads(team.threads)
    {
        BlockSweep sweep(land, rates, lateral);
        for (uint32_t block; (block = next_block.fetch_add(1, std::memory_order_relaxed)) < blocks;)
            sweep.sweep(block);
    }
}

}  // namespace

void lateral_erosion(Landscape& land, const Rates& rates, LateralBuffers& buffers, Team& team)
{
    // On two threads the bookkeeping of the order costs about what the second thread gains.
    if (team.threads > 2) return lateral_erosion_in_parallel(land, rates, buffers, team);
    for (uint32_t x = 0; x < land.shape.size_x; ++x)
        for (uint32_t y = 0; y < land.shape.size_y; ++y)
            if (land.water(x, y).height > 0.0) erode_walls_of_cell(land, rates, x, y);
}

}  // namespace tellon
