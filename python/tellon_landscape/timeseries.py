"""Time series of a run: the state every K steps as an xarray Dataset in Zarr or NetCDF.

A series holds one record per recorded step along the dimension ``step``;
every record is the whole state (each :class:`Landscape` array under its
attribute name, dimensions ``x``, ``y`` and where needed ``component``,
``regolith_component``, ``direction``, ``layer``), so the last record is
a checkpoint that a run continues from exactly.  The rates, the package
version and the river settings are attributes of the Dataset.

>>> from tellon_landscape import generate, run, timeseries
>>> result = run(generate(64, seed=1), steps=40, record_every=10, store="valley.zarr")
>>> series = timeseries.open_series("valley.zarr")      # steps 0, 10, 20, 30, 40
>>> state, rates = timeseries.resume("valley.zarr")     # go on from step 40
"""

from __future__ import annotations

import dataclasses
import os
import shutil
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import xarray as xr

from . import __version__
from .errors import InvalidInputError, SeriesStoreError
from .progress import ProgressBar
from .random_stream import STATE_BYTES, RandomStream, starting_stream
from .rates import Rates
from .simulate import RunInterrupted, RunResult, run
from .source_grid import SourceGrid, linear_units
from .state import DIRECTIONS, REGOLITH_COMPONENTS, SOIL_COMPONENTS, Landscape


PathLike = str | os.PathLike[str]

FORMATS = ("zarr", "netcdf")
NETCDF_SUFFIXES = (".nc", ".nc4", ".netcdf")

# Dimensions after (x, y) of the state arrays that have them.
_TRAILING_DIMS: dict[str, tuple[str, ...]] = {
    "sediment": ("component",),
    "topsoil": ("component",),
    "subsoil": ("component",),
    "regolith": ("regolith_component",),
    "flow": ("direction",),
    "bedrock": ("layer",),
}
# The random stream as 32-bit words; all 0 for a landscape without one.
STREAM_WORDS = STATE_BYTES // 4
# Number of complete records, written after each record: a record cut short
# by an interruption lies beyond it and is dropped when the series is opened.
_RECORDS = "records"


def series_format(path: PathLike, format: str | None = None) -> str:
    """``"netcdf"`` for .nc paths, else ``"zarr"``; ``format`` overrides."""
    if format is None:
        return "netcdf" if Path(path).suffix.lower() in NETCDF_SUFFIXES else "zarr"
    if format not in FORMATS:
        raise InvalidInputError(f"format: expected one of {', '.join(FORMATS)}, got {format!r}")
    return format


def cell_coordinates(state: Landscape) -> dict[str, xr.Variable]:
    """Coordinates of the cells: for a landscape from a georeferenced heightmap,
    ``x`` and ``y`` of the cell centres in the file's coordinate system (pad
    cells continue the file's grid outwards); otherwise cell indices.  A
    rotated georeference gives 2-D coordinates ``x_source`` and ``y_source``."""
    columns, rows = np.arange(state.size_x), np.arange(state.size_y)
    indices = {
        "x": xr.Variable("x", columns, {"long_name": "cell index along x"}),
        "y": xr.Variable("y", rows, {"long_name": "cell index along y"}),
    }
    grid = state.source_grid
    if grid is None or grid.transform is None:
        return indices
    a, b, c, d, e, f = grid.transform
    column, row = columns + 0.5 - grid.pad, rows + 0.5 - grid.pad
    units = {"units": linear_units(grid.crs)}
    if b == 0 and d == 0:
        return {
            "x": xr.Variable("x", c + a * column, {"long_name": "x of cell centres", **units}),
            "y": xr.Variable("y", f + e * row, {"long_name": "y of cell centres", **units}),
        }
    across, down = np.meshgrid(column, row, indexing="ij")
    return {
        **indices,
        "x_source": xr.Variable(("x", "y"), a * across + b * down + c, {"long_name": "x of cell centres", **units}),
        "y_source": xr.Variable(("x", "y"), d * across + e * down + f, {"long_name": "y of cell centres", **units}),
    }  # fmt: skip


def record(state: Landscape) -> xr.Dataset:
    """One record of ``state``: every array with a leading ``step`` of length 1."""
    variables = {
        name: ((("step", "x", "y") + _TRAILING_DIMS.get(name, ())), array[np.newaxis])
        for name, array in state.arrays()
        if name != "bedrock_types"
    }
    stream = state.random_stream
    words = np.zeros(STREAM_WORDS, np.int32) if stream is None else stream.to_words()
    variables["random_stream"] = (("step", "stream_word"), words[np.newaxis])
    if state.nodata is not None:
        variables["nodata"] = (("x", "y"), state.nodata.astype(np.int8))
    coordinates: dict[str, Any] = {
        "step": ("step", [state.step]),
        **cell_coordinates(state),
        "component": ("component", list(SOIL_COMPONENTS)),
        "regolith_component": ("regolith_component", list(REGOLITH_COMPONENTS)),
        "direction": ("direction", list(DIRECTIONS)),
        "layer": ("layer", np.arange(state.n_layers)),
        "bedrock_type": ("layer", state.bedrock_types),
    }
    return xr.Dataset(variables, coordinates)


def series_attributes(state: Landscape, rates: Rates) -> dict[str, Any]:
    """The attributes of a series: rates under their field names, river, version."""
    return {
        **dataclasses.asdict(rates),
        "river": int(state.river),
        "source_height": state.source_height,
        "tellon_landscape_version": __version__,
        **({} if state.source_grid is None else {"source_grid": str(state.source_grid.to_text())}),
    }


def state_at(series: xr.Dataset, index: int = -1) -> Landscape:
    """The state held by record ``index`` of ``series`` (the last by default)."""
    one = series.isel(step=index)
    arrays = {name: one[name].values for name in _state_names(series)}
    words = one["random_stream"].values
    grid = series.attrs.get("source_grid")
    return Landscape(
        **arrays,
        random_stream=RandomStream.from_words(words) if words.any() else None,
        source_grid=None if grid is None else SourceGrid.from_text(np.array(grid)),
        nodata=one["nodata"].values.astype(bool) if "nodata" in one else None,
        bedrock_types=one["bedrock_type"].values,
        river=bool(series.attrs["river"]),
        source_height=float(series.attrs["source_height"]),
        step=int(one["step"]),
    )


def rates_of(series: xr.Dataset) -> Rates:
    """The rates a series was recorded with."""
    return Rates(**{f.name: float(series.attrs[f.name]) for f in dataclasses.fields(Rates)})


def open_series(path: PathLike, format: str | None = None) -> xr.Dataset:
    """Open a series for reading, without a record an interruption cut short."""
    path = Path(path)
    kind = series_format(path, format)
    if not path.exists():
        raise SeriesStoreError(f"{path}: no such time series")
    if kind == "zarr":
        _drop_unfinished_zarr_record(path)
        series = _guarded(path, lambda: xr.open_zarr(path))
    else:
        series = _guarded(path, lambda: xr.open_dataset(path, engine="netcdf4"))
    if _RECORDS not in series.attrs:
        series.close()
        raise SeriesStoreError(f"{path}: not a time series of tellon_landscape")
    recorded: xr.Dataset = series.isel(step=slice(0, int(series.attrs[_RECORDS])))
    return recorded


def resume(path: PathLike, format: str | None = None) -> tuple[Landscape, Rates]:
    """State and rates of the last record: run on with them (and the same
    ``store``) and the series goes on exactly as one uninterrupted run."""
    with open_series(path, format) as series:
        return state_at(series.load()), rates_of(series)


class SeriesRecorder:
    """Takes the records of a run, in order of steps: a record at the step of
    the last one is skipped (a run continued from it), an earlier one refused."""

    def __init__(self) -> None:
        self.attributes: dict[str, Any] = {}
        self.last_step: int | None = None
        self.records = 0

    def open(self, state: Landscape, rates: Rates) -> None:
        """Get ready to record a run of ``rates`` from ``state``."""
        self.attributes = series_attributes(state, rates)

    def append(self, state: Landscape) -> None:
        if self.last_step is not None and state.step <= self.last_step:
            if state.step == self.last_step:
                return
            raise InvalidInputError(
                f"{self}: holds records up to step {self.last_step}; "
                f"cannot record step {state.step} after them"
            )
        self._write(record(state))
        self.records += 1
        self.last_step = state.step

    def _write(self, one: xr.Dataset) -> None:
        raise NotImplementedError


class MemorySeries(SeriesRecorder):
    """Records kept in memory: ``run(..., record_every=K, store=MemorySeries())``,
    then :meth:`dataset`."""

    def __init__(self) -> None:
        super().__init__()
        self._taken: list[xr.Dataset] = []

    def dataset(self) -> xr.Dataset:
        series = xr.concat(self._taken, dim="step", data_vars="minimal", coords="minimal")
        series.attrs.update(self.attributes)
        return series

    def _write(self, one: xr.Dataset) -> None:
        self._taken.append(one)

    def __str__(self) -> str:
        return "series in memory"


class Recorder(SeriesRecorder):
    """Appends records to a series at ``path`` (Zarr, or NetCDF for .nc).

    A new series is created with the attributes of the run; an existing one
    is appended to, provided it holds the same grid and rates.
    """

    def __init__(self, path: PathLike, format: str | None = None) -> None:
        super().__init__()
        self.path = Path(path)
        self.format = series_format(self.path, format)

    def open(self, state: Landscape, rates: Rates) -> None:
        super().open(state, rates)
        if not self.path.exists():
            return
        with open_series(self.path, self.format) as series:
            _check_same_run(self.path, series, state, self.attributes)
            self.records = series.sizes["step"]
            if self.records:
                self.last_step = int(series["step"][-1])

    def _write(self, one: xr.Dataset) -> None:
        if self.records == 0:
            self._create(one)
        elif self.format == "zarr":
            self._append_zarr(one)
        else:
            self._append_netcdf(one)

    def __str__(self) -> str:
        return str(self.path)

    def _create(self, one: xr.Dataset) -> None:
        one.attrs.update(self.attributes, **{_RECORDS: 1})
        temporary = self.path.with_name(self.path.name + ".part")
        _remove(temporary)
        if self.format == "zarr":
            chunks = {name: (1, *one[name].shape[1:]) for name in one.data_vars}
            encoding = {name: {"chunks": shape} for name, shape in chunks.items()}
            one.to_zarr(temporary, mode="w", zarr_format=2, encoding=encoding)
        else:
            one.to_netcdf(temporary, engine="netcdf4", unlimited_dims=["step"])
        os.replace(temporary, self.path)

    def _append_zarr(self, one: xr.Dataset) -> None:
        import zarr

        # xarray writes the attributes before the arrays: the count of complete
        # records goes up only once the arrays are written.
        unstepped = [name for name in one.variables if "step" not in one[name].dims]
        appended = one.drop_vars(unstepped)
        appended.attrs.update(self.attributes, **{_RECORDS: self.records})
        appended.to_zarr(self.path, append_dim="step", zarr_format=2)
        group = zarr.open_group(self.path, mode="r+", zarr_format=2)
        group.attrs[_RECORDS] = self.records + 1
        zarr.consolidate_metadata(self.path, zarr_format=2)

    def _append_netcdf(self, one: xr.Dataset) -> None:
        import netCDF4

        with netCDF4.Dataset(self.path, "a") as handle:
            for name, variable in one.variables.items():
                if "step" in variable.dims:
                    handle[str(name)][self.records] = variable.values[0]
            handle.setncattr(_RECORDS, self.records + 1)


def recorded_run(
    state: Landscape,
    rates: Rates,
    steps: int,
    record_every: int | None,
    store: PathLike | SeriesRecorder,
    *,
    seed: int | None = None,
    progress: bool | ProgressBar = False,
    period: int = 1,
    **options: Any,
) -> RunResult:
    """:func:`run` for ``steps`` steps in calls of ``record_every`` steps
    (default: the whole run) and a last one of the rest, recording the start
    and the end of every call into ``store``.  ``period`` is the length of
    the calls that forcing makes; records must fall between them."""
    every = max(steps, 1) if record_every is None else record_every
    check_record_every(every, period)
    recorder = store if isinstance(store, SeriesRecorder) else Recorder(store)
    # The first record holds the stream the run starts from, so that a run
    # resumed from it draws what this one draws.
    state = state.copy()
    state.random_stream = starting_stream(state.random_stream, seed)
    recorder.open(state, rates)
    recorder.append(state)
    bar = ProgressBar(steps, enabled=True) if progress is True else progress
    calls: list[RunResult] = []
    try:
        for count in chunk_lengths(steps, int(every)):
            calls.append(run(state, rates, count, progress=bar, **options))
            state = calls[-1].state
            recorder.append(state)
    except RunInterrupted:
        raise
    except KeyboardInterrupt:
        raise RunInterrupted(state) from None
    finally:
        if progress is True and isinstance(bar, ProgressBar):
            bar.close()
    if not calls:
        return run(state, rates, 0, **options)
    return dataclasses.replace(
        calls[-1],
        messages=[line for call in calls for line in call.messages],
        seconds=sum(call.seconds for call in calls),
    )


def chunk_lengths(steps: int, every: int) -> list[int]:
    """``steps`` as calls of ``every`` steps and one of the rest."""
    whole, rest = divmod(steps, every)
    return [every] * whole + ([rest] if rest else [])


def check_record_every(record_every: Any, period: int = 1) -> None:
    """Raise unless ``record_every`` is a whole number of steps >= 1 and a
    multiple of ``period``, the length of the calls that forcing makes."""
    check_whole("record_every", record_every, 1)
    if int(record_every) % period:
        raise InvalidInputError(
            f"record_every: must be a multiple of every ({period}), the steps between "
            f"two additions of rain and uplift, got {record_every}"
        )


def check_whole(name: str, value: Any, least: int) -> None:
    """Raise unless ``value`` is a whole number of steps >= ``least``."""
    try:
        whole = not isinstance(value, (bool, str)) and int(value) == value >= least
    except (TypeError, ValueError, OverflowError):
        whole = False
    if not whole:
        raise InvalidInputError(
            f"{name}: expected a whole number of steps >= {least}, got {value!r}"
        )


def _state_names(series: xr.Dataset) -> list[str]:
    """The state arrays of a series: those over (step, x, y)."""
    return [str(name) for name, array in series.data_vars.items() if array.dims[:3] == ("step", "x", "y")]


def _check_same_run(
    path: Path, series: xr.Dataset, state: Landscape, attributes: dict[str, Any]
) -> None:
    stored = (series.sizes.get("x"), series.sizes.get("y"), series.sizes.get("layer"))
    given = (state.size_x, state.size_y, state.n_layers)
    if stored != given:
        raise InvalidInputError(
            f"{path}: holds a grid of {stored[0]} x {stored[1]} cells with {stored[2]} "
            f"layers, the landscape has {given[0]} x {given[1]} with {given[2]}"
        )
    for name, value in attributes.items():
        if name != "tellon_landscape_version" and series.attrs.get(name) != value:
            raise InvalidInputError(
                f"{path}: was recorded with {name} = {series.attrs.get(name)!r}, this run "
                f"has {value!r}; record a run with other settings into a new series"
            )


def _drop_unfinished_zarr_record(path: Path) -> None:
    """Cut every array of a Zarr series back to its complete records."""
    import zarr

    group = _guarded(path, lambda: zarr.open_group(path, mode="r+", zarr_format=2))
    records = group.attrs.get(_RECORDS)
    if records is None:
        return
    cut = False
    for _, array in group.arrays():
        dims = array.attrs.get("_ARRAY_DIMENSIONS", [])
        if dims[:1] == ["step"] and array.shape[0] > records:
            array.resize((records, *array.shape[1:]))
            cut = True
    if cut:
        zarr.consolidate_metadata(path, zarr_format=2)


def _guarded(path: Path, opener: Callable[[], Any]) -> Any:
    try:
        return opener()
    except (OSError, ValueError, KeyError) as error:
        raise SeriesStoreError(f"{path}: cannot be read as a time series ({error})") from None


def _remove(path: Path) -> None:
    if path.is_dir():
        shutil.rmtree(path)
    elif path.exists():
        path.unlink()
