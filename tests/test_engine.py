"""Per-step actions and the simulation through erode: checks, exact amounts, totals, order."""
import functools
import operator

import numpy as np
import pytest
from tellon_landscape import Landscape, Rates, generate, run
from tellon_landscape.actions import Actions
from tellon_landscape.fields import TOTALS
from tellon_landscape.reference import ReferenceSimulation, apply_actions
from tellon_landscape.erode_lists import erode_arguments, state_from_result
from tellon_landscape.errors import InvalidInputError
from tellon_landscape.random_stream import RandomStream, call_with_stream

SIZE_X, SIZE_Y = 3, 2


def flat_land(**arrays):
    """A 3 x 2 landscape with two bedrock layers of 5 under heights 10."""
    grid = (SIZE_X, SIZE_Y)
    return Landscape(height=np.full(grid, 10.0), bedrock=np.full(grid + (2,), 5.0), bedrock_types=[0, 2],
                     **arrays)


def grid(*rows):
    """A (size_x, size_y) array written x by x."""
    return np.array(rows, dtype=np.float64)


@pytest.mark.companion_only
@pytest.mark.parametrize("given, message", [
    (dict(rain="much"), "rain: expected real numbers, got <U4"),
    (dict(rain=-0.5), "rain: expected numbers >= 0 per step, got -0.5"),
    (dict(rain=grid([0, 0], [0, np.nan], [0, 0])), "rain: expected finite numbers, got nan at cell (1, 1)"),
    (dict(uplift=np.zeros((2, 3))), "uplift: expected a number or an array of shape (3, 2)"),
    (dict(uplift=np.inf), "uplift: expected finite numbers, got inf"),
    (dict(evaporation=[[0, 0], [0, 0], [0, -1]]), "evaporation: expected numbers >= 0 per step, got -1 at cell (2, 1)"),
    (dict(base_level=4.0), "base_level: expected an array of shape (3, 2)"),
    (dict(base_level=grid([np.nan, 1], [np.inf, 0], [0, 0])), "base_level: expected finite numbers, got inf at cell (1, 0)"),
    (dict(outlets=np.zeros((3, 2))), "outlets: expected booleans, got float64"),
    (dict(outlets=True), "outlets: expected an array of shape (3, 2)"),
    (dict(outlets=np.zeros((3, 3), bool)), "outlets: expected an array of shape (3, 2)"),
    (dict(sea_level=float("nan")), "sea_level: expected a finite number, got nan"),
    (dict(sea_level="low"), "sea_level: expected a number or an array, got 'low'"),
    (dict(sea_level=np.zeros((3, 3))), "sea_level: expected a number or an array of shape (3, 2)"),
    (dict(sea_level=grid([np.nan, 1], [-np.inf, 0], [0, 0])), "sea_level: expected finite numbers, got -inf at cell (1, 0)"),
    (dict(wind=1.0), "wind: not an action; actions are rain, uplift, base_level"),
])
def test_actions_that_cannot_be_applied_name_the_argument(given, message):
    with pytest.raises(InvalidInputError) as raised:
        Actions.checked(flat_land(), **given)
    assert str(raised.value).startswith(message)


@pytest.mark.companion_only
def test_checked_actions_hold_float64_copies_and_know_when_empty():
    rain = [[1, 2], [3, 4], [5, 6]]
    outlets = np.zeros((3, 2), bool)
    actions = Actions.checked(flat_land(), rain=rain, uplift=0.5, outlets=outlets, sea_level=2,
                              base_level=np.full((3, 2), np.nan), evaporation=None)
    assert actions.rain.dtype == np.float64 and actions.rain.shape == (3, 2)
    assert actions.uplift.shape == () and actions.sea_level == 2.0 and actions.evaporation is None
    outlets[0, 0] = True
    assert not actions.outlets.any()
    assert not actions.is_empty()
    assert Actions().is_empty() and Actions.checked(flat_land()).is_empty()


def apply(land, **given):
    totals = {}
    apply_actions(land, Actions.checked(land, **given), totals)
    return totals


@pytest.mark.companion_only
def test_uplift_and_base_level_move_the_lowest_layer_and_the_surface():
    land = flat_land()
    target = grid([np.nan, 12.0], [9.5, np.nan], [10.25, 10.0])
    totals = apply(land, uplift=grid([0, 0.5], [0.25, 0], [0, 0]), base_level=target)
    # uplift first (heights 10, 10.5 / 10.25, 10 / 10, 10), then the held cells go to their targets
    assert land.height.tolist() == [[10.0, 12.0], [9.5, 10.0], [10.25, 10.0]]
    assert land.bedrock[..., 0].tolist() == np.full((3, 2), 5.0).tolist()
    assert land.bedrock[..., 1].tolist() == [[5.0, 7.0], [4.5, 5.0], [5.25, 5.0]]
    assert totals == {"uplift": 0.75, "base_level": 1.5 - 0.75 + 0.25 + 0.0}


@pytest.mark.companion_only
def test_rain_evaporation_outlets_and_sea_level_in_that_order():
    land = flat_land(water=grid([0.5, 0], [0, 2.0], [0, 0]),
                     regolith=np.full((3, 2, 2), 0.125), sediment=np.full((3, 2, 5), 0.25))
    land.height[2, 1] = 9.0
    outlets = np.zeros((3, 2), bool)
    outlets[1, 1] = True
    height = land.height.copy()
    totals = apply(land, rain=0.25, evaporation=grid([0.5, 0.5], [0, 0], [0, 0]), outlets=outlets,
                   sea_level=9.5)
    # rain 0.25 everywhere; evaporation takes 0.5 of (0.75, 0.25) in column x = 0, the last water of
    # (0, 1), whose regolith and sediment (1.5 together) stay on its ground; the outlet empties (1, 1)
    # after the rain; the sea tops (2, 1), 0.5 below it, up from 0.25 to 0.5.
    assert land.water.tolist() == [[0.25, 0.0], [0.25, 0.0], [0.25, 0.5]]
    assert totals == {"rain": 1.5, "evaporation": 0.75, "outlet_water": 2.25, "outlet_regolith": 0.25,
                      "outlet_sediment": 1.25, "sea_water": 0.25}
    for emptied in [(1, 1), (0, 1)]:
        assert (land.regolith[emptied] == 0).all() and (land.sediment[emptied] == 0).all()
    assert (land.regolith.sum() == 4 * 0.25) and land.sediment.sum() == 4 * 1.25
    assert (land.height - height).tolist() == [[0.0, 1.5], [0.0, 0.0], [0.0, 0.0]]
    assert land.topsoil[0, 1].tolist() == [0.375, 0.25, 0.25, 0.25, 0.375]


@pytest.mark.companion_only
def test_totals_add_cell_by_cell_in_c_order_in_one_running_double():
    """Large and small amounts: any other order or pairwise sums give another total."""
    land = Landscape(height=np.zeros((4, 5)), bedrock=np.ones((4, 5, 1)), bedrock_types=[1])
    rain = 10.0 ** np.random.default_rng(0).uniform(-3, 16, (4, 5))
    totals = {"rain": 3.0}
    apply_actions(land, Actions.checked(land, rain=rain), totals)
    step_sum = functools.reduce(operator.add, rain.ravel().tolist(), 0.0)
    assert totals["rain"] == 3.0 + step_sum
    assert step_sum != float(np.sum(rain)) and step_sum != functools.reduce(operator.add, rain.T.ravel().tolist())


@pytest.fixture(scope="module")
def valley():
    return generate(16, seed=5)


def erode_loop(land, rates, steps, actions=None, seed=7):
    """The reference spelled out with tellon.erode: actions before each one-step call."""
    import tellon

    land = land.copy()
    land.random_stream = RandomStream.seeded(seed)
    totals = {}
    for _ in range(steps):
        if actions is not None:
            apply_actions(land, actions, totals)
        arguments = erode_arguments(land, rates, 1)
        result, stream = call_with_stream(land.random_stream, lambda: tellon.erode(*arguments))
        new = state_from_result(result, land)
        new.step, new.random_stream = land.step + 1, stream
        land = new
    return land, totals


def assert_same_state(got, want):
    for name, array in want.arrays():
        assert getattr(got, name).tobytes() == array.tobytes(), name
    assert (got.step, got.random_stream) == (want.step, want.random_stream)


def test_reference_simulation_with_actions_is_one_call_per_step_after_the_actions(valley):
    rates = Rates()
    outlets = np.zeros((16, 16), bool)
    outlets[:, -1] = True
    actions = Actions.checked(valley, rain=0.002, uplift=np.linspace(0, 0.01, 256).reshape(16, 16),
                              evaporation=0.0005, outlets=outlets, sea_level=11.0)
    simulation = ReferenceSimulation(valley, rates, seed=7, actions=actions)
    simulation.advance(2)
    simulation.advance(1)
    want, totals = erode_loop(valley, rates, 3, actions)
    assert simulation.step == valley.step + 3
    assert_same_state(simulation.landscape(), want)
    assert simulation.totals == {name: totals.get(name, 0.0) for name in TOTALS if not name.startswith("river_")}
    assert totals["rain"] > 0 and totals["outlet_water"] > 0 and totals["sea_water"] > 0


def test_a_dry_period_leaves_what_the_water_held_on_the_ground_on_both_paths(valley):
    # Rain, then evaporation that takes the last water of cells holding sediment and regolith: the
    # engine and the reference agree bit for bit, and the material budget closes.
    from tellon_landscape.budget import run_budget
    from tellon_landscape.engine import Simulation

    wet, dry = Actions.checked(valley, rain=0.01), Actions.checked(valley, evaporation=0.01)
    engine, reference = (kind(valley, Rates(), seed=7, actions=wet) for kind in (Simulation, ReferenceSimulation))
    for simulation in (engine, reference):
        simulation.advance(4)
    wet_end, wet_totals = engine.landscape(), dict(engine.totals)
    drying = (wet_end.water > 0) & (wet_end.water <= 0.01)
    assert (wet_end.sediment[drying].sum() + wet_end.regolith[drying].sum()) > 0
    for simulation in (engine, reference):
        simulation.actions = dry
        simulation.advance(3)
    assert_same_state(engine.landscape(), reference.landscape())
    moved = {name: engine.totals[name] - before for name, before in wet_totals.items()}
    budget = run_budget(wet_end, engine.landscape(), moved, dry)
    assert budget.material_error() < 1e-12


def test_reference_simulation_without_actions_runs_all_steps_in_one_call(valley):
    simulation = ReferenceSimulation(valley, seed=7)
    simulation.advance(3)
    assert_same_state(simulation.landscape(), erode_loop(valley, Rates(), 3)[0])
    assert len([line for line in simulation.messages if line.startswith("tellon version")]) == 1
    assert set(simulation.totals.values()) == {0.0}


def test_reference_simulation_reads_back_arrays_and_textures_and_loads_a_state(valley):
    simulation = ReferenceSimulation(valley, seed=7)
    before = simulation.textures()
    assert before.water.shape == (16, 16, 4)
    simulation.advance(0)
    assert simulation.step == valley.step
    height = simulation.get("height")
    height[0, 0] = 99.0
    assert simulation.get("height")[0, 0] == valley.height[0, 0]
    with pytest.raises(InvalidInputError, match="name: 'heights' is not an array"):
        simulation.get("heights")
    simulation.advance(2)
    after = simulation.textures()
    assert not np.array_equal(after.water, before.water) or not np.array_equal(after.layers, before.layers)
    stream = simulation.landscape().random_stream
    simulation.load(valley)
    loaded = simulation.landscape()
    assert loaded.height.tobytes() == valley.height.tobytes() and loaded.step == valley.step
    assert loaded.random_stream == stream
    with pytest.raises(InvalidInputError, match="state: expected a landscape of 16 x 16 cells"):
        simulation.load(generate(8))


def test_a_demo_run_gives_the_same_landscape_on_the_engine_and_through_erode():
    """The demo's run (four parts on one bar), and a forced one, on both paths."""
    import tellon
    from tellon_landscape.cli.running import run_in_chunks
    from tellon_landscape.progress import ProgressBar

    start = generate(32, seed=4)
    outlets = np.zeros((32, 32), bool)
    outlets[0, :] = True
    for actions in (None, Actions.checked(start, rain=0.001, uplift=0.0005, outlets=outlets)):
        engine = run_in_chunks(start, Rates(), 24, 4, ProgressBar(24, enabled=False), actions=actions)
        through_erode = run(start, Rates(), 24, actions=actions, erode=tellon.erode)
        assert_same_state(engine.state, through_erode.state)
        for name, texture in through_erode.textures.items():
            # erode returns no velocities: the path through it starts each call from those given
            if name != "velocity" or actions is None:
                assert texture.tobytes() == getattr(engine.textures, name).tobytes(), name
        assert {name: engine.totals[name] for name in through_erode.totals} == through_erode.totals
