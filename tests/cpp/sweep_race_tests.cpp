// The wavefront's tile board and the counts that threads wait on, driven by plain threads: built
// with ThreadSanitizer where the compiler has it (the OpenMP runtime is not instrumented, so the
// phases themselves cannot be checked that way), a handover without its ordering is a reported race.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sweeps/progress.hpp"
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

}  // namespace

// Threads that take their tiles from a board must give the plain x-outer, y-inner sweep bit for bit,
// on grids of one band row to many, with tiles of one cell to many, and rows without cells.
TEST(tiles_taken_from_the_board_give_the_plain_sweep)
{
    const Shape shapes[] = {{37, 29}, {64, 64}, {100, 9}, {17, 70}, {2, 5}, {40, 0}};
    for (const Shape shape : shapes) {
        std::vector<double> want(size_t(shape.size_x) * shape.size_y);
        for (size_t i = 0; i < want.size(); ++i) want[i] = std::sin(double(i) * 0.7) + 1.5;
        const std::vector<double> start = want;
        for (uint32_t x = 0; x < shape.size_x; ++x)
            for (uint32_t y = 0; y < shape.size_y; ++y) update(want, shape, x, y);
        for (const auto [rows, width] : {std::pair{1u, 1u}, {2u, 4u}, {4u, 2u}, {3u, 8u}}) {
            for (const int threads : {2, 3, 8}) {
                std::vector<double> got = start;
                TileBoard board((shape.size_x + rows - 1) / rows, (shape.size_y + width - 1) / width);
                std::vector<std::thread> team;
                for (int t = 0; t < threads; ++t)
                    team.emplace_back([&] {
                        for (Tile tile = board.first(); tile.band != TileBoard::NO_BAND; tile = board.next(tile))
                            for (uint32_t x = tile.band * rows; x < std::min(shape.size_x, (tile.band + 1) * rows); ++x)
                                for (uint32_t y = tile.chunk * width; y < std::min(shape.size_y, (tile.chunk + 1) * width); ++y)
                                    update(got, shape, x, y);
                    });
                for (std::thread& thread : team) thread.join();
                if (got != want)
                    report(__FILE__, __LINE__, "grid " + std::to_string(shape.size_x) + "x" + std::to_string(shape.size_y) +
                                                   ", tiles of " + std::to_string(rows) + " x " + std::to_string(width) +
                                                   ", " + std::to_string(threads) + " threads");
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
