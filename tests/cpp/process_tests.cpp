// Tests of the phases that run in parallel in an order of their own: every thread count gives the
// single-thread result bit for bit; and of the rand values the phases draw up front.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/step_workspace.hpp"
#include "model/landscape.hpp"
#include "processes/processes.hpp"
#include "sweeps/parallel.hpp"
#include "sweeps/random_draws.hpp"
#include "tests/cpp/harness.hpp"

using namespace tellon;

namespace {

// A deterministic value in [0, 1) from integer hashing.
double noise(uint32_t x, uint32_t y, uint32_t seed)
{
    uint32_t h = x * 374761393u + y * 668265263u + seed * 2147483647u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return double(h ^ (h >> 16)) / 4294967296.0;
}

Soil noisy_soil(uint32_t x, uint32_t y, uint32_t seed, double scale)
{
    return new_soil(scale * noise(x, y, seed), scale * noise(x, y, seed + 1), scale * noise(x, y, seed + 2),
                    scale * noise(x, y, seed + 3), scale * noise(x, y, seed + 4));
}

// Outflow rates of one cell: every cell the same (the flux points the same way everywhere), or noise.
using FlowOf = PerDirection<double> (*)(uint32_t x, uint32_t y);

// Dry ground of one height without soil, flow or layers.
Landscape level_landscape(GridShape shape, double height)
{
    Landscape land;
    land.shape = shape;
    land.water = WaterGrid(shape);
    land.terrain = Terrain(shape);
    land.heightmap = Grid<double>(shape, height);
    land.flow = Grid<PerDirection<double>>(shape, PerDirection<double>{});
    return land;
}

// Mostly wet ground between walls of soil that stick out of the water, so that neighbouring cells
// scrape the same walls and the amount each gets depends on who came first.
Landscape walled_landscape(uint32_t size_x, uint32_t size_y, FlowOf flow_of)
{
    Landscape land = level_landscape({size_x, size_y}, 0.0);
    for (uint32_t x = 0; x < size_x; ++x) {
        for (uint32_t y = 0; y < size_y; ++y) {
            const WaterRef w = land.water(x, y);
            w.height = noise(x, y, 1) < 0.85 ? 0.2 + noise(x, y, 2) : 0.0;
            w.sediment = noisy_soil(x, y, 3, 0.01);
            w.velocity_x = noise(x, y, 8) - 0.5;
            w.velocity_y = noise(x, y, 9) - 0.5;
            land.heightmap(x, y) = 2.0 * noise(x, y, 10);
            const HorizonRef h = land.terrain(x, y);
            h.topsoil = noise(x, y, 11) < 0.9 ? noisy_soil(x, y, 12, 0.1) : EMPTY_SOIL;
            h.subsoil = noisy_soil(x, y, 17, 0.3);
            land.flow(x, y) = flow_of(x, y);
        }
    }
    return land;
}

PerDirection<double> noisy_flow(uint32_t x, uint32_t y)
{
    return {{noise(x, y, 30), noise(x, y, 31), noise(x, y, 32), noise(x, y, 33)}};
}
// Flux towards +x and +y, +x and -y, -x and +y, -x and -y everywhere.
PerDirection<double> flow_plus_x_plus_y(uint32_t, uint32_t) { return {{1.0, 1.0, 0.0, 0.0}}; }
PerDirection<double> flow_plus_x_minus_y(uint32_t, uint32_t) { return {{1.0, 0.0, 0.0, 1.0}}; }
PerDirection<double> flow_minus_x_plus_y(uint32_t, uint32_t) { return {{0.0, 1.0, 1.0, 0.0}}; }
PerDirection<double> flow_minus_x_minus_y(uint32_t, uint32_t) { return {{0.0, 0.0, 1.0, 1.0}}; }

template <class T>
bool same_bits(const Grid<T>& a, const Grid<T>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The `count` arrays of two grids held as arrays, bit for bit.
template <class Arrays>
bool same_arrays(const Arrays& a, const Arrays& b, int count)
{
    for (int k = 0; k < count; ++k)
        if (a.size() != b.size() || std::memcmp(a.array(k), b.array(k), a.size() * sizeof(double)) != 0) return false;
    return true;
}

bool same_bits(const WaterGrid& a, const WaterGrid& b) { return same_arrays(a, b, WaterArrays::COUNT); }

bool same_soil_columns(const Terrain& a, const Terrain& b) { return same_arrays(a, b, SoilArrays::COUNT); }

// Grids from one cell to ones wider than a thread's row, odd sides and single rows and columns,
// where the wrapped neighbours coincide with the cell itself or with each other.
const GridShape SHAPES[] = {{1, 1}, {1, 6}, {6, 1}, {2, 2}, {2, 5}, {5, 2}, {3, 3}, {3, 8}, {7, 3},
                            {13, 17}, {64, 1}, {1, 64}, {41, 40}, {97, 131}};
const int THREADS[] = {3, 4, 7, 16};

// What differs between the states of a phase run on one thread and on a team, by name.
std::string state_differences(const Landscape& many, const Landscape& one)
{
    std::string names;
    if (!same_bits(many.heightmap, one.heightmap)) names += " heightmap";
    if (!same_bits(many.water, one.water)) names += " water";
    if (!same_bits(many.flow, one.flow)) names += " rates";
    if (!same_soil_columns(many.terrain, one.terrain)) names += " soil";
    return names;
}

// Runs `phase(land, team)` on `before` on one thread and on each team of THREADS, and reports every team
// whose state differs from one thread's; `moved(one)` says whether the phase did anything on this grid.
template <class Phase, class Moved>
void check_teams_match_one_thread(const Landscape& before, const std::string& where, Phase phase, Moved moved)
{
    Landscape one = before;
    Team one_thread;
    phase(one, one_thread);
    if (!moved(one)) report(__FILE__, __LINE__, "nothing changed, " + where);
    for (int threads : THREADS) {
        Landscape many = before;
        Team team{threads};
        phase(many, team);
        const std::string differs = state_differences(many, one);
        if (!differs.empty())
            report(__FILE__, __LINE__, "differs:" + differs + ", " + where + " with " + std::to_string(threads) + " threads");
    }
}

void check_lateral_erosion_matches_one_thread(FlowOf flow_of, const char* flow_name)
{
    Rates rates;
    rates.inertial_erosion_constant = 0.5;
    for (const GridShape& shape : SHAPES) {
        const Landscape before = walled_landscape(shape.size_x, shape.size_y, flow_of);
        StepWorkspace work(shape);
        const std::string where = std::string(flow_name) + " on " + std::to_string(shape.size_x) + " x " +
                                  std::to_string(shape.size_y);
        // The fixture works: on all but the smallest grids some wall sticks out of the water.
        check_teams_match_one_thread(
            before, where, [&](Landscape& land, Team& team) { lateral_erosion(land, rates, work.lateral, team); },
            [&](const Landscape& one) { return shape.cells() < 64 || !same_bits(one.heightmap, before.heightmap); });
    }
}

// Steep ground for creep: the walled landscape with heights of up to ten.
Landscape steep_landscape(uint32_t size_x, uint32_t size_y)
{
    Landscape land = walled_landscape(size_x, size_y, noisy_flow);
    for (uint32_t x = 0; x < size_x; ++x)
        for (uint32_t y = 0; y < size_y; ++y) land.heightmap(x, y) = 10.0 * noise(x, y, 40);
    return land;
}

// Level ground with a spike in the middle, whose soil slides onto the cells around it; the cells
// further off receive nothing from any neighbour.
Landscape spiked_landscape(GridShape shape)
{
    Landscape land = level_landscape(shape, 5.0);
    land.wet = Grid<double>(shape, 0.0);
    land.vegetation = Grid<double>(shape, 0.5);
    for (uint32_t x = 0; x < shape.size_x; ++x)
        for (uint32_t y = 0; y < shape.size_y; ++y) {
            const HorizonRef h = land.terrain(x, y);
            h.topsoil = noisy_soil(x, y, 50, 0.1);
            h.subsoil = noisy_soil(x, y, 55, 0.2);
        }
    land.heightmap(shape.size_x / 2, shape.size_y / 2) = 50.0;
    return land;
}

}  // namespace

// The slope transport records and gathers in bands of rows, a team's threads each taking bands: on
// every grid (bands of one to a few rows, wrapped rows that are the row itself) and team, creep
// moves the same soil as on one thread, twice in a row with the same work buffers.
TEST(creep_on_several_threads_matches_one_thread)
{
    Rates rates;
    rates.delta_t = 0.5;
    rates.downhill_creep_constant = 2.0;
    for (const GridShape& shape : SHAPES) {
        Landscape one = steep_landscape(shape.size_x, shape.size_y);
        const Landscape before = one;
        SlopeTransport alone(shape);
        Team one_thread;
        downhill_creep(one, rates, alone, one_thread);
        downhill_creep(one, rates, alone, one_thread);
        const std::string where = std::to_string(shape.size_x) + " x " + std::to_string(shape.size_y);
        if (shape.cells() > 1 && same_soil_columns(one.terrain, before.terrain))
            report(__FILE__, __LINE__, "nothing crept, " + where);
        for (int threads : THREADS) {
            Landscape many = before;
            SlopeTransport transport(shape);
            Team team{threads};
            downhill_creep(many, rates, transport, team);
            downhill_creep(many, rates, transport, team);
            const std::string what = where + " with " + std::to_string(threads) + " threads";
            if (!same_bits(many.heightmap, one.heightmap)) report(__FILE__, __LINE__, "heightmap differs, " + what);
            if (!same_soil_columns(many.terrain, one.terrain)) report(__FILE__, __LINE__, "soil differs, " + what);
        }
    }
}

// The water flow gathers its new water in place, band by band, the first and last rows of each band
// waiting apart: on every grid and team (bands of up to a few dozen rows, the last one as short as a
// row, on 73 rows and 7 or 16 threads), the water and the rates are those of one thread, twice in a
// row with work buffers that grow with the team.
TEST(water_flow_on_several_threads_matches_one_thread)
{
    Rates rates;
    rates.delta_t = 0.5;
    std::vector<GridShape> shapes(std::begin(SHAPES), std::end(SHAPES));
    shapes.insert(shapes.end(), {{73, 5}, {17, 9}, {130, 3}});
    for (const GridShape& shape : shapes) {
        const Landscape before = walled_landscape(shape.size_x, shape.size_y, noisy_flow);
        StepWorkspace work(shape);
        check_teams_match_one_thread(
            before, std::to_string(shape.size_x) + " x " + std::to_string(shape.size_y),
            [&](Landscape& land, Team& team) {
                water_flow(land, rates, work.flow, team);
                water_flow(land, rates, work.flow, team);
            },
            [&](const Landscape& one) { return !same_bits(one.water, before.water); });
    }
}

// Where nothing arrives, depositing the neighbours' +0.0 amounts still changes two kinds of column:
// a topsoil above MAX_TOPSOIL_HEIGHT comes down to it (the rest moves into the subsoil), and a -0.0
// amount becomes +0.0. The slides keep that, on cells inside the lanes and on the wrapped edges,
// while every other column that nothing reaches keeps its bits.
TEST(slides_where_nothing_arrives_trim_a_thick_topsoil_and_turn_negative_zeros_positive)
{
    const GridShape shape{13, 17};
    Landscape land = spiked_landscape(shape);
    const uint32_t thick[][2] = {{2, 5}, {10, 0}, {0, 12}};
    for (const auto& [x, y] : thick) land.terrain(x, y).topsoil = new_soil(0.4, 0.5, 0.3, 0.4, 0.2);  // 1.8 high
    land.terrain(3, 10).topsoil.rocks[2] = -0.0;
    land.terrain(11, 16).topsoil.organic = -0.0;
    const Landscape before = land;
    StepWorkspace work(shape);
    Team one_thread;
    gravitational_erosion(land, work.slopes, work.draws, one_thread);

    CHECK(!same_bits(land.heightmap, before.heightmap));  // the spike slid
    const auto soil_height = [](const Landscape& of, uint32_t x, uint32_t y) {
        return get_soil_height(of.terrain(x, y).topsoil) + get_soil_height(of.terrain(x, y).subsoil);
    };
    for (const auto& [x, y] : thick) {
        CHECK_NEAR(get_soil_height(land.terrain(x, y).topsoil), MAX_TOPSOIL_HEIGHT, 1e-12);
        CHECK_NEAR(soil_height(land, x, y), soil_height(before, x, y), 1e-12);
        CHECK_EQ(land.heightmap(x, y), 5.0);
    }
    const double cleared[] = {land.terrain(3, 10).topsoil.rocks[2], land.terrain(11, 16).topsoil.organic};
    for (const double amount : cleared) CHECK(amount == 0.0 && !std::signbit(amount));
    // The columns two cells or more from the spike, but for those above.
    for (uint32_t x = 0; x < shape.size_x; ++x)
        for (uint32_t y = 0; y < shape.size_y; ++y) {
            const bool near_spike = x + 2 > shape.size_x / 2 && x < shape.size_x / 2 + 2 && y + 2 > shape.size_y / 2 &&
                                    y < shape.size_y / 2 + 2;
            const bool changed = (x == 2 && y == 5) || (x == 10 && y == 0) || (x == 0 && y == 12) ||
                                 (x == 3 && y == 10) || (x == 11 && y == 16);
            if (near_spike || changed) continue;
            const Soil layers[2][2] = {{before.terrain(x, y).topsoil, land.terrain(x, y).topsoil},
                                       {before.terrain(x, y).subsoil, land.terrain(x, y).subsoil}};
            if (std::memcmp(&layers[0][0], &layers[0][1], sizeof(Soil)) != 0 ||
                std::memcmp(&layers[1][0], &layers[1][1], sizeof(Soil)) != 0)
                report(__FILE__, __LINE__, "soil of (" + std::to_string(x) + ", " + std::to_string(y) + ") changed");
        }
}

TEST(lateral_erosion_on_several_threads_matches_one_thread_with_mixed_flux)
{
    check_lateral_erosion_matches_one_thread(noisy_flow, "mixed flux");
}

// Flux towards -y everywhere: the first cell of each row x scrapes the wall of the last cell of
// its row, which the last cell of the row before scrapes too when the flux also points to +x.
TEST(lateral_erosion_on_several_threads_matches_one_thread_across_the_wrapped_edges)
{
    check_lateral_erosion_matches_one_thread(flow_plus_x_plus_y, "flux to +x +y");
    check_lateral_erosion_matches_one_thread(flow_plus_x_minus_y, "flux to +x -y");
    check_lateral_erosion_matches_one_thread(flow_minus_x_plus_y, "flux to -x +y");
    check_lateral_erosion_matches_one_thread(flow_minus_x_minus_y, "flux to -x -y");
}

// ---- RandSequence --------------------------------------------------------------------------------

namespace {

// A state buffer of the C library's generator, filled by initstate.
struct StateBuffer {
    std::vector<char> bytes;
    StateBuffer(unsigned seed, size_t size) : bytes(size)
    {
        char* previous = initstate(seed, bytes.data(), size);
        setstate(previous);
    }
};

// Batches of these sizes in turn, across the table's length and its wrap-around.
const size_t BATCHES[] = {1, 2, 3, 27, 28, 30, 31, 32, 33, 62, 1000, 4099};

// Draws `total` values from the installed buffer through RandSequence, in batches.
std::vector<int32_t> batched(size_t total)
{
    std::vector<int32_t> values(total);
    for (size_t done = 0, b = 0; done < total; ++b) {
        const size_t count = std::min(BATCHES[b % std::size(BATCHES)], total - done);
        RandSequence batch;
        for (size_t k = 0; k < count; ++k) values[done + k] = batch.next();
        done += count;
    }
    return values;
}

// Draws `total` values from the installed buffer through RandSequence::fill on a team of `threads`,
// in two calls, the first one short.
std::vector<int32_t> filled(size_t total, int threads)
{
    std::vector<int32_t> values(total);
    const size_t first = std::min<size_t>(total, 1000);
    RandSequence().fill(values.data(), first, threads);
    RandSequence().fill(values.data() + first, total - first, threads);
    return values;
}

std::vector<int32_t> by_rand(size_t total)
{
    std::vector<int32_t> values(total);
    for (int32_t& v : values) v = std::rand();
    return values;
}

// Two copies of one generator state: batches drawn from one, rand() from the other, then one more
// rand() from each; the values, and the buffers once switched away from, must agree.
template <class Draw>
void check_draws_match_rand(std::vector<char> batch_state, size_t total, Draw draw, const std::string& what)
{
    std::vector<char> rand_state = batch_state;
    char* previous = setstate(batch_state.data());
    const std::vector<int32_t> from_batches = draw(total);
    const int32_t after_batches = std::rand();
    setstate(rand_state.data());
    const std::vector<int32_t> from_rand = by_rand(total);
    const int32_t after_rand = std::rand();
    setstate(previous);
    if (from_batches != from_rand) report(__FILE__, __LINE__, "values differ from rand(), " + what);
    if (after_batches != after_rand) report(__FILE__, __LINE__, "the next rand() differs, " + what);
    if (batch_state != rand_state) report(__FILE__, __LINE__, "the state buffers differ, " + what);
}

void check_batches_match_rand(std::vector<char> batch_state, size_t total, const std::string& what)
{
    check_draws_match_rand(std::move(batch_state), total, batched, what);
}

}  // namespace

TEST(rand_sequence_matches_ten_million_calls_of_rand_on_a_buffer_of_the_default_size)
{
    check_batches_match_rand(StateBuffer(12345, 128).bytes, 10'000'000, "128-byte buffer");
}

// initstate picks the kind of generator by the buffer's size: only 128 to 255 bytes give the
// default kind, which RandSequence advances itself; the others fall back to rand().
TEST(rand_sequence_matches_rand_on_buffers_of_every_kind)
{
    for (size_t size : {8, 31, 32, 63, 64, 127, 200, 255, 256, 1024})
        check_batches_match_rand(StateBuffer(7, size).bytes, 100'000, std::to_string(size) + "-byte buffer");
}

// Values drawn in pieces, one per thread, from tables worked out ahead: short runs on one thread,
// long ones cut at every length of piece around the table's, and the buffer left as rand() leaves it.
TEST(rand_sequence_filled_on_a_team_matches_rand)
{
    for (const size_t total : {size_t(5000), size_t(17'385), size_t(16'384 * 16 + 30), size_t(1'000'003)})
        for (const int threads : {1, 2, 3, 8, 16}) {
            const auto draw = [threads](size_t count) { return filled(count, threads); };
            for (size_t size : {128, 200, 8, 256})
                check_draws_match_rand(StateBuffer(11, size).bytes, total, draw,
                                       std::to_string(total) + " values on " + std::to_string(threads) +
                                           " threads, " + std::to_string(size) + "-byte buffer");
        }
}

// The buffer the C library starts with, installed as it is: batches and rand() interleaved equal
// rand() alone on a copy of it.
TEST(rand_sequence_continues_the_sequence_of_the_installed_buffer)
{
    std::vector<char> scratch = StateBuffer(1, 128).bytes;
    char* const own = setstate(scratch.data());
    std::vector<char> copy(own, own + 128);
    setstate(own);
    std::vector<int32_t> mixed;
    for (size_t count : {5, 40, 1, 300}) {
        const std::vector<int32_t> part = batched(count);
        mixed.insert(mixed.end(), part.begin(), part.end());
        mixed.push_back(std::rand());
    }
    setstate(copy.data());
    const std::vector<int32_t> plain = by_rand(mixed.size());
    setstate(own);
    CHECK(mixed == plain);
}

// An in-place update that reads the four edge neighbours, so that the order of the sweep shows in
// every bit: the wavefront must give what the plain x-outer, y-inner sweep gives, whichever thread
// takes which tile (teams larger than the machine's cores leave bands half-way), also on a grid
// whose rows have no cells.
TEST(wavefront_matches_the_plain_sweep_for_any_block_and_team)
{
    const GridShape shapes[] = {{37, 29}, {64, 64}, {100, 9}, {17, 70}, {2, 40}, {1, 6}, {6, 1}, {2, 2}, {3, 8}, {40, 0}};
    for (const GridShape& shape : shapes) {
        Grid<double> start(shape, 0.0);
        for (size_t i = 0; i < start.size(); ++i) start[i] = std::sin(double(i) * 0.7) + 1.5;
        auto update = [&](Grid<double>& h) {
            return [&h, shape](uint32_t x, uint32_t y) {
                const double west = h[shape.neighbor(x, y, -1, 0)], east = h[shape.neighbor(x, y, 1, 0)];
                const double south = h[shape.neighbor(x, y, 0, -1)], north = h[shape.neighbor(x, y, 0, 1)];
                double& here = h[shape.index(x, y)];
                here = 0.5 * here + 0.3 * west - 0.2 * north + 0.1 * east * south;
            };
        };
        Grid<double> want = start;
        for (int sweep = 0; sweep < 3; ++sweep)
            for (uint32_t x = 0; x < shape.size_x; ++x)
                for (uint32_t y = 0; y < shape.size_y; ++y) update(want)(x, y);
        for (const auto [rows, width] : {std::pair{1u, 1u}, {1u, 3u}, {2u, 1u}, {3u, 8u}, {4u, 16u}, {4u, 32u}}) {
            for (const int threads : {1, 2, 3, 5, 16}) {
                Team team{threads};
                Grid<double> got = start;
                for (int sweep = 0; sweep < 3; ++sweep) wavefront_blocks(team, shape, rows, width, update(got));
                bool same = true;
                for (size_t i = 0; i < got.size(); ++i) same = same && got[i] == want[i];
                if (!same)
                    report(__FILE__, __LINE__, "grid " + std::to_string(shape.size_x) + "x" +
                                                   std::to_string(shape.size_y) + ", chunks of " + std::to_string(rows) +
                                                   " x " + std::to_string(width) + ", " + std::to_string(threads) +
                                                   " threads");
            }
        }
    }
}

TEST(wavefront_chunks_shrink_until_every_band_has_two_per_thread)
{
    CHECK_EQ(wavefront_chunks({1024, 1024}, 15).width, 32);
    CHECK_EQ(wavefront_chunks({512, 512}, 15).width, 16);
    CHECK_EQ(wavefront_chunks({512, 512}, 8).width, 32);
    CHECK_EQ(wavefront_chunks({256, 256}, 15).width, 8);
    CHECK_EQ(wavefront_chunks({256, 130}, 4).width, 16);
    CHECK_EQ(wavefront_chunks({512, 512}, 15).rows, 4);
    CHECK_EQ(wavefront_chunks({200, 512}, 15).rows, 2);
}

int main()
{
    const Watchdog watchdog;
    return run_all_tests();
}
