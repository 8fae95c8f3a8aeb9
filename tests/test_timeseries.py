"""Time series of runs in Zarr and NetCDF: what they hold, and runs continued from them."""
import dataclasses
import subprocess
import sys
import textwrap

import netCDF4
import numpy as np
import pytest
import xarray as xr
import zarr

from tellon_landscape import Rates, __version__, from_heightmap, generate, read_heightmap, run, timeseries
from tellon_landscape.errors import InvalidInputError, SeriesStoreError
from tellon_landscape.random_stream import RandomStream
from terrain_files import NODATA, dem_heights, write_geotiff

pytest.importorskip("tellon")

RATES = Rates(erosion_constant=2.5, vegetation_spread_speed=0.3)
FORMATS = [
    pytest.param("valley.zarr", xr.open_zarr, id="zarr"),
    pytest.param("valley.nc", xr.open_dataset, id="netcdf"),
]


@pytest.fixture(scope="module")
def land():
    return generate(16, seed=3)


def assert_same_state(a, b):
    assert (a.step, a.river, a.source_height) == (b.step, b.river, b.source_height)
    assert a.random_stream == b.random_stream
    for (name, left), (_, right) in zip(a.arrays(), b.arrays()):
        np.testing.assert_array_equal(left, right, err_msg=name)


@pytest.mark.parametrize("name, open_with", FORMATS)
def test_records_are_the_states_of_the_run_read_back_by_xarray(tmp_path, land, name, open_with):
    result = run(land, RATES, 7, seed=11, record_every=3, store=tmp_path / name)
    start = land.copy()
    start.random_stream = RandomStream.seeded(11)
    expected = [start]
    for count in (3, 3, 1):  # steps 3, 6 and the end, 7
        expected.append(run(expected[-1], RATES, count).state)

    with open_with(tmp_path / name) as series:
        assert list(series["step"].values) == [0, 3, 6, 7]
        assert series["height"].dims == ("step", "x", "y")
        assert series["topsoil"].dims == ("step", "x", "y", "component")
        assert series["bedrock"].dims == ("step", "x", "y", "layer")
        assert list(series["component"].values) == ["rock0", "rock1", "rock2", "rock3", "organic"]
        assert list(series["bedrock_type"].values) == list(land.bedrock_types)
        assert {k: series.attrs[k] for k in dataclasses.asdict(RATES)} == dataclasses.asdict(RATES)
        assert series.attrs["tellon_landscape_version"] == __version__
        for index, state in enumerate(expected):
            assert_same_state(timeseries.state_at(series.load(), index), state)
    assert_same_state(result.state, expected[-1])
    assert result.state.step == 7


RESUME_SCRIPT = """
import sys
from tellon_landscape import Rates, generate, run, timeseries
store, steps = sys.argv[1], int(sys.argv[2])
if sys.argv[3] == "start":
    run(generate(16, seed=3), Rates(erosion_constant=2.5, vegetation_spread_speed=0.3), steps,
        seed=11, record_every=4, store=store)
else:
    state, rates = timeseries.resume(store)
    run(state, rates, steps, record_every=4, store=store)
"""


def in_fresh_process(*arguments):
    done = subprocess.run([sys.executable, "-c", RESUME_SCRIPT, *map(str, arguments)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("name, open_with", FORMATS)
def test_series_resumed_in_new_processes_equals_one_uninterrupted_run(tmp_path, name, open_with):
    whole, pieces = tmp_path / "whole" / name, tmp_path / "pieces" / name
    whole.parent.mkdir()
    pieces.parent.mkdir()
    in_fresh_process(whole, 18, "start")   # records 0, 4, 8, 12, 16, 18
    in_fresh_process(pieces, 8, "start")   # 0, 4, 8
    in_fresh_process(pieces, 5, "resume")  # 12, 13
    in_fresh_process(pieces, 5, "resume")  # 17, 18
    with open_with(whole) as one, open_with(pieces) as chunked:
        final = timeseries.state_at(one.load())
        assert final.step == 18 and final.random_stream is not None
        assert_same_state(timeseries.state_at(chunked.load()), final)
        np.testing.assert_array_equal(chunked["step"], [0, 4, 8, 12, 13, 17, 18])
        common = [0, 4, 8, 12, 18]
        xr.testing.assert_equal(chunked.sel(step=common), one.sel(step=common))


def cut_short_zarr(path):
    """What an interrupted append leaves: some arrays one record longer than the count."""
    group = zarr.open_group(path, mode="r+", zarr_format=2)
    for name in ("step", "height", "water"):
        array = group[name]
        array.resize((array.shape[0] + 1, *array.shape[1:]))
    zarr.consolidate_metadata(path, zarr_format=2)


def cut_short_netcdf(path):
    with netCDF4.Dataset(path, "a") as handle:
        records = len(handle.dimensions["step"])
        handle["step"][records] = 999
        handle["height"][records] = np.full(handle["height"].shape[1:], 7.0)


@pytest.mark.parametrize("name, cut_short", [("valley.zarr", cut_short_zarr),
                                             ("valley.nc", cut_short_netcdf)])
def test_record_cut_short_is_dropped_and_recorded_again(tmp_path, land, name, cut_short):
    store, reference = tmp_path / name, tmp_path / ("reference-" + name)
    run(land, RATES, 8, seed=2, record_every=4, store=reference)
    run(land, RATES, 4, seed=2, record_every=4, store=store)
    cut_short(store)
    with timeseries.open_series(store) as series:
        assert list(series["step"].values) == [0, 4]
    state, rates = timeseries.resume(store)
    assert state.step == 4
    run(state, rates, 4, record_every=4, store=store)
    with timeseries.open_series(store) as resumed, timeseries.open_series(reference) as whole:
        xr.testing.assert_identical(resumed.load(), whole.load())


def test_recorded_run_with_rain_and_uplift_equals_the_same_run_unrecorded(tmp_path, land):
    forcing = dict(rain=0.002, uplift=np.linspace(0, 0.01, 16)[:, None] * np.ones(16), every=2)
    recorded = run(land, RATES, 10, seed=4, record_every=4, store=tmp_path / "forced.zarr", **forcing)
    assert_same_state(recorded.state, run(land, RATES, 10, seed=4, **forcing).state)
    with timeseries.open_series(tmp_path / "forced.zarr") as series:
        assert list(series["step"].values) == [0, 4, 8, 10]
        assert_same_state(timeseries.state_at(series.load(), 1), run(land, RATES, 4, seed=4, **forcing).state)


def test_store_without_record_every_keeps_start_and_end(tmp_path, land):
    run(land, RATES, 5, store=tmp_path / "ends.zarr")
    with timeseries.open_series(tmp_path / "ends.zarr") as series:
        assert list(series["step"].values) == [0, 5]


def other_grid(land):
    return generate(8, seed=3)


@pytest.mark.parametrize("change, error, message", [
    (dict(state=other_grid), InvalidInputError, r"holds a grid of 16 x 16 cells .* the landscape has 8 x 8"),
    (dict(rates=Rates(erosion_constant=1.0)), InvalidInputError,
     r"recorded with erosion_constant = 2.5, this run has 1.0; record .* into a new series"),
    (dict(steps=-1), InvalidInputError, r"steps: expected a whole number of steps >= 0, got -1"),
    (dict(record_every=0), InvalidInputError, r"record_every: expected a whole number of steps >= 1, got 0"),
    (dict(record_every=2.5), InvalidInputError, r"record_every: .* got 2.5"),
    (dict(store=None), InvalidInputError, r"record_every: needs a store= to record into"),
    (dict(rain=0.01, every=2, record_every=3), InvalidInputError,
     r"record_every: must be a multiple of every \(2\), the steps between two additions of rain"),
    (dict(store="not-a-series.zarr"), SeriesStoreError, r"not-a-series.zarr: cannot be read as a time series"),
    (dict(store="plain-file.nc"), SeriesStoreError, r"plain-file.nc: cannot be read as a time series"),
])
def test_wrong_series_or_arguments_fail_before_any_step(tmp_path, monkeypatch, land, change, error, message):
    monkeypatch.chdir(tmp_path)
    run(land, RATES, 4, record_every=2, store="valley.zarr")
    (tmp_path / "not-a-series.zarr").mkdir()
    (tmp_path / "not-a-series.zarr" / "notes.txt").write_text("field notes")
    (tmp_path / "plain-file.nc").write_text("field notes")
    later = run(land, RATES, 4).state
    arguments = dict(state=later, rates=RATES, steps=2, record_every=2, store="valley.zarr")
    arguments.update(change)
    if callable(arguments["state"]):
        arguments["state"] = arguments["state"](land)
    with pytest.raises(error, match=message):
        run(arguments.pop("state"), **arguments)
    with timeseries.open_series("valley.zarr") as series:
        assert list(series["step"].values) == [0, 2, 4]


def test_recording_a_step_before_the_last_record_is_refused(tmp_path, land):
    run(land, RATES, 4, record_every=2, store=tmp_path / "valley.zarr")
    with pytest.raises(InvalidInputError, match=r"holds records up to step 4; cannot record step 1"):
        run(run(land, RATES, 1).state, RATES, 2, record_every=2, store=tmp_path / "valley.zarr")


def test_series_of_a_georeferenced_landscape_has_the_files_coordinates(tmp_path):
    heights = dem_heights(rows=12, columns=16)
    heights[3, 5] = NODATA
    write_geotiff(tmp_path / "dem.tif", heights, nodata=NODATA)
    with pytest.warns(UserWarning, match="1 cells without data filled"):
        land = from_heightmap(read_heightmap(tmp_path / "dem.tif"), pad_width=2)
    run(land, RATES, 2, record_every=1, store=tmp_path / "dem.zarr")
    with xr.open_zarr(tmp_path / "dem.zarr") as series:
        # cell x = file column x - pad, cell y = file row y - pad; coordinates of the cell centres
        np.testing.assert_array_equal(series["x"], 500_000.0 + 30.0 * (np.arange(20) - 2 + 0.5))
        np.testing.assert_array_equal(series["y"], 5_200_000.0 - 30.0 * (np.arange(16) - 2 + 0.5))
        assert series["x"].attrs["units"] == series["y"].attrs["units"] == "metre"
        assert timeseries.state_at(series.load(), 0).nodata[5 + 2, 3 + 2]
    state, _ = timeseries.resume(tmp_path / "dem.zarr")
    assert state.source_grid == land.source_grid
    np.testing.assert_array_equal(state.nodata, land.nodata)
