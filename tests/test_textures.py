"""Dry-cell marks and the render textures, read from the set-up state of zero-step calls."""
import pytest

from conftest import flat, make_args, result_items, run

TYPE, VELOCITY, ORGANIC_TEXTURE, ROCKS, BEDROCKS, WATER, VEGETATION = result_items(
    "texture_type", "texture_velocity", "texture_organic", "texture_rocks", "texture_bedrocks", "texture_water",
    "texture_vegetation")


def pixel(texture, size_x, x, y):
    p = 4 * flat(size_x, x, y)
    return texture[p:p + 4]


def grey(value):
    return [value, value, value, 1.0]


def soil(organic=0.0, rocks=(0.0, 0.0, 0.0, 0.0)):
    """A soil entry: rock classes 0 to 3, then organic."""
    return [*rocks, organic]


def one_cell(**overrides):
    result, _ = run(make_args(1, 1, steps=0, **overrides))
    return result


# ---- visible soil and exposed bedrock ---------------------------------------------------------------


@pytest.mark.parametrize("topsoil, subsoil, bedrock, organic, rocks, exposed", [
    # Topsoil half as thick as a layer that hides what lies below: its mix at half strength, bedrock at half.
    pytest.param(soil(0.025, (0.025, 0, 0, 0)), soil(), [10.0] * 3, 0.25, [0.25, 0, 0, 0], [0.5, 0, 0],
                 id="thin-topsoil"),
    # A full layer of topsoil hides the subsoil and the bedrock.
    pytest.param(soil(0.05, (0, 0, 0, 0.05)), soil(1.0), [10.0] * 3, 0.5, [0, 0, 0, 0.5], [0, 0, 0],
                 id="full-topsoil"),
    pytest.param(soil(0.0, (0, 2.0, 0, 0)), soil(0.0, (0, 0, 0, 3.0)), [10.0] * 3, 0.0, [0, 1.0, 0, 0], [0, 0, 0],
                 id="thick-topsoil"),
    pytest.param(soil(), soil(0.0, (0, 0, 0.05, 0)), [10.0] * 3, 0.0, [0, 0, 0.5, 0], [0.5, 0, 0],
                 id="thin-subsoil"),
    # Two thin layers: bedrock share 0.5 * 0.75; the subsoil counts with the topsoil's remaining weight.
    pytest.param(soil(0.0, (0.05, 0, 0, 0)), soil(0.025), [10.0] * 3, 0.625 * (0.5 / 1.5), [0.625 / 1.5, 0, 0, 0],
                 [0.375, 0, 0], id="thin-topsoil-thin-subsoil"),
    # The subsoil's organic share is weighted like its rocks: hidden by half here, not shown in full.
    pytest.param(soil(0.0, (0.05, 0, 0, 0)), soil(1.0), [10.0] * 3, 0.5 / 1.5, [1.0 / 1.5, 0, 0, 0], [0, 0, 0],
                 id="organic-subsoil-under-thin-topsoil"),
    pytest.param(soil(0.0, (0.05, 0, 0, 0)), soil(0.5, (0, 0.5, 0, 0)), [10.0] * 3, 0.25 / 1.5,
                 [1.0 / 1.5, 0.25 / 1.5, 0, 0], [0, 0, 0], id="mixed-subsoil-under-thin-topsoil"),
    pytest.param(soil(), soil(), [10.0] * 3, 0.0, [0, 0, 0, 0], [1.0, 0, 0], id="bare-rock"),
    pytest.param(soil(), soil(), [0.0, -1.0, 5.0], 0.0, [0, 0, 0, 0], [0, 0, 1.0], id="worn-out-top-layers"),
    pytest.param(soil(), soil(), [0.0, 0.0, 0.0, 5.0], 0.0, [0, 0, 0, 0], [0, 0, 0], id="rock-at-position-3"),
    pytest.param(soil(), soil(), [0.0, -2.0], 0.0, [0, 0, 0, 0], [0, 0, 0], id="no-positive-layer"),
    pytest.param(soil(), soil(), [], 0.0, [0, 0, 0, 0], [0, 0, 0], id="no-layers"),
])
def test_visible_soil_and_exposed_bedrock(topsoil, subsoil, bedrock, organic, rocks, exposed):
    result = one_cell(_topsoil=[topsoil], _subsoil=[subsoil], _bedrock=[bedrock], _bedrock_types=[0, 1, 2, 2])
    close = lambda value: pytest.approx(grey(value), rel=1e-12, abs=1e-15)
    assert result[ORGANIC_TEXTURE] == close(organic)
    for k in range(4):
        assert result[ROCKS][k] == close(rocks[k]), k
    for k in range(3):
        assert result[BEDROCKS][k] == close(exposed[k]), k


def test_organic_and_rock_textures_read_the_organic_amount_from_the_last_entry():
    result = one_cell(_topsoil=[[0.0, 0.0, 0.0, 0.0, 1.0]])
    assert result[ORGANIC_TEXTURE] == grey(1.0)
    assert [texture for texture in result[ROCKS]] == [grey(0.0)] * 4


# ---- the other textures --------------------------------------------------------------------------------


@pytest.mark.parametrize("topsoil, subsoil, expected", [
    (soil(0.0, (0, 0, 0, 2.0)), soil(0.0, (0.3, 0, 0, 0)), [0.3, 1.0, 0.0, 1.0]),
    (soil(0.25), soil(), [0.0, 0.25, 0.0, 1.0]),
    (soil(), soil(0.5, (0.5, 0.5, 0, 0)), [1.0, 0.0, 0.0, 1.0]),
])
def test_type_pixel_shows_subsoil_red_and_topsoil_green(topsoil, subsoil, expected):
    assert one_cell(_topsoil=[topsoil], _subsoil=[subsoil])[TYPE] == expected


@pytest.mark.parametrize("velocity_x, velocity_y, expected", [
    (0.0, -1.2, [0.6, 0.0, 0.6, 1.0]),
    (0.0, 1.2, [0.6, 0.6, 0.0, 1.0]),
    (3.0, 0.0, [1.0, 0.0, 0.0, 1.0]),
    (0.0, 5.0, [1.0, 1.0, 0.0, 1.0]),
    (0.0, -5.0, [1.0, 0.0, 1.0, 1.0]),
    (1.2, -1.6, [1.0, 0.0, 0.8, 1.0]),
])
def test_velocity_pixel_shows_speed_and_velocity_y(velocity_x, velocity_y, expected):
    result = one_cell(_water=[[0.5]], _velocity_x=[[velocity_x]], _velocity_y=[[velocity_y]])
    assert result[VELOCITY] == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("water, expected", [(0.25, grey(0.25)), (3.0, grey(1.0)), (0.0, grey(0.0)),
                                             (-2.0, grey(0.0))])
def test_water_pixel_shows_depth_capped_at_one_and_dry_cells_black(water, expected):
    assert one_cell(_water=[[water]])[WATER] == expected


@pytest.mark.parametrize("cover", [1.7, -0.2, 0.5])
def test_vegetation_pixel_is_not_clamped(cover):
    assert one_cell(_vegetation=[[cover]])[VEGETATION] == grey(cover)


def test_pixels_are_in_row_order():
    # Cell (2, 1) of a 3x2 grid is pixel 5, entries 20 to 23.
    args = make_args(3, 2, steps=0)
    args["_vegetation"][2][1] = 0.5
    args["_water"][2][1] = 0.25
    args["_velocity_y"][2][1] = 1.0
    args["_topsoil"][flat(3, 2, 1)] = soil(0.5)
    args["_subsoil"][flat(3, 2, 1)] = soil(0.0, (0.0, 0.0, 0.0, 0.75))
    result, _ = run(args)
    textures = [result[k] for k in (TYPE, VELOCITY, ORGANIC_TEXTURE, WATER, VEGETATION)]
    textures += list(result[ROCKS]) + list(result[BEDROCKS])
    for texture in textures:
        assert len(texture) == 24
        assert texture[3::4] == [1.0] * 6
    assert pixel(result[VEGETATION], 3, 2, 1) == result[VEGETATION][20:24] == grey(0.5)
    assert pixel(result[WATER], 3, 2, 1) == grey(0.25)
    assert pixel(result[VELOCITY], 3, 2, 1) == [0.5, 0.5, 0.0, 1.0]
    assert pixel(result[ORGANIC_TEXTURE], 3, 2, 1) == grey(1.0)
    assert pixel(result[TYPE], 3, 2, 1) == [0.75, 0.5, 0.0, 1.0]
    assert pixel(result[BEDROCKS][0], 3, 2, 1) == grey(0.0)
    for texture in (result[VEGETATION], result[WATER], result[ORGANIC_TEXTURE], result[TYPE]):
        assert all(value == 0.0 for p, value in enumerate(texture[:20]) if p % 4 != 3)
    assert result[BEDROCKS][0][:20] == grey(1.0) * 5


# ---- dry-cell marks ------------------------------------------------------------------------------------


def ring_of_water(centre_ground, depths=(1.0,) * 8, grounds=(3.0,) * 8):
    """A 3x3 grid with a dry centre; the eight cells around it get the given depths and grounds."""
    args = make_args(3, 3, steps=0)
    around = [(x, y) for x in range(3) for y in range(3) if (x, y) != (1, 1)]
    for (x, y), depth, ground in zip(around, depths, grounds):
        args["_water"][x][y] = depth
        args["_heightmap"][x][y] = ground
    args["_heightmap"][1][1] = centre_ground
    return args


@pytest.mark.parametrize("centre_ground, depths, grounds, mark", [
    (5.5, (1.0,) * 8, (3.0,) * 8, -1.5),
    (3.5, (1.0,) * 8, (3.0,) * 8, -1.0),       # below the neighbours' water level
    (4.0, (1.0,) * 8, (3.0,) * 8, -1.0),       # level with it
    (5.5, (1.0,) * 4 + (3.0,) * 4, (3.0,) * 8, -0.5),  # mean level 5
    (5.5, (1.0, 1.0) + (0.0,) * 6, (3.0, 3.0) + (9.0,) * 6, -1.5),  # dry neighbours do not count
    (5.5, (0.0,) * 8, (3.0,) * 8, -1.0),       # no wet neighbour
])
def test_dry_cell_is_marked_by_how_far_it_rises_above_wet_neighbours(centre_ground, depths, grounds, mark):
    result, _ = run(ring_of_water(centre_ground, depths, grounds))
    assert result[1][1][1] == mark


def test_wet_cells_keep_their_depth_and_marks_wrap_around_the_edges():
    # Corner (0, 0) of a 3x3 grid: every other cell is within its wrapped 3x3 block.
    args = make_args(3, 3, steps=0)
    args["_water"] = [[0.0, 1.0, 1.0], [1.0, 1.0, 1.0], [1.0, 1.0, 0.5]]
    args["_heightmap"] = [[6.0, 3.0, 3.0], [3.0, 3.0, 3.0], [3.0, 3.0, 3.5]]
    result, _ = run(args)
    assert result[1] == [[-2.0, 1.0, 1.0], [1.0, 1.0, 1.0], [1.0, 1.0, 0.5]]


def test_single_dry_cell_is_marked_minus_one():
    assert one_cell(_heightmap=[[2.0]])[1] == [[-1.0]]
