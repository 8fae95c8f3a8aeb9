"""Downhill creep, soil slides and rock fall on 3x3 to 5x5 grids.

The grids are dry and every rate but the creep constant is 0, so only the two slope processes move
material; slides and rock fall do not depend on any rate and run in every step.
"""
import math

import pytest

from conftest import flat, make_args, result_items, run

HEIGHTMAP, TOPSOIL, SUBSOIL, BEDROCK, VEGETATION = result_items("heightmap", "topsoil", "subsoil", "bedrock", "vegetation")


def soil(organic=0.0, r0=0.0, r1=0.0, r2=0.0, r3=0.0):
    """A soil entry as erode reads it: rock classes 0 to 3, then organic."""
    return [r0, r1, r2, r3, organic]


def terrain(size, height=0.0, heights=None, topsoil=None, subsoil=None, bedrock=None, vegetation=0.0,
            **overrides):
    """Arguments for a size x size grid at `height`, with per-cell {(x, y): value} exceptions."""
    heightmap = [[(heights or {}).get((x, y), height) for y in range(size)] for x in range(size)]
    per_cell = lambda table, default: [list((table or {}).get((i % size, i // size), default))
                                       for i in range(size * size)]
    return make_args(size, size, _heightmap=heightmap, _topsoil=per_cell(topsoil, soil()),
                     _subsoil=per_cell(subsoil, soil()), _bedrock=per_cell(bedrock, [10.0, 10.0, 10.0]),
                     _vegetation=[[vegetation] * size for _ in range(size)], **overrides)


def one_low_neighbour(drop, topsoil, subsoil=None, height=3.0, vegetation=0.0, **overrides):
    """3x3 at `height`; (1, 1) carries the only soil and (2, 1), `drop` lower, is its only lower neighbour."""
    args = terrain(3, height, heights={(2, 1): height - drop}, topsoil={(1, 1): topsoil},
                   subsoil={(1, 1): subsoil or soil()}, **overrides)
    args["_vegetation"][1][1] = vegetation
    return args


def heights_of(result, size):
    return {(x, y): result[HEIGHTMAP][x][y] for x in range(size) for y in range(size)}


def proportions(entry):
    total = sum(entry)
    return [value / total for value in entry]


# ---- downhill creep --------------------------------------------------------------------------------

def test_creep_on_a_flat_map_moves_nothing():
    rich = soil(organic=1.0, r0=0.25, r3=0.25)
    args = terrain(3, topsoil={(x, y): rich for x in range(3) for y in range(3)}, downhill_creep_constant=5.0)
    result, _ = run(args)
    assert result[TOPSOIL] == [rich] * 9
    assert result[HEIGHTMAP] == [[0.0] * 3] * 3


@pytest.mark.parametrize("topsoil, subsoil, moves", [
    (soil(r3=0.5), soil(organic=1.0), False),   # the topsoil creeps, and it holds no organic matter
    (soil(), soil(organic=1.0), True),          # no topsoil: the subsoil creeps
    (soil(organic=0.25, r3=0.25), soil(), True),
])
def test_creep_moves_only_a_creeping_layer_with_organic_matter(topsoil, subsoil, moves):
    args = one_low_neighbour(0.5, topsoil, subsoil, downhill_creep_constant=1.0, delta_t=0.1)
    result, _ = run(args)
    moved = 3.0 - result[HEIGHTMAP][1][1]
    gained = result[HEIGHTMAP][2][1] - 2.5
    if moves:
        assert moved > 0.0
        assert gained == pytest.approx(moved, abs=1e-15)
    else:
        assert moved == 0.0 and gained == 0.0
        assert result[TOPSOIL][flat(3, 1, 1)] == topsoil


@pytest.mark.parametrize("slope, factor", [
    (0.7, 4 / 3),
    (1.32, 1 / (1 - (1.32 / 1.4) ** 2)),
    (1.4 * math.sqrt(0.9), 10.0),
    (1.4, 10.0),
    (2.0, 10.0),
])
def test_creep_flux_rises_towards_the_critical_slope_and_is_capped_at_ten_times_linear(slope, factor):
    # Plants hold the pure organic topsoil at slopes up to 2.25, so it creeps without sliding.
    k, dt = 1.0, 0.01
    args = one_low_neighbour(slope, soil(organic=1.0), vegetation=4.0, downhill_creep_constant=k, delta_t=dt)
    result, _ = run(args)
    moved = 3.0 - result[HEIGHTMAP][1][1]
    linear = dt * 0.5 * slope * k  # organic share 1
    assert moved / linear == pytest.approx(factor, rel=1e-9)


def test_creep_with_a_large_time_step_sends_the_whole_layer_split_by_flux():
    topsoil = soil(organic=0.5, r3=0.5)
    args = terrain(3, 3.0, heights={(2, 1): 2.5, (2, 2): 2.5}, topsoil={(1, 1): topsoil},
                   subsoil={(1, 1): soil(organic=1.0)}, downhill_creep_constant=1.0, delta_t=1000.0)
    result, _ = run(args)
    assert result[TOPSOIL][flat(3, 1, 1)] == soil()
    assert result[SUBSOIL][flat(3, 1, 1)] == soil(organic=1.0)
    assert result[HEIGHTMAP][1][1] == pytest.approx(2.0, abs=1e-15)
    straight = result[HEIGHTMAP][2][1] - 2.5
    diagonal = result[HEIGHTMAP][2][2] - 2.5
    assert straight + diagonal == pytest.approx(1.0, abs=1e-15)
    assert straight > diagonal > 0.0  # the diagonal slope is divided by sqrt(2)
    assert proportions(result[TOPSOIL][flat(3, 2, 2)]) == pytest.approx(proportions(topsoil), abs=1e-15)


# ---- soil slides ------------------------------------------------------------------------------------

@pytest.mark.parametrize("topsoil, subsoil, drop, low, high", [
    (soil(organic=2.0), None, 1.2, 0.0, 0.0),
    (soil(organic=2.0), None, 1.25, 0.5625, 0.625),      # exactly at the talus slope of organic soil
    (soil(organic=2.0), None, 3.0, 1.35, 1.5),
    (soil(), soil(organic=2.0), 1.5, 0.0, 0.0),          # a sliding subsoil stands a quarter steeper
    (soil(), soil(organic=2.0), 1.5625, 0.703125, 0.78125),
])
def test_soil_slides_half_the_drop_times_a_factor_in_09_to_1_once_the_talus_slope_is_reached(
        topsoil, subsoil, drop, low, high):
    result, _ = run(one_low_neighbour(drop, topsoil, subsoil))
    moved = 3.0 - result[HEIGHTMAP][1][1]
    assert low <= moved <= high
    assert result[HEIGHTMAP][2][1] - (3.0 - drop) == pytest.approx(moved, abs=1e-15)


def test_slide_splits_by_height_difference():
    # (1, 1) is 2 above (2, 1) and 1 above (0, 1); its class-3 topsoil stands at slope 1.
    args = terrain(3, 2.0, heights={(2, 1): 0.0, (0, 1): 1.0}, topsoil={(1, 1): soil(r3=2.0)})
    result, _ = run(args)
    moved = 2.0 - result[HEIGHTMAP][1][1]
    to_lower, to_higher = result[HEIGHTMAP][2][1] - 0.0, result[HEIGHTMAP][0][1] - 1.0
    assert 0.9 <= moved <= 1.0
    assert to_lower == pytest.approx(2 / 3 * moved, rel=1e-14)
    assert to_higher == pytest.approx(1 / 3 * moved, rel=1e-14)
    assert result[TOPSOIL][flat(3, 2, 1)] == pytest.approx(soil(r3=to_lower), abs=1e-15)


def test_slides_clear_the_plant_cover_wherever_material_left_or_arrived():
    size = 5
    everywhere = {(x, y): soil(organic=0.5) for x in range(size) for y in range(size)}
    args = terrain(size, heights={(2, 2): 3.0}, topsoil=everywhere, vegetation=0.5)
    result, _ = run(args)
    involved = {(2 + dx, 2 + dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1)}
    for x in range(size):
        for y in range(size):
            assert result[VEGETATION][x][y] == (0.0 if (x, y) in involved else 0.5), (x, y)
    assert all(result[HEIGHTMAP][x][y] > 0.0 for x, y in involved - {(2, 2)})


# ---- rock fall ---------------------------------------------------------------------------------------

def bare_peak(types, bedrock, height=4.0):
    """3x3 without soil, (1, 1) `height` above the rest: its four edge neighbours lie at slope `height`."""
    return terrain(3, 0.0, heights={(1, 1): height}, bedrock={(1, 1): bedrock}, _bedrock_types=types)


@pytest.mark.parametrize("types, bedrock, falls", [
    ([1, 2, 0], [10.0, 10.0, 10.0], True),    # type 0 buried under two other layers still counts
    ([1, 2, 0], [10.0, 10.0, 0.0], False),    # ... but not once it is worn out
    ([1, 2, 1], [10.0, 10.0, 10.0], False),
    ([0, 1, 2], [0.0, 10.0, 10.0], False),
    ([0, 1, 2], [10.0, 10.0, 10.0], True),
])
def test_type0_rock_with_height_anywhere_in_a_bare_column_sets_its_talus_to_4(types, bedrock, falls):
    result, _ = run(bare_peak(types, bedrock))
    moved = 4.0 - result[HEIGHTMAP][1][1]
    if falls:
        assert 1.8 <= moved <= 2.0   # half the drop of 4.0 (not strict) times a factor in [0.9, 1]
        first = next(i for i, h in enumerate(bedrock) if h > 0.0)
        assert result[BEDROCK][flat(3, 1, 1)][first] == pytest.approx(bedrock[first] - moved, abs=1e-14)
        assert result[HEIGHTMAP][2][1] == pytest.approx(moved / 4, rel=1e-14)
    else:
        assert moved == 0.0
        assert result[BEDROCK][flat(3, 1, 1)] == bedrock


@pytest.mark.parametrize("types, bedrock, composition", [
    ([0, 1, 2], [10.0, 10.0, 10.0], soil(r1=0.2, r2=0.3, r3=0.5)),
    ([1, 2, 0], [10.0, 10.0, 10.0], soil(r1=0.1, r2=0.2, r3=0.7)),
    ([2, 0, 1], [10.0, 10.0, 10.0], soil(r1=0.05, r2=0.15, r3=0.8)),
    ([1, 1, 1, 0], [0.0, 0.0, 0.0, 10.0], soil(r1=0.2, r2=0.3, r3=0.5)),  # first rock at position 3
])
def test_fallen_rock_has_the_composition_of_its_layers_type(types, bedrock, composition):
    result, _ = run(bare_peak(types, bedrock))
    arrived = result[TOPSOIL][flat(3, 2, 1)]
    assert sum(arrived) > 0.0
    assert proportions(arrived) == pytest.approx(composition, abs=1e-14)


def test_bare_column_without_rock_left_breaks_nothing_off():
    args = bare_peak([0, 1, 2], [0.0, -1.0])
    # The columns stored on either side hold worn-out layers too: taking rock from one of them would
    # lift the peak instead.
    args["_bedrock"][flat(3, 1, 0)] = [10.0, 10.0, -5.0]
    args["_bedrock"][flat(3, 1, 2)] = [-5.0, 10.0, 10.0]
    result, _ = run(args)
    assert result[HEIGHTMAP] == args["_heightmap"]
    assert result[BEDROCK][flat(3, 1, 1)] == [0.0, -1.0]
    assert all(entry == soil() for entry in result[TOPSOIL])
