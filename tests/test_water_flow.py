"""Surface water flow between edge neighbours, velocity damping, and the river source and outlet."""
import math

import pytest

from conftest import flat, make_args, run

DRY = -1.0  # mark of a dry cell without wet neighbours above its level


def velocity_pixel(result, size_x, x, y):
    p = 4 * flat(size_x, x, y)
    return result[13][p:p + 4]


# ---- flow on small fixtures --------------------------------------------------------------------------


@pytest.mark.parametrize("rates, kept_rates", [
    ([0.25, 0.125, 0.5, 0.0625], [0.25, 0.125, 0.5, 0.0625]),
    # Sending four times the water it holds: every rate is cut to a quarter.
    ([1.0, 2.0, 0.5, 0.5], [0.25, 0.5, 0.125, 0.125]),
])
def test_single_cell_gets_its_own_water_back(rates, kept_rates):
    args = make_args(1, 1, _heightmap=[[2.0]], _water=[[1.0]], _flow=[[rates]])
    result, _ = run(args)
    assert result[1] == [[1.0]]
    assert result[2] == [[1.0]]
    assert result[4] == [[kept_rates]]


def test_equal_water_levels_exchange_nothing():
    # Levels 0 + 1 and 0.5 + 0.5; on a 2x1 grid both x neighbours are the other cell, both y neighbours itself.
    args = make_args(2, 1, steps=3, _heightmap=[[0.0], [0.5]], _water=[[1.0], [0.5]])
    result, _ = run(args)
    assert result[1] == [[1.0], [0.5]]
    assert result[2] == [[1.0], [0.5]]
    assert result[4] == [[[0.0] * 4], [[0.0] * 4]]


def test_rates_from_earlier_steps_keep_water_flowing_between_equal_levels():
    args = make_args(2, 1, _heightmap=[[0.0], [0.5]], _water=[[1.0], [0.5]],
                     _flow=[[[0.25, 0.0, 0.0, 0.0]], [[0.0] * 4]])
    result, _ = run(args)
    assert result[1] == [[0.75], [0.75]]
    assert result[4] == [[[0.25, 0.0, 0.0, 0.0]], [[0.0] * 4]]


def test_column_sending_more_than_it_holds_sends_exactly_its_water():
    # Outflow volume 4 against water 1: rates scaled by 0.25, the whole column leaves, nothing stays.
    args = make_args(2, 1, _heightmap=[[0.0], [0.5]], _water=[[1.0], [0.5]],
                     _flow=[[[2.0, 0.0, 2.0, 0.0]], [[0.0] * 4]])
    result, _ = run(args)
    assert result[4] == [[[0.5, 0.0, 0.5, 0.0]], [[0.0] * 4]]
    assert result[1] == [[DRY], [1.5]]
    assert result[2] == [[1.0], [0.5]]


def test_dry_cell_keeps_its_rates_and_wet_cell_below_its_neighbours_sends_nothing():
    # Cell 0 (level 1) lies below its wall (ground 3): its rates are driven to 0; the wall is dry and skipped.
    wall_rates = [0.3, 0.1, 0.7, 0.2]
    args = make_args(2, 1, steps=2, _heightmap=[[0.0], [3.0]], _water=[[1.0], [0.0]],
                     _flow=[[[0.5, 0.0, 0.5, 0.0]], [wall_rates]])
    result, _ = run(args)
    assert result[4][1] == [wall_rates]
    assert result[4][0] == [[0.0] * 4]
    assert result[1][0] == [1.0]


@pytest.mark.parametrize("size_x, size_y, source, low, direction", [
    (3, 1, (1, 0), (2, 0), 0),   # +x
    (1, 3, (0, 1), (0, 2), 1),   # +y
    (3, 1, (1, 0), (0, 0), 2),   # -x
    (1, 3, (0, 1), (0, 0), 3),   # -y
    (3, 1, (0, 0), (2, 0), 2),   # -x across the edge
    (1, 3, (0, 2), (0, 0), 1),   # +y across the edge
])
def test_water_runs_towards_the_lower_edge_neighbour(size_x, size_y, source, low, direction):
    # Every cell but the source and the low cell is a wall, too low to slide.
    heights = [[3.0] * size_y for _ in range(size_x)]
    heights[source[0]][source[1]] = 1.0
    heights[low[0]][low[1]] = 0.0
    water = [[0.0] * size_y for _ in range(size_x)]
    water[source[0]][source[1]] = 0.5
    args = make_args(size_x, size_y, delta_t=0.01, _heightmap=heights, _water=water)
    result, _ = run(args)

    rates = result[4][source[0]][source[1]]
    expected_rate = 0.01 * (1.5 * 9.81)
    assert rates[direction] == pytest.approx(expected_rate, rel=1e-12)
    assert [rate for d, rate in enumerate(rates) if d != direction] == [0.0] * 3
    sent = 0.01 * rates[direction] / 0.5 * 0.5
    assert result[1][low[0]][low[1]] == pytest.approx(sent, rel=1e-12)
    assert result[1][source[0]][source[1]] == pytest.approx(0.5 - sent, rel=1e-12)


@pytest.mark.parametrize("low, channel", [((0, 2), 1), ((0, 0), 2)])
def test_parcel_gains_velocity_towards_where_it_flows(low, channel):
    # A parcel sent along +y moves with positive velocity_y (green), along -y with negative (blue).
    heights = [[3.0, 0.05, 3.0]]
    heights[0][low[1]] = 0.0
    args = make_args(1, 3, delta_t=0.1, _heightmap=heights, _water=[[0.0, 0.05, 0.0]])
    result, _ = run(args)
    speed = 0.1 * (0.1 * 9.81)
    damped = speed * (1 - (speed / 20.0) ** 2 * 0.25)
    pixel = velocity_pixel(result, 1, *low)
    assert pixel[channel] == pytest.approx(0.5 * damped, rel=1e-12)
    assert pixel[3 - channel] == 0.0


def test_arriving_water_takes_the_depth_weighted_velocity():
    # Cell 1 keeps 0.25 at velocity_y -1 and receives 0.5 at +1: (0.25 * -1 + 0.5 * 1) / 0.75 = 1/3.
    args = make_args(2, 1, _heightmap=[[0.0], [0.75]], _water=[[1.0], [0.25]],
                     _flow=[[[0.5, 0.0, 0.0, 0.0]], [[0.0] * 4]], _velocity_y=[[1.0], [-1.0]])
    result, _ = run(args)
    merged = 1.0 / 3.0
    damped = merged * (1 - (merged / 20.0) ** 2 * 0.25)
    assert velocity_pixel(result, 2, 1, 0)[1] == pytest.approx(0.5 * damped, rel=1e-12)
    assert result[1] == [[0.5], [0.75]]


@pytest.mark.parametrize("velocity_x, velocity_y, pixel", [
    # Twice the maximum speed or more stops the water.
    (40.0, 0.0, [0.0, 0.0, 0.0, 1.0]),
    (40.0, 1.0, [0.0, 0.0, 0.0, 1.0]),
    # At the maximum speed of 20 a quarter is lost: velocity_y 0.5 becomes 0.375.
    (math.sqrt(399.75), 0.5, [1.0, 0.1875, 0.0, 1.0]),
    (0.0, 0.0, [0.0, 0.0, 0.0, 1.0]),
])
def test_velocity_is_damped_by_its_speed(velocity_x, velocity_y, pixel):
    args = make_args(1, 1, _water=[[1.0]], _velocity_x=[[velocity_x]], _velocity_y=[[velocity_y]])
    result, _ = run(args)
    assert result[13] == pixel


def test_slow_water_loses_little_speed():
    # Speed 1.2: resistance (1.2 / 20)**2 / 4 = 0.0009.
    args = make_args(1, 1, _water=[[1.0]], _velocity_y=[[-1.2]])
    result, _ = run(args)
    assert result[13] == pytest.approx([0.6 * 0.9991, 0.0, 0.6 * 0.9991, 1.0], rel=1e-12)


# ---- river ----------------------------------------------------------------------------------------------


def wet_grid(size_x, size_y, depth=0.5):
    return make_args(size_x, size_y, _water=[[depth] * size_y for _ in range(size_x)])


def test_river_fills_the_source_and_drains_the_outlet_strip():
    # 4x16: source (2, 1), strip y = 15. previous shows the depths the flow phase started from.
    args = dict(wet_grid(4, 16), is_river=True, source_height=3.0)
    result, _ = run(args)
    previous = result[2]
    for x in range(4):
        for y in range(16):
            expected = 3.0 if (x, y) == (2, 1) else 0.0 if y == 15 else 0.5
            assert previous[x][y] == expected, (x, y)


@pytest.mark.parametrize("is_river", [False, 0, None, []])
def test_without_river_source_and_strip_are_untouched(is_river):
    args = dict(wet_grid(4, 16), is_river=is_river, source_height=3.0)
    result, _ = run(args)
    assert result[2] == [[0.5] * 16] * 4


@pytest.mark.parametrize("size_y, strip", [(10, [9]), (17, [15, 16]), (32, [30, 31]), (2, [1])])
def test_outlet_strip_starts_at_fifteen_sixteenths(size_y, strip):
    args = dict(wet_grid(2, size_y), is_river=[0], source_height=0.5)
    result, _ = run(args)
    for x in range(2):
        assert [y for y in range(size_y) if result[2][x][y] == 0.0] == strip


def test_single_row_river_drains_its_own_source():
    args = dict(wet_grid(3, 1), is_river=True, source_height=2.0)
    result, _ = run(args)
    assert result[2] == [[0.0]] * 3
    assert result[1] == [[DRY]] * 3


def test_outlet_clears_the_whole_water_record():
    # Only the strip holds water, sediment, regolith and velocity; after the step nothing is left of it.
    size_x, size_y = 2, 16
    args = make_args(size_x, size_y, is_river=True, source_height=0.0)
    for x in range(size_x):
        args["_water"][x][15] = 0.5
        args["_velocity_y"][x][15] = 1.0
        args["_sediment"][flat(size_x, x, 15)] = [0.1] * 5
        args["_regolith"][flat(size_x, x, 15)] = [0.2, 0.3]
    result, _ = run(args)
    for x in range(size_x):
        k = flat(size_x, x, 15)
        assert result[3][k] == [0.0] * 5
        assert result[5][k] == [0.0, 0.0]
        assert result[1][x][15] == DRY
        assert velocity_pixel(result, size_x, x, 15) == [0.0, 0.0, 0.0, 1.0]


def test_wide_outlet_strip_is_cleared_in_every_column():
    # Wide enough for the outlet loop to share its columns among threads; the strip is row 1.
    size_x, size_y = 65536, 2
    cells = size_x * size_y
    rows = [[0.0] * size_y] * size_x
    args = make_args(1, 1)
    args.update(size_x=size_x, size_y=size_y, is_river=True, source_height=0.5,
                _heightmap=rows, _water=[[0.5] * size_y] * size_x, _previous_water=rows, _velocity_x=rows,
                _velocity_y=rows, _wet=rows, _vegetation=rows, _flow=[[[0.0] * 4] * size_y] * size_x,
                _sediment=[[0.0] * 5] * cells, _regolith=[[0.0] * 2] * cells, _topsoil=[[0.0] * 5] * cells,
                _subsoil=[[0.0] * 5] * cells, _bedrock=[[10.0]] * cells, _bedrock_types=[0])
    result, _ = run(args)
    assert [column for column in result[2] if column != [0.5, 0.0]] == []


@pytest.mark.parametrize("size_x, size_y", [(0, 4), (4, 0), (0, 0)])
def test_river_on_an_empty_grid_is_skipped(size_x, size_y):
    rows = [[0.0] * max(size_y, 1)] * max(size_x, 1)
    args = make_args(size_x, size_y, steps=2, is_river=True, source_height=1.0, _heightmap=rows, _wet=rows,
                     _vegetation=rows, _flow=[[[0.0] * 4] * max(size_y, 1)] * max(size_x, 1))
    result, lines = run(args)
    assert lines[2:5] == ["step no. 0", "step no. 1", "done"]
    assert result[1] == [[] for _ in range(size_x)]
    assert result[12] == []
