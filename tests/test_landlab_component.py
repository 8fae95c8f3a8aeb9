"""The Landlab component: the grid's own arrays advanced by the engine, its node status as the boundaries."""
import numpy as np
import pytest
from landlab import RasterModelGrid
from landlab.components import FlowAccumulator

from tellon_landscape import Actions, Rates, from_heightmap, run
from tellon_landscape.errors import InvalidInputError
from tellon_landscape.landlab import TellonEroder
from terrain_files import fractal_heights

ROWS, COLUMNS, DX = 12, 16, 30.0
RATES = Rates(delta_t=0.05, erosion_constant=2.0)


def _grid(heights=None):
    grid = RasterModelGrid((ROWS, COLUMNS), xy_spacing=DX)
    values = fractal_heights(ROWS, COLUMNS, seed=8, relief=90.0) if heights is None else heights
    grid.add_field("topographic__elevation", np.asarray(values, dtype=np.float64).reshape(-1).copy(), at="node")
    return grid


def test_fixed_value_edges_give_the_engines_run_bit_for_bit_in_the_grids_own_array():
    grid = _grid()
    elevation = grid.at_node["topographic__elevation"]
    heights = elevation.reshape(ROWS, COLUMNS).copy()
    eroder = TellonEroder(grid, rain=0.3, seed=4, **vars_of(RATES))
    eroder.run_one_step()
    eroder.run_one_step(dt=3 * RATES.delta_t)
    start = from_heightmap(heights, cell_size=DX, edges="wrap")
    edge = np.ones((COLUMNS, ROWS), dtype=bool)
    edge[1:-1, 1:-1] = False
    actions = Actions.checked(start, rain=0.3 / DX, outlets=edge, base_level=np.where(edge, start.height, np.nan))
    want = run(start, RATES, steps=4, seed=4, actions=actions).state
    assert grid.at_node["topographic__elevation"] is elevation
    core = grid.core_nodes
    np.testing.assert_array_equal(elevation[core], (want.height.T * DX).reshape(-1)[core])
    np.testing.assert_array_equal(grid.at_node["surface_water__depth"], (want.water.T * DX).reshape(-1))
    np.testing.assert_array_equal(grid.at_node["soil__depth"], (want.soil_depth().T * DX).reshape(-1))
    fixed = grid.status_at_node == grid.BC_NODE_IS_FIXED_VALUE
    np.testing.assert_array_equal(elevation[fixed], heights.reshape(-1)[fixed])  # the grid holds them


def vars_of(rates):
    return {name: getattr(rates, name) for name in ("delta_t", "erosion_constant")}


def test_with_three_closed_edges_water_leaves_only_through_the_open_side():
    grid = _grid(np.full((ROWS, COLUMNS), 50.0) + np.linspace(8.0, 0.0, ROWS)[:, None])  # slopes to the south
    grid.set_closed_boundaries_at_grid_edges(True, True, True, False)  # east, north, west closed
    closed = grid.status_at_node == grid.BC_NODE_IS_CLOSED
    before = grid.at_node["topographic__elevation"].copy()
    eroder = TellonEroder(grid, rain=0.2, **vars_of(RATES))
    for _ in range(30):
        eroder.run_one_step()
    totals = eroder.simulation.totals
    assert totals["outlet_water"] > 0
    np.testing.assert_array_equal(grid.at_node["topographic__elevation"][closed], before[closed])
    water = eroder.simulation.get("water")
    assert (water.T.reshape(-1)[closed] == 0.0).all()  # no water ever stood on the walls
    assert water.sum() + totals["outlet_water"] == pytest.approx(totals["rain"], rel=1e-12)


def test_elevations_another_component_writes_are_taken_in():
    grid = _grid()
    eroder = TellonEroder(grid, **vars_of(RATES))
    core = grid.core_nodes[:5]
    grid.at_node["topographic__elevation"][core] -= 7.0
    wanted = grid.at_node["topographic__elevation"][core].copy()
    soil = grid.at_node["soil__depth"][core].copy()
    eroder.run_one_step(dt=0)
    np.testing.assert_allclose(grid.at_node["topographic__elevation"][core], wanted, rtol=1e-14)
    np.testing.assert_array_equal(grid.at_node["soil__depth"][core], soil)


def test_the_component_runs_beside_a_flow_accumulator():
    grid = _grid()
    grid.set_closed_boundaries_at_grid_edges(True, True, True, False)
    eroder = TellonEroder(grid, rain=0.1, **vars_of(RATES))
    router = FlowAccumulator(grid, flow_director="D8")
    for _ in range(3):
        eroder.run_one_step()
        router.run_one_step()
    area = grid.at_node["drainage_area"]
    assert area[grid.core_nodes].min() >= DX * DX and area.max() > 10 * DX * DX


def test_info_declares_every_field_with_units_and_intent():
    info = TellonEroder._info
    assert info["topographic__elevation"]["intent"] == "inout"
    assert {name for name, field in info.items() if field["intent"] == "out"} >= {"surface_water__depth", "soil__depth"}
    assert all(field["units"] in ("m", "-") and field["mapping"] == "node" and field["doc"] for field in info.values())


@pytest.mark.parametrize("options, words", [
    (dict(erosion=1.0), r"erosion: not an option of TellonEroder"),
    (dict(delta_t=float("nan")), r"delta_t: expected a finite number > 0, got nan"),
    (dict(rain=-1.0), r"rain: expected numbers >= 0 per step"),
    (dict(threads=0), r"threads: expected an integer from 1"),
])
def test_bad_options_are_refused_naming_them(options, words):
    with pytest.raises(InvalidInputError, match=words):
        TellonEroder(_grid(), **options)


def test_a_dt_of_part_of_a_step_is_refused():
    eroder = TellonEroder(_grid(), **vars_of(RATES))
    with pytest.raises(InvalidInputError, match=r"dt: 0.07 is not a whole number of steps of delta_t = 0.05"):
        eroder.run_one_step(dt=0.07)
