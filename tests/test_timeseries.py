"""Time series of runs in Zarr and NetCDF: what they hold, and runs continued from them."""
import dataclasses
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import xarray as xr

import rasterio
import rioxarray  # noqa: F401  (the .rio accessor)
from rasterio.crs import CRS

from tellon_landscape import Rates, __version__, cf, from_heightmap, generate, read_heightmap, run, timeseries
from tellon_landscape.errors import InvalidInputError, SeriesStoreError
from tellon_landscape.random_stream import RandomStream
from terrain_files import CRS as CRS_UTM, NODATA, TRANSFORM, dem_heights, write_geotiff

pytest.importorskip("tellon")
pytestmark = pytest.mark.companion_mostly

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
        assert series["height"].dims == ("step", "y", "x")
        assert series["topsoil"].dims == ("step", "component", "y", "x")
        assert series["bedrock"].dims == ("step", "layer", "y", "x")
        np.testing.assert_array_equal(series["height"].isel(step=0), land.height.T)
        np.testing.assert_array_equal(series["time"], series["step"] * RATES.delta_t)
        assert not any(name.startswith("checkpoint_") for name in series.variables)  # the view is the state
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


def test_recorded_run_with_rain_and_uplift_equals_the_same_run_unrecorded(tmp_path, land):
    forcing = dict(rain=0.002, uplift=np.linspace(0, 0.01, 16)[:, None] * np.ones(16))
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


@pytest.fixture(scope="module")
def dem_land(tmp_path_factory):
    """A 16 x 12 GeoTIFF in UTM metres with one cell without data, padded by 2 cells."""
    folder = tmp_path_factory.mktemp("dem")
    heights = dem_heights(rows=12, columns=16)
    heights[3, 5] = NODATA
    write_geotiff(folder / "dem.tif", heights, nodata=NODATA)
    with pytest.warns(UserWarning, match="1 cells without data filled"):
        return from_heightmap(read_heightmap(folder / "dem.tif"), pad_width=2), heights


@pytest.mark.parametrize("name, engine", [("dem.zarr", "zarr"), ("dem.nc", "netcdf4")])
def test_series_of_a_dem_is_a_cf_dataset_on_the_files_grid_that_resumes_exactly(tmp_path, dem_land, name, engine):
    land, heights = dem_land
    result = run(land, RATES, 4, seed=5, record_every=2, store=tmp_path / name)
    with xr.open_dataset(tmp_path / name, engine=engine) as series:  # as a user opens it, nothing asked for
        last = series.height.isel(step=-1)
        assert last.dims == ("y", "x") and last.shape == heights.shape  # the pad cropped
        assert series.rio.crs == last.rio.crs == CRS.from_user_input(CRS_UTM)
        for variable in series.data_vars.values():
            assert variable.attrs.get("grid_mapping") == ("spatial_ref" if "x" in variable.dims else None)
        assert series.time.attrs == {"long_name": "model time (step times delta_t, no calendar)", "units": "1"}
        assert last.rio.transform() == TRANSFORM  # the file's own grid, north up
        assert series.y.values[0] > series.y.values[-1]
        np.testing.assert_allclose(series.height.isel(step=0).where(series.nodata == 0),
                                   np.where(heights == NODATA, np.nan, heights), rtol=1e-12)
        assert series.height.attrs["units"] == series.x.attrs["units"] == "metre"
        for variable in series.data_vars.values():
            assert {"units", "long_name"} <= set(variable.attrs), variable.name
        np.testing.assert_array_equal(series.time, [0.0, 0.2, 0.4])
        assert series.sizes["cell_x"] == 20 and series.sizes["cell_y"] == 16  # the checkpoint keeps the pad
    gdal_name = f"netcdf:{tmp_path / name}:height" if engine == "netcdf4" else f'ZARR:"{tmp_path / name}":/height'
    with rasterio.open(gdal_name) as height:  # a band per record
        assert (height.crs, height.transform, height.count) == (CRS.from_user_input(CRS_UTM), TRANSFORM, 3)
    state, _ = timeseries.resume(tmp_path / name)
    assert_same_state(state, result.state)
    assert state.source_grid == land.source_grid
    np.testing.assert_array_equal(state.nodata, land.nodata)


def test_gdal_reads_the_georeference_of_a_netcdf_series(tmp_path, dem_land):
    land, heights = dem_land
    run(land, RATES, 2, record_every=1, store=tmp_path / "dem.nc")
    with rasterio.open(f"netcdf:{tmp_path / 'dem.nc'}:height") as band:
        assert band.crs == CRS.from_user_input(CRS_UTM) and band.transform == TRANSFORM
        assert (band.count, band.shape) == (3, heights.shape)  # one band per record
        first = band.read(1)
    np.testing.assert_allclose(np.where(heights == NODATA, first, heights), first, rtol=1e-6)


def write_series_of_the_earlier_layout(path, state):
    """A series as written before records carried checksums: (step, x, y), the pad included."""
    variables = {name: (("step", "x", "y", *cf.TRAILING_DIMS.get(name, ())), array[np.newaxis])
                 for name, array in state.arrays() if name != "bedrock_types"}
    variables["random_stream"] = (("step", "stream_word"), state.random_stream.to_words()[np.newaxis])
    earlier = xr.Dataset(variables, {"step": [state.step], "bedrock_type": ("layer", state.bedrock_types)})
    earlier.attrs.update(timeseries.series_attributes(state, RATES), records=1)
    earlier.to_zarr(path, zarr_format=2, consolidated=True)


def test_series_of_the_earlier_layout_resumes_but_is_not_appended_to(tmp_path, land):
    state = run(land, RATES, 3, seed=8).state
    write_series_of_the_earlier_layout(tmp_path / "old.zarr", state)
    resumed, rates = timeseries.resume(tmp_path / "old.zarr")
    assert_same_state(resumed, state) and rates == RATES
    with pytest.raises(SeriesStoreError, match=r"old.zarr: a series of an earlier version .* into a new series"):
        run(resumed, rates, 2, store=tmp_path / "old.zarr")
