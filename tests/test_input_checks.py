"""Every way into a run refuses the same bad values, with the argument's name, before any work."""
import math
import subprocess
import sys

import netCDF4
import numpy as np
import pytest

from tellon_landscape import Actions, Landscape, Rates, generate, run, sweep, timeseries
from tellon_landscape.engine import Simulation
from tellon_landscape.reference import ReferenceSimulation
from tellon_landscape.simulate import RunDivergedWarning
from tellon_landscape.errors import InvalidInputError, SeriesStoreError, TellonLandscapeError
from terrain_files import write_geotiff

SIZE = 8
GRID = (SIZE, SIZE)


@pytest.fixture(scope="module")
def land():
    return generate(SIZE, seed=2)


def _broken(change):
    def make(land):
        broken = land.copy()
        change(broken)
        return broken
    return make


def _nan_height(land):
    land.height[3, 4] = np.nan


def _short_water(land):
    land.water = land.water[:-1]


# argument, value (or a function of the landscape making it), words of the error
BAD = [
    ("state", None, r"state: expected a Landscape, got NoneType"),
    ("state", "land.npz", r"state: expected a Landscape, got str"),
    ("state", _broken(_nan_height), r"state: entry 'height' holds NaN, infinity or values beyond 1e\+100"),
    ("state", _broken(_short_water), r"state: entry 'water' has shape \(7, 8\), expected \(8, 8\)"),
    ("rates", 0.1, r"rates: expected a Rates.*, got float"),
    ("steps", -1, r"steps: expected a whole number of steps >= 0, got -1"),
    ("steps", 1.5, r"steps: expected a whole number of steps >= 0, got 1.5"),
    ("steps", "3", r"steps: expected a whole number of steps >= 0, got '3'"),
    ("steps", math.nan, r"steps: expected a whole number of steps >= 0, got nan"),
    ("steps", 2**64, r"steps: expected at most 1000000000 steps, got 18446744073709551616"),
    ("threads", 0, r"threads: expected an integer from 1 to \d+, got 0"),
    ("threads", 10**5, r"threads: expected an integer from 1 to \d+, got 100000"),
    ("threads", 2**64, r"threads: expected an integer from 1 to \d+, got 18446744073709551616"),
    ("threads", 2.0, r"threads: expected an integer from 1 to \d+, got 2.0"),
    ("seed", -1, r"seed: expected an integer from 0 to 4294967294, got -1"),
    ("actions", "rain", r"actions: expected an Actions or None, got str"),
    ("actions", Actions(rain=math.nan), r"rain: expected finite numbers, got nan"),
    ("actions", Actions(rain=-0.5), r"rain: expected numbers >= 0 per step, got -0.5"),
    ("actions", Actions(evaporation=math.inf), r"evaporation: expected finite numbers, got inf"),
    ("actions", Actions(uplift=np.full(GRID, -1.0)), r"uplift: expected numbers >= 0 per step, got -1 at cell \(0, 0\)"),
    ("actions", Actions(rain=np.ones((3, 3))), r"rain: expected a number or an array of shape \(8, 8\)"),
    ("actions", Actions(outlets=np.ones(GRID)), r"outlets: expected booleans, got float64 values"),
    ("actions", Actions(base_level=np.full(GRID, math.inf)), r"base_level: expected finite numbers, got inf"),
    ("actions", Actions(sea_level=math.nan), r"sea_level: expected a finite number, got nan"),
    ("actions", Actions(uplift=1e308), r"uplift: 1e\+308 per step over 3 steps lifts the ground to more than "
                                       r"the largest float, beyond 1e\+100"),
]


def _value(value, land):
    return value(land) if callable(value) else value


def _through_run(land, tmp_path, given):
    """run() with a store: a refused call leaves no store behind."""
    store = tmp_path / "series.zarr"
    arguments = dict(state=land, rates=None, steps=3, threads=None, seed=None, actions=None) | given
    with pytest.raises(InvalidInputError) as raised:
        run(arguments.pop("state"), arguments.pop("rates"), arguments.pop("steps"), store=store, **arguments)
    assert not store.exists()
    return raised


def _through_constructor(kind):
    def call(land, tmp_path, given):
        arguments = dict(state=land, rates=None, steps=3, threads=None, seed=None, actions=None) | given
        steps = arguments.pop("steps")
        with pytest.raises(InvalidInputError) as raised:
            kind(arguments.pop("state"), arguments.pop("rates"), **arguments).advance(steps)
        return raised
    return call


def _through_setters(land, tmp_path, given):
    """A simulation told a bad value keeps what it had, and has not moved."""
    simulation = Simulation(land, Rates(), threads=2, actions=Actions(rain=0.01))
    (name, value), = given.items()
    with pytest.raises(InvalidInputError) as raised:
        if name == "state":
            simulation.load(value)
        elif name == "steps":
            simulation.advance(value)
        else:
            setattr(simulation, name, value)
    assert simulation.step == 0 and simulation.threads == 2 and simulation.rates == Rates()
    assert simulation.actions == Actions(rain=np.float64(0.01))
    np.testing.assert_array_equal(simulation.get("height"), land.height)
    return raised


def _through_sweep(land, tmp_path, given):
    arguments = dict(landscape=land, rates=None, seeds=None, steps=3, threads=None, actions=None) | given
    if "state" in arguments:
        arguments["landscape"] = arguments.pop("state")
    if "seed" in arguments:
        arguments["seeds"] = [arguments.pop("seed")]
    with pytest.raises(InvalidInputError) as raised:
        sweep(**arguments, progress=False)
    return raised


ENTRIES = {
    "run": _through_run,
    "Simulation": _through_constructor(Simulation),
    "ReferenceSimulation": _through_constructor(ReferenceSimulation),
    "setters": _through_setters,
    "sweep": _through_sweep,
}

def _applies(entry, argument, words):
    """A simulation's stream starts once, so its setters take no seed; how high
    uplift takes the ground depends on the steps, which advance() checks."""
    return entry != "setters" or (argument != "seed" and "lifts the ground" not in words)


@pytest.mark.parametrize("entry, argument, value, words", [
    pytest.param(entry, argument, value, words, id=f"{entry}-{argument}-{index}")
    for entry in ENTRIES
    for index, (argument, value, words) in enumerate(BAD)
    if _applies(entry, argument, words)
])
def test_every_entry_refuses_a_bad_value_naming_it_before_any_work(land, tmp_path, entry, argument, value, words):
    raised = ENTRIES[entry](land, tmp_path, {argument: _value(value, land)})
    if entry == "sweep" and argument == "state":
        words = words.replace("state", "landscape", 1)
    assert raised.match(words)
    assert isinstance(raised.value, TellonLandscapeError)


@pytest.mark.companion_only
@pytest.mark.parametrize("name, value, words", [
    ("delta_t", math.nan, r"delta_t: expected a finite number > 0, got nan"),
    ("delta_t", 0.0, r"delta_t: expected a finite number > 0, got 0.0"),
    ("erosion_constant", math.inf, r"erosion_constant: expected a finite number >= 0, got inf"),
    ("downhill_creep_constant", -0.1, r"downhill_creep_constant: expected a finite number >= 0, got -0.1"),
    ("vegetation_base", "0.3", r"vegetation_base: expected a number, got '0.3'"),
    ("soilification_speed", True, r"soilification_speed: expected a number, got True"),
])
def test_rates_refuse_values_no_run_can_take(name, value, words):
    with pytest.raises(InvalidInputError, match=words):
        Rates(**{name: value})
    with pytest.raises(InvalidInputError, match=words):
        Rates().replace(**{name: value})


def test_uplift_within_the_range_runs_and_the_ground_rises_by_it(land):
    result = run(land, steps=3, uplift=1e98)
    np.testing.assert_allclose(result.state.height, land.height + 3e98, rtol=1e-12)


def test_a_run_that_goes_out_of_range_says_so_in_one_line():
    with pytest.warns(RunDivergedWarning, match=r"^the run went out of the model's range by step 10: NaN or "
                                                 r"infinity in height \(\d+ values\), sediment"):
        result = run(generate(20, seed=4), Rates(downhill_creep_constant=1e308), steps=10, seed=3)
    assert not np.isfinite(result.state.height).all()


def test_a_series_whose_rates_no_run_can_take_is_refused_on_resume(land, tmp_path):
    store = tmp_path / "series.nc"
    run(land, steps=2, record_every=1, store=store)
    with netCDF4.Dataset(store, "a") as dataset:
        dataset.setncattr("delta_t", math.nan)
    with pytest.raises(SeriesStoreError, match=rf"{store}: delta_t: expected a finite number > 0, got nan"):
        timeseries.resume(store)


def test_erode_refuses_an_uplift_its_rasters_cannot_hold_before_any_work(tmp_path):
    write_geotiff(tmp_path / "dem.tif", np.linspace(0, 50, 12 * 12, dtype=np.float32).reshape(12, 12))
    done = subprocess.run([sys.executable, "-m", "tellon_landscape", "erode", "dem.tif", "--uplift", "1e98",
                           "--steps", "3", "--out", "out"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and "--uplift: 1e+98 per step over 3 steps lifts the ground to " \
        "3e+98, beyond 3.40282e+38" in done.stderr, done.stderr
    assert not (tmp_path / "out").exists()
