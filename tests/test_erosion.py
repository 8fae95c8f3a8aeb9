"""Water-driven phases on grids of one to nine cells: hydraulic erosion and deposition, lateral
erosion of the walls the water runs against, the regolith layer and the spreading of sediment.

Every step runs every phase; a test switches on only the rates it needs and keeps the ground flat or
shaped so that water flow, creep and slides leave its cells alone.
"""
import pytest

from conftest import flat, make_args, result_items, run

HEIGHTMAP, WATER, SEDIMENT, FLOW, REGOLITH, TOPSOIL, SUBSOIL, BEDROCK, TEXTURE_VELOCITY = result_items(
    "heightmap", "water", "sediment", "flow", "regolith", "topsoil", "subsoil", "bedrock", "texture_velocity")


def soil(organic=0.0, r0=0.0, r1=0.0, r2=0.0, r3=0.0):
    """A soil entry as erode reads it: rock classes 0 to 3, then organic."""
    return [r0, r1, r2, r3, organic]


def flowing_cell(erosion_constant=10.0, **overrides):
    """One cell under 1.0 of water that keeps sending all of it through its +x side and back into
    itself: the flux is 1, the slope is the floor 0.05, so the carrying power is 0.05 * erosion_constant."""
    return make_args(1, 1, erosion_constant=erosion_constant, _water=[[1.0]], _previous_water=[[1.0]],
                     _flow=[[[1.0, 0.0, 0.0, 0.0]]], **overrides)


def changed_items(a, b):
    return [i for i, (x, y) in enumerate(zip(a, b)) if x != y]


# ---- hydraulic erosion and deposition ---------------------------------------------------------------

def test_dry_cell_is_skipped_by_hydraulic_erosion_even_with_flux_through_it():
    # A dry cell's depth factor is 0, so working on it could only show through a carrying power that
    # overflows: an infinite erosion constant times the flux would turn its soil and height into NaN.
    topsoil, subsoil = soil(organic=0.5, r0=0.25), soil(organic=1.0, r3=1.0)
    args = make_args(1, 1, erosion_constant=float("inf"), _flow=[[[1.0, 0.0, 0.0, 0.0]]], _topsoil=[topsoil],
                     _subsoil=[subsoil])
    result, _ = run(args)
    assert result[HEIGHTMAP] == [[0.0]]
    assert result[TOPSOIL] == [topsoil] and result[SUBSOIL] == [subsoil]
    assert result[BEDROCK] == [[10.0, 10.0, 10.0]]
    assert result[SEDIMENT] == [soil()]


def test_zero_erosion_constant_deposits_a_quarter_of_the_sediment_and_erodes_nothing():
    sediment = [0.2, 0.8, 0.0, 0.4, 0.4]
    topsoil = soil(organic=0.25, r0=0.0625, r1=0.0625, r2=0.0625, r3=0.0625)
    args = flowing_cell(erosion_constant=0.0, _sediment=[sediment], _topsoil=[topsoil],
                        _subsoil=[soil(organic=1.0, r0=1.0)])
    result, _ = run(args)
    assert result[TOPSOIL][0] == pytest.approx([t + 0.25 * s for t, s in zip(topsoil, sediment)], abs=1e-15)
    assert result[SUBSOIL] == [soil(organic=1.0, r0=1.0)]
    assert result[BEDROCK] == [[10.0, 10.0, 10.0]]
    assert result[HEIGHTMAP][0][0] == pytest.approx(0.25 * sum(sediment), abs=1e-15)
    # What stays suspended: three quarters, shared out over the cell and its four (wrapped) selves.
    assert result[SEDIMENT][0] == pytest.approx([0.75 * s for s in sediment], rel=1e-14)


@pytest.mark.parametrize("topsoil_height, subsoil_loss", [(0.05, 0.003), (0.1, 0.0), (0.2, 0.0)])
def test_topsoil_without_organic_matter_shields_the_subsoil_by_its_thickness(topsoil_height, subsoil_loss):
    # Carrying power 0.5: organic request 0.1 * 0.12 * 0.5 = 0.006; a topsoil of thickness t passes on
    # (1 - t / 0.1) of it, and at least 0.1 of topsoil passes on nothing.
    args = flowing_cell(_topsoil=[soil(r3=topsoil_height)], _subsoil=[soil(organic=1.0)])
    result, _ = run(args)
    assert result[SUBSOIL][0][4] == pytest.approx(1.0 - subsoil_loss, abs=1e-15)
    if subsoil_loss == 0.0:
        assert result[SUBSOIL][0] == soil(organic=1.0)


@pytest.mark.parametrize("bedrock, eroded", [
    ([1e-4, 1.0, 1.0], [0.0, 1.0, 1.0]),
    ([0.0, 1e-4, 1.0], [0.0, 0.0, 1.0]),
])
def test_rock_request_beyond_the_soil_erodes_only_the_first_layer_with_rock_left(bedrock, eroded):
    # A bare cell: the class-0 request the soil cannot meet asks 0.00075 of type-0 rock (0.0003 of
    # type 1), more than the thin first layer holds, yet the layer below is not touched.
    args = flowing_cell(_bedrock=[bedrock])
    result, _ = run(args)
    assert result[BEDROCK] == [eroded]
    assert result[HEIGHTMAP][0][0] == pytest.approx(-1e-4, abs=1e-19)
    assert result[SEDIMENT][0][0] == pytest.approx(1e-4, rel=1e-12)


# ---- lateral erosion -----------------------------------------------------------------------------------

def plateau():
    """The wet cell (1, 1) raised above its eight dry neighbours, its flux pointing at the +x and +y ones."""
    size = 3
    heights = [[0.0] * size for _ in range(size)]
    heights[1][1] = 1.0
    water = [[0.0] * size for _ in range(size)]
    water[1][1] = 1.0
    flow = [[[0.0] * 4 for _ in range(size)] for _ in range(size)]
    flow[1][1] = [1.0, 1.0, 0.0, 0.0]
    velocity_x = [[0.0] * size for _ in range(size)]
    velocity_y = [[0.0] * size for _ in range(size)]
    velocity_x[1][1], velocity_y[1][1] = 0.6, 0.8
    return make_args(size, size, delta_t=0.01, _heightmap=heights, _water=water, _flow=flow,
                     _topsoil=[soil(organic=0.5) for _ in range(9)], _subsoil=[soil(organic=0.5) for _ in range(9)],
                     _velocity_x=velocity_x, _velocity_y=velocity_y)


def level_sheet():
    """One wet cell whose every neighbour is itself, at the level of its own surface."""
    return make_args(1, 1, _water=[[1.0]], _flow=[[[1.0, 1.0, 0.0, 0.0]]], _topsoil=[soil(organic=0.5)],
                     _subsoil=[soil(organic=0.5)], _velocity_x=[[0.6]], _velocity_y=[[0.8]])


@pytest.mark.parametrize("fixture, pixel", [(plateau, 4), (level_sheet, 0)])
def test_water_touching_no_wall_erodes_nothing_and_keeps_its_velocity(fixture, pixel):
    off, _ = run(fixture())
    on, _ = run(dict(fixture(), inertial_erosion_constant=50.0))
    assert changed_items(on, off) == []
    # The wet cell's speed shows unsaturated in the velocity texture, so any damping would show there.
    assert 0.4 < off[TEXTURE_VELOCITY][4 * pixel] < 1.0


def wall_beside_water(topsoil_height):
    """Cell 0 holds 0.5 of water on ground 0 and sends it towards cell 1, whose surface is at 1.0:
    cell 1's topsoil wall reaches down to 1.0 - topsoil_height, its subsoil wall below that."""
    return make_args(2, 1, delta_t=0.01, _heightmap=[[0.0], [1.0]], _water=[[0.5], [0.0]],
                     _flow=[[[10.0, 0.0, 0.0, 0.0]], [[0.0] * 4]],
                     _topsoil=[soil(), soil(organic=topsoil_height)], _subsoil=[soil(), soil(organic=1.0)])


@pytest.mark.parametrize("topsoil_height, touches", [(0.5, False), (0.9, True)])
def test_wall_whose_topsoil_lies_above_the_water_is_skipped_even_if_its_subsoil_touches(topsoil_height, touches):
    off, _ = run(wall_beside_water(topsoil_height))
    on, _ = run(dict(wall_beside_water(topsoil_height), inertial_erosion_constant=50.0))
    if touches:
        assert on[TOPSOIL][1][4] < off[TOPSOIL][1][4]
        assert on[HEIGHTMAP][1][0] < off[HEIGHTMAP][1][0]
        assert on[SEDIMENT][0][4] > off[SEDIMENT][0][4]
    else:
        assert changed_items(on, off) == []


# ---- regolith and sediment --------------------------------------------------------------------------

@pytest.mark.parametrize("depth, max_penetration_depth, regolith, target", [
    (0.3, 1.0, 0.5, 0.3),
    (2.0, 1.0, 1.5, 1.0),
    (0.3, 0.2, 0.5, 0.2),
])
def test_regolith_thicker_than_its_target_settles_the_excess_with_its_composition(
        depth, max_penetration_depth, regolith, target):
    args = make_args(1, 1, max_penetration_depth=max_penetration_depth, _water=[[depth]],
                     _regolith=[[0.5 * regolith, 0.5 * regolith]])
    result, _ = run(args)
    settled = regolith - target
    assert result[REGOLITH][0] == pytest.approx([0.5 * target, 0.5 * target], abs=1e-15)
    assert result[TOPSOIL][0] == pytest.approx(soil(organic=0.5 * settled, r0=0.5 * settled), abs=1e-15)
    assert result[HEIGHTMAP][0][0] == pytest.approx(settled, abs=1e-15)


def test_regolith_settling_02_of_05_keeps_60_percent_of_each_component():
    args = make_args(1, 1, max_penetration_depth=1.0, _water=[[0.3]], _regolith=[[0.375, 0.125]])
    result, _ = run(args)
    assert result[REGOLITH][0] == pytest.approx([0.6 * 0.375, 0.6 * 0.125], abs=1e-15)
    assert result[TOPSOIL][0] == pytest.approx(soil(organic=0.4 * 0.375, r0=0.4 * 0.125), abs=1e-15)
    assert result[HEIGHTMAP][0][0] == pytest.approx(0.2, abs=1e-15)


def test_regolith_below_its_target_is_topped_up_from_the_soil_by_the_height_it_gains():
    topsoil = soil(organic=0.5, r0=0.5, r3=0.5)
    args = make_args(1, 1, max_penetration_depth=1.0, _water=[[2.0]], _topsoil=[topsoil])
    result, _ = run(args)
    gained = sum(result[REGOLITH][0])
    assert 0.0 < gained <= 1.0
    assert result[HEIGHTMAP][0][0] == pytest.approx(-gained, abs=1e-15)
    assert sum(result[TOPSOIL][0]) == pytest.approx(sum(topsoil) - gained, abs=1e-15)
    assert result[TOPSOIL][0][3] == 0.5  # only organic matter and class-0 rock are loosened


@pytest.mark.parametrize("max_penetration_depth", [0.0, -1.0])
@pytest.mark.parametrize("regolith", [[0.0, 0.0], [0.25, 0.25]])
def test_no_regolith_is_taken_up_or_settles_without_penetration_depth(max_penetration_depth, regolith):
    topsoil = soil(organic=0.5, r0=0.5)
    args = make_args(1, 1, max_penetration_depth=max_penetration_depth, _water=[[0.3]], _regolith=[regolith],
                     _topsoil=[topsoil])
    result, _ = run(args)
    assert result[REGOLITH] == [regolith]
    assert result[TOPSOIL] == [topsoil]
    assert result[HEIGHTMAP] == [[0.0]]


def test_uniform_water_sheet_keeps_a_third_of_the_sediment_and_gives_a_sixth_to_each_edge_neighbour():
    size = 3
    sediment = [soil() for _ in range(size * size)]
    sediment[flat(size, 1, 1)] = soil(organic=0.6, r0=0.3, r3=1.2)
    args = make_args(size, size, _water=[[1.0] * size for _ in range(size)], _sediment=sediment)
    result, _ = run(args)
    suspended = result[SEDIMENT]
    total = [sum(entry[k] for entry in suspended) for k in range(5)]
    assert total[1] == total[2] == 0.0 and total[4] > 0.0
    expected = {(1, 1): 1 / 3, (0, 1): 1 / 6, (2, 1): 1 / 6, (1, 0): 1 / 6, (1, 2): 1 / 6}
    for x in range(size):
        for y in range(size):
            share = expected.get((x, y), 0.0)
            assert suspended[flat(size, x, y)] == pytest.approx([share * t for t in total], abs=1e-15), (x, y)
