"""Rain and uplift in a run: every step, before the step; amounts, resuming, bookkeeping, checks."""
import io
import re

import numpy as np
import pytest

from tellon_landscape import Actions, Landscape, Rates, RunInterrupted, generate, run
from tellon_landscape.errors import InvalidInputError
from tellon_landscape.progress import ProgressBar
from tellon_landscape.random_stream import RandomStream

tellon = pytest.importorskip("tellon")

STILL = Rates(erosion_constant=0, max_penetration_depth=0, inertial_erosion_constant=0,
              downhill_creep_constant=0, vegetation_spread_speed=0, vegetation_base=0,
              organification_speed=0, soilification_speed=0)


def assert_same_state(got, want):
    for name, array in want.arrays():
        assert getattr(got, name).tobytes() == array.tobytes(), name
    assert (got.step, got.random_stream) == (want.step, want.random_stream)


@pytest.fixture(scope="module")
def valley():
    return generate(24, seed=3)


def by_hand(land, steps, rain=0.0, uplift=0.0):
    """The forced run spelled out: before each step, that step's forcing."""
    for _ in range(steps):
        land = land.copy()
        land.water += rain
        land.bedrock[..., -1] += uplift
        land.height += uplift
        land = run(land, steps=1).state
    return land


@pytest.mark.parametrize("steps", [1, 4])
def test_forcing_enters_before_each_step(valley, steps):
    rain = np.linspace(0.0, 0.004, valley.size_x * valley.size_y).reshape(valley.size_x, valley.size_y)
    forced = run(valley, steps=steps, rain=rain, uplift=0.003).state
    assert forced.step == steps
    assert_same_state(forced, by_hand(valley, steps, rain=rain, uplift=0.003))


def test_uplift_raises_every_layer_boundary_and_rain_adds_its_volume():
    """On still, level ground nothing but the forcing changes the columns."""
    size_x, size_y = 8, 6
    land = Landscape(height=np.full((size_x, size_y), 31.0), bedrock=np.full((size_x, size_y, 2), 15.0),
                     bedrock_types=[0, 2], topsoil=np.full((size_x, size_y, 5), 0.2))
    uplift = np.linspace(0.0, 0.01, size_x * size_y).reshape(size_x, size_y)
    forced = run(land, STILL, steps=10, rain=0.002, uplift=uplift).state
    assert (forced.bedrock[..., 0] == 15.0).all()
    np.testing.assert_allclose(forced.bedrock[..., 1], 15.0 + 10 * uplift, rtol=0, atol=1e-12)
    base = forced.height - forced.bedrock.sum(axis=2) - forced.soil_depth()
    np.testing.assert_allclose(base, 0.0, atol=1e-12)
    assert forced.water.sum() == pytest.approx(10 * 0.002 * size_x * size_y, rel=1e-12)


def test_forced_runs_resume_exactly_at_any_step(valley):
    whole = run(valley, steps=12, rain=0.001, uplift=0.002).state
    first = run(valley, steps=5, rain=0.001, uplift=0.002).state
    assert_same_state(run(first, steps=7, rain=0.001, uplift=0.002).state, whole)


def test_forcing_leaves_the_starting_state_alone(valley):
    water, height = valley.water.copy(), valley.height.copy()
    run(valley, steps=2, rain=0.01, uplift=0.01)
    assert (valley.water == water).all() and (valley.height == height).all()


def test_every_is_deprecated_and_changes_nothing(valley):
    with pytest.warns(DeprecationWarning, match="every: rain and uplift act every step now"):
        old = run(valley, steps=5, rain=0.001, every=2).state
    assert_same_state(old, run(valley, steps=5, rain=0.001).state)


def test_one_bar_counts_every_step_of_all_calls(valley):
    drawn = io.StringIO()
    bar = ProgressBar(total=7, stream=drawn, enabled=True)
    result = run(valley, steps=7, rain=0.001, progress=bar, erode=tellon.erode)
    bar.close()
    assert bar.done == 7
    assert re.search(r"7/7", drawn.getvalue())
    assert result.messages.count("tellon version = 23") == 7


def ctrl_c_at_call(number):
    """erode that runs as usual until Ctrl-C comes during call ``number``."""
    calls = []

    def erode(*arguments):
        calls.append(arguments)
        if len(calls) == number:
            raise KeyboardInterrupt
        return tellon.erode(*arguments)

    return erode


@pytest.mark.parametrize("options, finished", [
    (dict(rain=0.002), 2),                     # a call per step
    (dict(uplift=0.001, seed=5), 2),
    (dict(record_every=2, store="memory"), 4),  # a call per record
])
def test_ctrl_c_keeps_the_state_of_the_calls_already_finished(valley, options, finished):
    from tellon_landscape.timeseries import MemorySeries

    fresh = lambda: {**options, "store": MemorySeries()} if "store" in options else options
    with pytest.raises(KeyboardInterrupt) as caught:  # still a KeyboardInterrupt to old callers
        run(valley, steps=10, erode=ctrl_c_at_call(3), **fresh())
    assert isinstance(caught.value, RunInterrupted)
    assert_same_state(caught.value.state, run(valley, steps=finished, **fresh()).state)


def test_ctrl_c_in_the_first_call_keeps_the_start_with_its_stream(valley):
    with pytest.raises(RunInterrupted) as caught:
        run(valley, steps=10, seed=7, rain=0.002, erode=ctrl_c_at_call(1))
    kept = caught.value.state
    assert_same_state(kept, Landscape(**{**dict(valley.arrays()), "random_stream": RandomStream.seeded(7)}))


def grid_with(x, y, value):
    grid = np.full((24, 24), 0.001)
    grid[x, y] = value
    return grid


def never_called(*arguments):
    raise AssertionError("erode ran although the forcing was refused")


@pytest.mark.parametrize("forcing, message", [
    (dict(rain=np.zeros((24, 23))), r"rain: expected a number or an array of shape \(24, 24\) = \(size_x, size_y\), "
                                    r"got shape \(24, 23\)"),
    (dict(uplift=np.zeros(24)), r"uplift: expected a number or an array of shape \(24, 24\)"),
    (dict(rain=np.nan), r"rain: expected finite numbers, got nan"),
    (dict(uplift=grid_with(3, 5, np.inf)), r"uplift: expected finite numbers, got inf at cell \(3, 5\)"),
    (dict(rain=grid_with(7, 2, -1.0)), r"rain: expected numbers >= 0 per step, got -1 at cell \(7, 2\)"),
    (dict(rain=-0.001), r"rain: expected numbers >= 0 per step, got -0.001"),
    (dict(rain=1j), r"rain: expected real numbers, got complex128 values"),
    (dict(uplift="0.1"), r"uplift: expected real numbers, got <U3 values"),
    (dict(rain=0.1, every=0), r"every: expected an integer >= 1, got 0"),
    (dict(rain=0.1, every=2.5), r"every: expected an integer >= 1, got 2.5"),
    (dict(every=True), r"every: expected an integer >= 1, got True"),
    (dict(actions={"rain": 0.1}), r"actions: expected an Actions or None, got dict"),
    (dict(rain=0.1, actions=Actions(rain=0.2)), r"rain: given both as rain= and in actions="),
    (dict(actions=Actions(outlets=np.ones((3, 3), bool))), r"outlets: expected an array of shape \(24, 24\)"),
])
def test_forcing_is_checked_before_the_run(valley, forcing, message):
    with pytest.raises(InvalidInputError, match=message):
        run(valley, steps=3, erode=never_called, **forcing)
