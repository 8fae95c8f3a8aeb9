"""Layout of erode's 19-item result: orders, nesting, soil entries, identity and independence from the inputs."""
import copy
import math

import pytest

from conftest import flat, make_args, result_items, run

ROW_ORDER_ITEMS = result_items("sediment", "regolith", "topsoil", "subsoil", "bedrock")
TEXTURE_ITEMS = result_items("texture_type", "texture_velocity", "texture_organic", "texture_water",
                             "texture_vegetation")


def flowing_grid(size_x, size_y, steps=1, **overrides):
    """A sloping, partly wet grid with soil, so that every item carries values."""
    args = make_args(size_x, size_y, steps=steps, **overrides)
    for x in range(size_x):
        for y in range(size_y):
            k = flat(size_x, x, y)
            args["_heightmap"][x][y] = 0.1 * x + 0.05 * y
            args["_water"][x][y] = 0.2 if (x + y) % 2 else 0.0
            args["_topsoil"][k] = [0.01, 0.02, 0.0, 0.0, 0.03]
            args["_subsoil"][k] = [0.0, 0.0, 0.5, 0.0, 0.1]
            args["_vegetation"][x][y] = 0.1
    return args


def assert_nested_floats(value, shape):
    if not shape:
        assert type(value) is float
        return
    assert type(value) is list and len(value) == shape[0]
    for entry in value:
        assert_nested_floats(entry, shape[1:])


def test_items_are_nested_lists_and_tuples_of_the_grid_size():
    size_x, size_y = 3, 2
    cells = size_x * size_y
    args = flowing_grid(size_x, size_y)
    args["_bedrock"][flat(size_x, 1, 1)] = [4.0]
    result, _ = run(args)

    assert type(result) is tuple and len(result) == 19
    for item in (0, 1, 2, 10, 11):
        assert_nested_floats(result[item], (size_x, size_y))
    assert_nested_floats(result[4], (size_x, size_y, 4))
    for item in (3, 6, 7):
        assert_nested_floats(result[item], (cells, 5))
    assert_nested_floats(result[5], (cells, 2))
    assert [len(entry) for entry in result[8]] == [3, 3, 3, 3, 1, 3]
    assert_nested_floats(result[8][4], (1,))
    assert result[9] is args["_bedrock_types"]
    for item in TEXTURE_ITEMS:
        assert_nested_floats(result[item], (4 * cells,))
    for item, count in ((15, 4), (16, 3)):
        assert type(result[item]) is tuple and len(result[item]) == count
        for texture in result[item]:
            assert_nested_floats(texture, (4 * cells,))


def test_river_call_on_a_64_by_64_grid_returns_every_item():
    args = flowing_grid(64, 64, steps=10, is_river=True, source_height=1.0)
    result, lines = run(args)
    assert lines[-2] == "done"
    assert_nested_floats(result[0], (64, 64))
    assert_nested_floats(result[4], (64, 64, 4))
    assert_nested_floats(result[6], (4096, 5))
    assert all(len(texture) == 4 * 4096 for texture in (*result[15], *result[16]))


def test_flat_items_are_in_row_order_like_the_texture_pixels():
    # Cell (1, 0) of a 3x2 grid is entry 1 of the flat lists and pixel 1; its water is _water[1][0].
    size_x = 3
    args = make_args(size_x, 2, steps=0)
    k = flat(size_x, 1, 0)
    args["_water"][1][0] = 0.5
    args["_topsoil"][k] = [0.0, 0.0, 0.0, 0.0, 0.25]
    args["_subsoil"][k] = [0.75, 0.0, 0.0, 0.0, 0.0]
    args["_bedrock"][k] = [0.0, 10.0, 10.0]
    result, _ = run(args)
    lit = lambda texture: [p // 4 for p, value in enumerate(texture) if p % 4 == 0 and value > 0]
    assert lit(result[17]) == [1]                      # water
    assert lit(result[14]) == [1]                      # organic share of the topsoil
    assert lit(result[12]) == [1]                      # subsoil and topsoil thickness
    assert lit(result[16][1]) == []                    # the topsoil hides the second layer
    assert result[6][k] == args["_topsoil"][k]
    assert result[7][k] == args["_subsoil"][k]
    assert result[8][k] == [0.0, 10.0, 10.0]


def test_soil_entries_hold_rocks_then_organic():
    args = make_args(1, 1, steps=0, _topsoil=[[0.1, 0.2, 0.3, 0.4, 1.0]], _sediment=[[0.5, 0.0, 0.0, 0.0, 0.25]])
    result, _ = run(args)
    assert result[6] == [[0.1, 0.2, 0.3, 0.4, 1.0]]
    assert result[3] == [[0.5, 0.0, 0.0, 0.0, 0.25]]
    # Topsoil 2 thick: the organic share is 1 / 2, rock class 3 holds 0.4 / 2.
    assert result[14][0] == pytest.approx(0.5, rel=1e-15)
    assert result[15][3][0] == pytest.approx(0.2, rel=1e-15)


@pytest.mark.parametrize("types", [[0, 1, 2, "anything", None], [2.0, 0.5, 1], [0, 1, 2] * 100])
def test_bedrock_types_item_is_the_argument_itself(types):
    before = list(types)
    result, _ = run(flowing_grid(2, 2, _bedrock_types=types))
    assert result[9] is types
    assert types == before


def test_cell_without_layers_gives_an_empty_bedrock_entry():
    args = make_args(2, 2, steps=1)
    args["_bedrock"][flat(2, 0, 1)] = []
    result, _ = run(args)
    assert result[8][flat(2, 0, 1)] == []
    assert [len(entry) for entry in result[8]] == [3, 3, 0, 3]


def test_regolith_item_carries_organic_and_rock_class_0_only():
    result, _ = run(make_args(1, 1, steps=0, _regolith=[[0.25, 0.5, 9.0, 9.0, 9.0]]))
    assert result[5] == [[0.25, 0.5]]


def test_caller_lists_are_left_unchanged_and_results_are_new_lists():
    args = flowing_grid(3, 3, steps=2)
    before = copy.deepcopy(args)
    result, _ = run(args)
    assert args == before
    assert result[1] != before["_water"]  # water did move
    for item, name in ((0, "_heightmap"), (1, "_water"), (2, "_previous_water"), (3, "_sediment"), (4, "_flow"),
                       (5, "_regolith"), (6, "_topsoil"), (7, "_subsoil"), (8, "_bedrock"), (10, "_wet"),
                       (11, "_vegetation")):
        assert result[item] is not args[name]
        assert result[item][0] is not args[name][0]
    result[0][0][0] = 99.0
    result[6][0][0] = 99.0
    assert args == before


@pytest.mark.parametrize("value", [-0.0, 5e-324, 1e300, 0.1 + 2 ** -56, -7.25, math.inf])
def test_floats_come_back_exactly(value):
    args = make_args(1, 1, steps=0, _heightmap=[[value]], _topsoil=[[value, 0.0, 0.0, 0.0, 0.0]],
                     _previous_water=[[value]], _vegetation=[[value]])
    result, _ = run(args)
    for got in (result[0][0][0], result[2][0][0], result[6][0][0], result[11][0][0]):
        assert got == value and math.copysign(1.0, got) == math.copysign(1.0, value)


def test_integer_inputs_come_back_as_floats():
    args = make_args(1, 2, steps=0, _heightmap=[[1, 2]], _wet=[[0, True]], _flow=[[[1, 0, 0, 0], [0, 0, 0, 2]]],
                     _topsoil=[[1, 0, 0, 0, 0]] * 2, _bedrock=[[3, 4]] * 2)
    result, _ = run(args)
    assert_nested_floats(result[0], (1, 2))
    assert result[0] == [[1.0, 2.0]]
    assert_nested_floats(result[4], (1, 2, 4))
    assert_nested_floats(result[10], (1, 2))
    assert_nested_floats(result[6], (2, 5))
    assert_nested_floats(result[8], (2, 2))


@pytest.mark.parametrize("size_x, size_y", [(0, 3), (3, 0)])
def test_empty_grid_gives_empty_items(size_x, size_y):
    rows = [[0.0] * max(size_y, 1)] * max(size_x, 1)
    args = make_args(size_x, size_y, _heightmap=rows, _wet=rows, _vegetation=rows,
                     _flow=[[[0.0] * 4] * max(size_y, 1)] * max(size_x, 1))
    result, _ = run(args)
    assert result[1] == result[2] == [[] for _ in range(size_x)]
    for item in ROW_ORDER_ITEMS + TEXTURE_ITEMS:
        assert result[item] == []
    assert result[15] == ([],) * 4 and result[16] == ([],) * 3
    # The array items keep the shape of the arrays they were made from.
    assert result[0] == rows
