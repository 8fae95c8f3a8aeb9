// The wavefront's tile board and the counts that threads wait on, driven by plain threads: built
// with ThreadSanitizer where the compiler has it (the OpenMP runtime is not instrumented, so the
// phases themselves cannot be checked that way), a handover without its ordering is a reported race.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sweeps/progress.hpp"
#include "sweeps/skewed_tiles.hpp"
#include "sweeps/tile_board.hpp"
#include "tests/cpp/harness.hpp"

using namespace tellon;

namespace {

struct Shape {
    uint32_t size_x;
    uint32_t size_y;
};

// The in-place update of the wavefront test of the processes: each cell reads its four wrapped
// edge neighbours, so that every bit shows the order of the sweep.
void update(std::vector<double>& h, Shape shape, uint32_t x, uint32_t y)
{
    const auto at = [&](int64_t a, int64_t b) -> double& {
        return h[size_t((a + shape.size_x) % shape.size_x) * shape.size_y + size_t((b + shape.size_y) % shape.size_y)];
    };
    at(x, y) = 0.5 * at(x, y) + 0.3 * at(x - 1, y) - 0.2 * at(x, y + 1) + 0.1 * at(x + 1, y) * at(x, y - 1);
}

// An update that reads every cell up to two edge steps away, wrapped along x but not across the y
// edge (where a sweep of skewed tiles must ask the cells themselves), as lateral erosion's cells
// reach each other's walls.
void reaching_update(std::vector<double>& h, Shape shape, uint32_t x, uint32_t y)
{
    const auto at = [&](int64_t a, int64_t b) {
        if (b < 0 || b >= int64_t(shape.size_y)) return 0.25;
        return h[size_t((a + 2 * shape.size_x) % shape.size_x) * shape.size_y + size_t(b)];
    };
    const double earlier = at(x - 2, y) + 0.5 * at(x - 1, y - 1) - 0.3 * at(x - 1, y) + 0.7 * at(x - 1, y + 1) -
                           0.6 * at(x, y - 2) + 0.2 * at(x, y - 1);
    const double later = 0.4 * at(x, y + 1) - 0.8 * at(x, y + 2) + 0.9 * at(x + 1, y - 1) + 0.1 * at(x + 1, y) -
                         0.3 * at(x + 1, y + 1) + 0.2 * at(x + 2, y);
    h[size_t(x) * shape.size_y + y] = 0.5 * h[size_t(x) * shape.size_y + y] + 0.1 * earlier * later + 0.05 * later;
}

using Update = void (*)(std::vector<double>&, Shape, uint32_t, uint32_t);

// A start and the plain x-outer, y-inner sweep of `step` over it.
struct Sweeps {
    std::vector<double> start;
    std::vector<double> want;
};

Sweeps plain_sweep(Shape shape, Update step)
{
    Sweeps sweeps{std::vector<double>(size_t(shape.size_x) * shape.size_y), {}};
    for (size_t i = 0; i < sweeps.start.size(); ++i) sweeps.start[i] = std::sin(double(i) * 0.7) + 1.5;
    sweeps.want = sweeps.start;
    for (uint32_t x = 0; x < shape.size_x; ++x)
        for (uint32_t y = 0; y < shape.size_y; ++y) step(sweeps.want, shape, x, y);
    return sweeps;
}

// `threads` plain threads take tiles from `board` until none is left, running each with run_tile.
template <class RunTile>
void take_tiles(TileBoard& board, int threads, RunTile run_tile)
{
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t)
        team.emplace_back([&] {
            for (Tile tile = board.first(); tile.band != TileBoard::NO_BAND; tile = board.next(tile)) run_tile(tile);
        });
    for (std::thread& thread : team) thread.join();
}

std::string tiles_case(Shape shape, uint32_t rows, uint32_t width, int threads)
{
    return "grid " + std::to_string(shape.size_x) + "x" + std::to_string(shape.size_y) + ", tiles of " +
           std::to_string(rows) + " x " + std::to_string(width) + ", " + std::to_string(threads) + " threads";
}

const Shape SHAPES[] = {{37, 29}, {64, 64}, {100, 9}, {17, 70}, {2, 5}, {40, 0}};
const std::pair<uint32_t, uint32_t> TILE_SIZES[] = {{1, 1}, {2, 4}, {4, 2}, {3, 8}, {4, 32}, {5, 3}};
const int THREADS[] = {2, 3, 8};

}  // namespace

// Threads that take their tiles from a board must give the plain x-outer, y-inner sweep bit for bit,
// on grids of one band row to many, with tiles of one cell to many, and rows without cells.
TEST(tiles_taken_from_the_board_give_the_plain_sweep)
{
    for (const Shape shape : SHAPES) {
        const Sweeps sweeps = plain_sweep(shape, update);
        for (const auto& [rows, width] : TILE_SIZES) {
            for (const int threads : THREADS) {
                std::vector<double> got = sweeps.start;
                TileBoard board((shape.size_x + rows - 1) / rows, (shape.size_y + width - 1) / width);
                take_tiles(board, threads, [&](Tile tile) {
                    for (uint32_t x = tile.band * rows; x < std::min(shape.size_x, (tile.band + 1) * rows); ++x)
                        for (uint32_t y = tile.chunk * width; y < std::min(shape.size_y, (tile.chunk + 1) * width); ++y)
                            update(got, shape, x, y);
                });
                if (got != sweeps.want) report(__FILE__, __LINE__, tiles_case(shape, rows, width, threads));
            }
        }
    }
}

// Skewed tiles, each band `lead()` chunks behind the one before, give the plain sweep of an update
// that reaches two cells away, bit for bit: tiles narrower than a band is deep (a lead of more than
// one chunk, rows that start before the grid), single bands, bands of one row and rows without cells.
TEST(skewed_tiles_give_the_plain_sweep_of_cells_that_reach_two_cells_away)
{
    for (const Shape shape : SHAPES) {
        const Sweeps sweeps = plain_sweep(shape, reaching_update);
        for (const auto& [rows, width] : TILE_SIZES) {
            const SkewedTiles tiles{shape.size_x, shape.size_y, rows, width};
            for (const int threads : THREADS) {
                std::vector<double> got = sweeps.start;
                TileBoard board(tiles.bands(), tiles.chunks(), tiles.lead());
                take_tiles(board, threads, [&](Tile tile) {
                    tiles.for_each_cell(tile, [&](uint32_t x, uint32_t y) { reaching_update(got, shape, x, y); }, [] {});
                });
                if (got != sweeps.want) report(__FILE__, __LINE__, tiles_case(shape, rows, width, threads));
            }
        }
    }
}

// One thread writes a value for every count and then raises the count; waiters ask for counts in
// turn, some while the writer pauses long enough for them to fall asleep. A waiter must come back
// only at its count or later, and must then see every value written before it.
TEST(progress_waiters_wake_at_their_count_and_see_what_came_before_it)
{
    constexpr uint32_t COUNTS = 3000;
    for (const int waiters : {1, 3, 16}) {
        Progress progress;
        std::vector<uint32_t> written(COUNTS, 0);
        std::vector<std::vector<uint32_t>> wrong(static_cast<size_t>(waiters));
        std::vector<std::thread> threads;
        for (int w = 0; w < waiters; ++w)
            threads.emplace_back([&, w] {
                for (uint32_t count = uint32_t(w) + 1; count <= COUNTS; count += uint32_t(waiters)) {
                    const uint32_t seen = progress.wait_for(count);
                    if (seen < count) wrong[size_t(w)].push_back(count);
                    for (uint32_t k = 0; k < seen; ++k)
                        if (written[k] != k + 1) wrong[size_t(w)].push_back(count);
                }
            });
        for (uint32_t count = 1; count <= COUNTS; ++count) {
            written[count - 1] = count;
            if (count % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            progress.advance_to(count);
        }
        for (std::thread& thread : threads) thread.join();
        for (int w = 0; w < waiters; ++w)
            if (!wrong[size_t(w)].empty())
                report(__FILE__, __LINE__, std::to_string(waiters) + " waiters: waiter " + std::to_string(w) +
                                               " came back too early, or saw a value missing, at count " + std::to_string(wrong[size_t(w)][0]));
        CHECK_EQ(progress.now(), COUNTS);
    }
}


int main()
{
    const Watchdog watchdog;
    return run_all_tests();
}
