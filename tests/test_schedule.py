"""Forcing that changes during a run: schedules read from CSV tables and checked, the periods they cut a run into."""
import csv
import json
import re
import subprocess
import sys

import numpy as np
import pytest

from tellon_landscape.errors import InvalidInputError
from tellon_landscape.schedule import Schedule, read_schedule

@pytest.mark.companion_only
def test_a_table_names_the_steps_where_forcing_changes_and_keeps_what_it_leaves_empty(tmp_path):
    path = tmp_path / "schedule.csv"
    path.write_text("step,rain,uplift\n0,0.05,0.001\n500,0.01,\n800,,none\n")
    schedule = read_schedule(path)
    assert schedule.changes == {0: {"rain": 0.05, "uplift": 0.001}, 500: {"rain": 0.01}, 800: {"uplift": None}}
    base = {"rain": 0.2, "sea_level": 10.0}
    assert schedule.forcing_at(499, base) == {"rain": 0.05, "uplift": 0.001, "sea_level": 10.0}
    assert schedule.forcing_at(500, base) == {"rain": 0.01, "uplift": 0.001, "sea_level": 10.0}
    assert schedule.forcing_at(900, base) == {"rain": 0.01, "uplift": None, "sea_level": 10.0}
    assert read_schedule(_written(tmp_path, schedule)) == schedule  # its rows read back as the same schedule


def _written(tmp_path, schedule):
    rows = schedule.rows()
    path = tmp_path / "again.csv"
    with path.open("w", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    return path


@pytest.mark.companion_only
@pytest.mark.parametrize("first, steps, periods", [
    (0, 1000, [(0, 500), (500, 300), (800, 200)]),
    (600, 100, [(600, 100)]),
    (400, 500, [(400, 100), (500, 300), (800, 100)]),
    (800, 10, [(800, 10)]),
])
def test_periods_cut_a_run_where_the_forcing_changes(first, steps, periods):
    schedule = Schedule.checked({0: {"rain": 1.0}, 500: {"rain": 2.0}, 800: {"rain": 0.0}})
    assert list(schedule.periods(first, steps)) == periods


@pytest.mark.companion_only
@pytest.mark.parametrize("text, words", [
    ("rain\n0,1\n", "the first row must be a header starting with 'step'"),
    ("step,snow\n0,1\n", "step 0: 'snow' is not a forcing; forcings are rain, uplift, evaporation, sea_level"),
    ("step,rain\nten,1\n", "row 2: step expected a whole number, got 'ten'"),
    ("step,rain\n0,lots\n", "row 2: rain expected a number, none or a raster file, got 'lots'"),
    ("step,sea_level\n0,high\n", "row 2: sea_level expected a number or none, got 'high'"),
    ("step,rain\n0,-1\n", "step 0: rain expected a finite number >= 0, got -1.0"),
    ("step,rain\n0,nan\n", "step 0: rain expected a finite number >= 0, got nan"),
    ("step,rain\n0,1\n0,2\n", "row 3: step 0 named twice"),
    ("step,rain\n-5,1\n", "steps are whole numbers >= 0, got -5"),
    ("step,rain\n0,1,2\n", "row 2 has 3 cells, the header 2"),
    ("step,rain\n", "expected a mapping of steps to forcings, with one step at least"),
])
def test_tables_that_cannot_be_taken_are_refused_naming_the_row(tmp_path, text, words):
    path = tmp_path / "schedule.csv"
    path.write_text(text)
    with pytest.raises(InvalidInputError, match=re.escape(words)):
        read_schedule(path)


@pytest.mark.companion_only
def test_a_sea_level_may_be_negative_and_a_missing_table_is_named(tmp_path):
    assert Schedule.checked({3: {"sea_level": -20.0}}).changes == {3: {"sea_level": -20.0}}
    with pytest.raises(InvalidInputError, match="schedule .*missing.csv: cannot be read"):
        read_schedule(tmp_path / "missing.csv")


# --- runs --------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def valley():
    from tellon_landscape import generate

    return generate(24, seed=3)


def _periods(land):
    from tellon_landscape import Actions

    wet = Actions.checked(land, rain=0.02, uplift=0.001)
    dry = Actions.checked(land, evaporation=0.01)
    return wet, dry


@pytest.mark.parametrize("record", [False, True])
def test_a_two_period_schedule_equals_two_runs_with_the_forcing_switched_between_them(valley, tmp_path, record):
    from tellon_landscape import Rates, run

    wet, dry = _periods(valley)
    rates = Rates(erosion_constant=2.0)
    first = run(valley, rates, 7, actions=wet, seed=5)
    want = run(first.state, rates, 5, actions=dry)
    store = {"store": tmp_path / "run.zarr", "record_every": 4} if record else {}
    got = run(valley, rates, 12, actions=wet, schedule={7: dry}, seed=5, **store)
    for name, array in want.state.arrays():
        np.testing.assert_array_equal(getattr(got.state, name), array, err_msg=name)
    assert got.totals["rain"] == first.totals["rain"] and got.totals["evaporation"] == want.totals["evaporation"]


def test_a_run_that_starts_inside_a_schedule_takes_the_period_it_is_in(valley):
    from tellon_landscape import Rates, run

    wet, dry = _periods(valley)
    rates = Rates(erosion_constant=2.0)
    whole = run(valley, rates, 12, schedule={0: wet, 7: dry}, seed=5)
    halfway = run(valley, rates, 4, schedule={0: wet, 7: dry}, seed=5)
    resumed = run(halfway.state, rates, 8, schedule={0: wet, 7: dry})
    for name, array in whole.state.arrays():
        np.testing.assert_array_equal(getattr(resumed.state, name), array, err_msg=name)


def test_a_schedule_that_cannot_be_taken_is_named(valley):
    from tellon_landscape import Actions, run

    with pytest.raises(InvalidInputError, match="schedule: steps are whole numbers >= 0, got -1"):
        run(valley, steps=2, schedule={-1: Actions()})
    with pytest.raises(InvalidInputError, match=r"schedule: step 3: rain: expected"):
        run(valley, steps=2, schedule={3: Actions(rain=-1.0)})
    with pytest.raises(InvalidInputError, match="schedule: expected a mapping of steps to Actions"):
        run(valley, steps=2, schedule=[Actions()])


# --- the command line ------------------------------------------------------------------------

def cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "tellon_landscape", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def dem(tmp_path_factory):
    from terrain_files import UTM_75, fractal_heights, write_geotiff

    path = tmp_path_factory.mktemp("dem") / "dem.tif"
    write_geotiff(path, fractal_heights(20, 24, seed=2), transform=UTM_75)
    return path


def test_erode_with_a_schedule_gives_the_python_run_with_the_same_periods(dem, tmp_path):
    from tellon_landscape import from_heightmap, load, read_heightmap, run
    from tellon_landscape.forcing import hydrology_actions

    (tmp_path / "wet-then-dry.csv").write_text("step,rain,evaporation\n4,none,0.05\n")
    done = cli("erode", dem, "--pad-width", 3, "--steps", 7, "--rain", 0.4, "--schedule", "wet-then-dry.csv",
               "--export", "tif", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    start = from_heightmap(read_heightmap(dem), pad_width=3)
    want = run(start, steps=7, actions=hydrology_actions(start, rain=0.4),
               schedule={4: hydrology_actions(start, evaporation=0.05)}).state
    got = load(tmp_path / "out" / "landscape.npz")
    for name, array in want.arrays():
        np.testing.assert_array_equal(getattr(got, name), array, err_msg=name)


def test_the_budget_of_a_run_whose_uplift_stops_closes(dem, tmp_path):
    (tmp_path / "uplift-stops.csv").write_text("step,uplift\n3,none\n")
    done = cli("erode", dem, "--pad-width", 3, "--steps", 6, "--rain", 0.3, "--uplift", 0.5,
               "--schedule", "uplift-stops.csv", "--export", "tif", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    material = json.loads((tmp_path / "out" / "budget.json").read_text())["material"]
    assert abs(material["relative_residual"]) < 1e-9, material


@pytest.mark.parametrize("table, words", [
    ("step,rain\n2,-1\n", "bad.csv: schedule: step 2: rain expected a finite number >= 0, got -1.0"),
    ("step,rain\n0,0.1\n2,small.tif\n", "--schedule bad.csv: step 2: rain small.tif: 6 x 5 cells, the terrain "
     "has 24 x 20"),
    ("step,uplift\n2,flat.txt\n", "--schedule bad.csv: step 2: uplift flat.txt: cannot be read as a raster"),
    ("step,evaporation\n2,small.tif\n", "row 2: evaporation expected a number or none, got 'small.tif'"),
], ids=["negative rain", "raster of another grid", "not a raster", "evaporation raster"])
def test_erode_refuses_a_schedule_it_cannot_take_before_the_run(dem, tmp_path, table, words):
    from terrain_files import UTM_75, write_geotiff

    write_geotiff(tmp_path / "small.tif", np.ones((5, 6), np.float32), transform=UTM_75)
    (tmp_path / "flat.txt").write_text("flat\n")
    (tmp_path / "bad.csv").write_text(table)
    done = cli("erode", dem, "--steps", 3, "--schedule", "bad.csv", "--out", "out", cwd=tmp_path)
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1, done.stderr
    assert words in done.stderr
    assert not (tmp_path / "out").exists()


# --- schedules carried by landscape files, rasters per period -------------------------------

TOWN = (slice(5, 9), slice(4, 10))
"""The protected cells of the scheduled runs: 4 rows by 6 columns of the file."""


@pytest.fixture(scope="module")
def scheduled(dem, tmp_path_factory):
    """erode with rain, a protected town and a schedule (a rain raster and uplift from step 3, evaporation
    instead of rain from step 7) over 10 steps, and over the first 5 of them."""
    from terrain_files import UTM_75, write_geotiff

    folder = tmp_path_factory.mktemp("scheduled")
    write_geotiff(folder / "monsoon.tif", monsoon(), transform=UTM_75)
    town = np.zeros((20, 24), np.uint8)
    town[TOWN] = 1
    write_geotiff(folder / "town.tif", town, transform=UTM_75)
    (folder / "periods.csv").write_text("step,rain,uplift,evaporation\n3,monsoon.tif,0.02,\n7,none,,0.05\n")
    for name, steps in (("whole", 10), ("first", 5)):
        done = cli("erode", dem, "--pad-width", 3, "--steps", steps, "--rain", 0.4, "--protect", "town.tif",
                   "--schedule", "periods.csv", "--export", "tif,masks", "--out", name, cwd=folder)
        assert done.returncode == 0, done.stderr
        (folder / f"{name}.txt").write_text(done.stdout)
    return folder


def monsoon():
    return np.linspace(0.1, 0.6, 20 * 24, dtype=np.float32).reshape(20, 24)


def by_hand(start, *periods):
    """``start`` run by hand through ``periods`` of (steps, forcing), the town protected throughout."""
    from tellon_landscape import run
    from tellon_landscape.forcing import hydrology_actions

    town = np.zeros((20, 24), bool)
    town[TOWN] = True
    state = start
    for steps, forcing in periods:
        state = run(state, steps=steps, actions=hydrology_actions(start, protect=town, **forcing)).state
    return state


def assert_same_state(got, want):
    for name, array in want.arrays():
        np.testing.assert_array_equal(getattr(got, name), array, err_msg=name)
    assert got.step == want.step and got.random_stream == want.random_stream


def test_a_scheduled_erode_with_a_raster_period_equals_the_forcing_switched_by_hand(dem, scheduled):
    from tellon_landscape import from_heightmap, load, read_heightmap

    start = from_heightmap(read_heightmap(dem), pad_width=3)
    want = by_hand(start, (3, {"rain": 0.4}), (4, {"rain": monsoon().astype(np.float64), "uplift": 0.02}),
                   (3, {"uplift": 0.02, "evaporation": 0.05}))
    assert_same_state(load(scheduled / "whole" / "landscape.npz"), want)


def test_resume_goes_on_with_the_schedule_its_landscape_carries_bit_for_bit(scheduled):
    from tellon_landscape import load

    done = cli("resume", "first/landscape.npz", "--steps", 5, "--out", "rest", cwd=scheduled)
    assert done.returncode == 0, done.stderr
    said = done.stdout.splitlines()[0]
    assert said.startswith("going on with the forcing first/landscape.npz carries: rain a map of 0.1 to 0.6 "
                           "metre a step, uplift 0.02 metre a step"), said  # step 3's period
    assert said.endswith(", 24 protected cells held at their starting height; the forcing changes at steps 3, 7 "
                         "(the run starts in the period from step 3)"), said
    assert_same_state(load(scheduled / "rest" / "landscape.npz"), load(scheduled / "whole" / "landscape.npz"))
    material = json.loads((scheduled / "rest" / "budget.json").read_text())["material"]
    assert material["uplift"] == pytest.approx(0.02 * 5 * 26 * 30 * 75.0**2, rel=1e-12)  # the pad rises too
    again = cli("resume", "rest/landscape.npz", "--steps", 2, "--out", "again", cwd=scheduled)
    assert again.returncode == 0 and "evaporation 0.05 metre a step" in again.stdout and \
        "(the run starts in the period from step 7)" in again.stdout, again.stderr


def test_resume_with_a_schedule_of_its_own_keeps_the_protected_cells_its_landscape_carries(scheduled):
    from tellon_landscape import load

    (scheduled / "later.csv").write_text("step,rain\n8,0.1\n")
    done = cli("resume", "first/landscape.npz", "--steps", 5, "--rain", 0.4, "--schedule", "later.csv",
               "--out", "later", cwd=scheduled)
    assert done.returncode == 0, done.stderr
    said = done.stdout.splitlines()[0]
    assert said.startswith("forcing from the options (the protected cells first/landscape.npz carries): rain "
                           "0.4 metre a step"), said
    assert said.endswith("24 protected cells held at their starting height; the forcing changes at step 8 "
                         "(the run starts before the first)"), said
    first = load(scheduled / "first" / "landscape.npz")
    want = by_hand(first, (3, {"rain": 0.4}), (2, {"rain": 0.1}))
    assert_same_state(load(scheduled / "later" / "landscape.npz"), want)


def test_resume_with_a_schedule_alone_warns_that_it_leaves_the_carried_forcing_behind(scheduled):
    (scheduled / "alone.csv").write_text("step,evaporation\n6,0.01\n")
    done = cli("resume", "first/landscape.npz", "--steps", 1, "--schedule", "alone.csv", "--out", "alone",
               cwd=scheduled)
    assert done.returncode == 0, done.stderr
    assert ("warning: first/landscape.npz carries rain, which the options replace: with --schedule alone "
            "none of them acts until the table names it; give them as erode took them") in done.stderr
    assert done.stdout.startswith("forcing from the options (the protected cells first/landscape.npz carries): "
                                  "300 outlet cells (the open edges' among them), 24 protected cells"), done.stdout


def test_resume_refuses_a_landscape_whose_schedule_is_not_of_its_grid(tmp_path):
    from tellon_landscape import generate, save

    save(tmp_path / "land.npz", generate(12, seed=1), schedule={4: {"rain": np.float64(-1.0)}})
    done = cli("resume", "land.npz", "--steps", 2, "--out", "out", cwd=tmp_path)
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1, done.stderr
    assert "land.npz: its schedule is unfit: schedule: step 4: rain: expected numbers >= 0 per step" in done.stderr
    assert not (tmp_path / "out").exists()


# --- protected areas ---------------------------------------------------------------------------

def test_a_protected_area_is_unchanged_to_the_bit_after_a_run_with_rain(dem, tmp_path):
    from tellon_landscape import Rates, from_heightmap, read_heightmap, run, save
    from tellon_landscape.budget import run_budget
    from tellon_landscape.forcing import hydrology_actions

    start = from_heightmap(read_heightmap(dem), pad_width=3)
    road = np.zeros((20, 24), dtype=bool)
    road[8:11, :] = True  # a road across the file, west to east
    actions = hydrology_actions(start, rain=0.5, uplift=0.01, protect=road)
    rates = Rates(erosion_constant=3.0)
    whole = run(start, rates, 10, actions=actions, seed=2)
    cells = np.zeros((start.size_x, start.size_y), dtype=bool)
    cells[3:-3, 3:-3] = road.T
    np.testing.assert_array_equal(whole.state.height[cells], start.height[cells])
    assert np.abs(whole.state.height - start.height)[~cells].max() > 0.01  # the rest moved
    budget = run_budget(start, whole.state, whole.totals, actions)
    assert abs(budget.material_error()) < 1e-9, budget.table()
    # a run stopped and resumed from the landscape it handed out goes on as one that never stopped
    half = run(start, rates, 4, actions=actions, seed=2, store=tmp_path / "half.zarr", record_every=2)
    save(tmp_path / "half.npz", half.state)
    rest = run(half.state, rates, 6, actions=actions)
    for name, array in whole.state.arrays():
        np.testing.assert_array_equal(getattr(rest.state, name), array, err_msg=name)


def test_an_area_protected_from_a_step_of_a_schedule_on_ends_as_it_began(valley):
    from tellon_landscape import Rates, run
    from tellon_landscape.forcing import hydrology_actions

    mask = np.zeros((24, 24), bool)
    mask[8:14, 8:14] = True
    wet, held = hydrology_actions(valley, rain=0.02), hydrology_actions(valley, rain=0.02, protect=mask)
    rates = Rates(erosion_constant=2.0)
    result = run(valley, rates, 8, actions=wet, schedule={3: held}, seed=1)
    np.testing.assert_array_equal(result.state.height[mask], valley.height[mask])
    by_hand = run(run(valley, rates, 3, actions=wet, seed=1).state, rates, 5, actions=held)
    for name, array in by_hand.state.arrays():
        np.testing.assert_array_equal(getattr(result.state, name), array, err_msg=name)


def test_erode_protects_the_cells_of_a_raster(dem, tmp_path):
    import rasterio
    from terrain_files import UTM_75, write_geotiff

    from tellon_landscape import load

    protect = np.zeros((20, 24), dtype=np.uint8)
    protect[2:6, 3:9] = 1
    write_geotiff(tmp_path / "town.tif", protect, transform=UTM_75)
    done = cli("erode", dem, "--pad-width", 3, "--steps", 6, "--rain", 0.5, "--protect", "town.tif",
               "--export", "tif", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    end = load(tmp_path / "out" / "landscape.npz")
    with rasterio.open(dem) as source, rasterio.open(tmp_path / "out" / "heightmap.tif") as eroded:
        before, after = source.read(1).astype(np.float64), eroded.read(1).astype(np.float64)
    town = protect == 1
    np.testing.assert_allclose(after[town], before[town], rtol=0, atol=1e-3)  # float32 on the way out
    assert np.abs(after - before)[~town].max() > 0.01
    assert end.step == 6
    assert "protected 24 cells: largest height change 0 metre" in done.stdout  # no masks among the exports


def test_the_exported_masks_show_the_protected_cells(scheduled, tmp_path):
    from PIL import Image

    from tellon_landscape import export, load

    town = np.zeros((20, 24), bool)
    town[TOWN] = True
    whole = scheduled / "whole"
    np.testing.assert_array_equal(np.asarray(Image.open(whole / "mask_protected.png")), np.where(town, 65535, 0))
    described = json.loads((whole / "export.json").read_text())["files"]["mask_protected.png"]
    assert described["cells"] == 24 and described["white"] == "protected", described
    assert "protected 24 cells (mask_protected.png among the masks): largest height change 0 metre" in \
        (scheduled / "whole.txt").read_text()
    done = cli("export", "whole/landscape.npz", "--formats", "masks", "--out", tmp_path / "again", cwd=scheduled)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(np.asarray(Image.open(tmp_path / "again" / "mask_protected.png")),
                                  np.where(town, 65535, 0))
    export(load(whole / "landscape.npz"), tmp_path / "plain", formats=["masks"])  # no actions: nothing protected
    assert (tmp_path / "plain" / "mask_slope.png").exists() and not (tmp_path / "plain" / "mask_protected.png").exists()


# --- series carry the schedule -----------------------------------------------------------------

@pytest.mark.parametrize("store", ["run.zarr", "run.nc"])
def test_a_series_carries_its_schedule_and_goes_on_in_its_period_from_its_last_record(valley, tmp_path, store):
    from tellon_landscape import Rates, run, timeseries

    wet, dry = _periods(valley)
    rates = Rates(erosion_constant=2.0)
    whole = run(valley, rates, 12, actions=wet, schedule={3: dry, 9: wet}, seed=5)
    path = tmp_path / store
    run(valley, rates, 6, actions=wet, schedule={3: dry, 9: wet}, seed=5, store=path, record_every=3)
    state, recorded_rates = timeseries.resume(path)
    actions, schedule = timeseries.recorded_actions(path)
    assert sorted(schedule) == [3, 9] and actions.rain == wet.rain and schedule[3].evaporation == dry.evaporation
    rest = run(state, recorded_rates, 6, actions=actions, schedule=schedule, store=path, record_every=3)
    for name, array in whole.state.arrays():
        np.testing.assert_array_equal(getattr(rest.state, name), array, err_msg=name)
    with timeseries.open_series(path) as series:
        assert series.sizes["step"] == 5
    with pytest.raises(InvalidInputError, match="was recorded with other actions or another schedule than this run's"):
        run(rest.state, rates, 2, actions=actions, schedule={10: wet}, store=path)


def test_a_series_whose_schedule_was_tampered_with_is_refused_naming_it(valley, tmp_path):
    import zarr

    from tellon_landscape import Actions, run, timeseries
    from tellon_landscape.errors import SeriesStoreError

    path = tmp_path / "run.zarr"
    run(valley, steps=2, schedule={0: Actions(rain=0.01), 1: Actions()}, store=path)
    zarr.open_group(path, mode="r+", zarr_format=2)["schedule_steps"][:] = [1, 0]
    with pytest.raises(SeriesStoreError, match=r"run.zarr: its actions are unfit: .*run.zarr: entry 'schedule_steps' "
                                               r"holds steps that are not rising"):
        timeseries.recorded_actions(path)
