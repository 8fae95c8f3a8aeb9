"""Wetness, plant cover and soil formation on one- to four-cell grids, the random draws they take,
and the reproducibility of whole runs in fresh processes."""
import ctypes
import pathlib
import subprocess
import sys
import textwrap

import pytest

from conftest import flat, make_args, result_items, run

HEIGHTMAP, SUBSOIL, BEDROCK, WET, VEGETATION = result_items("heightmap", "subsoil", "bedrock", "wet", "vegetation")
RAND_MAX = 2147483647.0

libc = ctypes.CDLL(None)


def soil(organic=0.0, r0=0.0, r1=0.0, r2=0.0, r3=0.0):
    """A soil entry as erode reads it: rock classes 0 to 3, then organic."""
    return [r0, r1, r2, r3, organic]


def random_sequence(seed, count):
    libc.srand(seed)
    return [libc.rand() for _ in range(count)]


def draws_taken(args, seed=20240611):
    """How many numbers erode drew from the process-wide generator, and its result."""
    libc.srand(seed)
    result, _ = run(args)
    following = libc.rand()
    return random_sequence(seed, 1000).index(following), result


# ---- wetness --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("water, delta_t, wet, expected", [
    (0.0, 1.0, 0.8, 0.4),
    (0.0, 2.0, 0.8, 0.2),
    (0.25, 1.0, 0.5, 0.75),
    (0.25, 2.0, 0.5, 1.0),
])
def test_wetness_halves_per_unit_of_time_when_dry_and_accumulates_depth_when_wet(water, delta_t, wet, expected):
    result, _ = run(make_args(1, 1, delta_t=delta_t, _water=[[water]], _wet=[[wet]]))
    assert result[WET] == [[expected]]


# ---- plant cover ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("water, wet, cover", [
    (0.0, 2.0, 0.5),    # dries to exactly 1: not waterlogged
    (0.0, 2.5, 0.0),
    (0.25, 0.5, 0.5),
    (0.25, 0.8, 0.0),   # 1.05 after this step's water
])
def test_cover_dies_where_the_updated_wetness_exceeds_one(water, wet, cover):
    args = make_args(1, 1, _water=[[water]], _wet=[[wet]], _topsoil=[soil(organic=1.0)], _vegetation=[[0.5]])
    result, _ = run(args)
    assert result[VEGETATION] == [[cover]]


@pytest.mark.parametrize("steps, organic_cells, waterlogged_cells, draws", [
    (1, [], [], 4),
    (1, [(0, 0)], [], 5),
    (1, [(0, 0), (0, 1), (1, 0), (1, 1)], [], 8),
    (1, [(0, 0), (0, 1), (1, 0), (1, 1)], [(0, 1), (1, 0)], 6),
    (3, [(1, 1)], [], 15),
])
def test_each_step_draws_once_per_cell_for_slides_and_once_per_growing_cell(steps, organic_cells,
                                                                            waterlogged_cells, draws):
    # Flat and dry: nothing slides, yet every cell takes its draw. Cover grows only on organic soil.
    args = make_args(2, 2, steps=steps, vegetation_spread_speed=1.0, _vegetation=[[0.7, 0.7], [0.7, 0.7]])
    for x, y in organic_cells:
        args["_topsoil"][flat(2, x, y)] = soil(organic=1.0)
    for x, y in waterlogged_cells:
        args["_wet"][x][y] = 4.0
    taken, result = draws_taken(args)
    assert taken == draws
    for x in range(2):
        for y in range(2):
            if (x, y) not in organic_cells or (x, y) in waterlogged_cells:
                assert result[VEGETATION][x][y] == 0.0


def test_worn_out_bare_columns_still_take_their_slide_draw():
    args = make_args(2, 2, _bedrock=[[0.0, -1.0] for _ in range(4)])
    taken, result = draws_taken(args)
    assert taken == 4
    assert result[BEDROCK] == [[0.0, -1.0]] * 4


def test_neighbour_block_of_a_single_cell_counts_the_cell_nine_times():
    v, speed, seed = 0.2, 1.0, 777
    # Topsoil of pure organic matter 1.0 thick: the shallow sample holds 0.25 of it, the deep one all.
    soil_term = (0.25 * 1.5 + 0.0) * (1.0 - v) + (1.5 * 1.0 + 0.0) * v
    args = make_args(1, 1, vegetation_spread_speed=speed, vegetation_base=soil_term,
                     _topsoil=[soil(organic=1.0)], _vegetation=[[v]])
    libc.srand(seed)
    result, _ = run(args)
    r = random_sequence(seed, 2)[1] / RAND_MAX  # the slide draw comes first
    neighbours = 9 * v
    expected = (0.0 - 0.8 * v + neighbours * 0.25) * (r * 1.0 * speed) + v
    assert result[VEGETATION][0][0] == pytest.approx(expected, rel=1e-12)
    assert result[VEGETATION][0][0] > v  # counted once, the cover would shrink


# ---- soil formation -------------------------------------------------------------------------------------

@pytest.mark.parametrize("types, bedrock, subsoil, vegetation, speed, weathered, gain", [
    # 1.5 of topsoil plus 2.5 of subsoil is exactly 4: the type-0 layer weathers 0.01.
    ([0, 1, 2], [10.0, 10.0, 10.0], 2.5, 1.0, 1.0, [9.99, 10.0, 10.0], soil(organic=0.002, r2=0.001, r3=0.007)),
    ([0, 1, 2], [10.0, 10.0, 10.0], 2.5000001, 1.0, 1.0, [10.0, 10.0, 10.0], soil()),
    ([0, 1, 2], [10.0, 10.0, 10.0], 2.5, 0.0, 1.0, [10.0, 10.0, 10.0], soil()),
    ([2, 1, 0], [10.0, 10.0, 10.0], 2.5, 1.0, 1.0, [10.0, 10.0, 10.0], soil()),
    ([0, 1, 2], [0.0, 10.0, 10.0], 2.5, 1.0, 1.0, [0.0, 9.997, 10.0], soil(organic=0.0006, r3=0.0024)),
    # More than one unit weathers at once: the subsoil gains all of it.
    ([0, 1, 2], [10.0, 10.0, 10.0], 2.5, 1.0, 500.0, [5.0, 10.0, 10.0], soil(organic=1.0, r2=0.5, r3=3.5)),
    ([1, 0, 2], [10.0, 10.0, 10.0], 2.5, 1.0, 500.0, [8.5, 10.0, 10.0], soil(organic=0.3, r3=1.2)),
])
def test_bedrock_weathers_into_subsoil_under_plants_where_the_soil_is_at_most_4_thick(
        types, bedrock, subsoil, vegetation, speed, weathered, gain):
    args = make_args(1, 1, soilification_speed=speed, _bedrock_types=types, _bedrock=[bedrock],
                     _topsoil=[soil(organic=1.5)], _subsoil=[soil(organic=subsoil)], _vegetation=[[vegetation]])
    result, _ = run(args)
    assert result[BEDROCK][0] == pytest.approx(weathered, abs=1e-12)
    gained = [after - before for after, before in zip(result[SUBSOIL][0], soil(organic=subsoil))]
    assert gained == pytest.approx(gain, abs=1e-12)
    assert sum(gained) == pytest.approx(sum(bedrock) - sum(result[BEDROCK][0]), abs=1e-12)
    assert result[HEIGHTMAP] == [[0.0]]


def test_column_without_rock_left_does_not_weather():
    # The neighbouring column's layers are stored just before this one's; its last one is type-0 rock.
    args = make_args(2, 1, soilification_speed=1.0, _bedrock_types=[0, 1, 0],
                     _bedrock=[[10.0, 10.0, 10.0], [0.0, -1.0]], _topsoil=[soil(), soil(organic=1.0)],
                     _vegetation=[[0.0], [1.0]])
    result, _ = run(args)
    assert result[BEDROCK] == [[10.0, 10.0, 10.0], [0.0, -1.0]]
    assert result[SUBSOIL] == [soil(), soil()]


# ---- reproducibility ------------------------------------------------------------------------------------

FRESH_RUN = textwrap.dedent("""
    import sys
    sys.path.insert(0, {tests!r})
    from conftest import make_args, run

    size = 6
    args = make_args(size, size, steps=4, erosion_constant=1.0, max_penetration_depth=0.2,
                     inertial_erosion_constant=0.5, downhill_creep_constant=0.1, vegetation_spread_speed=0.5,
                     vegetation_base=0.1, organification_speed=1.0, soilification_speed=1.0)
    for x in range(size):
        for y in range(size):
            args["_heightmap"][x][y] = 0.9 * x + 0.3 * ((x * 7 + y * 3) % 5)
            args["_water"][x][y] = 0.2 if x < 2 else 0.0
            args["_vegetation"][x][y] = 0.1 * ((x + 2 * y) % 4)
            args["_topsoil"][x + size * y] = [0.1, 0.1, 0.1, 0.1, 0.6]
    result, _ = run(args)
    print(repr(result))
""")


def test_fresh_processes_with_the_same_inputs_give_identical_results():
    script = FRESH_RUN.format(tests=str(pathlib.Path(__file__).parent))
    outputs = [subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
               for _ in range(2)]
    assert outputs[0] == outputs[1]
    assert len(outputs[0]) > 1000
